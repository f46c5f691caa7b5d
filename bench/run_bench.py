#!/usr/bin/env python3
"""Runs every workload for the library, the called ideal and each peer
allocator, one process per run, alternating the allocators over several rounds
so that drift on the machine falls on all of them alike; prints medians and
ratios as one table and writes it as Markdown and as an SVG chart.

Linux:   run_bench.py --bench memorydll_bench --lib libMemoryDll.so --ideal ideal_pool.so
         --floor format_floor.so --ordered ordered_floor.so
         [--baseline another/libMemoryDll.so]
         run_bench.py --runtime-heaps --bench memorydll_bench --lib libMemoryDll.so
         (the library over each runtime heap, preloaded)
         run_bench.py --asan --bench memorydll_bench --bench-asan memorydll_bench_asan
         --lib libMemoryDll.so --hooks-lib libMemoryDll.so (built with the tool hooks)
Windows: run_bench.py --windows [--width 64] --bench memorydll_bench_win.exe
         (DLLs beside it, run under Wine)
"""

import argparse
import html
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

LIBDIR = "/usr/lib/x86_64-linux-gnu"
PEERS = [
    ("glibc", None),
    ("mimalloc", "libmimalloc.so.2"),
    ("jemalloc", "libjemalloc.so.2"),
    ("tcmalloc", "libtcmalloc_minimal.so.4"),
]
OWN = "MemoryDll"
IDEAL = "called ideal"
# The ideal plus the block header written on take, loaded and checked on
# release: what the format itself costs.
FLOOR = "format floor"
# The format floor plus the pools' serving order (chains of 1 MiB pools, each
# with its free list, and the with-space list): what the order itself costs.
ORDER = "order floor"
# Another build of the library (--baseline), alternated with this one in the
# same rounds: the figures before and after a change, from one sitting.
BASELINE = "MemoryDll, baseline"
NOT_PEERS = (OWN, IDEAL, FLOOR, ORDER, BASELINE)
# Single-threaded, no pools to time: the reference pools have no figure for these.
IDEAL_SKIPS = {"lifo-thread", "threads", "pool-costs"}

# (label, workload, argument, result name or None for the run's only result)
TIMED = [
    ("lifo 8 B", "lifo", 8, None),
    ("lifo 20 B", "lifo", 20, None),
    ("lifo 44 B", "lifo", 44, None),
    ("lifo 84 B", "lifo", 84, None),
    ("lifo 100 B (heap)", "lifo", 100, None),
    ("lifo 1000 B (heap)", "lifo", 1000, None),
    ("lifo 20 B, other thread (heap)", "lifo-thread", 20, None),
    ("batch", "batch", None, None),
    ("churn, 10^4 live", "churn", 10_000, None),
    ("churn, 10^5 live", "churn", 100_000, None),
    ("churn, 10^6 live", "churn", 1_000_000, None),
    # The same with a release that first reads the block's first byte and
    # waits for it, as a host that uses a block before releasing it does.
    ("churn, 10^4 live, read first", "churn-read", 10_000, None),
    ("churn, 10^5 live, read first", "churn-read", 100_000, None),
    ("churn, 10^6 live, read first", "churn-read", 1_000_000, None),
    ("frame", "frame", None, None),
    # One run, two figures: the loading thread's pooled churn, and the wall
    # time per op of 4 workers' heap traffic with hand-offs between them.
    ("threads: loading thread, 1..84 B", "threads", None, "threads-main"),
    ("threads: 4 workers, heap + hand-offs", "threads", None, "threads-workers"),
    # Control: every allocator's release waits for a read of the block's
    # first byte, as a release that reads a header in front of it does.
    ("frame, release after a read (control)", "frame-read", None, None),
]
QUICK = ("lifo 20 B", "churn, 10^5 live", "frame")
# The library over each runtime heap: the same library with the heap preloaded
# (LD_PRELOAD), so every malloc of the process goes to it, the library's heap
# blocks among them. (column name, preloaded object or None for glibc)
RUNTIME_HEAPS = [
    ("over glibc", None),
    ("over jemalloc", "libjemalloc.so.2"),
    ("over tcmalloc", "libtcmalloc_minimal.so.4"),
    ("over mimalloc", "libmimalloc.so.2"),
]
HEAP_TIMED = [
    ("lifo 100 B (heap)", "lifo", 100, None),
    ("lifo 1000 B (heap)", "lifo", 1000, None),
    # 50 of its 2,050 blocks a frame are heap blocks.
    ("frame", "frame", None, None),
    ("threads: loading thread, 1..84 B (pooled)", "threads", None, "threads-main"),
    ("threads: 4 workers, heap + hand-offs", "threads", None, "threads-workers"),
]
# The Windows workloads (32-bit and x64), the same code cross-built.
WINDOWS_TIMED = [
    ("lifo 20 B", "lifo", 20, None),
    ("lifo 84 B", "lifo", 84, None),
    ("churn, 10^5 live", "churn", 100_000, None),
    ("churn, 10^6 live", "churn", 1_000_000, None),
    ("churn, 10^6 live, read first", "churn-read", 1_000_000, None),
    ("frame", "frame", None, None),
    ("frame, pooled blocks only", "frame-pooled", None, None),
    ("batch", "batch", None, None),
]
WINDOWS_CRT = "Wine's heap"
WINDOWS_POOLED = ("lifo 20 B", "lifo 84 B", "churn, 10^5 live", "frame")


