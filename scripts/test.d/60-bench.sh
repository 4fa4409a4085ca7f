# Runs every bench/ script once at a tiny size (KELTO_BENCH_SIZE=tiny): a
# smoke run that each still builds its driver, finds the program and the
# peers, and finishes. Only passing counts here; no figure is judged. Each
# has ten minutes, so that one that hangs fails the run rather than holding
# it.
set -euo pipefail
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
failed=()
for script in "$KELTO_ROOT"/bench/*; do
  [ -f "$script" ] && [ -x "$script" ] || continue
  name="bench/$(basename "$script")"
  start=$SECONDS
  if timeout -k 10 600 env -u KELTO_BIN KELTO_BENCH_SIZE=tiny KELTO_BUILD="$KELTO_BUILD" "$script" \
    >"$log" 2>&1; then
    echo "$name: ok ($((SECONDS - start)) s)"
  else
    echo "$name: failed"
    sed 's/^/  /' "$log"
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "bench smoke run failed: ${failed[*]}" >&2
  exit 1
fi
