#!/usr/bin/env python3
"""How fast the report page answers on a large report, measured in headless
Chromium: 10,000 sites with a 36,000-frame timeline and its blocks file, and
200 categories (20 with budgets) changing over those frames.
Times, each as median, lowest and highest over the rounds:

- writing the page of one report and the compare page of two such reports
  (memorydll-report as a process, wall clock);
- on each page, selecting a span (the mouse events of a drag on the chart),
  switching the flame graph to each of its kinds, sorting the site table
  by each column, and selecting categories (alone and with a span), measured through the driver with performance.now(): once
  to the end of the script's work and the layout it forces, and once to the
  next frame after it (a requestAnimationFrame and a task later: painted).

  report_page_bench.py [--rounds N] [--keep DIR]

The operations alternate round by round (span, kinds, sorts, span, ...), so
that drift on the machine falls on all of them alike. Needs chromium,
chromium-driver and python3-selenium (tools/deps.sh installs them).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "tracking"))
import report_test as fixtures  # noqa: E402  (the test's report writers)
from report_scale_bench import live_runs  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "memorydll-report")
SITES, FRAMES, CATEGORIES = 10000, 36000, 200


def large_run(directory, name, seed, base=None):
    """A report, its timeline and blocks file: SITES sites of depth 8 to 32
    over 3,000 functions, each with 1 to 6 runs of live blocks. With base
    (the other run's sites), 30 % of the sites hold other counts, 5 % are
    gone and 5 % are new."""
    rng = random.Random(seed)
    functions = [0x400000 + 0x40 * i for i in range(3000)]
    sites = []
    if base is None:
        for i in range(SITES):
            depth = rng.randint(8, 32)
            frames = [functions[(i * 7 + 13 * k + rng.randint(0, 3)) % 3000] for k in range(depth)]
            sites.append((frames, rng.randint(1, 9000), rng.randint(1, 6)))
    else:
        for frames, size, runs in base:
            roll = rng.random()
            if roll < 0.05:
                continue
            sites.append((frames, size, runs + 1 if roll < 0.35 else runs))
        for i in range(SITES // 20):
            sites.append(([functions[rng.randrange(3000)] for _ in range(rng.randint(8, 32))],
                          rng.randint(1, 9000), rng.randint(1, 6)))
    lines, blocks = [], []
    for frames, size, count in sites:
        runs = live_runs(rng, size, count, FRAMES)
        live = sum(c * (l - f + 1) for f, l, _, c in runs)
        allocations = live + rng.randint(0, 500)
        temporary = rng.randint(0, allocations - live)
        lines.append(fixtures.site_line(frames, blocks=live, size=size,
                                        peak=size * (live + rng.randint(0, 9))))
        blocks.append((frames, allocations, temporary, min(temporary, rng.randint(0, 9)), runs))
    report = fixtures.write(directory, name + ".txt", fixtures.report_text(lines))
    timeline = fixtures.write(directory, name + ".tsv", fixtures.timeline_text(FRAMES))
    fixtures.write(directory, name + ".tsv.blocks", fixtures.blocks_text(blocks, FRAMES))
    fixtures.write(directory, name + ".tsv.categories", categories_text(rng, sites))
    return report, timeline, sites


def categories_text(rng, sites):
    """CATEGORIES identifiers, half trace identifiers and half resource
    counters, each changing in one frame in ten on average over FRAMES
    frames; every site charged to one of the trace identifiers."""
    half = CATEGORIES // 2
    out = ["# MemoryDll categories v1\n", "# frame %d\n" % FRAMES, "# frames 0 %d\n" % (FRAMES - 1)]
    out += ["identifier trace %d subsystem/%d\n" % (i, i) for i in range(half)]
    out += ["identifier resource %d gpu/%d\n" % (i, i) for i in range(half)]
    out.append("start\n")
    keys = ["t%d" % i for i in range(half)] + ["r%d" % i for i in range(half)]
    level = {k: rng.randint(1, 64) << 20 for k in keys}
    for f in range(FRAMES):
        changed = [k for k in keys if rng.random() < 0.1]
        groups = []
        for k in changed:
            level[k] = max(0, level[k] + rng.randint(-1 << 18, 1 << 18))
            groups.append(" %s %d %d" % (k, level[k], level[k] >> 12))
        if groups:
            out.append("frame %d%s\n" % (f, "".join(groups)))
    out.append("now%s\n" % "".join(" %s %d %d" % (k, level[k], level[k] >> 12) for k in keys))
    out += ["site t%d frames=%s\n" % (i % half, "<-".join("0x%016x" % a for a in frames))
            for i, (frames, _, _) in enumerate(sites)]
    out.append("# end\n")
    return "".join(out)


def timed_run(args):
    started = time.monotonic()
    result = subprocess.run([sys.executable, TOOL] + args, capture_output=True, text=True)
    took = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("memorydll-report failed: " + result.stderr)
    return took


# The action runs in the page; the first figure is to the end of its script
# and forced layout, the second to the next frame after it.
MEASURE = """
var done = arguments[arguments.length - 1], act = new Function(arguments[0]);
var t0 = performance.now();
act();
void document.body.offsetHeight;
var t1 = performance.now();
requestAnimationFrame(function () { setTimeout(function () { done([t1 - t0, performance.now() - t0]); }, 0); });
"""

DRAG = """
var h = document.getElementById('chart-hover'), r = h.getBoundingClientRect();
function at(f) { return r.left + r.width * f; }
function send(type, f) { (type === 'mouseup' ? window : h).dispatchEvent(new MouseEvent(type,
  {clientX: at(f), clientY: r.top + 10, bubbles: true})); }
send('mousedown', %f); send('mousemove', %f); send('mouseup', %f);
"""


def operations(driver):
    keys = driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('#site-table th'),"
        " function (th) { return th.getAttribute('data-key'); });")
    kinds = driver.execute_script(
        "return Array.prototype.filter.call(document.querySelectorAll('#flame-kinds button'),"
        " function (b) { return !b.disabled; }).map(function (b) { return b.getAttribute('data-kind'); });")
    ops = []
    for i, (a, b) in enumerate(((0.10, 0.18), (0.40, 0.75), (0.02, 0.98), (0.55, 0.56))):
        ops.append(("span %d%%-%d%%" % (a * 100, b * 100), DRAG % (a, (a + b) / 2, b)))
    for kind in kinds[1:] + kinds[:1]:
        ops.append(("flame graph: " + kind,
                    "document.querySelector('#flame-kinds button[data-kind=%s]').click();" % kind))
    for key in keys:
        ops.append(("sort by " + key,
                    "document.querySelector('#site-table th[data-key=%s]').click();" % key))
    if driver.execute_script("return !!document.getElementById('categories')"):
        # A category, another, a span with it, and back to every category.
        click = "document.querySelector('#categories tr[data-key=%s]').click();"
        ops += [("category selected", click % "t5"), ("another category", click % "t17"),
                ("span with a category", DRAG % (0.30, 0.45, 0.60)),
                ("category cleared", click % "t17")]
    return ops


def measure_page(driver, page, rounds):
    driver.get("file://" + page)
    assert driver.execute_script("return document.body.getAttribute('data-ready')") == "1"
    ops = operations(driver)
    times = {name: ([], []) for name, _ in ops}
    for _ in range(rounds):
        for name, script in ops:
            work, painted = driver.execute_async_script(MEASURE, script)
            times[name][0].append(work)
            times[name][1].append(painted)
        # Back to every live block before the next round's spans.
        driver.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
    return [(name,) + times[name] for name, _ in ops]


def spread(values):
    return "%7.1f  (%6.1f – %6.1f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", metavar="DIR", help="write the fixture and pages here and keep them")
    args = parser.parse_args()
    directory = args.keep or tempfile.mkdtemp(prefix="report-bench-")
    os.makedirs(directory, exist_ok=True)
    fixtures.SCRATCH = directory
    try:
        old_report, old_timeline, old_sites = large_run(directory, "old", 18)
        new_report, new_timeline, _ = large_run(directory, "new", 19, base=old_sites)
        page = os.path.join(directory, "report.html")
        diff = os.path.join(directory, "diff.html")
        budgets = fixtures.write(directory, "budgets.txt", "".join(
            "trace subsystem/%d 40 MiB\n" % i for i in range(0, CATEGORIES // 2, 5)))
        single, compare = [], []
        for _ in range(args.rounds):
            single.append(timed_run([new_report, "--timeline", new_timeline, "--budgets", budgets,
                                     "-o", page]))
            compare.append(timed_run([new_report, "--timeline", new_timeline, "--base", old_report,
                                      "--base-timeline", old_timeline, "-o", diff]))
        print("%d sites, %d frames, %d rounds; seconds: median (lowest – highest)" %
              (SITES, FRAMES, args.rounds))
        print("  %-34s %s s   %.1f MiB" % ("page written", spread(single),
                                          os.path.getsize(page) / 2 ** 20))
        print("  %-34s %s s   %.1f MiB" % ("compare page written", spread(compare),
                                          os.path.getsize(diff) / 2 ** 20))
        driver = fixtures.browser()
        try:
            for title, path in (("report page", page), ("compare page", diff)):
                print("%s, milliseconds: script and layout | to the next frame" % title)
                for name, work, painted in measure_page(driver, path, args.rounds):
                    print("  %-34s %s | %s" % (name, spread(work), spread(painted)))
        finally:
            driver.quit()
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