class Allocator:
    def __init__(self, name, argv, env, expect, skips=(), cwd=None, heap=None):
        self.name = name
        self.heap = heap  # part of the "heap" line that proves which heap served
        self.cwd = cwd
        self.argv = argv  # command words before the workload
        self.env = env
        self.expect = expect  # part of the "allocator" line that proves who served
        self.skips = set(skips)

    def command(self, workload, arg):
        cmd = self.argv + [workload]
        if arg is not None:
            cmd.append(str(arg))
        return cmd


def linux_env(preload):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    return env


def linux_allocators(args):
    allocators = [
        Allocator(OWN, [args.bench, "memorydll", args.lib], linux_env(None), args.lib),
        Allocator(IDEAL, [args.bench, "ideal", args.ideal], linux_env(None), args.ideal,
                  IDEAL_SKIPS),
        Allocator(FLOOR, [args.bench, "floor", args.floor], linux_env(None), args.floor,
                  IDEAL_SKIPS),
        Allocator(ORDER, [args.bench, "ordered", args.ordered], linux_env(None), args.ordered,
                  IDEAL_SKIPS),
    ]
    if args.baseline:
        allocators.insert(1, Allocator(BASELINE, [args.bench, "memorydll", args.baseline],
                                       linux_env(None), args.baseline))
    for name, so in PEERS:
        path = os.path.join(LIBDIR, so) if so else None
        if path is not None and not os.path.exists(path):
            print(f"note: {so} not found, {name} left out", file=sys.stderr)
            continue
        allocators.append(Allocator(name, [args.bench, "system"], linux_env(path), path))
    return allocators


def windows_allocators(args):
    env = dict(os.environ)
    env.update(WINEPREFIX=args.wine_prefix, WINEARCH="win64" if args.width == 64 else "win32",
               WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    exe = [args.wine, args.bench]
    # Run beside the DLLs, which the host loads by file name.
    cwd = os.path.dirname(os.path.abspath(args.bench))
    return [
        Allocator(OWN, exe + ["memorydll", "MemoryDll.dll"], env, "MemoryDll.dll", cwd=cwd),
        Allocator(IDEAL, exe + ["ideal", "ideal_pool.dll"], env, "ideal_pool.dll", cwd=cwd),
        Allocator(FLOOR, exe + ["floor", "format_floor.dll"], env, "format_floor.dll", cwd=cwd),
        Allocator(ORDER, exe + ["ordered", "ordered_floor.dll"], env, "ordered_floor.dll",
                  cwd=cwd),
        Allocator(WINDOWS_CRT, exe + ["crt"], env, "msvcrt", cwd=cwd),
    ]


def run(alloc, workload, arg):
    cmd = alloc.command(workload, arg)
    proc = subprocess.run(cmd, env=alloc.env, capture_output=True, text=True, cwd=alloc.cwd)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.strip()}")
    out = proc.stdout.replace("\r", "")
    served = re.search(r"^allocator (.*)$", out, re.M)
    if alloc.expect and (served is None or alloc.expect.lower() not in served.group(1).lower()):
        sys.exit(f"{cmd}: served by {served.group(1) if served else '?'}, not {alloc.expect}")
    heap = re.search(r"^heap (.*)$", out, re.M)
    if alloc.heap and (heap is None or alloc.heap not in heap.group(1)):
        sys.exit(f"{cmd}: heap is {heap.group(1) if heap else '?'}, not {alloc.heap}")
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^result (\S+) (\S+)", out, re.M)}


