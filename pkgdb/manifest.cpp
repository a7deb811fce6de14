#include "pkgdb/manifest.h"

namespace kelvo {

bool scan_manifest(char*, char*, bool, manifest_action, void*) { return false; }

}  // namespace kelvo
