# Builds the libFuzzer targets with clang and runs each one for
# KELTO_FUZZ_SECONDS (60 by default), all at once; any finding fails. The
# seed is fixed, so a run repeats the start of every longer run.
set -euo pipefail
root="$KELTO_ROOT"
ls "$root"/fuzz/*_fuzz.cc >/dev/null 2>&1 || exit 0
build="${KELTO_BUILD}-fuzz"
seconds="${KELTO_FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_FUZZ=ON >/dev/null
# Only the fuzz targets and the libraries they link.
targets=()
for src in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
pids=()
names=()
for bin in "$build"/fuzzers/*_fuzz; do
  name="$(basename "$bin")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name%_fuzz}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  dict="$root/fuzz/${name%_fuzz}.dict"
  [ -f "$dict" ] && args+=("-dict=$dict")
  ( cd "$build" && "$bin" "${args[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -seed=1 -print_final_stats=0 >"$build/$name.log" 2>&1 ) &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean for ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FINDING" >&2
    tail -n 60 "$build/${names[$i]}.log" >&2
    failed=1
  fi
done
exit "$failed"
