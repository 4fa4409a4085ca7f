# Runs the libFuzzer targets (built by 40-sanitize.sh in the fuzz build of
# scripts/fuzz-build.sh) side by side, one per core; any finding fails. Each
# runs 10 s, except checkpoint loading and backup import (records and
# archives from disk that users pass around), which run 30 s and start first;
# together under two minutes on a 2-core CI machine. KELTO_FUZZ_SECONDS
# sets one time for all of them. The seed is fixed, so a run repeats the
# start of every longer run.
set -euo pipefail
root="$KELTO_ROOT"
# shellcheck source=../fuzz-build.sh
source "$root/scripts/fuzz-build.sh"
[ "${#fuzz_targets[@]}" -gt 0 ] || exit 0
build="$fuzz_build"
long_targets=(checkpoint_fuzz backup_fuzz)
seconds_for() {  # name
  if [ -n "${KELTO_FUZZ_SECONDS:-}" ]; then echo "$KELTO_FUZZ_SECONDS"; return; fi
  local t
  for t in "${long_targets[@]}"; do [ "$1" = "$t" ] && { echo 30; return; }; done
  echo 10
}
cores="$(nproc)"
# Up to date after 40-sanitize.sh; built here when this step runs alone. The
# longer runs first, so that the short ones fill the other cores meanwhile.
configure_fuzz_build
cmake --build "$build" -j "$cores" --target "${fuzz_targets[@]}"
targets=()
for t in "${long_targets[@]}"; do [ -f "$root/fuzz/$t.cc" ] && targets+=("$t"); done
for t in "${fuzz_targets[@]}"; do
  case " ${long_targets[*]} " in *" $t "*) ;; *) targets+=("$t") ;; esac
done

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
