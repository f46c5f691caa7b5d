#!/usr/bin/env python3
"""What the tracking build costs, side by side in one run: the frame workload
(final build, tracking build with the unwind tables, tracking build with
MEMORYDLL_UNWIND=frame-pointers) and the interpreter host (Lua 5.4 running
game-like scripts) through the final build, the tracking build, the C
library's malloc, and heaptrack over the C library's malloc. Every round runs
every command once, in an order rotated per round; the table shows medians
and each ratio as the median of the round-by-round ratios, so that drift on
the machine falls on both sides of a ratio alike. Peak memory is each
process's own maximum resident set.

  run_tracking_bench.py --bench memorydll_bench --lua-host memorydll_lua_host
      --final FINAL/libMemoryDll.so --tracking TRACKING/libMemoryDll.so
      --scripts DIR [--rounds N] [--baseline OLD_TRACKING/libMemoryDll.so]
      [--scaling memorydll_tracking_scaling]

With --baseline, another tracking build (an older tree's) runs beside the
tracking build in the frame workload and both scripts too, and each tracking
row shows its time against the baseline's, round by round: the median and
the spread (lowest to highest) of the rounds' ratios.

The tracking build also runs the frame workload and both scripts with
snapshots on (MEMORYDLL_SNAPSHOT_DIR, the default cadence of one every 600
visual frames): frame_loop's 3,000 frames take 5; the frame workload and
binary_trees call no frame change, so they show what having them on costs
elsewhere. Those rows' ratio is to the tracking build without snapshots; the
scripts run in the sampled mode with snapshots on too, against the final
build. With
--snapshot-frame, the program of bench/snapshot_frame.cpp measures the frame
that takes a snapshot with 10,000 sites and 100,000 live blocks. With
--category-frame, the program of bench/category_frame.cpp runs in the rounds
for the tracking build (and the baseline): 2,048 trace identifiers and 2,048
resource counters, 100 of them changed a frame; its table gives the frame
change and the whole frame, and with --baseline what the tracking build adds
to each, round by round.

With --scaling, each build also runs 1 and then 4 threads allocating at once
(none of them the loading thread); the ratio of the 4 threads' combined
throughput to the 1 thread's, taken round by round, is how the build scales.
The threads workload shows the workers' time per operation and, on a line of
its own, the loading thread's, which runs beside them until they are done.

A second table gives each tracking row's CPU time over all its threads, the
share of the library's applier thread, how often a host thread found its
ring full (both from the line MEMORYDLL_APPLIER_STATS makes the library
write at unload), with --baseline the CPU time against the baseline's, and
the CPU time against the final build's (the same events, so the CPU per
event), beside the final build's own.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, env_extra=None):
    """Wall seconds, peak resident MiB, standard output and error, and CPU
    seconds (user and system, every thread) of one process."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    for name in ("MEMORYDLL_UNWIND", "MEMORYDLL_TIMELINE", "MEMORYDLL_LEAK_REPORT",
                 "MEMORYDLL_SAMPLE_BYTES", "MEMORYDLL_SNAPSHOT_DIR", "MEMORYDLL_SNAPSHOT_EVERY",
                 "MEMORYDLL_SNAPSHOT_KEEP", "MEMORYDLL_SNAPSHOT_SIGNAL"):
        env.pop(name, None)
    env.update(env_extra or {})
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    out = proc.stdout.read().decode()
    err = proc.stderr.read().decode()
    proc.stdout.close()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(cmd)} failed: {err.strip()}")
    return wall, usage.ru_maxrss / 1024.0, out, err, usage.ru_utime + usage.ru_stime


def applier_stats(err):
    """The applier's CPU seconds and the rings found full, from the line a
    tracking build with the applier writes at unload (None without one)."""
    found = re.search(r"^memorydll applier: applier_cpu_ns=(\d+) \S+ rings_found_full=(\d+)", err,
                      re.M)
    return (int(found.group(1)) / 1e9, int(found.group(2))) if found else None