def count_instructions(alloc, size):
    """Instructions per allocate+release pair, the harness loop included:
    callgrind counts only the counted loop (and what it calls); two lengths
    are run and differenced so that the loop's entry and exit cancel."""
    counts = []
    for pairs in (100_000, 200_000):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            env = dict(alloc.env, BENCH_PAIRS=str(pairs))
            cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=countedLifo*",
                   f"--callgrind-out-file={out}"] + alloc.command("count", size)
            subprocess.run(cmd, env=env, check=True, capture_output=True)
            with open(out) as f:
                total = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            counts.append(int(total.group(1)))
    return (counts[1] - counts[0]) / 100_000


def measure(allocators, timed, rounds, extra_per_round=()):
    """Medians per (label, allocator name)."""
    return {k: statistics.median(v) for k, v in sample(allocators, timed, rounds,
                                                       extra_per_round).items()}


def sample(allocators, timed, rounds, extra_per_round=()):
    """Every figure per (label, allocator name). Every round runs each workload
    for every allocator, the allocators in an order rotated per round."""
    samples = {}
    runs = []  # distinct (workload, arg) with the rows they feed
    for label, workload, arg, key in timed:
        for r in runs:
            if r[0] == workload and r[1] == arg:
                r[2].append((label, key))
                break
        else:
            runs.append((workload, arg, [(label, key)]))
    for extra in extra_per_round:
        runs.append(extra)
    for rnd in range(rounds):
        k = rnd % len(allocators)
        order = allocators[k:] + allocators[:k]
        for workload, arg, rows in runs:
            for alloc in order:
                if workload in alloc.skips:
                    continue
                res = run(alloc, workload, arg)
                for label, key in rows:
                    value = res[key] if key else next(iter(res.values()))
                    samples.setdefault((label, alloc.name), []).append(value)
        print(f"round {rnd + 1}/{rounds} done", file=sys.stderr)
    return samples


def build_rows(labels, names, med, unit):
    return [(f"{label}, {unit}" if unit else label, {n: med.get((label, n)) for n in names})
            for label in labels]


def ratio_columns(values, peers):
    """MemoryDll over the best (lowest) peer, over the called ideal, over the
    format floor and over the order floor."""
    own = values.get(OWN)
    known = [values[p] for p in peers if values.get(p) is not None]
    best = own / min(known) if own and known else None

    def over(name):
        return own / values[name] if own and values.get(name) else None

    return best, over(IDEAL), over(FLOOR), over(ORDER)


def fmt(v):
    return "—" if v is None else f"{v:.2f}"


def best_peer_heading(peers):
    return f"÷ {peers[0]}" if len(peers) == 1 else "÷ best peer"


def print_table(rows, names, peers):
    width = max(len(r[0]) for r in rows) + 2
    cols = [n for n in names]
    col = max(14, max(len(n) for n in cols) + 2)
    head = f"{'workload':<{width}}" + "".join(f"{n:>{col}}" for n in cols)
    head += f"{best_peer_heading(peers):>13}{'÷ ideal':>9}{'÷ floor':>9}{'÷ order':>9}"
    print(head)
    print("-" * len(head))
    for label, values in rows:
        best, ideal, floor, order = ratio_columns(values, peers)
        line = f"{label:<{width}}" + "".join(f"{fmt(values[n]):>{col}}" for n in cols)
        line += f"{fmt(best):>13}{fmt(ideal):>9}{fmt(floor):>9}{fmt(order):>9}"
        print(line)
    print(f"{best_peer_heading(peers)}: {OWN} / the best of {', '.join(peers)}; "
          f"÷ ideal: {OWN} / {IDEAL}; ÷ floor: {OWN} / {FLOOR}; ÷ order: {OWN} / {ORDER}. "
          f"Below 1 {OWN} is ahead.")


