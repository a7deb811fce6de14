// SPDX-License-Identifier: GPL-2.0-or-later
// Sending, on the calling thread, package after package: the kept messages, what each entry met,
// then one "F" request per file that has a digest, each acknowledged before the next.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report/pipeline.h"

namespace kelvo::pipeline {
namespace {

// Turns one package's gathered work into messages, counts and requests. A first walk over the
// entries writes the package's log in step with them and settles each outcome; a second walk, made
// only if the first found a digest to report, sends the requests. A verify run makes the first
// walk alone, comparing digests instead of collecting them. Both walks fill one outcome, which
// goes to the listener last. The closed-channel flag outlives a package, so later packages still
// get their messages and counts but send nothing.
bool is_loss(file_reason reason) {
  return reason == file_reason::no_memory || reason == file_reason::read_error;
}

// A file that is not there, as opening it tells.
bool is_missing(const file_node& entry) {
  // ENOTDIR counts too: a parent of the path is no directory, so nothing can be there. Any other
  // error, such as EACCES, leaves open that the file exists.
  return entry.reason == file_reason::cannot_open &&
         (entry.error == ENOENT || entry.error == ENOTDIR);
}

}  // namespace

// Writes the log from at to end and moves at forward, so successive calls cover it without gap or
// repeat. If the diversions offset falls in the range, their messages go in at that point: with at
// 0, end 60 and the offset 40, bytes 0 to 40 come first, then the diversions, then 40 to 60.
void sender::say_kept(const package_work& work, std::size_t& at, std::size_t end) {
  if (work.diversions_at != no_need && work.diversions_at >= at && work.diversions_at <= end) {
    say(messages_, work.log.data() + at, work.diversions_at - at);
    diversions_.say_once(messages_);
    at = work.diversions_at;
  }
  say(messages_, work.log.data() + at, end - at);
  at = end;
}

void sender::no_request(const package_work& work, const file_node& entry, file_reason why,
                        package_outcome& outcome) {
  // The reason's numeric value is the index, so the array needs a slot for each reason passed
  // here.
  ++outcome.without_digest[static_cast<std::size_t>(why)];
  if (listener_.no_digest != nullptr) {
    listener_.no_digest(listener_.context, work.index, entry.path, why);
  }
}

void sender::unverified(const package_work& work, const file_node& entry,
                        package_outcome& outcome) {
  // Kept apart from the verified count: no comparison took place for this entry.
  ++outcome.unverified;
  if (listener_.verified != nullptr) {
    listener_.verified(listener_.context, work.index, entry.path, false, verify_result::unverified,
                       entry.reason, 0);
  }
}

// True only when the entry has a digest to send. Otherwise the entry is settled here, as missing,
// left out or without a digest, and the second walk passes over it.
bool sender::take_digested(const package_work& work, file_node& entry, package_outcome& outcome) {
  say_digest_messages(messages_, verdict_of(entry.reason));
  if (entry.reason == file_reason::has_digest) {
    return true;
  }
  // Tested before the general cannot_open case, which would otherwise take missing files as well
  // and count them as left out.
  if (is_missing(entry)) {
    // An installed script that is not there is no file of the package's.
    if (entry.origin != entry_origin::installed_script) {
      // Changed only after the digest messages were said from the old reason; the count and the
      // listener then see missing.
      entry.reason = file_reason::missing;
      no_request(work, entry, entry.reason, outcome);
    }
  } else if (entry.reason == file_reason::cannot_open) {
    // It is there, and might have a digest: the run cannot tell.
    char why[160];
    std::snprintf(why, sizeof why, "cannot be opened (%s)", std::strerror(entry.error));
    say_left_out(messages_, entry.path, why);
    ++outcome.left_out;
    // Denied is a part of left_out, not an alternative: EACCES raises both, EIO only left_out.
    outcome.denied += entry.error == EACCES || entry.error == EPERM ? 1 : 0;
  } else if (is_loss(entry.reason)) {
    say_left_out(messages_, entry.path, file_reason_text(entry.reason));
    ++outcome.left_out;
  } else {
    no_request(work, entry, entry.reason, outcome);
  }
  return false;
}

// Settles one entry of a verify run. The order of the tests matters: a file that changed during
// reading is judged first, since its digest, even if there is one, may describe no single state of
// the file.
void sender::verify(const package_work& work, const file_node& entry, package_outcome& outcome) {
  say_digest_messages(messages_, verdict_of(entry.reason));
  const bool declared_by_dpkg =
      entry.origin == entry_origin::declared_md5 || entry.origin == entry_origin::looked_for;
  verify_result result = verify_result::no_digest;
  if (entry.changed_while_read) {
    result = verify_result::changed_while_read;
    ++outcome.changed;
  } else if (entry.reason == file_reason::has_digest) {
    // A looked_for entry that has a digest matches without a comparison; the others need the
    // computed text to equal the declared one exactly.
    result =
        entry.origin == entry_origin::looked_for || std::strcmp(entry.computed, entry.digest) == 0
            ? verify_result::matches
            : verify_result::changed;
    outcome.changed += result == verify_result::changed ? 1 : 0;
  } else if (is_missing(entry)) {
    result = verify_result::missing;
    ++outcome.missing;
  } else if (declared_by_dpkg &&
             (entry.reason == file_reason::cannot_open || is_loss(entry.reason))) {
    // It is there, and the run cannot tell what it holds.
    char why[160];
    std::snprintf(why, sizeof why, "cannot be opened (%s)", std::strerror(entry.error));
    say_left_out(messages_, entry.request_path,
                 entry.reason == file_reason::cannot_open ? why : file_reason_text(entry.reason));
    ++outcome.left_out;
    // Returns before the verified count and the listener call, so a file that could not be judged
    // appears only in left_out and the messages.
    return;
  } else if (declared_by_dpkg) {
    // Something else than a regular file where its MD5 declares one.
    result = verify_result::changed;
    ++outcome.changed;
  } else {
    ++outcome.no_digest;
  }
  ++outcome.verified;
  if (listener_.verified != nullptr) {
    listener_.verified(listener_.context, work.index, entry.request_path, entry.conffile, result,
                       entry.reason, entry.error);
  }
}

// Returns whether at least one entry has a digest to send. In a verify run that stays false, which
// is what keeps requests from being sent.
bool sender::go_through(package_work& work, package_outcome& outcome) {
  bool any = false;
  std::size_t at = 0;
  // The list starts with a head node that is no entry, hence the step to next; without a list,
  // only the log is written.
  for (file_node* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    // The log up to this entry's end goes out before the entry's own messages, which keeps them in
    // list order.
    say_kept(work, at, entry->log_end);
    if (entry->origin != entry_origin::installed_script) {
      ++outcome.listed_paths;
    }
    if (run_.verify) {
      if (is_digested(*entry)) {
        verify(work, *entry, outcome);
      } else if (entry->reason == file_reason::not_owned) {
        no_request(work, *entry, entry->reason, outcome);
      } else if (entry->origin == entry_origin::passed_over) {
        unverified(work, *entry, outcome);
      }
    } else if (is_digested(*entry)) {
      // The call stands left of the ||, so that it runs for each digested entry even once any is
      // true.
      any = take_digested(work, *entry, outcome) || any;
    } else if (entry->reason == file_reason::has_digest) {
      any = true;
    } else {
      no_request(work, *entry, entry->reason, outcome);
    }
  }
  // What was logged after the last entry, or the whole log if there were no entries.
  say_kept(work, at, work.log.size());
  return any;
}

// Needs a non-null list, which a true result from go_through ensures.
void sender::send_requests(package_work& work, package_outcome& outcome) {
  // As for one package alone: the diversions file is read when the first request needs it.
  const diversion_table* const table = diversions_.table();
  diversions_.say_once(messages_);
  for (file_node* entry = work.files->next; entry != nullptr; entry = entry->next) {
    if (entry->reason != file_reason::has_digest) {
      continue;
    }
    const char* const name = entry->request_path != nullptr
                                 ? entry->request_path
                                 : diversion_table_lookup(table, work.name, entry->path);
    if (closed_) {
      ++outcome.not_sent;
      continue;
    }
    const request_status result =
        target_.send(target_.context, work.name, name, entry->digest, false, messages_);
    if (result == request_acknowledged) {
      ++outcome.requests_sent;
      continue;
    }
    // Without stop_when_channel_closed, a closed channel counts as a failed request and the next
    // file is still tried. With it, this request and those after it count as not_sent.
    if (result == request_channel_closed && run_.stop_when_channel_closed) {
      closed_ = true;
      ++outcome.not_sent;
      continue;
    }
    ++outcome.requests_failed;
    if (listener_.request_failed != nullptr) {
      listener_.request_failed(listener_.context, work.index, name);
    }
  }
}

void sender::send(package_work& work) {
  package_outcome outcome;
  // A package without a name is refused: its entries are not walked, but package_done is still
  // called.
  outcome.refused = work.name == nullptr;
  outcome.status = work.status;
  outcome.from_manifest = work.from_manifest;
  outcome.no_manifest = work.no_manifest;
  outcome.from_md5sums = work.from_md5sums;
  outcome.left_out = work.left_out;
  if (!outcome.refused && go_through(work, outcome)) {
    send_requests(work, outcome);
  }
  if (listener_.package_done != nullptr) {
    listener_.package_done(listener_.context, work.index, outcome);
  }
}

}  // namespace kelvo::pipeline
