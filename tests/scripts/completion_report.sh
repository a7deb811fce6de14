#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion of kelvo-report: commands, options, and package names read from the status
# database of the admin directory or root on the command line, named as dpkg-query names them;
# and that of kelvo-host-run: options, directories for a root, .deb files, then "--" and a
# command. Usage: completion_report.sh BUILD_DIR (unused: the completions are source files).
# Exit 77 when bash-completion is not installed.
# Without -e: the completion functions end on a failed test in their normal work
# ([[ ... ]] && compopt).
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || skip "no $framework"
# shellcheck source=/dev/null
source "$framework"
# shellcheck source=SCRIPTDIR/../../completion/kelvo-report
source "$source_root/completion/kelvo-report"
# shellcheck source=SCRIPTDIR/../../completion/kelvo-host-run
source "$source_root/completion/kelvo-host-run"

# expect "WORDS..." EXPECTED: completes the last word of the line with the completion of the
# line's first word (_kelvo_report for kelvo-report); EXPECTED is the offers sorted, each once
# (compgen -c names a command once for each directory of PATH that has it) and followed by a
# space, or "" for none. The words are split at blanks only: readline's split of
# "--opt=value" is written "--opt = value". What the function writes to standard error (compopt
# and bash-completion's helpers complain outside a real completion) is shown when the case
# fails.
expect() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "_${COMP_WORDS[0]//-/_}" 2>"$work/completion.err"
  local got="" said
  said=$(cat "$work/completion.err")
  [ ${#COMPREPLY[@]} -eq 0 ] || got=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "'$line': got '$got', expected '$expected'${said:+; it said: $said}"
}

make_scratch kelvo-completion
native=$(dpkg --print-architecture 2>/dev/null || echo amd64)
foreign=i386
[ "$native" = i386 ] && foreign=amd64
mkdir -p "$work/admin" "$work/root/var/lib/dpkg"
printf '%s\n' "Package: tool" "Status: install ok installed" "Architecture: $native" "" \
  "Package: gone" "Status: deinstall ok config-files" "Architecture: $native" "" \
  "Package: libz" "Status: install ok unpacked" "Architecture: $native" "Multi-Arch: same" "" \
  "Package: other" "Status: install ok installed" "Architecture: $foreign" "" \
  "Package: Data" "status: install ok triggers-pending" "Architecture: all" >"$work/admin/status"
printf '%s\n' "Package: inroot" "Status: install ok installed" "Architecture: all" \
  >"$work/root/var/lib/dpkg/status"

expect "kelvo-report " "all file package verify "
expect "kelvo-report --dry-run v" "verify "
expect "kelvo-report verify " "all package "
expect "kelvo-report --admindir $work/admin verify package t" "tool "
expect "kelvo-report --admindir $work/admin verify package tool " "data libz:$native other:$foreign tool "
expect "kelvo-report --admindir $work/admin verify all " ""
expect "kelvo-report --dry-run pa" "package "
expect "kelvo-report --ver" "--verbose --version "
expect "kelvo-report --admindir $work/admin package " "data libz:$native other:$foreign tool "
expect "kelvo-report --admindir=$work/admin -j 4 package tool t" "tool "
expect "kelvo-report --root $work/root package " "inroot "
expect "kelvo-report --root=$work/root file " "inroot "
DPKG_ADMINDIR=$work/admin expect "kelvo-report package o" "other:$foreign "
expect "kelvo-report --jobs " "$(printf '%s\n' 1 2 4 8 "$(nproc)" | sort -u | tr '\n' ' ')"

# kelvo-host-run: a directory for --root and --build-dir, .deb files and the directories on the
# way to them for the package, nothing but "--" after it, then a command.
mkdir -p "$work/debs/sub"
: >"$work/debs/foo_1.0_all.deb"
: >"$work/debs/notes.txt"
expect "kelvo-host-run --ro" "--root "
expect "kelvo-host-run --ver" "--version "
expect "kelvo-host-run --root $work/de" "$work/debs "
expect "kelvo-host-run --build-dir = $work/debs/" "$work/debs/sub "
expect "kelvo-host-run $work/debs/" "$work/debs/foo_1.0_all.deb $work/debs/sub "
expect "kelvo-host-run --root $work/root --hook $work/debs/no $work/debs/" "$work/debs/foo_1.0_all.deb $work/debs/sub "
expect "kelvo-host-run --peer $work/debs/n" "$work/debs/notes.txt "
expect "kelvo-host-run $work/debs/foo_1.0_all.deb " "-- "
expect "kelvo-host-run $work/debs/foo_1.0_all.deb --r" ""
expect "kelvo-host-run $work/debs/foo_1.0_all.deb x " ""
expect "kelvo-host-run --root $work/root $work/debs/foo_1.0_all.deb -- dpkg-deb" "dpkg-deb "

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
