#include "base/read_stream.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvo {

file_stream open_read_stream(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  file_stream stream(::fdopen(fd, "r"));
  if (!stream) {
    ::close(fd);
  }
  return stream;
}

}  // namespace kelvo
