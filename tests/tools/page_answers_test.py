#!/usr/bin/env python3
"""The page's script and the --json summary answer a span alike: a run with
a blocks file is written both ways for the same frames, and the page's own
span function (core.js, run by Node) on the page's data gives the figures
the summary holds, site by site; likewise for a compare page.

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_NODE=node page_answers_test.py [-v]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.environ.get("MEMORYDLL_REPORT_TOOL", os.path.join(ROOT, "tools", "memorydll-report"))
NODE = os.environ.get("MEMORYDLL_NODE", "node")
CORE = os.path.join(ROOT, "tools", "memorydll_tools", "page", "assets", "core.js")
HEADER = ("frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\t"
          "live_blocks_heap\tallocations\treleases\tlargest_allocation\tphysic_frames\n")
# The span of every row of the page's data, by the page's own function.
SPANS = """
const core = require(process.argv[1]), data = JSON.parse(require("fs").readFileSync(0, "utf8"));
const n = data.stacks.length, [a, b] = data.span, out = {};
for (const side of ["runs", "bruns"]) if (data[side]) {
  const [bytes, blocks] = core.spanLive(core.typedRuns(data[side]), n, a, b);
  out[side] = [Array.from(bytes), Array.from(blocks)];
}
process.stdout.write(JSON.stringify(out));
"""


def run_text(sites, frame):
    """A report, its blocks file and a timeline of frames 0 to frame."""
    report = ["# Leak report format v1.10\n", "\n# Module dump\n",
              "\n# Allocation history (leaks only)\n"]
    blocks = ["# MemoryDll blocks v1\n", "# frame %d\n" % frame]
    for frames, runs in sites:
        live = sum(c * (l - f + 1) for f, l, _, c in runs)
        size = sum(s * c * (l - f + 1) for f, l, s, c in runs)
        stack = "<-".join("0x%x" % f for f in frames)
        report.append("alloc depth=%d peakSize=%d peakNumAllocs=%d currentNumAllocs=%d "
                      "currentTotalSize=%d minAllocSize=1 maxAllocSize=9 %s\n" %
                      (len(frames), size, live, live, size, stack))
        blocks.append("site allocations=%d temporary=0 peak_temporary_per_frame=0 frames=%s\n" %
                      (live, stack))
        blocks += ["blocks %d %d %d %d\n" % r for r in runs]
    report.append("\n# AllocInfo hash table summary:\n# hash size: 16\n"
                  "# populated bucket indices: 1 (  6%%)\n# total elements: %d\n"
                  "# longest chain: 1\n" % len(sites))
    timeline = [HEADER] + ["%d\t%.6f\t0\t0\t0\t0\t1\t0\t8\t1\n" % (f, f / 60.0)
                           for f in range(frame + 1)]
    return "".join(report), "".join(blocks), "".join(timeline)


NEW = [([0x401000, 0x402000], [(3, 3, 24, 1), (7, 8, 24, 1), (20, 29, 24, 2)]),
       ([0x401100], [(12, 12, 100, 2), (40, 44, 100, 1)]),
       ([0x401200, 0x402000], [(25, 25, 5000, 1)]),
       ([0x401300], [])]
BASE = [([0x401000, 0x402000], [(3, 3, 24, 1), (21, 22, 24, 1)]),
        ([0x401200, 0x402000], [(10, 30, 5000, 1)]),
        ([0x401400], [(5, 9, 8, 3)])]


class SpanAnsweredOnce(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="page-answers-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.runs = {name: self.write(name, sites) for name, sites in (("new", NEW), ("base", BASE))}

    def write(self, name, sites):
        report, blocks, timeline = run_text(sites, 60)
        paths = [os.path.join(self.dir, name + suffix) for suffix in (".txt", ".tsv", ".tsv.blocks")]
        for path, text in zip(paths, (report, timeline, blocks)):
            with open(path, "w") as f:
                f.write(text)
        return paths[:2]

    def both(self, span, *extra):
        """(the page's data, the summary) of the new run for span."""
        page, summary = os.path.join(self.dir, "page.html"), os.path.join(self.dir, "s.json")
        report, timeline = self.runs["new"]
        result = subprocess.run([sys.executable, TOOL, report, "--timeline", timeline,
                                 "--frames", span, "-o", page, "--json", summary] + list(extra),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page, encoding="utf-8") as f:
            data = re.search(r'<script type="application/json" id="report-data">(.*?)</script>',
                             f.read(), re.S).group(1)
        with open(summary) as f:
            return json.loads(data), json.load(f)

    def page_spans(self, data):
        result = subprocess.run([NODE, "-e", SPANS, CORE], input=json.dumps(data),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def by_stack(self, data, spans, side):
        bytes_, blocks = spans[side]
        return {tuple(data["full"][t] for t in stack): (bytes_[i], blocks[i])
                for i, stack in enumerate(data["stacks"]) if bytes_[i] or blocks[i]}

    def test_one_run(self):
        for span in ("0-60", "8-25", "29-29", "30-39", "44-60"):
            with self.subTest(span=span):
                data, summary = self.both(span)
                page = self.by_stack(data, self.page_spans(data), "runs")
                self.assertEqual(page, {tuple(s["stack"]): (s["live_bytes"], s["live_blocks"])
                                        for s in summary["sites"]})
                self.assertEqual(sum(b for b, _ in page.values()), summary["live_bytes"])
                self.assertEqual(sum(k for _, k in page.values()), summary["live_blocks"])

    def test_compared(self):
        report, timeline = self.runs["base"]
        for span in ("0-60", "8-25", "26-60"):
            with self.subTest(span=span):
                data, summary = self.both(span, "--base", report, "--base-timeline", timeline)
                spans = self.page_spans(data)
                new, base = self.by_stack(data, spans, "runs"), self.by_stack(data, spans, "bruns")
                stacks = set(new) | set(base)
                self.assertEqual(stacks, {tuple(s["stack"]) for s in summary["sites"]})
                for s in summary["sites"]:
                    key = tuple(s["stack"])
                    self.assertEqual(new.get(key, (0, 0)), (s["live_bytes"], s["live_blocks"]))
                    self.assertEqual(base.get(key, (0, 0)),
                                     (s["base_live_bytes"], s["base_live_blocks"]))
                self.assertEqual(sum(b for b, _ in new.values()) - sum(b for b, _ in base.values()),
                                 summary["growth_bytes"])


if __name__ == "__main__":
    unittest.main()
