// SPDX-License-Identifier: GPL-2.0-or-later
// The hook's entry: dpkg runs it for one package before that package's maintainer scripts.
#pragma once

namespace kelvo {

// With a first argument of --help, -h or --version: that text on standard output, nothing
// else read, 0 (74 when standard output cannot be written). Otherwise the arguments are
// ignored: 0 when DPKG_PERPKG_PREINVOKE_PACKAGE is set (whatever the report met), -1 when it is
// not. With DPKG_WRAPPER_DEBUG set, one line per maintainer script says what was done with it.
int run_hook(int argc, char** argv);

}  // namespace kelvo
