#!/usr/bin/env python3
"""Runs every workload for the library and each peer allocator, one process per
run, alternating the allocators over several rounds so that drift on the
machine falls on all of them alike; prints medians and ratios as one table."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

LIBDIR = "/usr/lib/x86_64-linux-gnu"
PEERS = [
    ("glibc", None),
    ("mimalloc", "libmimalloc.so.2"),
    ("jemalloc", "libjemalloc.so.2"),
    ("tcmalloc", "libtcmalloc_minimal.so.4"),
]
# (label, workload, size)
TIMED = [
    ("lifo 8 B", "lifo", 8),
    ("lifo 20 B", "lifo", 20),
    ("lifo 44 B", "lifo", 44),
    ("lifo 84 B", "lifo", 84),
    ("lifo 100 B (heap)", "lifo", 100),
    ("lifo 1000 B (heap)", "lifo", 1000),
    ("lifo 20 B, other thread (heap)", "lifo-thread", 20),
    ("batch", "batch", None),
    ("churn", "churn", None),
    ("frame", "frame", None),
    # Controls: every allocator's release waits for a read of the block's
    # first byte, as a release that reads a header in front of it does.
    ("churn, release after a read (control)", "churn-read", None),
    ("frame, release after a read (control)", "frame-read", None),
]


def command(bench, lib, name, workload, size):
    if name == "MemoryDll":
        cmd = [bench, "memorydll", lib, workload]
    else:
        cmd = [bench, "system", workload]
    if size is not None:
        cmd.append(str(size))
    return cmd


def environment(preload):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    return env


def run(cmd, env, expect):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    served = re.search(r"^allocator (.*)$", out, re.M)
    if expect and (served is None or expect not in served.group(1)):
        sys.exit(f"{cmd}: malloc is served by {served.group(1) if served else '?'}, not {expect}")
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^result (\S+) (\S+)", out, re.M)}


def count_instructions(bench, lib, name, preload, size):
    """Instructions per allocate+release pair, the harness loop included:
    callgrind counts only the counted loop (and what it calls); two lengths
    are run and differenced so that the loop's entry and exit cancel."""
    counts = []
    for pairs in (100_000, 200_000):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            env = environment(preload)
            env["BENCH_PAIRS"] = str(pairs)
            cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=countedLifo*",
                   f"--callgrind-out-file={out}"] + command(bench, lib, name, "count", size)
            subprocess.run(cmd, env=env, check=True, capture_output=True)
            with open(out) as f:
                total = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            counts.append(int(total.group(1)))
    return (counts[1] - counts[0]) / 100_000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="lifo 20, churn, frame only")
    args = ap.parse_args()

    allocators = [("MemoryDll", None)]
    for name, so in PEERS:
        path = os.path.join(LIBDIR, so) if so else None
        if path is None or os.path.exists(path):
            allocators.append((name, path))
        else:
            print(f"note: {so} not found, {name} left out", file=sys.stderr)
    names = [a[0] for a in allocators]
    timed = [t for t in TIMED if not args.quick or t[0] in ("lifo 20 B", "churn", "frame")]

    samples = {(label, n): [] for label, _, _ in timed for n in names}
    memory = {n: [] for n in names}
    for r in range(args.rounds):
        order = allocators[r % len(allocators):] + allocators[:r % len(allocators)]
        for label, workload, size in timed:
            for name, preload in order:
                cmd = command(args.bench, args.lib, name, workload, size)
                res = run(cmd, environment(preload), preload or (args.lib if name == "MemoryDll" else None))
                samples[(label, name)].append(next(iter(res.values())))
        if not args.quick:
            for name, preload in order:
                res = run(command(args.bench, args.lib, name, "memory", None),
                          environment(preload), None)
                memory[name].append(res["memory"])
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    rows = []
    for label, _, _ in timed:
        med = {n: statistics.median(samples[(label, n)]) for n in names}
        rows.append((label + ", ns/op", med, True))
    if not args.quick:
        rows.append(("memory, 1,000,000 x 20 B, MiB",
                     {n: statistics.median(memory[n]) for n in names}, True))
        instr = {n: count_instructions(args.bench, args.lib, n, p, 20) for n, p in allocators}
        rows.append(("instructions per lifo 20 B pair", instr, True))

    width = max(len(r[0]) for r in rows) + 2
    head = f"{'workload':<{width}}" + "".join(f"{n:>17}" for n in names) + f"{'vs best peer':>14}"
    print(head)
    print("-" * len(head))
    for label, med, _ in rows:
        own = med["MemoryDll"]
        line = f"{label:<{width}}{own:>17.2f}"
        for n in names[1:]:
            line += f"{med[n]:>9.2f} ({med[n] / own:4.2f}x)" if own else f"{med[n]:>17.2f}"
        best = min(med[n] for n in names[1:])
        line += f"{own / best:>14.2f}"
        print(line)
    print("Peer columns: median (peer / MemoryDll; above 1 the peer is slower or larger).")
    print("vs best peer: MemoryDll / best peer; below 1 MemoryDll is ahead.")
    if not args.quick:
        res = run([args.bench, "memorydll", args.lib, "pool-costs"], environment(None), None)
        print(f"MemoryDll pool costs (median of 21 fresh loads): first chunk of a class "
              f"{res['first-chunk']:.1f} us (area of 1 MiB obtained and linked), "
              f"a full class adding a pool {res['add-pool']:.1f} us")
    print(f"{args.rounds} rounds, one process per run, allocators alternated per round.")


if __name__ == "__main__":
    main()
