# Runs part of the tests under sanitizers. Any report fails the run.
#
# AddressSanitizer + UndefinedBehaviorSanitizer cover the test binaries of the
# packages that parse files and archives from outside: base (I/O layer, JSON,
# digests), manifest (YAML through libyaml), archive (tar, gzip), store,
# secrets (backups), checkpoint (records from disk), workflow (workflow
# files and their condition and transform languages), appui (app forms
# that arrive inside downloaded apps) and hub (the app catalog, its
# signatures and its cache, fetched over https). They are built with
# clang in the fuzz build (scripts/fuzz-build.sh), whose packages carry those
# two sanitizers already, together with the fuzz targets 50-fuzz.sh runs;
# where they run kelto itself they run the main build's. The other packages
# drive these through their interfaces; building their tests there as well
# would take a fresh 2-core CI run past its time, and the parsers they add
# (GGUF headers, documents, OCI, registry answers) are fuzzed under the same
# two sanitizers by 50-fuzz.sh.
#
# ThreadSanitizer covers the llama-server pool of the engine, the one place
# where threads share state, in a build of its own beside the main one (-O1,
# line tables only, shared libraries; ccache keeps repeats quick).
set -euo pipefail
root="$KELTO_ROOT"
jobs="$(nproc)"
asan_tests=(base manifest archive store secrets checkpoint workflow appui hub)

# shellcheck source=../fuzz-build.sh
source "$root/scripts/fuzz-build.sh"

# The fuzz targets are built here too: one build of both keeps every core
# busy until the last link.
configure_fuzz_build
cmake --build "$fuzz_build" -j "$jobs" --target "${asan_tests[@]/#/test_}" "${fuzz_targets[@]}"
(
  cd "$fuzz_build"
  IFS='|'
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" --timeout 1200 -R "^(${asan_tests[*]})\$"
)

tsan="${KELTO_BUILD}-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
  -DKELTO_TESTS=ON -DKELTO_STATIC_LIBS=OFF -DKELTO_SANITIZE=thread \
  -DKELTO_TEST_BIN="$KELTO_BUILD/kelto" >/dev/null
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
