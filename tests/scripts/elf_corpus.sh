#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The hostile ELF32 files and scripts of the fuzz corpus (fuzz/corpus/fuzz_elf_digest) through
# every executable that digests a file: kelvo-digest on all of them, the hook with them as the
# four maintainer scripts in a temporary admin directory (DPKG_ADMINDIR), and kelvo-report on a
# package whose file list names them all. Which files have a digest, and the digest, come from an
# independent reading of the ELF32 header and section table written here (od, dd, sha1sum).
# Usage: elf_corpus.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
# shellcheck source=SCRIPTDIR/lib/report_peer.bash
source "$(dirname "$0")/lib/report_peer.bash"

corpus=$(cd "$source_root/fuzz/corpus/fuzz_elf_digest" && pwd)
need_executable "$digest_tool" "$hook"
need_tool od dd sha1sum

make_scratch kelvo-elf-corpus

# The little-endian unsigned number of SIZE bytes at OFFSET of FILE.
number_at() { # file offset size
  od -An -v -tu1 -j "$2" -N "$3" "$1" | awk '{ for (i = 1; i <= NF; i++) b[n++] = $i }
    END { v = 0; for (i = n - 1; i >= 0; i--) v = v * 256 + b[i]; printf "%d\n", v }'
}

# Whether the 512 bytes at WINDOW lie clear of the program header table, of the file bytes of
# every segment and of the pages of every loadable one: true with no program headers (e_phoff or e_phnum 0); false when they cannot be
# checked (e_phentsize not 32, more than 2048, a table at 2^31 or beyond or past the end).
segments_clear() { # file size window
  local file=$1 size=$2 window=$3 phoff phentsize phnum
  phoff=$(number_at "$file" 28 4) phentsize=$(number_at "$file" 42 2) phnum=$(number_at "$file" 44 2)
  [ "$phnum" -ne 0 ] || return 0
  [ "$phentsize" -eq 32 ] && [ "$phnum" -le 2048 ] && [ "$phoff" -lt $((1 << 31)) ] || return 1
  # A table over the ELF header (at offset 0 too) or past the end of the file: no window.
  [ "$phoff" -ge 52 ] && [ $((phoff + phnum * 32)) -le "$size" ] || return 1
  [ $((window + 512)) -le "$phoff" ] || [ "$window" -ge $((phoff + phnum * 32)) ] || return 1
  od -An -v -tu1 -j "$phoff" -N $((phnum * 32)) "$file" | awk -v w="$window" '
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    function word(at) { return b[at] + b[at + 1] * 256 + b[at + 2] * 65536 + b[at + 3] * 16777216 }
    END {
      for (at = 0; at < n; at += 32) {
        start = word(at + 4); end = start + word(at + 16)
        # A loadable segment (type 1), executable or not: the whole pages it is mapped in. The
        # page is its alignment clamped to 4 to 64 KiB where that is a power of two, else 4 KiB.
        if (word(at) == 1) {
          align = word(at + 28); page = 4096
          for (p = 1; p <= 2147483648; p *= 2) if (align == p) page = p < 4096 ? 4096 : p > 65536 ? 65536 : p
          start = int(start / page) * page; end = int((end + page - 1) / page) * page
        }
        if (start < end && w < end && start < w + 512) exit 1
      }
    }'
}