def markdown(rows, names, peers):
    out = ["| workload | " + " | ".join(names)
           + f" | {best_peer_heading(peers)} | ÷ ideal | ÷ floor | ÷ order |",
           "|---|" + "---:|" * (len(names) + 4)]
    for label, values in rows:
        best, ideal, floor, order = ratio_columns(values, peers)
        out.append(f"| {label} | " + " | ".join(fmt(values[n]) for n in names)
                   + f" | {fmt(best)} | {fmt(ideal)} | {fmt(floor)} | {fmt(order)} |")
    return "\n".join(out) + "\n"


COLOURS = {OWN: "#d62728", IDEAL: "#8c8c8c", FLOOR: "#5a5a5a", ORDER: "#2f2f2f",
           BASELINE: "#e9a3a3", "glibc": "#1f77b4", "mimalloc": "#2ca02c",
           "jemalloc": "#9467bd", "tcmalloc": "#ff7f0e", WINDOWS_CRT: "#1f77b4"}


def svg_chart(rows, names, title, subtitle):
    """Small multiples: one panel per table row, each on its own scale, one
    bar per allocator with its figure. Plain SVG, no dependencies."""
    cols = 3
    bar_h, gap, label_w, bar_w, value_w = 13, 3, 92, 170, 52
    panel_w = label_w + bar_w + value_w + 16
    panel_h = 22 + len(names) * (bar_h + gap) + 10
    top = 58
    nrows = (len(rows) + cols - 1) // cols
    width = cols * panel_w + 20
    height = top + nrows * panel_h + 10
    esc = html.escape
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="10" y="22" font-size="15" font-weight="bold">{esc(title)}</text>',
           f'<text x="10" y="42" fill="#444444">{esc(subtitle)}</text>']
    for i, (label, values) in enumerate(rows):
        x0 = 10 + (i % cols) * panel_w
        y0 = top + (i // cols) * panel_h
        out.append(f'<text x="{x0}" y="{y0 + 13}" font-weight="bold">{esc(label)}</text>')
        peak = max((v for v in values.values() if v is not None), default=0) or 1
        for j, name in enumerate(names):
            y = y0 + 22 + j * (bar_h + gap)
            v = values.get(name)
            out.append(f'<text x="{x0 + label_w - 4}" y="{y + bar_h - 3}" '
                       f'text-anchor="end">{esc(name)}</text>')
            if v is None:
                out.append(f'<text x="{x0 + label_w + 2}" y="{y + bar_h - 3}" '
                           f'fill="#888888">n/a</text>')
                continue
            w = max(1.0, bar_w * v / peak)
            out.append(f'<rect x="{x0 + label_w}" y="{y}" width="{w:.1f}" height="{bar_h}" '
                       f'fill="{COLOURS.get(name, "#555555")}"/>')
            out.append(f'<text x="{x0 + label_w + w + 4:.1f}" y="{y + bar_h - 3}">{v:.2f}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_outputs(args, rows, names, title, subtitle, stem):
    md = markdown(rows, names, [n for n in names if n not in NOT_PEERS])
    chart = svg_chart(rows, names, title, subtitle)
    targets = [args.out] + ([args.docs] if args.docs else [])
    for d in targets:
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, stem + ".svg"), "w") as f:
            f.write(chart)
        print(f"chart: {os.path.join(d, stem + '.svg')}", file=sys.stderr)
    with open(os.path.join(args.out, stem + ".md"), "w") as f:
        f.write(md)
    print(f"table (Markdown): {os.path.join(args.out, stem + '.md')}", file=sys.stderr)


