#include "hook/hook.h"

namespace kelvo {

int run_hook() { return 0; }

}  // namespace kelvo
