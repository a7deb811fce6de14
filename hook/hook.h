// The hook's entry: dpkg runs it for one package before that package's maintainer scripts.
#pragma once

namespace kelvo {

// 0 when DPKG_PERPKG_PREINVOKE_PACKAGE is set (whatever the report met), -1 when it is not.
int run_hook();

}  // namespace kelvo