def main_linux(args):
    allocators = linux_allocators(args)
    names = [a.name for a in allocators]
    peers = [n for n in names if n not in NOT_PEERS]
    timed = [t for t in TIMED if not args.quick or t[0] in QUICK]
    extra = [] if args.quick else [("memory", None, [("memory", None)])]
    med = measure(allocators, timed, args.rounds, extra)
    rows = build_rows([t[0] for t in timed], names, med, "ns/op")
    if not args.quick:
        rows.append(("memory, 1,000,000 x 20 B, MiB", {n: med.get(("memory", n)) for n in names}))
        instr = {a.name: count_instructions(a, 20) for a in allocators}
        rows.append(("instructions per lifo 20 B pair", instr))
    print_table(rows, names, peers)
    if not args.quick:
        for a in allocators:
            if a.name in (OWN, BASELINE):
                res = run(a, "pool-costs", None)
                print(f"{a.name} pool costs (median of 21 fresh loads): first chunk of a class "
                      f"{res['first-chunk']:.1f} us, a full class adding a pool "
                      f"{res['add-pool']:.1f} us")
    print(f"{args.rounds} rounds, one process per run, allocators alternated per round.")
    write_outputs(args, rows, names, f"{OWN} benchmark (lower is better)",
                  f"{args.machine}; medians of {args.rounds} rounds; ns per op unless noted",
                  "bench")


def runtime_heap_allocators(args):
    allocators = []
    for name, so in RUNTIME_HEAPS:
        path = os.path.join(LIBDIR, so) if so else None
        if path is not None and not os.path.exists(path):
            print(f"note: {so} not found, {name} left out", file=sys.stderr)
            continue
        # Over glibc the heap line names the C library itself.
        allocators.append(Allocator(name, [args.bench, "memorydll", args.lib], linux_env(path),
                                    args.lib, heap=path or "libc.so"))
    return allocators


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def round_ratios(got, label, a, b):
    """a over b round by round: drift on the machine falls on both alike."""
    return [x / y for x, y in zip(got[(label, a)], got[(label, b)])]


ASAN_TIMED = [
    ("lifo 20 B", "lifo", 20, None),
    ("frame", "frame", None, None),
    # The same frames on a thread other than the loading one: every block a
    # heap block, the reference a tool slows alike.
    ("frame-thread", "frame-thread", None, None),
]


def main_asan(args):
    """The tool hooks' cost: the library with and without them, loaded by a
    host built with AddressSanitizer and by the plain host."""
    asan_env = dict(linux_env(None), ASAN_OPTIONS="detect_leaks=0")
    builds = [("with the hooks", args.hooks_lib), ("without them", args.lib)]
    allocators = []
    for host, bench, env in (("under AddressSanitizer", args.bench_asan, asan_env),
                             ("no tool", args.bench, linux_env(None))):
        for name, lib in builds:
            allocators.append(Allocator(f"{name}, {host}", [bench, "memorydll", lib], env, lib))
    got = sample(allocators, ASAN_TIMED, args.rounds)
    print(f"{args.machine}; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    lines = ["| library, host | lifo 20 B | pooled path (`frame`) | heap path (`frame-thread`) "
             "| pooled ÷ heap |", "|---|---:|---:|---:|---:|"]
    for a in allocators:
        cells = [a.name] + [spread(got[(label, a.name)]) for label, *_ in ASAN_TIMED]
        cells.append(spread([x / y for x, y in zip(got[("frame", a.name)],
                                                   got[("frame-thread", a.name)])]))
        lines.append("| " + " | ".join(cells) + " |")
    md = "\n".join(lines) + "\n"
    print(md, end="")
    for host in ("under AddressSanitizer", "no tool"):
        hooks, plain = f"with the hooks, {host}", f"without them, {host}"
        print(f"hooks ÷ without, {host}: " + "; ".join(
            f"{label} {spread(round_ratios(got, label, hooks, plain))}"
            for label in ("lifo 20 B", "frame")))
    print(f"{args.rounds} rounds, one process per run, alternated per round; ns per "
          f"allocate+release, medians (min-max); ratios are medians of the round-by-round ratios.")
    with open(os.path.join(args.out, "bench-asan.md"), "w") as f:
        f.write(md)


