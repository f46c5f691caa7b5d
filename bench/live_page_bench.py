#!/usr/bin/env python3
"""How fast the live page (memorydll-report --serve) applies a new snapshot in
headless Chromium, following a host that has run 36,000 frames with 10,000
sites: each snapshot holds the sites, their blocks (1 to 6 runs a site) and
the timeline so far, 600 frames longer than the one before.

For each snapshot landed in the served folder it reports, in milliseconds,
as median, lowest and highest over the rounds:

- applied: from the new snapshot's data in hand to its page built (the
  page's script run on it, the reader's span, sort and flame graph kind kept,
  and the layout it forces);
- to the next frame: the same, to the next frame after it (painted);
- fetched and applied: from the request for the snapshot's data (the server
  has read it already) to applied, so with the transfer and JSON parsing;
- and, in seconds, the server's reading of each snapshot (parse, name the
  frames through the module cache, build the page data).

  live_page_bench.py [--rounds N] [--keep DIR]

Needs chromium, chromium-driver and python3-selenium (tools/deps.sh).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "tracking"))
import report_page_bench as page_bench  # noqa: E402  (the large report's writer)
import report_test as fixtures  # noqa: E402
import live_test  # noqa: E402  (the snapshot writer)

TOOL = os.path.join(ROOT, "tools", "memorydll-report")
STEP = 600


def snapshots(directory, rounds):
    """Snapshot texts whose timelines end at 36,000 - STEP * (rounds - k)."""
    page_bench.FRAMES = 36000
    report, timeline, _ = page_bench.large_run(directory, "run", 19)
    with open(report) as f:
        report_text = f.read()
    with open(timeline) as f:
        rows = f.read().splitlines(True)
    with open(timeline + ".blocks") as f:
        blocks = f.read()
    out = []
    for k in range(rounds + 1):
        frames = 36000 - STEP * (rounds - k)
        # The blocks' runs reach frame 36,000; the dump's frame is the last of them.
        out.append(live_test.snapshot_text(k + 1, frames, report_text, "".join(rows[:frames + 1]),
                                           blocks))
    return out


spread = page_bench.spread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", metavar="DIR", help="write the fixture here and keep it")
    args = parser.parse_args()
    directory = args.keep or tempfile.mkdtemp(prefix="live-bench-")
    served = os.path.join(directory, "snapshots")
    shutil.rmtree(served, ignore_errors=True)
    os.makedirs(served)
    fixtures.SCRATCH = directory
    texts = snapshots(directory, args.rounds)
    server = live_test.Server(served)
    driver = fixtures.browser()
    try:
        driver.set_script_timeout(120)
        view = fixtures.Page(driver)
        live_test.land(served, 1, texts[0])
        driver.get(server.url)

        def wait_shown(number, timeout=120):
            deadline = time.monotonic() + timeout
            while driver.execute_script("return document.body.getAttribute('data-shown');") != \
                    "snapshot %d" % number:
                if time.monotonic() > deadline:
                    sys.exit("snapshot %d was not shown" % number)
                time.sleep(0.05)
        wait_shown(1)
        # The reader's view, kept by every update: a span, a sort, a kind.
        view.drag(9000, 18000)
        driver.find_element("css selector", "#site-table th[data-key=allocations]").click()
        driver.find_element("css selector", "#flame-kinds button[data-kind=live]").click()
        span = view.fragment()
        reads, fetched = [], []
        for k in range(1, args.rounds + 1):
            started = time.monotonic()
            live_test.land(served, k + 1, texts[k])
            server.wait(lambda l: l["newest"] == k + 1, timeout=120)
            reads.append(time.monotonic() - started)
            wait_shown(k + 1)
            assert view.fragment() == span, view.fragment()
            # Again, timed from the request: the data is the server's by now.
            fetched.append(driver.execute_async_script(
                "var done = arguments[arguments.length - 1], t0 = performance.now();"
                "fetch('/snapshot/%d.json', {cache: 'no-store'}).then(function (r) { return r.json(); })"
                ".then(function (p) { var t1 = performance.now(); done([t1 - t0]); });" % (k + 1))[0])
        live = driver.execute_script("return window.memorydllLive;")
        frames = driver.execute_script("return window.memorydllPageData.timeline.length;")
        sites = driver.execute_script("return window.memorydllPageData.stacks.length;")
        applied, painted = live["applied"][1:], live["painted"][1:]
        total = live["total"][1:]
        print("%d sites, timeline of %d frames at the last update, %d updates; span %s kept" %
              (sites, frames, len(applied), span))
        print("  %-40s %s ms" % ("applied (script run, layout)", spread(applied)))
        print("  %-40s %s ms" % ("applied, to the next frame", spread(painted)))
        print("  %-40s %s ms" % ("fetched, parsed and applied", spread(total)))
        print("  %-40s %s ms" % ("fetch and JSON parse alone (again)", spread(fetched)))
        print("  %-40s %s s" % ("landed to read by the server (1 s scans)", spread(reads)))
        with open(os.path.join(served, "snapshot-%06d.txt" % (args.rounds + 1))) as f:
            size = len(f.read())
        print("  snapshot file %.1f MiB" % (size / 2 ** 20))
    finally:
        driver.quit()
        server.stop()
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
