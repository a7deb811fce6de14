// SPDX-License-Identifier: GPL-2.0-or-later
// The run-wide loads: the diversion table and the status database's conffiles, each read once.
#include <utility>
#include <vector>

#include "pkgdb/status.h"
#include "pkgdb/whole_file.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {

// Messages raised while the table is read go through keep_message into messages_, where they wait
// until say_once passes them on.
void run_diversions::load() {
  const message_sink keep{keep_message, this};
  table_.reset(diversion_table_load_in(where_, root_fd_, keep));
}

void run_diversions::say_once(const message_sink& messages) {
  if (said_) {
    return;
  }
  said_ = true;
  say(messages, messages_.data(), messages_.size());
}

void run_diversions::keep_message(void* context, const char* text, std::size_t length) noexcept {
  auto& self = *static_cast<run_diversions*>(context);
  if (!self.messages_.append(text, length)) {
    say(self.fallback_, text, length);  // at once rather than never
  }
}

// The first caller runs load and concurrent ones wait for it, so conffiles_ is filled before it is
// searched. Null means that the database could not be read, an empty string that no conffiles are
// on record for the package.
const char* run_status::conffiles_of(const char* info_name) {
  std::call_once(loaded_, [this] { load(); });
  if (!readable_) {
    return nullptr;
  }
  const auto found = conffiles_.find(info_name);
  return found != conffiles_.end() ? found->second.c_str() : "";
}

void run_status::load() {
  std::vector<installed_package> packages;
  const int result = read_installed_packages_in(where_, root_fd_, packages);
  // A database that cannot be opened still counts as readable; other failures make conffiles_of
  // answer null.
  readable_ = result == 0 || result == read_cannot_open;
  for (installed_package& package : packages) {
    if (!package.conffiles.empty()) {
      conffiles_.emplace(std::move(package.info_name), std::move(package.conffiles));
    }
  }
}

}  // namespace kelvo::pipeline
