#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kelvo-report against this machine's own dpkg database, read only: for a few installed packages
# (one of them with a file that another package diverts), the requests must be exactly those that
# an independent reading of the database gives, each digest computed here with sha1sum.
# Usage: report_realdb.sh BUILD_DIR. Exit 77 when there is no dpkg database to read.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
# shellcheck source=SCRIPTDIR/lib/report_peer.bash
source "$(dirname "$0")/lib/report_peer.bash"

db=/var/lib/dpkg
[ -s "$db/status" ] && [ -d "$db/info" ] || skip "no dpkg database at $db"
need_tool dpkg-query dpkg-divert sha1sum od

make_scratch kelvo-report-realdb

# dpkg's diversions, as dpkg-divert lists them: from-path -> to-path and holder (":" for local).
declare -A diverted_to diverted_by
while IFS= read -r line; do
  if [[ $line =~ ^(local\ )?diversion\ of\ (.*)\ to\ (.*)\ by\ (.*)$ ]]; then
    diverted_to[${BASH_REMATCH[2]}]=${BASH_REMATCH[3]}
    diverted_by[${BASH_REMATCH[2]}]=${BASH_REMATCH[4]}
  elif [[ $line =~ ^local\ diversion\ of\ (.*)\ to\ (.*)$ ]]; then
    diverted_to[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    diverted_by[${BASH_REMATCH[1]}]=:
  fi
done < <(dpkg-divert --list)

# The digest of a file, computed independently: sha1sum of a "#!" script or of an ELF32 file
# whose header passes the digest's tests; nothing for any other file. ELF32 files that carry a
# section of the signature type are not expected here and make the file's check inconclusive.
# (Multi-byte fields are read in the host's byte order: little-endian, as ELF32 on x86.)
independent_digest() {
  local file=$1
  [ -f "$file" ] && [ -r "$file" ] || return 1
  local -a header
  read -r -a header < <(od -An -v -tu1 -N52 "$file" | tr -s ' \n' '  ')
  if [ "${header[0]:-}" = 35 ] && [ "${header[1]:-}" = 33 ]; then # "#!"
    sha1sum <"$file" | cut -c1-40
    return 0
  fi
  [ ${#header[@]} -eq 52 ] && [ "${header[*]:0:4}" = "127 69 76 70" ] || return 1
  local shoff=$((header[32] | header[33] << 8 | header[34] << 16 | header[35] << 24))
  local shentsize=$((header[46] | header[47] << 8)) shnum=$((header[48] | header[49] << 8))
  [ "$shoff" -ne 0 ] && [ "$shentsize" -eq 40 ] && [ "$shnum" -le 1638 ] || return 1
  [ $((shoff + shnum * 40)) -le "$(stat -L -c %s "$file")" ] || return 1
  # Word 1 of each 10-word section header is its type; 0x80736967 marks a signature section.
  if [ "$shnum" -gt 0 ] && od -An -v -tu4 -j "$shoff" -N $((shnum * 40)) "$file" |
    awk '{ for (i = 1; i <= NF; i++) if (n++ % 10 == 1 && $i == 2155047271) found = 1 }
      END { exit !found }'; then
    echo inconclusive
    return 0
  fi
  sha1sum <"$file" | cut -c1-40
}

# The requests for PACKAGE (its name in /var/lib/dpkg/info): each file of its md5sums list and
# then each of its conffiles that dpkg-query shows (but obsolete ones, and those removed on
# upgrade), else each file of its file list, that has a digest, named and hashed where it lies,
# then its installed scripts.
expected_requests() {
  local package=$1 path where digest
  local source=$db/info/$package.md5sums
  local listed
  if [ -f "$source" ]; then
    # Index 33 (the second space) becomes the path's "/"; shorter lines name nothing.
    listed=$(awk 'length($0) > 33 { print "/" substr($0, 35) }' "$source")
    listed+=$'\n'$(dpkg-query -W -f='${Conffiles}\n' "$package" |
      awk '$NF != "obsolete" && $NF != "remove-on-upgrade" && NF >= 2 { print $1 }')
  else
    listed=$(cat "$db/info/$package.list")
  fi
  while IFS= read -r path; do
    [ ${#path} -ge 2 ] || continue
    where=$path
    local holder=${diverted_by[$path]:-}
    if [ -n "$holder" ] && [ "$holder" != "$package" ]; then
      where=${diverted_to[$path]}
    fi
    digest=$(independent_digest "$where") || continue
    request_line "$package" "$where" "$digest" F
  done <<<"$listed"
  local kind
  for kind in preinst postinst prerm postrm; do
    digest=$(independent_digest "$db/info/$package.$kind") || continue
    request_line "$package" "$db/info/$package.$kind" "$digest" F
  done
}

checked=0
check_package() { # NAME as given to kelvo-report, NAME as dpkg names its files
  local given=$1 package=$2
  [ -e "$db/info/$package.digsigsums" ] && { echo "$package carries a manifest; not checked"; return; }
  expected_requests "$package" >"$work/expected"
  local status=0
  peer_run "$work" "$report" package "$given" || status=$?
  [ "$status" -eq 0 ] || fail "package $given: exit status $status"
  [ ! -s "$work/stdout" ] || fail "package $given: wrote to standard output"
  # Line by line; where the digest could not be computed here, everything but the digest.
  if ! awk 'NR == FNR { want[FNR] = $0; wanted = FNR; next }
    { got = $0; if (FNR > wanted) { print "  unexpected " got; bad = 1; next }
      w = want[FNR]; split(w, wf, " ")
      if (wf[4] == "inconclusive") { sub(/^hash: H 40 [^ ]* /, "", w); sub(/^hash: H 40 [^ ]* /, "", got) }
      if (w != got) { print "  want " want[FNR] "\n  got  " $0; bad = 1 } }
    END { if (FNR < wanted && !bad) { print "  missing " want[FNR + 1]; bad = 1 } exit bad }' \
    "$work/expected" "$work/requests" >&2; then
    fail "package $given: the requests differ from the database's files"
  fi
  echo "package $given: $(wc -l <"$work/requests") requests, $(grep -c inconclusive "$work/expected" || true) inconclusive"
  checked=$((checked + 1))
}

installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }

# A few packages with scripts and programs of both word sizes.
for package in dpkg adduser debianutils libc6-i386 lib32gcc-s1; do
  installed "$package" && check_package "$package" "$package"
done
# A Multi-Arch: same package, found by its name alone.
if installed libc6 && [ -f "$db/info/libc6:$(dpkg --print-architecture).list" ]; then
  check_package libc6 "libc6:$(dpkg --print-architecture)"
fi

# A package whose file another package diverts, preferring a diverted file that has a digest,
# and the package that holds the diversion.
diverted_case=
for from in "${!diverted_to[@]}"; do
  holder=${diverted_by[$from]}
  for owner in $(dpkg-query -S "$from" 2>/dev/null | grep -v '^diversion by' | sed 's/: .*//; s/, /\n/g'); do
    [ "$owner" != "$holder" ] && [ -f "$db/info/$owner.list" ] || continue
    if independent_digest "${diverted_to[$from]}" >/dev/null; then
      diverted_case="$from $owner"
      break 2
    fi
    [ -n "$diverted_case" ] || diverted_case="$from $owner"
  done
done
found_diverted=0
if [ -n "$diverted_case" ]; then
  read -r from owner <<<"$diverted_case"
  holder=${diverted_by[$from]}
  echo "$from: a file of $owner, diverted to ${diverted_to[$from]} by $holder"
  check_package "$owner" "$owner"
  grep -q "::${diverted_to[$from]}\$" "$work/requests" && found_diverted=1
  if [ "$holder" != : ] && [ -f "$db/info/$holder.list" ]; then
    check_package "$holder" "$holder"
  fi
fi
[ "$found_diverted" -eq 1 ] || echo "note: no diverted file with a digest on this machine"

[ "$checked" -gt 0 ] || skip "none of the packages to check is installed"
exit_if_failed
echo "kelvo-report matched this machine's dpkg database for $checked packages"
