# Sourced first by every bench/ script: the one way they find what they run.
#   KELTO_BUILD       the build folder: build-test (what scripts/test builds)
#                     when it is configured, else build (what scripts/kelto
#                     builds); any CMake generator's folder will do
#   KELTO_BIN         the kelto measured, $KELTO_BUILD/kelto unless set; a
#                     bench without a C++ driver or stand-in needs nothing else
#   KELTO_PEERS_DIR   the shared test peers (build-llama, the tiny models),
#                     else found beside the checkout, as scripts/test finds them
#   KELTO_BENCH_SIZE  "full" (the default) or "tiny": the same steps on small
#                     inputs, a run or two each, as CI's smoke run does
# The drivers written in C++ are targets of the project's build
# (kelto-bench-*), and so are the stand-ins some benches start (fakes/); a
# script builds the one it needs before use, in a build configured with or
# without tests.
set -euo pipefail
bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bench_build="${KELTO_BUILD:-}"
if [ -z "$bench_build" ]; then
  for c in "$bench_root/build-test" "$bench_root/build"; do
    if [ -f "$c/CMakeCache.txt" ]; then
      bench_build="$c"
      break
    fi
  done
fi
bench_build="${bench_build:-$bench_root/build}"
kelto="${KELTO_BIN:-$bench_build/kelto}"
[ -x "$kelto" ] || {
  echo "no kelto at $kelto: run scripts/test (or scripts/kelto --version), or set KELTO_BIN" >&2
  exit 1
}
kelto="$(realpath "$kelto")"
case "${KELTO_BENCH_SIZE:-full}" in
  full | tiny) ;;
  *)
    echo "KELTO_BENCH_SIZE: want full or tiny, not ${KELTO_BENCH_SIZE}" >&2
    exit 1
    ;;
esac

# bench_size FULL TINY: the value for the size asked for.
bench_size() {
  if [ "${KELTO_BENCH_SIZE:-full}" = tiny ]; then echo "$2"; else echo "$1"; fi
}

# bench_need TOOL...: fails naming the first tool missing.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$(basename "$0") needs $tool (scripts/test installs it)" >&2; exit 1; }
  done
}

# bench_target TARGET: builds one target of the build folder, or fails
# saying how to get one.
bench_target() {
  [ -f "$bench_build/CMakeCache.txt" ] || {
    echo "no build folder at $bench_build: run scripts/kelto --version (or scripts/test), or set KELTO_BUILD" >&2
    exit 1
  }
  cmake --build "$bench_build" --target "$1" >/dev/null
}

# bench_driver TARGET: builds one of the C++ drivers and prints its path.
bench_driver() {
  bench_target "$1"
  echo "$bench_build/bench/$1"
}

# bench_fake TARGET: builds one of the stand-ins of tests/fakes (fake_*) and
# prints the folder they are built in.
bench_fake() {
  bench_target "$1"
  echo "$bench_build/fakes"
}

# bench_setting NAME DEFAULT: the build setting NAME of the build folder
# (else of the folder holding KELTO_BIN), or DEFAULT without one.
bench_setting() {
  local cache="$bench_build/CMakeCache.txt" v=""
  [ -f "$cache" ] || cache="$(dirname "$kelto")/CMakeCache.txt"
  [ -f "$cache" ] && v=$(sed -n "s/^$1:[A-Z]*=//p" "$cache")
  echo "${v:-$2}"
}

# bench_node_packages: prints the folder of tests/node, whose npm packages
# (playwright-core, the MCP servers) it installs first when they are missing.
bench_node_packages() {
  local dir="$bench_root/tests/node"
  if [ ! -d "$dir/node_modules" ]; then
    bench_need npm
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >&2 ||
      { echo "npm ci in tests/node failed" >&2; exit 1; }
  fi
  echo "$dir"
}

# bench_peers: prints the folder of the shared test peers.
bench_peers() {
  local peers="${KELTO_PEERS_DIR:-}" c
  if [ -z "$peers" ]; then
    for c in "$bench_root/../shared/peers" "$bench_root/../../shared/peers"; do
      if [ -x "$c/build-llama" ]; then
        peers="$c"
        break
      fi
    done
  fi
  [ -n "$peers" ] && [ -x "$peers/build-llama" ] || {
    echo "the test peers (shared/peers with build-llama) were not found beside the checkout;" \
      "set KELTO_PEERS_DIR" >&2
    exit 1
  }
  echo "$(cd "$peers" && pwd)"
}

# bench_wait SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds
# (its output and errors dropped), for at most SECONDS; fails when it never
# did. For what a started server or stand-in is waited for: a busy machine
# may take its time, so SECONDS is generous.
bench_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# bench_free_port: a loopback port the kernel has just handed out.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_in_turn ROUND FN...: calls the functions FN... one after another,
# starting with the one at ROUND modulo their number. Timed runs always made
# in one order are not alike (the one that follows a generation pays for
# it, say); taking turns from round to round spreads that over all of them.
bench_in_turn() {
  local round=$1 i at
  shift
  for ((i = 0; i < $#; i++)); do
    at=$(((round + i) % $# + 1))
    "${!at}"
  done
}
