# Sourced by scripts/test.d/40-sanitize.sh and 50-fuzz.sh: the clang build
# that instruments every package with AddressSanitizer, UndefinedBehavior-
# Sanitizer and libFuzzer's coverage hooks. The fuzz targets link libFuzzer;
# the sanitizer step's test binaries are built in the same folder on the same
# libraries, so the packages compile once for both. Line tables are enough
# for the reports' stack traces.
fuzz_build="${KELTO_BUILD}-fuzz"
fuzz_targets=()
for _src in "$KELTO_ROOT"/fuzz/*_fuzz.cc; do
  [ -e "$_src" ] && fuzz_targets+=("$(basename "$_src" .cc)")
done

configure_fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$KELTO_ROOT" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    -DKELTO_FUZZ=ON -DKELTO_TESTS=ON -DKELTO_TEST_BIN="$KELTO_BUILD/kelto" >/dev/null
}
