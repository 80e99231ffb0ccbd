#!/bin/sh
# How much slower the end-to-end suites run on the arm64 build under qemu's
# user-mode emulator than on the native (amd64) build: each suite's wall time,
# native then emulated, in turns, RUNS times; then the median, the fastest and
# the slowest run of each, and the ratio of the medians. Also the time the
# cross-build takes from an empty build tree.
#
# Usage (as root, after the native build and packaging/linux/build-arm64.sh):
#   bench/arm64.sh [BUILD_DIR] [RUNS] [SUITE...]
#     BUILD_DIR  default build; the arm64 build is BUILD_DIR/arm64
#     RUNS       default 3
#     SUITE      default: run locator store client faults dconf
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$source_dir/build}" && pwd)
runs=${2:-3}
[ $# -gt 2 ] && shift 2 || set --
suites=${*:-run locator store client faults dconf}
python=/usr/bin/python3
results=$(mktemp)
trap 'rm -f "$results"' EXIT

seconds() {
  # Wall time of a command in milliseconds; its output goes nowhere, its failure is said.
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

scratch=$(mktemp -d)
for run in $(seq "$runs"); do
  rm -rf "$scratch/arm64"
  echo "build $(seconds "$source_dir/packaging/linux/build-arm64.sh" "$scratch/arm64")" >>"$results"
  for suite in $suites; do
    test=$source_dir/tests/e2e/test_$suite.py
    echo "$suite native $(DAYWALL=$build_dir/daywall seconds \
      unshare -n -m -- $python -m pytest -q -p no:cacheprovider "$test")" >>"$results"
    echo "$suite arm64 $(DAYWALL=$build_dir/arm64/daywall seconds \
      $python "$source_dir/tests/arm64/emulated.py" $python -m pytest -q -p no:cacheprovider "$test")" >>"$results"
  done
done
rm -rf "$scratch"

$python - "$results" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    *key, value = line.split()
    times.setdefault(tuple(key), []).append(int(value) / 1000)
def show(values):
    return f"{statistics.median(values):7.1f} s [{min(values):.1f} .. {max(values):.1f}]"
print(f"cross-build of daywall and its .deb from an empty tree: {show(times.pop(('build',)))}")
print(f"{'suite':10} {'native (amd64)':24} {'emulated (arm64)':24} slower")
for suite in dict.fromkeys(key[0] for key in times):
    native, arm64 = times[(suite, "native")], times[(suite, "arm64")]
    print(f"{suite:10} {show(native):24} {show(arm64):24} {statistics.median(arm64) / statistics.median(native):.1f}x")
PY