def main_runtime_heaps(args):
    """The library over each runtime heap: medians with the spread of the
    rounds, and each column over the library over glibc."""
    allocators = runtime_heap_allocators(args)
    names = [a.name for a in allocators]
    got = sample(allocators, HEAP_TIMED, args.rounds)
    base = names[0]
    head = ["workload"] + [f"{n}, ns/op (min-max)" for n in names] + [
        f"{n} ÷ {base}" for n in names[1:]]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for label, *_ in HEAP_TIMED:
        cells = [label]
        cells += [spread(got[(label, n)]) for n in names]
        cells += [spread(round_ratios(got, label, n, base)) for n in names[1:]]
        lines.append("| " + " | ".join(cells) + " |")
    # Counts, not times: what backs a small difference on a noisy machine.
    for size in (100, 1000):
        counts = {a.name: count_instructions(a, size) for a in allocators}
        lines.append("| " + " | ".join(
            [f"instructions per lifo {size} B pair"] + [f"{counts[n]:.1f}" for n in names]
            + [f"{counts[n] / counts[base]:.2f}" for n in names[1:]]) + " |")
    md = "\n".join(lines) + "\n"
    print(f"{args.machine}; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print(md, end="")
    print(f"{args.rounds} rounds, one process per run, heaps alternated per round; "
          f"ratios are medians of the round-by-round ratios.")
    with open(os.path.join(args.out, "bench-runtime-heaps.md"), "w") as f:
        f.write(md)
    print(f"table (Markdown): {os.path.join(args.out, 'bench-runtime-heaps.md')}",
          file=sys.stderr)


def main_windows(args):
    allocators = windows_allocators(args)
    names = [a.name for a in allocators]
    med = measure(allocators, WINDOWS_TIMED, args.rounds)
    rows = build_rows([t[0] for t in WINDOWS_TIMED], names, med, "ns/op")
    print_table(rows, names, [WINDOWS_CRT])
    print(f"{args.rounds} rounds, one process per run, allocators alternated per round.")
    print(f"{WINDOWS_CRT}: msvcrt's malloc/free as Wine provides them, for reference only.")
    misses = [label for label in WINDOWS_POOLED
              if med[(label, OWN)] > 1.15 * med[(label, IDEAL)]]
    if misses:
        print("above 1.15x the called ideal: " + "; ".join(misses))
    width = "x64" if args.width == 64 else "32-bit"
    write_outputs(args, rows, names, f"{OWN}.dll, {width}, under Wine (lower is better)",
                  f"{args.machine}; medians of {args.rounds} rounds; ns per op",
                  "bench-windows-x64" if args.width == 64 else "bench-windows")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--lib", help="libMemoryDll.so (Linux)")
    ap.add_argument("--ideal", help="ideal_pool.so (Linux)")
    ap.add_argument("--floor", help="format_floor.so (Linux)")
    ap.add_argument("--ordered", help="ordered_floor.so (Linux)")
    ap.add_argument("--baseline", help="another libMemoryDll.so to run beside --lib (Linux)")
    ap.add_argument("--windows", action="store_true", help="the Windows host under Wine")
    ap.add_argument("--asan", action="store_true",
                    help="the tool hooks' cost, under AddressSanitizer and without a tool (Linux)")
    ap.add_argument("--bench-asan", help="the benchmark host built with AddressSanitizer")
    ap.add_argument("--hooks-lib", help="libMemoryDll.so built with the tool hooks")
    ap.add_argument("--runtime-heaps", action="store_true",
                    help="the library over glibc and over each preloaded runtime heap (Linux)")
    ap.add_argument("--width", type=int, choices=(32, 64), default=32,
                    help="the Windows host's width (32: win32 prefix, 64: win64 prefix)")
    ap.add_argument("--wine", default="wine")
    ap.add_argument("--wine-prefix")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="lifo 20, churn 10^5, frame only")
    ap.add_argument("--out", required=True, help="directory for the chart and the Markdown table")
    ap.add_argument("--docs", help="also write the chart into this directory")
    ap.add_argument("--machine", default="")
    args = ap.parse_args()
    started = time.monotonic()
    if args.windows:
        main_windows(args)
    elif args.asan:
        if not args.lib or not args.hooks_lib or not args.bench_asan:
            ap.error("--lib, --hooks-lib and --bench-asan are needed")
        main_asan(args)
    elif args.runtime_heaps:
        if not args.lib:
            ap.error("--lib is needed")
        main_runtime_heaps(args)
    else:
        if not args.lib or not args.ideal or not args.floor or not args.ordered:
            ap.error("--lib, --ideal, --floor and --ordered are needed")
        main_linux(args)
    took = time.monotonic() - started
    print(f"took {int(took // 60)} min {int(took % 60)} s")


if __name__ == "__main__":
    main()
