# Runs part of the tests under sanitizers, each build in its own folder beside
# the main one (-O1, line tables only, shared libraries; ccache keeps repeats
# quick). Any report fails the run.
#
# AddressSanitizer + UndefinedBehaviorSanitizer cover the test binaries of the
# packages that parse files and archives from outside: base (I/O layer, JSON,
# digests), manifest (YAML through libyaml), archive (tar, gzip), store,
# secrets (backups) and checkpoint (records from disk). Only what those
# binaries link is compiled; where they run kelto itself they run the main
# build's. The other packages drive these through their interfaces; building
# them again would take a fresh 2-core CI run past its time, and the parsers
# they add (GGUF headers, documents, OCI, registry answers) are fuzzed under
# the same two sanitizers by 50-fuzz.sh.
#
# ThreadSanitizer covers the llama-server pool of the engine, the one place
# where threads share state.
set -euo pipefail
root="$KELTO_ROOT"
jobs="$(nproc)"
asan_tests=(base manifest archive store secrets checkpoint)

configure() {  # folder sanitizers
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DKELTO_TESTS=ON -DKELTO_STATIC_LIBS=OFF -DKELTO_SANITIZE="$2" \
    -DKELTO_TEST_BIN="$KELTO_BUILD/kelto" >/dev/null
}

asan="${KELTO_BUILD}-asan"
configure "$asan" address,undefined
cmake --build "$asan" -j "$jobs" --target "${asan_tests[@]/#/test_}"
(
  cd "$asan"
  IFS='|'
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" --timeout 1200 -R "^(${asan_tests[*]})\$"
)

tsan="${KELTO_BUILD}-tsan"
configure "$tsan" thread
cmake --build "$tsan" -j "$jobs" --target test_engine
# ThreadSanitizer's shadow memory needs an address layout without
# randomisation on kernels that randomise more than it expects.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
(
  cd "$tsan/tests/engine"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${run[@]}" ./test_engine --gtest_filter='LlamaServer*:ServerRequest*:ServerReply*'
)
