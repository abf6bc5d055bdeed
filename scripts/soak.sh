#!/usr/bin/env bash
# Runs the desktop phase (the integration and end-to-end tests, inside scripts/desktop-env.sh)
# again and again under a chosen load, and prints how many of the runs each test failed. A test
# that fails in one run of many is a fault, of the test or of the program.
#
#   scripts/soak.sh [-n RUNS] [-l none|all|pinned] [-c CPUS] [-b BUSY] [-R REGEX] [-d BUILD_DIR] [-o LOG_DIR]
#
#   -n RUNS       how many runs (3)
#   -l none       nothing beside the tests (the default)
#   -l all        every core busy: stress-ng --cpu $(nproc) beside the tests
#   -l pinned     the tests (and the desktop they run in) pinned to CPUS with BUSY busy loops
#                 pinned there beside them, as on a small machine with other work on it
#   -c CPUS       the cores of -l pinned, as taskset takes them ("0,1", the default; "0-3")
#   -b BUSY       busy loops beside the tests for -l pinned (2)
#   -R REGEX      only the tests whose names match (ctest -R)
#   -d BUILD_DIR  the build to test (build, as the default preset makes it)
#   -o LOG_DIR    where each run's log and JUnit file go (a new folder under /tmp)
#
# The end-to-end tests are one ctest test a file ("e2e.library"); the vitest cases that failed
# are counted by name as well.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
runs=3 load=none cpus=0,1 busy=2 regex= build="$repo/build" logs=

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while getopts "n:l:c:b:R:d:o:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    l) load=$OPTARG ;;
    c) cpus=$OPTARG ;;
    b) busy=$OPTARG ;;
    R) regex=$OPTARG ;;
    d) build=$(cd "$OPTARG" && pwd) ;;
    o) logs=$OPTARG ;;
    *) usage ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage
[[ "$load" == none || "$load" == all || "$load" == pinned ]] || usage
[[ -f "$build/CTestTestfile.cmake" ]] || {
  echo "soak: no tests in $build: build first (cmake --preset default && cmake --build --preset default)" >&2
  exit 2
}
if [[ "$load" != none ]] && ! command -v stress-ng >/dev/null; then
  echo "soak: stress-ng is missing: make deps installs it (scripts/deps/soak.apt)" >&2
  exit 2
fi
[[ -n "$logs" ]] || logs=$(mktemp -d /tmp/kivo-soak.XXXXXX)
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# What runs beside the tests, stopped by its pid when the soak ends however it ends.
loader=
stop_load() {
  if [[ -n "$loader" ]]; then
    kill "$loader" 2>/dev/null || true
    wait "$loader" 2>/dev/null || true
    loader=
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

pin=()
case $load in
  all)
    stress-ng --cpu "$(nproc)" --timeout 0 --quiet >"$logs/load.log" 2>&1 &
    loader=$!
    ;;
  pinned)
    pin=(taskset -c "$cpus")
    stress-ng --cpu "$busy" --taskset "$cpus" --timeout 0 --quiet >"$logs/load.log" 2>&1 &
    loader=$!
    ;;
esac

ctest_args=(ctest --test-dir "$build" --timeout 600 --output-on-failure -L 'integration|e2e')
[[ -n "$regex" ]] && ctest_args+=(-R "$regex")

describe="load $load"
[[ "$load" == pinned ]] && describe+=" (cores $cpus, $busy busy loops)"
cores=$(nproc)
[[ "$load" == pinned ]] && cores=$(taskset -c "$cpus" nproc)
echo "soak: $runs runs, $describe, on $cores cores; logs in $logs"

for ((run = 1; run <= runs; run++)); do
  began=$(date +%s)
  status=0
  (cd "$repo" && "${pin[@]}" "$here/desktop-env.sh" "${ctest_args[@]}" --output-junit "$logs/run-$run.xml") \
    >"$logs/run-$run.log" 2>&1 || status=$?
  took=$(($(date +%s) - began))
  echo "soak: run $run of $runs: exit $status in ${took} s, load average $(cut -d' ' -f1-3 /proc/loadavg)" |
    tee -a "$logs/runs.txt"
done

python3 - "$logs" "$runs" <<'EOF'
import collections, pathlib, re, sys
import xml.etree.ElementTree as ET

logs, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
failed, seen, cases = collections.Counter(), set(), collections.Counter()
for run in range(1, runs + 1):
    xml, log = logs / f"run-{run}.xml", logs / f"run-{run}.log"
    text = re.sub(r"\x1b\[[0-9;]*m", "", log.read_text(errors="replace")) if log.exists() else ""
    if xml.exists():
        for case in ET.parse(xml).getroot().iter("testcase"):
            name = case.get("name")
            seen.add(name)
            if case.get("status") not in ("run", "notrun", "disabled") or case.find("failure") is not None:
                failed[name] += 1
    else:
        # A run cut short: what ctest's log says of the tests it finished.
        failed["(run " + str(run) + " did not finish: see " + log.name + ")"] += 1
        for name, verdict in re.findall(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(\S.*?)\s+[\d.]+ sec$", text, re.M):
            seen.add(name)
            if not verdict.startswith(("Passed", "***Skipped", "***Not Run")):
                failed[name] += 1
    # vitest's names of the end-to-end cases that failed in this run, each counted once a run
    names = set(re.findall(r"^\s*(?:FAIL|×|✗)\s+(tests/e2e/\S+ > .+?)\s*(?:\d+ms)?$", text, re.M))
    for name in names:
        cases["  e2e: " + name] += 1

shown = [n for n in seen | set(failed) if failed[n]] + list(cases)
width = max([len(n) for n in shown] + [10])
print(f"\n{'test':<{width}}  failed of {runs}")
for name in sorted(seen | set(failed)):
    if failed[name]:
        print(f"{name:<{width}}  {failed[name]}")
for name, n in sorted(cases.items()):
    print(f"{name:<{width}}  {n}")
print(f"{len(seen) - sum(1 for n in seen if failed[n])} of {len(seen)} tests never failed")
EOF
