# Builds the libFuzzer targets with clang and runs them side by side, one per
# core; any finding fails. Each runs 30 s, except checkpoint loading and
# backup import (records and archives from disk that users pass around),
# which run 60 s and start first; together about three and a half minutes on
# a 2-core CI machine. KELTO_FUZZ_SECONDS sets one time for all of them. The
# seed is fixed, so a run repeats the start of every longer run.
set -euo pipefail
root="$KELTO_ROOT"
ls "$root"/fuzz/*_fuzz.cc >/dev/null 2>&1 || exit 0
build="${KELTO_BUILD}-fuzz"
long_targets=(checkpoint_fuzz backup_fuzz)
seconds_for() {  # name
  if [ -n "${KELTO_FUZZ_SECONDS:-}" ]; then echo "$KELTO_FUZZ_SECONDS"; return; fi
  local t
  for t in "${long_targets[@]}"; do [ "$1" = "$t" ] && { echo 60; return; }; done
  echo 30
}
cores="$(nproc)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_FUZZ=ON >/dev/null
# Only the fuzz targets and the libraries they link; the longer runs first,
# so that the short ones fill the other cores meanwhile.
targets=()
for t in "${long_targets[@]}"; do [ -f "$root/fuzz/$t.cc" ] && targets+=("$t"); done
for src in "$root"/fuzz/*_fuzz.cc; do
  t="$(basename "$src" .cc)"
  case " ${long_targets[*]} " in *" $t "*) ;; *) targets+=("$t") ;; esac
done
cmake --build "$build" -j "$cores" --target "${targets[@]}"

fuzz() {  # name
  local name="$1" bin="$build/fuzzers/$1"
  local corpus="$build/corpus/$name" seeds="$root/fuzz/seeds/${name%_fuzz}" dict="$root/fuzz/${name%_fuzz}.dict"
  mkdir -p "$corpus"
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  [ -f "$dict" ] && args+=("-dict=$dict")
  cd "$build" && "$bin" "${args[@]}" -max_total_time="$(seconds_for "$name")" -rss_limit_mb=2048 \
    -timeout=10 -seed=1 -print_final_stats=0 >"$build/$name.log" 2>&1
}

declare -A running=()  # pid -> target
failed=0
reap() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "fuzz ${running[$pid]}: clean for $(seconds_for "${running[$pid]}")s"
  else
    echo "fuzz ${running[$pid]}: FINDING" >&2
    tail -n 60 "$build/${running[$pid]}.log" >&2
    failed=1
  fi
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$cores" ]; do reap; done
  fuzz "$name" &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do reap; done
exit "$failed"
