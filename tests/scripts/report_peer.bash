# Sourced by the report_*.sh tests: runs a command against a hash service and keeps what it sent.
#
# peer_run DIR COMMAND...: runs COMMAND with KELVO_HASH_FDS naming a hash service that keeps each
# request line in DIR/requests and acknowledges it with 3 bytes. COMMAND's standard output and
# error land in DIR/stdout and DIR/stderr. Returns COMMAND's exit status (with kelvo-hash-peer:
# 65 when COMMAND exited 0 but a request was malformed).
#
# The service is kelvo-hash-peer when $hash_peer names it, else a minimal one made here.
peer_run() {
  local dir=$1
  shift
  if [ -n "${hash_peer:-}" ]; then
    local status=0
    "$hash_peer" -- sh -c 'out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err"' sh \
      "$dir/stdout" "$dir/stderr" "$@" >"$dir/requests" 2>"$dir/peer.err" || status=$?
    [ ! -s "$dir/peer.err" ] || sed 's/^/  kelvo-hash-peer: /' "$dir/peer.err" >&2
    return "$status"
  fi
  rm -rf "$dir/channel"
  mkdir -p "$dir/channel"
  mkfifo "$dir/channel/requests" "$dir/channel/acks"
  : >"$dir/requests"
  (
    exec 3<"$dir/channel/requests" 4>"$dir/channel/acks"
    # A request line holds no newline but its last byte; read takes one line at a time.
    while IFS= read -r line <&3; do
      printf '%s\n' "$line" >>"$dir/requests"
      printf 'ACK' >&4
    done
  ) &
  local peer_pid=$!
  # Both sides open the request pipe first, then the acknowledgement pipe.
  exec 5>"$dir/channel/requests" 6<"$dir/channel/acks"
  local status=0
  KELVO_HASH_FDS=6:5 "$@" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  exec 5>&- 6<&-
  wait "$peer_pid"
  return "$status"
}

# The request line that the channel writes: request_line PACKAGE PATH DIGEST FLAG
request_line() {
  local name="$1::$2"
  printf 'hash: H 40 %s %s %d %s\n' "$3" "$4" "${#name}" "$name"
}
