#!/usr/bin/env python3
"""What one more library costs each start of daywall, apart from anything
daywall does: the same empty program linked with libcurl and the pkg-config
modules given, once without MODULE's libraries and once with them, started in
turn (one start of each per pair, which one first alternating), PAIRS pairs,
RUNS times. Each start's wall time and its CPU time (user and system, from
wait4) are taken; the CPU time is what loading costs whatever else the
machine runs, the wall time what a user waits. Prints, per run, the median
and the 10th and 90th percentiles of each, and of the pairs' differences.

    bench/library-cost.py MODULE [PAIRS] [RUNS] -- MODULES...
    bench/library-cost.py wayland-client 2000 3 -- re2 gio-2.0 json-glib-1.0 xcb xcb-randr
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def build(work, name, modules):
    flags = subprocess.run(["pkg-config", "--libs", *modules], check=True, capture_output=True, text=True)
    program = work / name
    # --no-as-needed: an empty program uses none of them, and would drop them all.
    subprocess.run(["g++", "-O2", str(work / "empty.cpp"), "-o", str(program), "-Wl,--no-as-needed", "-lcurl",
                    *flags.stdout.split()], check=True)
    return str(program)


def start(program):
    """Wall and CPU milliseconds of one start of program."""
    began = time.perf_counter_ns()
    pid = os.posix_spawn(program, [program], {})
    _, status, usage = os.wait4(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, program
    return (time.perf_counter_ns() - began) / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3


def summary(name, values):
    deciles = statistics.quantiles(values, n=10)
    return f"  {name:30s} {statistics.median(values):7.3f} ms [p10 {deciles[0]:.3f} .. p90 {deciles[-1]:.3f}]"


def main(argv):
    if "--" not in argv or argv.index("--") < 1:
        sys.exit(__doc__)
    split = argv.index("--")
    module, *counts = argv[:split]
    pairs, runs = (int(count) for count in (counts + ["2000", "3"][len(counts):]))
    modules = argv[split + 1:]
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        (work / "empty.cpp").write_text("int main() { return 0; }\n")
        programs = {"without": build(work, "without", modules), "with": build(work, "with", modules + [module])}
        for run in range(1, runs + 1):
            taken = {name: [] for name in programs}
            for pair in range(pairs):
                for name in ("with", "without") if pair % 2 == 0 else ("without", "with"):
                    taken[name].append(start(programs[name]))
            print(f"run {run}: {pairs} pairs, median [10th .. 90th percentile] per start")
            for kind, index in (("wall", 0), ("cpu", 1)):
                without = [times[index] for times in taken["without"]]
                with_module = [times[index] for times in taken["with"]]
                print(summary(f"{kind} without {module}", without))
                print(summary(f"{kind} with {module}", with_module))
                print(summary(f"{kind} what it adds (pairs)", [a - b for a, b in zip(with_module, without)]))


if __name__ == "__main__":
    main(sys.argv[1:])
