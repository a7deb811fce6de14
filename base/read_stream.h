// Opening the files the system reads. Paths come from dpkg's database and from packages, so a
// path may name a FIFO: opened the usual way, one without a writer would block the hook (and so
// dpkg) forever. Opened without waiting, it fails later as a stream that cannot seek.
#pragma once

#include "base/ownership.h"

namespace kelvo {

// A buffered read stream on path, or none when it cannot be opened. Regular files behave as
// with fopen(path, "r").
file_stream open_read_stream(const char* path) noexcept;

}  // namespace kelvo
