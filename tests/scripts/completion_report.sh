#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion of kelvo-report: commands, options, and package names read from the status
# database of the admin directory or root on the command line, named as dpkg-query names them.
# Usage: completion_report.sh BUILD_DIR (unused: the completion is a source file). Exit 77 when
# bash-completion is not installed.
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

# expect "WORDS..." EXPECTED: completes the last word of the line.
expect() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _kelvo_report
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "'$line': got '$got', expected '$expected'"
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

expect "kelvo-report " "all file package "
expect "kelvo-report --dry-run pa" "package "
expect "kelvo-report --ver" "--verbose --version "
expect "kelvo-report --admindir $work/admin package " "data libz:$native other:$foreign tool "
expect "kelvo-report --admindir=$work/admin -j 4 package tool t" "tool "
expect "kelvo-report --root $work/root package " "inroot "
expect "kelvo-report --root=$work/root file " "inroot "
DPKG_ADMINDIR=$work/admin expect "kelvo-report package o" "other:$foreign "
expect "kelvo-report --jobs " "$(printf '%s\n' 1 2 4 8 "$(nproc)" | sort -u | tr '\n' ' ')"

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
