// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/file_reason.h"

namespace kelvo {

// Spells out the report's own reasons and hands the rest to digest_verdict_text; a new reason of
// the report's needs a case here, or it would be cast to a verdict that does not exist.
const char* file_reason_text(file_reason reason) noexcept {
  switch (reason) {
    case file_reason::not_in_manifest:
      return "no digest declared in the manifest";
    case file_reason::missing:
      return "missing";
    case file_reason::obsolete_conffile:
      return "obsolete conffile";
    case file_reason::conffile_removed_on_upgrade:
      return "conffile removed on upgrade";
    case file_reason::not_owned:
      return "not a file of the package";
    default:
      return digest_verdict_text(verdict_of(reason));
  }
}

}  // namespace kelvo
