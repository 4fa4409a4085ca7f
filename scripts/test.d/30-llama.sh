# Builds the real llama.cpp test peer once per machine (its build-llama
# script keeps it in a cache folder outside the checkout). The tests find it
# the same way; without it they fail loudly.
set -euo pipefail
peers="${KELTO_PEERS_DIR:-}"
if [ -z "$peers" ]; then
  for c in "$KELTO_ROOT/../shared/peers" "$KELTO_ROOT/../../shared/peers"; do
    if [ -x "$c/build-llama" ]; then peers="$c"; break; fi
  done
fi
if [ -z "$peers" ] || [ ! -x "$peers/build-llama" ]; then
  echo "the test peers (shared/peers with build-llama) were not found beside the checkout;" \
    "set KELTO_PEERS_DIR" >&2
  exit 1
fi
bin="$("$peers/build-llama")"
echo "llama.cpp test peer: $bin"