# The digest of FILE: the SHA-1 of a "#!" script; of a little-endian ELF32 file whose header
# passes (magic, EI_CLASS 1, EI_DATA 1, e_shoff not 0 and below 2^31, e_shentsize 40, e_shnum at
# most 1638, the whole table inside the file), with the first section of type 0x80736967
# blanked when it is 512 bytes long at an offset from 1 to 2^31 - 1 (only what lies inside the
# file) and those 512 bytes lie clear of the ELF header, the section table, the program header
# table, every segment's file bytes and the pages of every loadable segment. Nothing for any
# other file.
model_digest() { # file
  local file=$1 size
  size=$(stat -c %s "$file")
  if [ "$(od -An -v -tx1 -N2 "$file" | tr -d ' \n')" = 2321 ]; then # "#!"
    sha1sum <"$file" | cut -c1-40
    return 0
  fi
  [ "$size" -ge 52 ] && [ "$(od -An -v -tx1 -N6 "$file" | tr -d ' \n')" = 7f454c460101 ] || return 1
  local shoff shentsize shnum
  shoff=$(number_at "$file" 32 4) shentsize=$(number_at "$file" 46 2) shnum=$(number_at "$file" 48 2)
  [ "$shoff" -ne 0 ] && [ "$shoff" -lt $((1 << 31)) ] && [ "$shentsize" -eq 40 ] && [ "$shnum" -le 1638 ] || return 1
  [ "$shnum" -eq 0 ] || [ $((shoff + shnum * 40)) -le "$size" ] || return 1
  local window=''
  [ "$shnum" -eq 0 ] || window=$(od -An -v -tu1 -j "$shoff" -N $((shnum * 40)) "$file" | awk '
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    function word(at) { return b[at] + b[at + 1] * 256 + b[at + 2] * 65536 + b[at + 3] * 16777216 }
    END {
      for (entry = 0; entry * 40 < n; entry++) {
        at = entry * 40
        if (word(at + 4) != 2155047271) continue
        if (word(at + 20) == 512 && word(at + 16) > 0 && word(at + 16) < 2147483648) print word(at + 16)
        exit
      }
    }')
  if [ -n "$window" ]; then
    # Clear of the header and the section table, then of the program headers and segments.
    if [ "$window" -lt 52 ] ||
      { [ $((window + 512)) -gt "$shoff" ] && [ "$window" -lt $((shoff + shnum * 40)) ]; } ||
      ! segments_clear "$file" "$size" "$window"; then
      window=''
    fi
  fi
  if [ -z "$window" ] || [ "$window" -ge "$size" ]; then
    sha1sum <"$file" | cut -c1-40
    return 0
  fi
  local length=$((size - window < 512 ? size - window : 512))
  cp "$file" "$work/blanked"
  dd if=/dev/zero of="$work/blanked" bs=1 seek="$window" count="$length" conv=notrunc status=none
  sha1sum <"$work/blanked" | cut -c1-40
}

# The files, copied under short names; the model's digest of each ("" for none).
mkdir -p "$work/files"
declare -A digest_of
files=()
with_digest=0
for source_file in "$corpus"/*; do
  name=$(basename "$source_file")
  cp "$source_file" "$work/files/$name"
  files+=("$name")
  digest_of[$name]=$(model_digest "$work/files/$name" || true)
  [ -z "${digest_of[$name]}" ] || with_digest=$((with_digest + 1))
done
if [ "$with_digest" -eq 0 ] || [ "$with_digest" -eq ${#files[@]} ]; then
  fail "the corpus should hold files with and without a digest: $with_digest of ${#files[@]} have one"
fi

# kelvo-digest on all of them: a line for each file with a digest, the others named on standard
# error, exit status 1.
for name in "${files[@]}"; do
  [ -z "${digest_of[$name]}" ] || printf 'H 40 %s R %d %s\n' "${digest_of[$name]}" ${#name} "$name"
done >"$work/digest.expected"
status=0
(cd "$work/files" && "${exec_wrapper[@]}" "$digest_tool" "${files[@]}") >"$work/digest.out" 2>"$work/digest.err" || status=$?
[ "$status" -eq 1 ] || fail "kelvo-digest over the corpus: exit status $status, expected 1"
diff -u "$work/digest.expected" "$work/digest.out" || fail "kelvo-digest's lines differ from the independent digests"
for name in "${files[@]}"; do
  if [ -z "${digest_of[$name]}" ]; then
    grep -qx "kelvo-digest: $name: no digest: .*" "$work/digest.err" || fail "kelvo-digest did not name $name as without a digest"
  fi
done

# The hook, four files at a time as preinst, prerm, postinst and postrm, without a manifest.
admin=$work/admin
scripts=(preinst prerm postinst postrm)
for ((first = 0; first < ${#files[@]}; first += 4)); do
  rm -rf "$admin"
  mkdir -p "$admin/tmp.ci"
  : >"$work/hook.expected"
  for ((i = 0; i < 4 && first + i < ${#files[@]}; i++)); do
    name=${files[first + i]}
    cp "$work/files/$name" "$admin/tmp.ci/${scripts[i]}"
    [ -z "${digest_of[$name]}" ] ||
      request_line corpus "$admin/tmp.ci/${scripts[i]}" "${digest_of[$name]}" T >>"$work/hook.expected"
  done
  status=0
  DPKG_ADMINDIR=$admin DPKG_PERPKG_PREINVOKE_PACKAGE=corpus peer_run "$work" "$hook" || status=$?
  label="the hook on ${files[*]:first:4}"
  [ "$status" -eq 0 ] || fail "$label: exit status $status"
  [ ! -s "$work/stderr" ] || fail "$label: unexpected messages: $(cat "$work/stderr")"
  diff -u "$work/hook.expected" "$work/requests" || fail "$label: requests differ"
done

# kelvo-report on a package whose file list names every file (and its directory, which has no
# digest), in the corpus's order.
rm -rf "$admin"
mkdir -p "$admin/info"
{
  echo "$work/files"
  printf "$work/files/%s\\n" "${files[@]}"
} >"$admin/info/corpus.list"
for name in "${files[@]}"; do
  [ -z "${digest_of[$name]}" ] || request_line corpus "$work/files/$name" "${digest_of[$name]}" F
done >"$work/report.expected"
status=0
peer_run "$work" "$report" --admindir "$admin" package corpus || status=$?
[ "$status" -eq 0 ] || fail "kelvo-report package: exit status $status: $(cat "$work/stderr")"
diff -u "$work/report.expected" "$work/requests" || fail "kelvo-report's requests differ from the independent digests"

exit_if_failed
echo "the fuzz corpus's ${#files[@]} files ($with_digest with a digest): kelvo-digest, the hook and kelvo-report agree with the independent digests"
