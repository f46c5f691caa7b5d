#!/usr/bin/env python3
"""What memorydll-report costs on very large runs: wall clock and peak memory
(/usr/bin/time -v) of --json, and of the page with --json, on a synthetic
report of SITES sites (depth 8 to 32 over 3,000 functions, 1 to 6 runs of
live blocks a site) with a timeline of FRAMES frames and its blocks file.

    report_scale_bench.py [--sites N] [--frames N] [--rounds N] [--keep DIR]
                          [--page] [--vs OLD_TOOL] [TOOL]

With --vs the two tools run alternately, round by round, on the same files,
so that drift on the machine falls on both alike.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = ("frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\t"
          "live_blocks_heap\tallocations\treleases\tlargest_allocation\tphysic_frames\n")


def live_runs(rng, size, count, frames):
    """Up to count runs of live blocks of size, in frames 0 to frames - 1,
    each a few frames long and after the one before; count may be a
    function, drawn after the first frame."""
    runs, at = [], rng.randrange(max(frames // 2, 1))
    for _ in range(count() if callable(count) else count):
        first = at + rng.randint(0, 2000)
        last = min(first + rng.randint(0, 20), frames - 1)
        if first > last:
            break
        runs.append((first, last, size, rng.randint(1, 3)))
        at = last + 1
    return runs


def write_run(directory, sites, frames, seed=1):
    """The report, its timeline and blocks file; returns their paths."""
    rng = random.Random(seed)
    functions = [0x400000 + 0x40 * i for i in range(3000)]
    report = os.path.join(directory, "leaks.txt")
    timeline = os.path.join(directory, "frames.tsv")
    with open(report, "w") as r, open(timeline + ".blocks", "w") as b:
        r.write("# Leak report format v1.10\n\n# Module dump\n\n# Allocation history "
                "(all allocations)\n")
        b.write("# MemoryDll blocks v1\n# frame %d\n" % (frames - 1))
        for i in range(sites):
            depth = rng.randint(8, 32)
            stack = "<-".join("0x%016x" % functions[(i * 7 + 13 * k + rng.randint(0, 3)) % 3000]
                              for k in range(depth))
            size = rng.randint(1, 9000)
            runs = live_runs(rng, size, lambda: rng.randint(1, 6), frames)
            live = sum(c * (l - f + 1) for f, l, _, c in runs)
            allocations = live + rng.randint(0, 500)
            temporary = rng.randint(0, allocations - live)
            r.write("alloc depth=%d peakSize=%d peakNumAllocs=%d currentNumAllocs=%d "
                    "currentTotalSize=%d minAllocSize=%d maxAllocSize=%d visualFrameNumAllocs=1 "
                    "peakVisualFrameNumAllocs=2 physicFrameNumAllocs=0 peakPhysicFrameNumAllocs=1 "
                    "%s\n" % (depth, size * (live + 3), live, live, live * size, size, size, stack))
            b.write("site allocations=%d temporary=%d peak_temporary_per_frame=%d frames=%s\n" %
                    (allocations, temporary, min(temporary, 9), stack))
            b.writelines("blocks %d %d %d %d\n" % run for run in runs)
        r.write("\n# AllocInfo hash table summary:\n# hash size: 1024\n"
                "# populated bucket indices: 1 (  1e+02%%)\n# total elements: %d\n"
                "# longest chain: 9\n" % sites)
    with open(timeline, "w") as t:
        t.write(HEADER)
        t.writelines("%d\t%.6f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n" %
                     (f, f / 60.0, 100 * f, f, 1000 * f, f // 2, 10 + f % 5, 9, 512, 2)
                     for f in range(frames))
    return report, timeline


def measure(tool, args):
    """(seconds, peak MiB) of one run under /usr/bin/time -v."""
    result = subprocess.run(["/usr/bin/time", "-v", sys.executable, tool] + args,
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (tool, result.stderr[-2000:]))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)",
                     result.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return seconds, int(rss.group(1)) / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool", nargs="?", default=os.path.join(ROOT, "tools", "memorydll-report"))
    parser.add_argument("--vs", metavar="OLD_TOOL", help="time this tool alternately with TOOL")
    parser.add_argument("--sites", type=int, default=100000)
    parser.add_argument("--frames", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--page", action="store_true", help="write the page too")
    parser.add_argument("--keep", metavar="DIR", help="keep the inputs and outputs in DIR")
    args = parser.parse_args()
    directory = args.keep or tempfile.mkdtemp(prefix="report-scale-")
    os.makedirs(directory, exist_ok=True)
    try:
        report, timeline = write_run(directory, args.sites, args.frames)
        options = [report, "--timeline", timeline, "--json", os.path.join(directory, "out.json")]
        if args.page:
            options += ["-o", os.path.join(directory, "out.html")]
        tools = [("new", args.tool)] + ([("old", args.vs)] if args.vs else [])
        figures = {name: [] for name, _ in tools}
        for round_number in range(args.rounds):
            for name, tool in tools if round_number % 2 == 0 else tools[::-1]:
                figures[name].append(measure(tool, options))
                print("round %d %s: %.2f s, %.0f MiB" % ((round_number + 1, name) +
                                                        figures[name][-1]), flush=True)
        for name, tool in tools:
            times, sizes = zip(*figures[name])
            print("%s (%s): %.2f s (%.2f-%.2f), peak %.0f MiB (%.0f-%.0f)" %
                  (name, tool, statistics.median(times), min(times), max(times),
                   statistics.median(sizes), min(sizes), max(sizes)))
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
