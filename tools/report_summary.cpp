// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_summary.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace kelvo::report_tool {
namespace {

// Why a listed file gets no request, in the words of --verbose.
bool is_passed_over(file_reason why) {
  // These reasons count as a decision not to report the file. say_no_digest words its line by this
  // test, and say_summary uses it to split the tallies, so a reason added here moves from the
  // "without a digest" line to the "not reported" one.
  return why == file_reason::obsolete_conffile || why == file_reason::conffile_removed_on_upgrade ||
         why == file_reason::not_owned;
}

// Only speaks: the tallies come from outcome.without_digest in count_package, so returning early
// without --verbose loses no count. package must be an index into state.packages.
void say_no_digest(void* context, std::size_t package, const char* path, file_reason why) {
  auto& state = *static_cast<run_state*>(context);
  if (!state.verbose) {
    return;
  }
  const char* const reason = file_reason_text(why);
  std::string line = std::string(program) + ": " + state.packages[package].given + ": " + path;
  if (why == file_reason::missing) {
    line += std::string(": ") + reason + "\n";
  } else if (is_passed_over(why)) {
    line += std::string(": not reported: ") + reason + "\n";
  } else {
    line += std::string(": no digest: ") + reason + "\n";
  }
  state.out.say(line);
}

// The failure is counted from outcome.requests_failed in count_package, which also raises the exit
// status, so staying silent here hides nothing from the totals.
void say_request_failed(void* context, std::size_t /*package*/, const char* path) {
  auto& state = *static_cast<run_state*>(context);
  // A dry run's lost output has been said once; a failed exchange names its file.
  if (!state.dry_run) {
    say_left_out(state.out.library_sink(), path, "the request failed");
  }
}

// A check's line for one file as dpkg --verify writes it ("??5??????   /usr/bin/x", "missing   c
// /etc/x"), or none for a file that matches; what it has no line for is said on standard error.
std::string dpkg_line(run_state& state, const char* name, bool conffile, verify_result result,
                      file_reason why, const std::string& plain) {
  // Both markers are three characters wide and each verdict below is nine, "missing" being padded
  // with two spaces, so every name starts after twelve characters.
  const std::string rest = std::string(conffile ? " c " : "   ") + name + "\n";
  switch (result) {
    case verify_result::matches:
      return "";
    case verify_result::changed:
    case verify_result::changed_while_read:
      // dpkg holds a file against its MD5 only when it is a regular file, else its mode fails.
      return (why == file_reason::not_regular ? "?M???????" : "??5??????") + rest;
    case verify_result::missing:
      return "missing  " + rest;
    // plain already names the package and ends in a newline. Returning an empty string keeps the
    // caller from also writing the line to standard output.
    case verify_result::unverified:
    case verify_result::no_digest:
      state.out.say(std::string(program) + ": " + plain);
      return "";
  }
  // Reached only when result holds none of the values above; the caller then writes nothing.
  return "";
}

// A check's line for one file, on standard output: CHANGED, MISSING and NO DIGEST, and OK with
// --verbose; a conffile's word is followed by " c".
void say_checked(void* context, std::size_t package, const char* name, bool conffile,
                 verify_result result, file_reason why, int error) {
  auto& state = *static_cast<run_state*>(context);
  // The object is named by info_name, while the messages on standard error use the name as given.
  const std::string object = state.packages[package].info_name + "::" + name;
  const std::string mark = conffile ? " c " : " ";
  std::string line;
  switch (result) {
    case verify_result::matches:
      // In dpkg's format a match has no line even with --verbose, since dpkg_line returns an empty
      // string for it.
      if (!state.verbose) {
        return;
      }
      line = "OK" + mark + object + "\n";
      break;
    case verify_result::changed:
      line = "CHANGED" + mark + object +
             (why == file_reason::not_regular ? std::string(": ") + file_reason_text(why) : "") +
             "\n";
      break;
    case verify_result::changed_while_read:
      line = "CHANGED" + mark + object + ": changed while read\n";
      break;
    // This word and NO DIGEST are followed by a plain space instead of mark, so a conffile is not
    // marked in them.
    case verify_result::unverified:
      line = "UNCHECKED " + object + ": after an empty line of the manifest\n";
      break;
    case verify_result::missing:
      line = "MISSING" + mark + object + "\n";
      break;
    // error is read only for cannot_open; the other reasons have their text from file_reason_text.
    case verify_result::no_digest:
      line = "NO DIGEST " + object + ": " +
             (why == file_reason::cannot_open
                  ? std::string("cannot be opened (") + std::strerror(error) + ")"
                  : std::string(file_reason_text(why))) +
             "\n";
      break;
  }
  // The plain line is built first in either format, because dpkg_line says it on standard error
  // when dpkg has no form for the result.
  if (state.dpkg_format) {
    line = dpkg_line(state, name, conffile, result, why, line);
  }
  // An empty line is nothing to write and no failure. Once standard output is gone, each further
  // line fails too, and the run's status stays at least exit_left_out.
  if (!line.empty() && !state.out.write_out(line.data(), line.size())) {
    state.status = worse(state.status, exit_left_out);
  }
}

// Turns one package's outcome into a status and adds its counts to the run's. It must be called
// once for each package, since every call adds to the totals and advances the progress count.
void count_package(void* context, std::size_t package, const package_outcome& outcome) {
  auto& state = *static_cast<run_state*>(context);
  const std::string& given = state.packages[package].given;
  int status = exit_reported;
  // The order matters. A package whose source was lost can have both left_out above zero and the
  // status package_no_source; testing left_out first keeps it from being called not installed and
  // from being counted in not_found.
  if (outcome.refused) {
    state.out.say(std::string(program) + ": " + given + ": not a valid package name\n");
    ++state.not_found;
    status = exit_not_found;
  } else if (outcome.left_out > 0) {
    status = exit_left_out;
  } else if (outcome.status == package_no_source) {
    state.out.say(std::string(program) + ": " + given +
                  ": not installed: no digsigsums, md5sums or list file in " +
                  state.where.admin_dir + "/info\n");
    ++state.not_found;
    status = exit_not_found;
  }
  // Files not sent after the channel closed weigh as much as failed requests. With one file left
  // out and two requests failed, worse(4, 3) keeps 4.
  if (outcome.requests_failed + outcome.not_sent > 0) {
    status = worse(status, exit_request_failed);
  }
  // In a check, entries that are not the package's own raise the status to exit_not_found; in a
  // report they are only tallied.
  const std::size_t not_owned =
      outcome.without_digest[static_cast<std::size_t>(file_reason::not_owned)];
  if (outcome.changed + outcome.missing + outcome.no_digest > 0 || (state.check && not_owned > 0)) {
    status = worse(status, exit_not_found);
  }
  // What was never looked at cannot be said to match.
  if (outcome.unverified > 0) {
    status = worse(status, exit_left_out);
  }
  state.status = worse(state.status, status);
  state.listed_paths += outcome.listed_paths;
  state.requests_sent += outcome.requests_sent;
  state.requests_failed += outcome.requests_failed;
  state.left_out += outcome.left_out;
  state.denied += outcome.denied;
  state.not_sent += outcome.not_sent;
  // A package that was refused or has no source is left out of this count, which say_reports_end
  // gives as packages without a manifest.
  state.without_manifest +=
      outcome.no_manifest && !outcome.refused && outcome.status == package_reported ? 1 : 0;
  // The array is indexed by the value of file_reason, as count_of and counted_reasons read it.
  for (std::size_t verdict = 0; verdict < file_reason_count; ++verdict) {
    state.without_digest[verdict] += outcome.without_digest[verdict];
  }
  state.with_manifest += outcome.from_manifest ? 1 : 0;
  state.with_md5sums += outcome.from_md5sums ? 1 : 0;
  state.checked += outcome.verified;
  state.changed += outcome.changed;
  state.missing += outcome.missing;
  state.no_digest += outcome.no_digest;
  state.unchecked += outcome.unverified;
  // A check's manifest that is there and was lost: no package without a manifest.
  state.manifests_left_out +=
      state.check && outcome.status == package_no_source && outcome.left_out > 0 ? 1 : 0;
  // Comes after the sums, so that the line includes this package: the first of ten shows as 1 of
  // 10, with its own requests counted.
  state.out.show_progress(++state.done, state.packages.size(), state.requests_sent,
                          state.dry_run ? "request line written" : "request sent",
                          state.dry_run ? "request lines written" : "requests sent");
}

// "3 not a regular file, 1 ELF64" for the verdicts that keep pick, or "none".
template <class Keep>
std::string counted_reasons(const run_state& state, Keep keep) {
  // Reasons with a zero count are skipped, and the rest stand in the order of file_reason's
  // values. The word "none" is also a signal: say_summary compares with it to drop a line.
  std::string reasons;
  for (std::size_t index = 0; index < file_reason_count; ++index) {
    const auto verdict = static_cast<file_reason>(index);
    if (state.count_of(verdict) == 0 || !keep(verdict)) {
      continue;
    }
    reasons += reasons.empty() ? "" : ", ";
    reasons += std::to_string(state.count_of(verdict)) + " " + file_reason_text(verdict);
  }
  return reasons.empty() ? "none" : reasons;
}

// The --verbose summary of a report.
void say_summary(const run_state& state) {
  // The lines are gathered in one text and said in a single call, each with its own name prefix
  // and newline.
  std::string text =
      std::string(program) + ": " + counted(state.packages.size(), "package", "packages") + ", " +
      counted(state.listed_paths, "listed path", "listed paths") + ", " +
      (state.dry_run ? counted(state.requests_sent, "request line written", "request lines written")
                     : counted(state.requests_sent, "request sent", "requests sent")) +
      "\n";
  // Missing files are excluded because say_reports_end gives them a line of their own. This line
  // is kept even when it says "none", unlike the next.
  text += std::string(program) + ": without a digest: " +
          counted_reasons(state,
                          [](file_reason verdict) {
                            return verdict != file_reason::missing && !is_passed_over(verdict);
                          }) +
          "\n";
  if (counted_reasons(state, is_passed_over) != "none") {
    text +=
        std::string(program) + ": not reported: " + counted_reasons(state, is_passed_over) + "\n";
  }
  text += std::string(program) +
          ": failures: " + counted(state.not_found, "package not found", "packages not found") +
          ", " + counted(state.left_out, "file left out", "files left out") + ", " +
          counted(state.requests_failed, "request failed", "requests failed") + "\n";
  state.out.say(text);
}

// The summary of a check, always; what was not checked, when anything was not.
void say_check_summary(const run_state& state) {
  // The subtraction is unsigned, so no package may be in two of these counts, and count_package
  // must have run for every package. Of 10 packages, 6 with a manifest, 1 not found and 1 manifest
  // lost leave 2; if 1 of those has MD5s, 1 has only a file list.
  const std::size_t without_manifest =
      state.packages.size() - state.with_manifest - state.not_found - state.manifests_left_out;
  std::string text =
      std::string(program) + ": verify: " +
      counted(state.with_manifest, "package with a manifest", "packages with a manifest") + ", " +
      std::to_string(state.with_md5sums) + " with MD5s of dpkg's, " +
      counted(state.checked, "file checked", "files checked") + ": " +
      std::to_string(state.changed) + " changed, " + std::to_string(state.missing) + " missing, " +
      std::to_string(state.no_digest) + " without a digest; " +
      counted(without_manifest - state.with_md5sums,
              "package with only a file list, whose files were",
              "packages with only a file list, whose files were") +
      " only looked for";
  // The parts below appear only when they apply; the newline is added at the end, after the last
  // of them.
  if (state.unchecked > 0) {
    text += "; " +
            counted(state.unchecked, "entry after an empty line", "entries after an empty line") +
            " not checked";
  }
  if (state.manifests_left_out > 0) {
    text += "; " + counted(state.manifests_left_out, "manifest left out", "manifests left out");
  }
  // Without this, "0 changed" could be taken for a good result when nothing was compared.
  if (state.checked == 0) {
    text += "; no file was checked";
  }
  state.out.say(text + "\n");
}

// A check returns after its own lines, so the notes on the channel, manifests and missing files
// belong to reports alone.
void say_reports_end(const run_state& state) {
  if (state.check) {
    say_check_summary(state);
    // These entries raised the status in count_package, so they are told even without --verbose;
    // otherwise a check with no changed file would end in exit_not_found unexplained.
    if (const std::size_t not_owned = state.count_of(file_reason::not_owned); not_owned > 0) {
      state.out.say(std::string(program) +
                    ": verify: " + counted(not_owned, "manifest entry", "manifest entries") +
                    " not checked: not a file of the package" +
                    (state.verbose ? "\n" : " (--verbose names them)\n"));
    }
    return;
  }
  if (state.not_sent > 0) {
    state.out.say(std::string(program) + ": the hash service closed the channel after " +
                  counted(state.requests_sent, "request", "requests") + "; " +
                  counted(state.not_sent, "file was", "files were") + " not reported\n");
  }
  // Of the lines here, --quiet silences this one only.
  if (state.several && !state.quiet && state.without_manifest > 0) {
    const bool one = state.without_manifest == 1;
    state.out.say(std::string(program) + ": " +
                  counted(state.without_manifest, "package has", "packages have") +
                  " no digsigsums manifest; " + (one ? "its" : "their") + " files' own digests " +
                  (state.dry_run ? "were written as request lines" : "were sent") + "\n");
  }
  // This tally does not by itself change the exit status; count_package looks at outcome.missing
  // for that.
  if (const std::size_t missing = state.count_of(file_reason::missing); missing > 0) {
    state.out.say(std::string(program) + ": " +
                  counted(missing, "listed file is missing", "listed files are missing") +
                  (state.verbose ? "\n" : " (--verbose names them)\n"));
  }
  if (state.verbose) {
    say_summary(state);
  }
}

void say_permission_hint(const run_state& state) {
  // The effective user decides: a run that is already root gets no hint, however many files were
  // denied.
  if (state.denied > 0 && ::geteuid() != 0) {
    state.out.say(std::string(program) + ": run as root to read every file\n");
  }
}

}  // namespace

// The initializers are positional and must follow the order of package_listener's members. The
// listener keeps a pointer to state, which each callback casts back to run_state, so state must
// outlive it.
package_listener listener_of(run_state& state) {
  return {say_no_digest, say_request_failed, say_checked, count_package, &state};
}

// Call it after the last package has been counted, since it reads the totals. The hint follows the
// summary of a check or report alike.
void say_end_of_run(const run_state& state) {
  say_reports_end(state);
  say_permission_hint(state);
}

std::string counted(std::size_t count, const char* one, const char* many) {
  // Zero takes the plural, as in "0 files left out". The words may be whole phrases, which lets a
  // verb agree too: "1 file was", "2 files were".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace kelvo::report_tool
