#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and libFuzzer (tests/fuzz) and runs each for a
# while from its committed corpus. A crash, a leak, a write outside a device, or one input
# that runs longer than 10 s fails the run; the input that did it is kept in
# $build/artifacts/<harness>/ for tests/fuzz/corpus/<harness>/.
#
#   tools/fuzz.sh [SECONDS]    (60 by default; LEDRA_FUZZ_BUILD_DIR names the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${LEDRA_FUZZ_BUILD_DIR:-build-fuzz}
harnesses=(engine resize winfs fdisk lvmtext pipe)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEDRA_FUZZ=ON >/dev/null
cmake --build "$build" --target "${harnesses[@]/#/fuzz-}" fuzz-poolcheck

# The sanitizer must see the block buffers of the caches (they come from a pool of our own,
# not from the C heap) and the harnesses' large blocks (kept mappings): an overflow of one,
# and a use after its free, are reported.
for fault in overflow use-after-free kept-overflow kept-use-after-free; do
  report=$(ASAN_OPTIONS=detect_leaks=0 "$build/bin/fuzz-poolcheck" "$fault" 2>&1 || true)
  if grep -q 'AddressSanitizer: use-after-poison' <<<"$report"; then
    echo "fuzz poolcheck $fault: reported"
  else
    echo "fuzz poolcheck $fault: NOT reported by AddressSanitizer"
    exit 1
  fi
done

# A smaller heap quarantine than the sanitizer's 256 MB, and no fill of fresh allocations:
# otherwise every input faults in fresh pages and paints them, which took half of the
# engine harness's time. Freed heap memory still waits 16 MB before it is reused.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:max_malloc_fill_size=0}

# Two harnesses at a time: CI machines may have two cores.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local h=$1
  mkdir -p "$work/$h" "$build/artifacts/$h"
  if "$build/bin/fuzz-$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=262144 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$h/" "$work/$h" "tests/fuzz/corpus/$h" \
       >"$work/$h.log" 2>&1; then
    echo "fuzz $h: $(grep -E '^stat::number_of_executed_units' "$work/$h.log" | awk '{print $2}') runs," \
         "$(grep -oE 'cov: [0-9]+' "$work/$h.log" | tail -1), no fault"
  else
    echo "fuzz $h: FAILED"
    tail -60 "$work/$h.log"
    return 1
  fi
}
status=0
for ((i = 0; i < ${#harnesses[@]}; i += 2)); do
  pids=()
  for h in "${harnesses[@]:i:2}"; do
    run_one "$h" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
done
exit $status
