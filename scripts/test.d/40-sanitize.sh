# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them all, then builds the engine's tests with ThreadSanitizer and runs
# the llama-server pool's. Each build has its own folder beside the main one
# (-O1, line tables only, shared libraries; ccache keeps repeats quick). Any
# report fails the run.
set -euo pipefail
root="$KELTO_ROOT"
jobs="$(nproc)"

configure() {  # folder sanitizers
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DKELTO_TESTS=ON -DKELTO_STATIC_LIBS=OFF -DKELTO_SANITIZE="$2" >/dev/null
}

asan="${KELTO_BUILD}-asan"
configure "$asan" address,undefined
# Only the test binaries (they bring kelto and the stand-ins with them). The
# fuzz seeds are left out: the fuzzers (50-fuzz.sh) start from them under
# the same sanitizers.
mapfile -t tests < <(cmake --build "$asan" --target help | sed -n 's/^\(test_[a-z0-9_]*\): .*/\1/p')
cmake --build "$asan" -j "$jobs" --target "${tests[@]}"
(
  cd "$asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" --timeout 1200 -E '^fuzz_seeds_'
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
