# Runs part of the tests under sanitizers. Any report fails the run.
#
# AddressSanitizer + UndefinedBehaviorSanitizer cover the test binaries of
# docs (text, Markdown and PDF documents, the index and collection store),
# unit (unit artifacts, layouts, the graph copy, portable files) and
# registry (the OCI distribution client and its answers). They are built
# with clang in the fuzz build (scripts/fuzz-build.sh), whose packages carry
# those two sanitizers already, together with the fuzz targets 50-fuzz.sh
# runs; where they run kelto itself they run the main build's. The other
# parsers of outside input (manifests, archives, backups, checkpoints,
# workflows, app forms, the Hub's catalog, GGUF headers) are fuzzed under
# the same two sanitizers by 50-fuzz.sh. Building every package's tests here
# as well would take a fresh 2-core CI run past its time; KELTO_ASAN_TESTS
# names another list (e.g. "base manifest archive docs unit registry").
#
# ThreadSanitizer covers where threads share state, in a build of its own
# beside the main one (-O1, line tables only, shared libraries; ccache keeps
# repeats quick): the llama-server pool of the engine, the warm-model pool
# of the daemon, the HTTP server in process (router, streamed answers,
# request contexts, the hang-up watcher, the server module) and the local
# API on it, of base the context and the buffer pipe, the registry client
# (blobs sent and fetched several at a time, chunked uploads, token
# refreshes), the MCP clients and their manager (a reader thread per
# server), the containments of unit code (the thread that keeps their
# records up to date while children start and end), the graph copy (its
# blob workers), and an opened agent of the run
# path answering from several threads at once (as a fleet's serving does). The tests that drive the
# kelto binary run the main build's, which this build does not instrument,
# so they are left out here.
# The studio's Hub jobs are left out: the studio's library reaches every
# command package, and building them all once more here would take a fresh
# 2-core CI run past its time. Set KELTO_TSAN_STUDIO=1 to add them when
# changing how the studio's threads share state.
set -euo pipefail
root="$KELTO_ROOT"
jobs="$(nproc)"
read -r -a asan_tests <<<"${KELTO_ASAN_TESTS:-docs unit registry}"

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
tsan_targets=(engine daemon httpd server base registry mcp unit runpath platform)
[ "${KELTO_TSAN_STUDIO:-}" = 1 ] && tsan_targets+=(studio)
cmake --build "$tsan" -j "$jobs" --target "${tsan_targets[@]/#/test_}"
# ThreadSanitizer's shadow memory needs an address layout without
# randomisation on kernels that randomise more than it expects.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
# Each binary is bounded as ctest bounds the others, so that a hang fails
# the run instead of holding it until CI's own limit.
tsan_run() {
  (
    cd "$tsan/tests/$1"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout -k 10 1200 "${run[@]}" \
      "./test_$1" --gtest_filter="$2"
  )
}
tsan_run engine 'LlamaServer*:ServerRequest*:ServerReply*'
tsan_run daemon '*'
# The HTTP module is loaded by the shared httpd library here, whose own
# search path does not hold the build folder.
LD_LIBRARY_PATH="$tsan" tsan_run httpd '*'
LD_LIBRARY_PATH="$tsan" tsan_run server '-ServeCmdTest.*'
tsan_run base 'Context*:BufferPipe*'
tsan_run registry '*'
# Peak memory means nothing beside ThreadSanitizer's shadow memory.
tsan_run mcp '-ToolsCmdTest.*:ClientFake.OverlongLineStopsTheReaderWithBoundedMemory'
tsan_run unit 'GraphTest.*:BadRegistry.*'
tsan_run platform 'ContainmentTest.TheNextCommandEndsWhatAKilledKeltoLeft'
tsan_run runpath 'AgentTest.AnswersFromSeveralThreads'
if [ "${KELTO_TSAN_STUDIO:-}" = 1 ]; then
  tsan_run studio 'Job*:HubJobs*:HubAppTest.AnAbandonedRunStopsItsChild'
fi