def frame_ns(out):
    found = re.search(r"^result frame (\S+) ns", out, re.M)
    return float(found.group(1))


LOADING = "threads, loading thread"
SNAPSHOTS = "tracking, snapshots every 600"
WHOLE_FRAME = "categories, whole frame"
SAMPLED_SNAPSHOTS = "tracking, sampled, snapshots every 600"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--lua-host", required=True)
    parser.add_argument("--final", required=True)
    parser.add_argument("--tracking", required=True)
    parser.add_argument("--baseline", help="another tracking build, run beside the tracking build")
    parser.add_argument("--scripts", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scaling", help="the scaling program (bench/tracking_scaling.cpp)")
    parser.add_argument("--snapshot-frame",
                        help="the snapshot frame program (bench/snapshot_frame.cpp)")
    parser.add_argument("--category-frame",
                        help="the category frame program (bench/category_frame.cpp)")
    args = parser.parse_args()

    fp = {"MEMORYDLL_UNWIND": "frame-pointers"}
    # The sampled mode at its documented default interval.
    sampled = {"MEMORYDLL_SAMPLE_BYTES": "524288"}
    heaptrack = shutil.which("heaptrack")
    tmp = tempfile.mkdtemp(prefix="memorydll-tracking-bench-")
    trace = os.path.join(tmp, "heaptrack")
    snapshots_dir = tempfile.mkdtemp(prefix="memorydll-tracking-bench-snapshots-")
    snapshots = {"MEMORYDLL_SNAPSHOT_DIR": snapshots_dir}

    # (group, label, command, environment, value: "ns" from the output or wall "s")
    trackings = [("tracking", args.tracking)]
    if args.baseline:
        trackings.append(("tracking, baseline", args.baseline))
    rows = [("frame", "final", [args.bench, "memorydll", args.final, "frame"], None, "ns")]
    for label, lib in trackings:
        rows += [
            ("frame", label, [args.bench, "memorydll", lib, "frame"], None, "ns"),
            ("frame", f"{label}, frame pointers", [args.bench, "memorydll", lib, "frame"], fp,
             "ns"),
            ("frame", f"{label}, sampled", [args.bench, "memorydll", lib, "frame"], sampled,
             "ns"),
        ]
    rows.append(("frame", SNAPSHOTS, [args.bench, "memorydll", args.tracking, "frame"], snapshots,
                 "ns"))
    for script in ("binary_trees", "frame_loop"):
        path = os.path.join(args.scripts, script + ".lua")
        rows.append((script, "final", [args.lua_host, "memorydll", args.final, path], None, "s"))
        for label, lib in trackings:
            rows += [
                (script, label, [args.lua_host, "memorydll", lib, path], None, "s"),
                (script, f"{label}, frame pointers", [args.lua_host, "memorydll", lib, path], fp,
                 "s"),
                (script, f"{label}, sampled", [args.lua_host, "memorydll", lib, path], sampled,
                 "s"),
            ]
        rows.append((script, SNAPSHOTS, [args.lua_host, "memorydll", args.tracking, path],
                     snapshots, "s"))
        rows.append((script, SAMPLED_SNAPSHOTS, [args.lua_host, "memorydll", args.tracking, path],
                     dict(sampled, **snapshots), "s"))
        rows.append((script, "glibc", [args.lua_host, "system", path], None, "s"))
        if heaptrack:
            rows.append((script, "heaptrack over glibc",
                         [heaptrack, "-o", trace, args.lua_host, "system", path], None, "s"))
    # 4 workers on the heap path beside the loading thread's pooled churn.
    libs = [("final", args.final), ("tracking", args.tracking)]
    if args.baseline:
        libs.append(("tracking, baseline", args.baseline))
    for label, lib in libs:
        rows.append(("threads", label, [args.bench, "memorydll", lib, "threads"], None,
                     "threads"))
    if args.scaling:
        for label, lib in libs:
            for n in (1, 4):
                rows.append(("scaling", f"{label}, {n} thread{'s' if n > 1 else ''}",
                             [args.scaling, lib, str(n), "500000"], None, "ops"))
    if args.category_frame:
        for label, lib in trackings:
            rows.append(("categories", label, [args.category_frame, lib, "2000"], None,
                         "categories"))
    if not heaptrack:
        print("note: heaptrack not found, its rows are left out", file=sys.stderr)

    samples = {}
    cpu = {}  # (group, label) -> [(process CPU s, applier CPU s or None, rings found full)]
    for rnd in range(args.rounds):
        k = rnd % len(rows)
        for group, label, cmd, env, unit in rows[k:] + rows[:k]:
            wall, peak, out, err, used = run(cmd, dict(env or {}, MEMORYDLL_APPLIER_STATS="1"))
            stats = applier_stats(err)
            cpu.setdefault((group, label), []).append(
                (used, stats[0] if stats else None, stats[1] if stats else None))
            if unit == "ns":
                value = frame_ns(out)
            elif unit == "ops":
                value = float(re.search(r"^result scaling-\d+ (\S+)", out, re.M).group(1))
            elif unit == "categories":
                value = float(re.search(r"^result category-frame-change (\S+)", out,
                                        re.M).group(1))
                whole = float(re.search(r"^result category-frame (\S+)", out, re.M).group(1))
                samples.setdefault((WHOLE_FRAME, label), []).append((whole, peak))
            elif unit == "threads":
                value = float(re.search(r"^result threads-workers (\S+)", out, re.M).group(1))
                # The loading thread runs until the workers are done, so its
                # pace sets how much the workers share the lock with.
                loading = float(re.search(r"^result threads-main (\S+)", out, re.M).group(1))
                samples.setdefault((LOADING, label), []).append((loading, peak))
            else:
                value = wall
            samples.setdefault((group, label), []).append((value, peak))
            for folder in (tmp, snapshots_dir):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
        print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)
    os.rmdir(tmp)
    os.rmdir(snapshots_dir)

    def ratios(group, a, b, index=0):
        if (group, a) not in samples or (group, b) not in samples:
            return None
        return [x[index] / y[index] for x, y in zip(samples[(group, a)], samples[(group, b)])]

    def ratio(group, a, b, index=0):
        found = ratios(group, a, b, index)
        return statistics.median(found) if found else None

    def against_baseline(group, label):
        """The tracking row's time over the baseline's: median (lowest to highest)."""
        if not args.baseline or group not in ("frame", "binary_trees", "frame_loop"):
            return ""
        if not label.startswith("tracking") or "baseline" in label:
            return ""
        found = ratios(group, label, label.replace("tracking", "tracking, baseline", 1))
        if not found:
            return ""
        return f"; {statistics.median(found):.3f}x baseline ({min(found):.3f} to {max(found):.3f})"

    print(f"| workload | build | median | peak memory, MiB | ratio |")
    print(f"|---|---|---:|---:|---|")
    for group, label, _, _, unit in rows:
        if unit == "categories":
            continue
        values = samples[(group, label)]
        value = statistics.median(v for v, _ in values)
        peak = statistics.median(p for _, p in values)
        shown = {"ns": f"{value:.1f} ns/pair", "s": f"{value:.3f} s",
                 "threads": f"{value:.1f} ns/op", "ops": f"{value:.2f} ops/us"}[unit]
        base = "glibc" if "heaptrack" in label else "tracking" if label == SNAPSHOTS else "final"
        if group == "scaling":
            # The same build's 1 thread, and for 4 threads of a tracking build
            # also the baseline's 4 threads.
            build = label.rsplit(", ", 1)[0]
            if label.endswith("1 thread"):
                print(f"| {group} | {label} | {shown} | | |")
                continue
            text = f"{ratio(group, label, build + ', 1 thread'):.2f}x its 1 thread"
            if args.baseline and build == "tracking":
                r = ratio(group, label, "tracking, baseline, 4 threads")
                text += f"; {r:.2f}x the baseline's 4 threads"
            print(f"| {group} | {label} | {shown} | | {text} |")
            continue
        r = ratio(group, label, base) if label != base else None
        text = f"{r:.2f}x {base}" if r else ""
        if label == SNAPSHOTS:
            found = ratios(group, label, "tracking")
            text = f"{r:.3f}x tracking ({min(found):.3f} to {max(found):.3f})"
        if group != "frame" and group != "threads" and label.startswith("tracking"):
            m = ratio(group, label, "final", 1)
            if label == SNAPSHOTS:
                text += f"; {ratio(group, label, 'final'):.2f}x final"
            text += f"; memory {m:.2f}x final"
        text += against_baseline(group, label)
        print(f"| {group} | {label} | {shown} | {peak:.1f} | {text} |")
        if group == "threads":
            loading = statistics.median(v for v, _ in samples[(LOADING, label)])
            r = ratio(LOADING, label, "final") if label != "final" else None
            print(f"| {LOADING} | {label} | {loading:.1f} ns/op | | {f'{r:.2f}x final' if r else ''} |")

    # Moving the bookkeeping to the applier is not removing it: the process's
    # CPU time over all its threads, the applier's share, how often a host
    # thread found its ring full and applied it itself, and the CPU time
    # against the baseline's round by round (the same events, so the same
    # ratio per event).
    print()
    print("| workload | build | process CPU, s | applier CPU, s | rings found full | CPU |")
    print("|---|---|---:|---:|---:|---|")
    for group, label, _, _, unit in rows:
        if group in ("scaling", "categories") or (not label.startswith("tracking") and
                                                  label != "final"):
            continue
        found = cpu[(group, label)]
        used = statistics.median(c for c, _, _ in found)
        applier = [a for _, a, _ in found if a is not None]
        full = [f for _, _, f in found if f is not None]
        text = ""
        if args.baseline and label.startswith("tracking") and "baseline" not in label:
            other = label.replace("tracking", "tracking, baseline", 1)
            if (group, other) in cpu:
                r = [a[0] / b[0] for a, b in zip(found, cpu[(group, other)])]
                text = f"{statistics.median(r):.3f}x baseline ({min(r):.3f} to {max(r):.3f})"
        if label != "final" and (group, "final") in cpu:
            # The same events as the final build's: CPU per event against it.
            r = [a[0] / b[0] for a, b in zip(found, cpu[(group, "final")])]
            text += f"{'; ' if text else ''}{statistics.median(r):.3f}x final"
        shown_applier = f"{statistics.median(applier):.3f}" if applier else ""
        shown_full = f"{statistics.median(full):.0f}" if full else ""
        print(f"| {group} | {label} | {used:.3f} | {shown_applier} | {shown_full} | {text} |")


    if args.category_frame:
        # Medians of the program's own medians over the rounds; against the
        # baseline, the difference round by round.
        print()
        print("| 2,048 + 2,048 identifiers, 100 changed a frame | build | median, ms | added, ms |")
        print("|---|---|---:|---|")
        for group in ("categories", WHOLE_FRAME):
            shown = "frame change" if group == "categories" else "whole frame"
            for label, _ in trackings:
                values = [v for v, _ in samples[(group, label)]]
                text = ""
                if args.baseline and "baseline" not in label:
                    other = [v for v, _ in samples[(group, "tracking, baseline")]]
                    added = [a - b for a, b in zip(values, other)]
                    text = (f"{statistics.median(added):.4f} ({min(added):.4f} to "
                            f"{max(added):.4f})")
                print(f"| {shown} | {label} | {statistics.median(values):.4f} | {text} |")

    if args.snapshot_frame:
        # One run: its rounds alternate frames with and without a snapshot.
        with tempfile.TemporaryDirectory(prefix="memorydll-snapshot-frame-") as folder:
            out = run([args.snapshot_frame, args.tracking, folder, "15"])[2]
        for line in out.splitlines():
            if line.startswith("result "):
                print(f"| snapshot frame | {line[len('result '):]} | | | |")


if __name__ == "__main__":
    main()
