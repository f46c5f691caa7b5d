#!/usr/bin/env python3
"""memorydll-report: bad input, escaping, folded stacks, the JSON summary and a
large report (ReportTool); spans, links and the flame graph's kinds driven in
headless Chromium through its driver (ReportBrowser); pages, the JSON and a
compare page made from real host runs (ReportPage, ReportCompare).

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_REPORT_HOST=... \\
    MEMORYDLL_REPORT_SCRATCH=dir python3 report_test.py [ReportTool|ReportBrowser|...]
"""

import base64
import hashlib
import html.parser
import importlib.machinery
import json
import importlib.util
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

TOOL = os.environ.get("MEMORYDLL_REPORT_TOOL", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "memorydll-report"))
SYMBOLIZER = os.path.join(os.path.dirname(TOOL), "memorydll-symbolize")
HOST = os.environ.get("MEMORYDLL_REPORT_HOST", "")
SCRATCH = os.environ.get("MEMORYDLL_REPORT_SCRATCH") or tempfile.mkdtemp(prefix="report-test-")
HEADER = ("frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\t"
          "live_blocks_heap\tallocations\treleases\tlargest_allocation\tphysic_frames\n")
FIELDS = ("alloc depth={depth} peakSize={peak} peakNumAllocs={blocks} currentNumAllocs={blocks} "
          "currentTotalSize={bytes} minAllocSize={size} maxAllocSize={size} "
          "visualFrameNumAllocs=1 peakVisualFrameNumAllocs=2 physicFrameNumAllocs=0 "
          "peakPhysicFrameNumAllocs=1 ")


# What a suite could not run for want of a tool: a suite that skipped for this
# exits 77, which ctest shows as skipped rather than passed.
MISSING = []


def missing(what):
    MISSING.append(what)
    return unittest.SkipTest(what)


def main():
    """unittest's main: 1 on a failure, 77 when a test was skipped because a
    tool it needs is missing, else 0."""
    program = unittest.main(exit=False)
    if not program.result.wasSuccessful():
        sys.exit(1)
    if MISSING:
        print("skipped, not passed: %s" % "; ".join(sorted(set(MISSING))), file=sys.stderr)
        sys.exit(77)
    sys.exit(0)


def load_tool():
    loader = importlib.machinery.SourceFileLoader("memorydll_report", TOOL)
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def site_line(frames, blocks=1, size=24, peak=None):
    line = FIELDS.format(depth=len(frames), blocks=blocks, bytes=blocks * size, size=size,
                         peak=blocks * size if peak is None else peak)
    return line + "<-".join("0x%016x" % f for f in frames) + "\n"


def report_text(sites, modules=(), kind="leaks only"):
    out = ["# Leak report format v1.10\n", "\n# Module dump\n"]
    out += ["module base=0x%016x size=0x%x path=%s\n" % m for m in modules]
    out.append("\n# Allocation history (%s)\n" % kind)
    out += sites
    out.append("\n# AllocInfo hash table summary:\n# hash size: 16384\n"
               "# populated bucket indices: %d (0.018%%)\n# total elements: %d\n"
               "# longest chain: 1\n" % (len(sites), len(sites)))
    return "".join(out)


END = "# end\n"  # the last line of a whole timeline and blocks file


def timeline_text(count, start=0):
    rows = [HEADER]
    for i in range(count):
        f = start + i
        rows.append("%d\t%.6f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n" %
                    (f, f / 60.0, 100 * f, f, 1000 * f, f // 2, 10 + f % 5, 9, 512, 2))
    return "".join(rows) + END


def blocks_text(sites, frame):
    """A blocks file: sites are (frames, allocations, temporary, peak, runs)."""
    out = ["# MemoryDll blocks v1\n", "# frame %d\n" % frame]
    for frames, allocations, temporary, peak, runs in sites:
        out.append("site allocations=%d temporary=%d peak_temporary_per_frame=%d frames=%s\n" %
                   (allocations, temporary, peak, "<-".join("0x%016x" % f for f in frames)))
        out += ["blocks %d %d %d %d\n" % run for run in runs]
    return "".join(out) + END


# Four sites over frames 0-59, dumped at frame 60. A: 23 blocks of 24 bytes
# from frames 3, 7-8 (one each) and 20-29 (two each); B: 7 of 100 bytes, two
# from frame 12 and one each from 40-44; C: one of 5000 bytes from frame 25;
# D: nothing live, 50 allocations all released within their frame.
SPAN_SITES = [
    ([0x401000, 0x402000], 30, 4, 2, [(3, 3, 24, 1), (7, 8, 24, 1), (20, 29, 24, 2)], 1000),
    ([0x401010], 9, 0, 0, [(12, 12, 100, 2), (40, 44, 100, 1)], 700),
    ([0x401020, 0x402000], 1, 0, 0, [(25, 25, 5000, 1)], 5000),
    ([0x401030], 50, 50, 5, [], None),
]


def span_fixture(directory, kind="leaks only"):
    """The report, its timeline and the blocks file beside it."""
    lines = []
    for frames, _, _, _, runs, peak in SPAN_SITES:
        if runs:
            blocks = sum(c * (l - f + 1) for f, l, _, c in runs)
            lines.append(site_line(frames, blocks=blocks, size=runs[0][2], peak=peak))
    report = write(directory, "leaks.txt", report_text(lines, kind=kind))
    timeline = write(directory, "frames.tsv", timeline_text(60))
    write(directory, "frames.tsv.blocks", blocks_text([s[:5] for s in SPAN_SITES], 60))
    return report, timeline


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True,
                          timeout=600)


def contents(directory):
    """Every file below directory, by its path there, with its bytes."""
    found = {}
    for at, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(at, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


def assert_refused(test, directory, args, where, line, phrase):
    """The tool refuses its input: exit status 1, "where:line: " on stderr
    ("where: " for line 0, as for an option; "where:" and any line for
    None), the phrase, no traceback, and nothing in directory written,
    replaced or removed."""
    before = contents(directory)
    result = run_tool(*args)
    test.assertEqual(result.returncode, 1, result.stderr)
    place = (where + ":" if line is None else
             "%s:%d: " % (where, line) if line else where + ": ")
    test.assertIn(place, result.stderr)
    test.assertIn(phrase, result.stderr)
    test.assertNotIn("Traceback", result.stderr)
    test.assertEqual(contents(directory), before)


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()

    def find_all(self, tag=None, **attrs):
        return [n for n in self.walk() if (tag is None or n.tag == tag) and
                all(n.attrs.get(k.rstrip("_")) == v for k, v in attrs.items())]

    def by_id(self, ident):
        found = self.find_all(id=ident)
        return found[0] if found else None


class Tree(html.parser.HTMLParser):
    """The DOM as Chromium serialized it."""
    VOID = {"meta", "link", "br", "hr", "img", "input", "area", "base", "col", "embed",
            "source", "track", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.at = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.at)
        self.at.children.append(node)
        if tag not in self.VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Node(tag, attrs, self.at))

    def handle_endtag(self, tag):
        at = self.at
        while at is not None and at.tag != tag:
            at = at.parent
        if at is not None and at.parent is not None:
            self.at = at.parent

    def handle_data(self, data):
        self.at.children.append(data)


def chromium(page, *, screenshot=None, size="1400,2000"):
    """The page's DOM after its scripts ran, and optionally a screenshot."""
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        raise missing("chromium is not installed (tools/deps.sh installs it)")
    profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=SCRATCH)
    command = [binary, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--window-size=" + size,
               # A container's /dev/shm may be too small for the large page.
               "--disable-dev-shm-usage"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    try:
        if screenshot:
            subprocess.run(command + ["--screenshot=" + screenshot, "file://" + page],
                           capture_output=True, timeout=180, check=True)
        out = subprocess.run(command + ["--dump-dom", "file://" + page], capture_output=True,
                             text=True, timeout=180, check=True).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return Tree(out).root


def browser():
    """Headless Chromium driven through chromedriver (Debian's python3-selenium)."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        raise missing("python3-selenium is not installed (tools/deps.sh installs it)")
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if binary is None or driver is None:
        raise missing("chromium or chromium-driver is not installed (tools/deps.sh installs "
                      "them)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=SCRATCH)
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,1800",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver), options=options)


class Page:
    """A report page open in the driven browser, read through its DOM."""

    def __init__(self, driver):
        self.driver = driver

    def open(self, path, fragment=""):
        # A fresh document each time: a changed fragment alone would not reload.
        self.driver.get("about:blank")
        self.driver.get("file://" + os.path.abspath(path) + fragment)
        assert self.js("return document.body.getAttribute('data-ready')") == "1"
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, ident):
        return self.js("var e = document.getElementById(arguments[0]);"
                       "return e ? e.textContent : null;", ident)

    def number(self, ident):
        return int(re.sub(r"[,+]", "", self.text(ident)).replace("\u2212", "-"))

    def rows(self):
        """The site table: each shown row's cells, keyed by column."""
        return self.js(
            "var keys = Array.prototype.map.call(document.querySelectorAll('#site-table thead th'),"
            " function (th) { return th.getAttribute('data-key'); });"
            "return Array.prototype.map.call(document.querySelectorAll('#site-table tbody tr'),"
            " function (tr) { var o = {}; Array.prototype.forEach.call(tr.cells, function (td, i) {"
            " o[keys[i]] = i < tr.cells.length - 1 ? td.textContent : "
            "td.querySelector('summary') ? td.querySelector('summary').textContent : ''; });"
            " return o; });")

    def flame_boxes(self):
        """The boxes the flame graph drew: name, title, x, width, depth, change."""
        return self.js("var c = document.getElementById('flame');"
                       "return c.style.display === 'none' ? [] : c.boxes.map(c.describe);")

    def flame_root(self):
        boxes = self.flame_boxes()
        return boxes[0]["title"] if boxes else None

    def click_box(self, name):
        from selenium.webdriver.common.action_chains import ActionChains
        box = next(b for b in self.flame_boxes() if b["name"] == name)
        canvas = self.driver.find_element("id", "flame")
        self.js("arguments[0].scrollIntoView();", canvas)
        size = self.js("var r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", canvas)
        # Offsets count from the element's centre.
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, int(box["x"] + min(box["width"] / 2, 5) - size[0] / 2),
            int(box["depth"] * 19 + 9 - size[1] / 2)).click().perform()

    def drag(self, first, last):
        """Presses on frame first, moves to frame last and lets go, as a mouse does."""
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        self.js("document.getElementById('chart').scrollIntoView();")
        box = self.js("var r = document.getElementById('chart-hover').getBoundingClientRect();"
                      "return [r.left, r.top, r.width, r.height];")
        # The data the page's script runs on: embedded, or the live page's newest.
        axis = self.js("return window.memorydllPageData.axis;")

        def x(frame):
            return int(round(box[0] + (frame - axis[0]) / (axis[1] - axis[0]) * box[2]))
        y = int(box[1] + box[3] / 3)
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(x(first), y)
        actions.pointer_action.pointer_down()
        actions.pointer_action.move_to_location((x(first) + x(last)) // 2, y)
        actions.pointer_action.move_to_location(x(last), y)
        actions.pointer_action.pointer_up()
        actions.perform()

    def click_chart(self):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).click(
            self.driver.find_element("id", "chart-hover")).perform()

    def key(self, key):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(key).perform()

    def fragment(self):
        return self.js("return location.hash;")


def number(node):
    return int(node.text().replace(",", ""))


def points(node):
    return [tuple(map(float, p.split(","))) for p in node.attrs["points"].split()]


class ReportTool(unittest.TestCase):
    def setUp(self):
        os.makedirs(SCRATCH, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="tool-", dir=SCRATCH)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_bad_input_names_file_and_line_and_writes_nothing(self):
        good = report_text([site_line([0x401000, 0x402000]), site_line([0x401010], blocks=2)])
        lines = good.splitlines(True)
        site = lines.index(next(l for l in lines if l.startswith("alloc ")))
        cases = [
            # (name, report text, timeline text or None, file that is wrong, line, phrase)
            ("empty report", "", None, "report", 1, "the file is empty"),
            ("report cut inside a line", good[:good.index("currentTotalSize=48") + 12], None,
             "report", site + 2, "no line end"),
            ("report cut before its summary", "".join(lines[:site + 2]), None, "report",
             site + 2, "before its hash table summary"),
            ("report cut inside its summary", "".join(lines[:-2]), None, "report",
             len(lines) - 2, "before the end of its summary"),
            ("site line without a field", good.replace(" currentTotalSize=24", "", 1), None,
             "report", site + 1, "minAllocSize=24' where currentTotalSize belongs"),
            ("site line cut after a field", good.replace(
                lines[site], "alloc depth=2 peakSize=24 peakNumAllocs=1\n"), None, "report",
             site + 1, "ends after peakNumAllocs: currentNumAllocs is missing"),
            ("frame not hex", good.replace("0x0000000000402000", "0x00000000004g2000"), None,
             "report", site + 1, "frame 1 is '0x00000000004g2000', not a hex address"),
            ("frame without 0x", good.replace("<-0x0000000000402000", "<-402000"), None,
             "report", site + 1, "frame 1 is '402000'"),
            ("frames fewer than the depth", good.replace("depth=2", "depth=3"), None, "report",
             site + 1, "2 frames but depth=3"),
            ("not a leak report", "Total bytes allocated:12\n", None, "report", 1,
             "expected '# Leak report format v1.10'"),
            ("site line after the summary", good + lines[site], None, "report", len(lines) + 1,
             "unexpected line after the summary"),
            ("empty timeline", good, "", "timeline", 1, "the file is empty"),
            ("timeline without its header", good, timeline_text(3)[len(HEADER):], "timeline", 1,
             "timeline header"),
            ("frame line without a field", good,
             timeline_text(3).replace("\t512\t2\n", "\t512\n", 2), "timeline", 2,
             "9 fields, the header names 10"),
            ("frame line with a word", good, timeline_text(3).replace("\t9\t", "\tnine\t", 1),
             "timeline", 2, "releases is 'nine'"),
            ("frame line cut off", good, timeline_text(3)[:-len(END) - 3], "timeline", 4,
             "no line end"),
            ("frames out of order", good, HEADER + timeline_text(4)[len(HEADER):].replace(
                "2\t0.033333", "0\t0.033333"), "timeline", 4, "frame 0 does not follow frame 1"),
        ]
        for name, report, timeline, wrong, line, phrase in cases:
            with self.subTest(name):
                paths = {"report": write(self.dir, "leaks.txt", report)}
                args = [paths["report"]]
                if timeline is not None:
                    paths["timeline"] = write(self.dir, "frames.tsv", timeline)
                    args += ["--timeline", paths["timeline"]]
                # An earlier page stays as it was.
                page = write(self.dir, "page.html", "earlier page")
                assert_refused(self, self.dir, args + ["-o", page, "--folded", os.path.join(
                    self.dir, "stacks.txt")], paths[wrong], line, phrase)
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)

    def test_bad_span_blocks_and_base_name_the_option_or_file_and_write_nothing(self):
        good_blocks = blocks_text([s[:5] for s in SPAN_SITES], 60)
        blines = good_blocks.splitlines(True)
        history = report_text([site_line([0x401000], blocks=2)], kind="all allocations")
        cases = [
            # (name, {file: text} replacing the fixture's, options, where, line, phrase)
            ("span malformed", {}, ["--frames", "5..9"], "--frames", 0, "'5..9' is not A-B"),
            ("span of one number", {}, ["--frames", "5"], "--frames", 0, "'5' is not A-B"),
            ("span reversed", {}, ["--frames", "9-5"], "--frames", 0, "9-5 is reversed"),
            ("span after the timeline", {}, ["--frames", "50-61"], "--frames", 0,
             "50-61 lies outside the frames 0-60 that the timeline and the blocks file cover"),
            ("span without the blocks file", {"frames.tsv.blocks": None}, ["--frames", "5-9"],
             "--frames", 0, "needs the blocks file"),
            ("blocks file with another head", {"frames.tsv.blocks": "# MemoryDll blocks v2\n"},
             [], "frames.tsv.blocks", 1, "expected '# MemoryDll blocks v1'"),
            ("blocks file cut after its head", {"frames.tsv.blocks": blines[0]}, [],
             "frames.tsv.blocks", 1, "cut off"),
            ("blocks file cut inside a line", {"frames.tsv.blocks": good_blocks[:-3]}, [],
             "frames.tsv.blocks", len(blines), "no line end"),
            ("blocks line before a site", {"frames.tsv.blocks": "".join(blines[:2] + blines[3:])},
             [], "frames.tsv.blocks", 3, "a blocks line before any site line"),
            ("blocks line short of a field", {"frames.tsv.blocks": good_blocks.replace(
                "blocks 3 3 24 1\n", "blocks 3 3 24\n")}, [], "frames.tsv.blocks", 4,
             "not 'blocks FIRST LAST SIZE COUNT'"),
            ("blocks running backward", {"frames.tsv.blocks": good_blocks.replace(
                "blocks 7 8 24 1", "blocks 8 7 24 1")}, [], "frames.tsv.blocks", 5,
             "frames must run forward"),
            ("blocks out of order", {"frames.tsv.blocks": good_blocks.replace(
                "blocks 7 8 24 1", "blocks 2 2 24 1")}, [], "frames.tsv.blocks", 5,
             "not sorted by FIRST then SIZE"),
            ("blocks after the dump", {"frames.tsv.blocks": good_blocks.replace(
                "blocks 40 44", "blocks 40 64")}, [], "frames.tsv.blocks", 9,
             "frame 64 is after the dump's frame 60"),
            ("site line without its counts", {"frames.tsv.blocks": good_blocks.replace(
                "temporary=4 ", "")}, [], "frames.tsv.blocks", 3,
             "where temporary= belongs"),
            ("base of the other kind", {"base.txt": history}, ["--base", "base.txt"], "base.txt",
             5, "the base is an allocation history (all allocations) but"),
            ("base that is not a report", {"base.txt": timeline_text(3)}, ["--base", "base.txt"],
             "base.txt", 1, "expected '# Leak report format v1.10'"),
            ("base cut off", {"base.txt": report_text([site_line([0x401000])])[:-20]},
             ["--base", "base.txt"], "base.txt", 11, "no line end"),
            ("span with a base that has no timeline", {"base.txt": report_text([])},
             ["--base", "base.txt", "--frames", "5-9"], "--frames", 0,
             "with --base needs --base-timeline"),
            ("base timeline cut off", {"base.txt": report_text([]),
                                       "base.tsv": timeline_text(3)[:-len(END) - 2]},
             ["--base", "base.txt", "--base-timeline", "base.tsv"], "base.tsv", 4, "no line end"),
        ]
        for name, files, options, where, line, phrase in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                report, timeline = span_fixture(self.dir)
                for file, text in files.items():
                    if text is None:
                        os.unlink(os.path.join(self.dir, file))
                    else:
                        write(self.dir, file, text)
                options = [os.path.join(self.dir, o) if o in files else o for o in options]
                assert_refused(self, self.dir, [report, "--timeline", timeline, *options, "-o",
                                                os.path.join(self.dir, "page.html"), "--json",
                                                os.path.join(self.dir, "summary.json")],
                               where if where.startswith("--") else os.path.join(self.dir, where),
                               line, phrase)

    def test_json_answers_for_a_span(self):
        report, timeline = span_fixture(self.dir)
        a, b, c, d = ("0x401000", "0x402000"), ("0x401010",), ("0x401020", "0x402000"), ("0x401030",)
        cases = [
            # (--frames, live bytes, live blocks, {stack: (bytes, blocks)})
            (None, 6252, 31, {a: (552, 23), b: (700, 7), c: (5000, 1), d: (0, 0)}),
            ("0-60", 6252, 31, {a: (552, 23), b: (700, 7), c: (5000, 1)}),
            ("5-12", 248, 4, {a: (48, 2), b: (200, 2)}),
            ("25-25", 5048, 3, {c: (5000, 1), a: (48, 2)}),
            ("8-8", 24, 1, {a: (24, 1)}),
            ("45-60", 0, 0, {}),
        ]
        for span, live_bytes, live_blocks, sites in cases:
            with self.subTest(span=span):
                out = os.path.join(self.dir, "summary.json")
                result = run_tool(report, "--timeline", timeline, "--json", out,
                                  *(["--frames", span] if span else []))
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out) as f:
                    summary = json.load(f)
                self.assertEqual(summary["frames"], [int(x) for x in span.split("-")] if span else None)
                self.assertEqual((summary["live_bytes"], summary["live_blocks"]), (live_bytes, live_blocks))
                got = {tuple(s["stack"]): (s["live_bytes"], s["live_blocks"]) for s in summary["sites"]}
                self.assertEqual(got, sites)
                # Sorted by live bytes, largest first.
                self.assertEqual([s["live_bytes"] for s in summary["sites"]],
                                 sorted((v[0] for v in sites.values()), reverse=True))
        result = run_tool(report, "--timeline", timeline, "--json", out)
        with open(out) as f:
            every = {tuple(s["stack"]): s for s in json.load(f)["sites"]}
        self.assertEqual({k: (s["allocations"], s["temporary"], s["peak_temporary_per_frame"])
                          for k, s in every.items()},
                         {a: (30, 4, 2), b: (9, 0, 0), c: (1, 0, 0), d: (50, 50, 5)})
        # Without the blocks file the counts are unknown, not zero.
        os.unlink(timeline + ".blocks")
        result = run_tool(report, "--timeline", timeline, "--json", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            sites = json.load(f)["sites"]
        self.assertEqual(len(sites), 3)
        for site in sites:
            self.assertEqual((site["allocations"], site["temporary"],
                              site["peak_temporary_per_frame"]), (None, None, None))

    def test_compare_matches_stacks_and_says_when_nothing_is_shared(self):
        report, timeline = span_fixture(self.dir)
        # The base: A had 3 blocks fewer, B the same, C was not there, E is gone.
        base = write(self.dir, "base.txt", report_text([
            site_line([0x401000, 0x402000], blocks=20, size=24), site_line([0x401010], blocks=7, size=100),
            site_line([0x401040], blocks=4, size=10)]))
        out = os.path.join(self.dir, "summary.json")
        page = os.path.join(self.dir, "diff.html")
        result = run_tool(report, "--timeline", timeline, "--base", base, "--json", out, "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Frames outside any module are named by address only: nothing symbolized is shared.
        self.assertIn("warning: the base %s shares no symbolized frame" % base, result.stderr)
        with open(out) as f:
            summary = json.load(f)
        self.assertEqual([(s["stack"][0], s["growth_bytes"], s["growth_blocks"]) for s in summary["sites"]],
                         [("0x401020", 5000, 1), ("0x401000", 72, 3), ("0x401010", 0, 0),
                          ("0x401030", 0, 0), ("0x401040", -40, -4)])
        self.assertEqual((summary["growth_bytes"], summary["growth_blocks"]), (5032, 0))
        self.assertFalse(summary["shares_symbolized_frames"])
        # Without the base's blocks file its counts are unknown, and so is their growth.
        self.assertEqual({s["growth_allocations"] for s in summary["sites"]}, {None})
        self.assertIn("shares no symbolized frame", Page(self.driver()).open(page).text("no-shared-frames"))

    def driver(self):
        if not hasattr(self, "_driver"):
            self._driver = browser()
            self.addCleanup(self._driver.quit)
        return self._driver

    def test_source_root(self):
        tool = load_tool()

        def frame(path):
            f = tool.Frame()
            f.file = path
            return f
        cases = [
            (["/work/game/src/a.cpp", "/work/game/src/ai/b.cpp", "/work/game/tests/c.cpp"], "/work/game"),
            (["/work/game/src/a.cpp", "/usr/include/c++/12/bits/vector.tcc", None], "/work/game/src"),
            (["/work/a.cpp", "/opt/b.cpp"], None),
            (["Z:\\build\\game\\a.cpp", "Z:\\build\\game\\x\\b.cpp"], "Z:\\build\\game"),
            (["src/relative.cpp"], None),
        ]
        for paths, root in cases:
            with self.subTest(paths=paths):
                self.assertEqual(tool.source_root([{i: frame(p) for i, p in enumerate(paths)}]), root)

    def test_overlapping_modules_the_later_load_names_the_frame(self):
        """A plugin unloaded and another loaded over its range: both stay in
        the module dump, and a frame in the range they share is the later
        one's; beyond it the earlier still names its own."""
        tool = load_tool()
        symbols = tool.load_symbolizer()
        old, new, inner = (symbols.Module(b, size, "/nowhere/%s.so" % name) for b, size, name in (
            (0x10000, 0x3000, "old"), (0x11000, 0x1000, "new"), (0x20000, 0x100, "inner")))
        big = symbols.Module(0x1f000, 0x4000, "/nowhere/big.so")
        index = symbols.ModuleIndex([old, new, big, inner])
        cases = [(0x10000, "old"), (0x10fff, "old"), (0x11000, "new"), (0x11fff, "new"),
                 (0x12000, "old"), (0x12fff, "old"), (0x13000, None), (0x1f000, "big"),
                 (0x20000, "inner"), (0x200ff, "inner"), (0x20100, "big"), (0x22fff, "big"),
                 (0x23000, None), (0xffff, None)]
        for address, name in cases:
            with self.subTest(hex(address)):
                found = index.holding(address)
                self.assertEqual(found and found.name, name and name + ".so")
        # Listed the other way round, the earlier small one is hidden where
        # the later one covers it.
        self.assertEqual(symbols.ModuleIndex([new, old]).holding(0x11800).name, "old.so")
        # The page and the summary name the frame so too.
        report = write(self.dir, "r.txt", report_text(
            [site_line([0x11010, 0x12010])],
            modules=[(0x10000, 0x3000, "/nowhere/old.so"), (0x11000, 0x1000, "/nowhere/new.so")]))
        result = run_tool(report, "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["sites"][0]["stack"],
                         ["new.so+0x10", "old.so+0x2010"])

    def test_a_cut_or_foreign_blocks_file_is_refused_and_wrapped_figures_flagged(self):
        """End marks: one file of the pair without its mark is cut, and
        refused; neither with it (an earlier library) is read and said. A
        blocks file that is not of its report's moment is refused with both
        named. A site's 32-bit bytes that wrapped are flagged and shown in
        full (the report's note, the blocks file) or as the least they can
        be, never as 0. A site whose peaks several threads moved at once is
        flagged as a bound, joined by its frames as full figures are."""
        big, half = 2700000000, 1350000000
        wrapped = big - (1 << 32)

        def line(frames, blocks, live, size, peak=None):
            return FIELDS.format(depth=len(frames), blocks=blocks, bytes=live, size=size,
                                 peak=live if peak is None else peak).replace(
                "peakSize=%d" % live, "peakSize=%d" % (live if peak is None else peak)) + \
                "<-".join("0x%016x" % f for f in frames) + "\n"
        a, b = [0x401000], [0x402000]
        report = report_text([line(a, 2, 48, 24), line(b, 2, wrapped, half)])
        blocks = blocks_text([(a, 2, 0, 0, [(1, 1, 24, 2)]), (b, 2, 0, 0, [(2, 2, half, 2)])], 3)
        timeline = timeline_text(3)
        note = "# full figures: currentTotalSize=%d peakSize=%d frames=0x%016x\n" % (big, big, b[0])
        # The whole table's count, more than this report lists; then b's line.
        bound = ("# site peaks bounded: 3 (several threads moved a site at once; each such peak "
                 "is a bound no order of their events exceeds)\n"
                 "# peak bounded: frames=0x%016x\n" % b[0])

        def files(**texts):
            given = dict({"r.txt": report, "f.tsv": timeline, "f.tsv.blocks": blocks}, **texts)
            for name, text in given.items():
                path = os.path.join(self.dir, name)
                if text is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    write(self.dir, name, text)
            return [os.path.join(self.dir, "r.txt"), "--timeline", os.path.join(self.dir, "f.tsv")]
        cut_blocks = blocks[:-len(END)]
        refused = [
            # (name, texts, where, line, phrase)
            ("blocks cut at a line end", {"f.tsv.blocks": cut_blocks}, "f.tsv.blocks", 6,
             "ends without the end mark '# end' that %s" % os.path.join(self.dir, "f.tsv")),
            ("blocks cut before a site", {"f.tsv.blocks": blocks_text(
                [(a, 2, 0, 0, [(1, 1, 24, 2)])], 3)[:-len(END)]}, "f.tsv.blocks", 4, "cut off"),
            ("timeline cut at a line end", {"f.tsv": timeline[:-len(END)].rsplit("\n", 2)[0] +
                                            "\n"}, "f.tsv", 3, "it is cut off"),
            ("a line after the end mark", {"f.tsv.blocks": blocks + "blocks 3 3 8 1\n"},
             "f.tsv.blocks", 8, "a line after the end mark"),
            ("a report of another moment", {"r.txt": report_text([line(a, 9, 216, 24),
                                                                  line(b, 2, wrapped, half)])},
             "r.txt", None, "the site holds 9 blocks of 216 bytes in the report, 2 blocks of 48"),
            ("a report site the blocks file lacks", {"f.tsv.blocks": blocks_text(
                [(b, 2, 0, 0, [(2, 2, half, 2)])], 3)}, "r.txt", None,
             "the report's site holds 2 blocks, and the blocks file lists no site of its stack"),
            ("full figures of no site", {"r.txt": report + note.replace("402000", "403000")},
             "r.txt", 14, "full figures for a stack that no site line has"),
            ("full figures that are not the line's", {"r.txt": report + note.replace(
                "currentTotalSize=%d" % big, "currentTotalSize=%d" % (big + 1))},
             "r.txt", 14, "is not what the site's line (line 7) gives"),
            ("a bounded peak of no site", {"r.txt": report + bound.replace("402000", "403000")},
             "r.txt", 15, "a bounded peak for a stack that no site line has"),
            ("a second bounded peak of one site", {"r.txt": report + bound +
                                                   bound.splitlines(True)[1]},
             "r.txt", 16, "a bounded peak for a stack that no site line has"),
            ("a bounded peak line not of its form", {"r.txt": report + bound.replace(
                "frames=", "frames= ")}, "r.txt", 15, "not '# peak bounded: frames=...'"),
        ]
        for name, texts, where, at, phrase in refused:
            with self.subTest(name):
                args = files(**texts)
                result = run_tool(*args, "--json", os.path.join(self.dir, "s.json"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(os.path.join(self.dir, where) + (":%d: " % at if at else ""),
                              result.stderr)
                self.assertIn(phrase, result.stderr)
                if name.startswith("a report"):  # both files named
                    self.assertIn(os.path.join(self.dir, "f.tsv.blocks"), result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "s.json")))
        accepted = [
            # (name, texts, b's live bytes, its flag, warning, b's peaks a bound)
            ("the report's full figures", {"r.txt": report + note}, big, "in full, as the "
             "report gives it", None, False),
            ("the blocks file's", {}, big, "in full, from the blocks file", None, False),
            ("no blocks file", {"f.tsv.blocks": None}, big - (1 << 32) + (1 << 32),
             "the least it can be", None, False),
            ("neither file with its end mark", {"f.tsv": timeline[:-len(END)],
                                                "f.tsv.blocks": cut_blocks}, big,
             "from the blocks file", "without the end mark '# end': written by a library "
             "from before end marks, or cut off", False),
            ("full figures and a bounded peak", {"r.txt": report + note + bound}, big,
             "in full, as the report gives it", None, True),
            ("the blocks file's and a bounded peak", {"r.txt": report + bound}, big,
             "in full, from the blocks file", None, True),
        ]
        peak_bound = "peak is a bound: several threads moved the site at once"
        for name, texts, live, phrase, warning, bounded in accepted:
            with self.subTest(name):
                args = files(**texts)
                summary_path, page = (os.path.join(self.dir, n) for n in ("s.json", "p.html"))
                result = run_tool(*args, "--json", summary_path, "-o", page)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(summary_path) as f:
                    out = json.load(f)
                site = {tuple(s["stack"]): s for s in out["sites"]}[("0x402000",)]
                self.assertEqual(site["live_bytes"], live)
                self.assertEqual(out["live_bytes"], live + 48)
                self.assertEqual(out["flagged_sites"], 1)
                # Its live and its peak bytes, and last the bound.
                self.assertEqual(len(site["flags"]), 3 if bounded else 2)
                self.assertIn("currentTotalSize=%d wrapped at 32 bits" % wrapped, site["flags"][0])
                self.assertIn(phrase, site["flags"][0])
                self.assertEqual(site["flags"][-1] == peak_bound, bounded)
                others = {tuple(s["stack"]): s for s in out["sites"]}[("0x401000",)]
                self.assertNotIn("flags", others)
                self.assertIn("1 site with figures the report wrapped", result.stderr)
                self.assertEqual("1 site whose peaks are a bound" in result.stderr, bounded)
                dom = chromium(page)
                items = [li.text() for li in dom.by_id("flagged").find_all("li")]
                self.assertTrue(any(phrase in item for item in items), items)
                self.assertEqual("site 0x402000 (line 7 of the report): " + peak_bound in items,
                                 bounded)
                # The count is the report's, said with the flags: nothing was left out.
                self.assertEqual(bound.splitlines()[0][2:] in items, bounded)
                self.assertIsNone(dom.by_id("shortfall"))
                if warning:
                    self.assertIn(warning, out["warnings"][0])
                    self.assertIn(warning, result.stderr)
                    self.assertIn(warning, items[0])
                else:
                    self.assertNotIn("warnings", out)
        # A count below 0 is said, and shown as it is.
        args = files(**{"r.txt": report_text([line(a, -1, -24, 24, peak=48)]),
                        "f.tsv.blocks": None})
        result = run_tool(*args, "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        site = json.loads(result.stdout)["sites"][0]
        self.assertEqual((site["live_bytes"], site["live_blocks"]), (-24, -1))
        self.assertEqual([f.split(" is ")[0] for f in site["flags"]],
                         ["currentNumAllocs=-1", "peakNumAllocs=-1", "currentTotalSize=-24"])

    def test_bounded_peaks_of_a_site_without_frames_of_identifiers_and_of_the_base(self):
        """A site of depth 0 is named by its empty frames; a bound on an
        identifier's peaks is shown in its row and under the flags; a bound
        of the base's is said as the base's."""
        tool = load_tool()
        sites = report_text([site_line([0x401000]), site_line([], blocks=2)])
        bounded = write(self.dir, "bounded.txt", sites + "# peak bounded: frames=\n")
        plain = write(self.dir, "plain.txt", sites)
        traces = write(self.dir, "traces.txt", "Total bytes allocated:528\n"
                       "Bytes:480(480) MinBlock:48 MaxBlock:48 NumAllocs:10(10)  physics  [1]\n"
                       "Bytes:48(48) MinBlock:48 MaxBlock:48 NumAllocs:1(1)  audio  [2]\n"
                       "# peak bounded:  physics  [1]\n")
        self.assertEqual([(r["name"], r["peakBounded"]) for r in tool.parse_traces(traces)["rows"]],
                         [("physics", True), ("audio", False)])
        bound = "peak is a bound: several threads moved the site at once"
        for name, args, flags in [
                ("alone", [bounded], {(): [bound], ("0x401000",): None}),
                ("in the base", [plain, "--base", bounded],
                 {(): ["in the base: " + bound], ("0x401000",): None}),
                ("in both", [bounded, "--base", bounded],
                 {(): [bound, "in the base: " + bound], ("0x401000",): None})]:
            with self.subTest(name):
                page = os.path.join(self.dir, name + ".html")
                result = run_tool(*args, "--traces", traces, "--json", "-", "-o", page)
                self.assertEqual(result.returncode, 0, result.stderr)
                out = json.loads(result.stdout)
                self.assertEqual({tuple(s["stack"]): s.get("flags") for s in out["sites"]}, flags)
                self.assertEqual(out["flagged_sites"], 1)
                self.assertIn("1 site whose peaks are a bound", result.stderr)
                self.assertNotIn("wrapped", result.stderr)
                dom = chromium(page)
                self.assertEqual([[td.text() for td in tr.find_all("td")][-1] for tr in
                                  dom.by_id("traces").find_all("tr")[1:]],
                                 ["a bound", ""])
                self.assertIn("trace identifier physics [1]: peak is a bound",
                              dom.by_id("flagged").text())
                self.assertEqual(sum(bound in li.text() for li in
                                     dom.by_id("flagged").find_all("li")), len(flags[()]))

    def test_bad_trace_report_and_histogram(self):
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]))
        traces = ("Total bytes allocated:528\n"
                  "Bytes:480(480) MinBlock:48 MaxBlock:48 NumAllocs:10(10)  physics  [1]\n"
                  "Bytes:48(48) MinBlock:48 MaxBlock:48 NumAllocs:1(1)  audio  [2]\n")
        rows = traces.splitlines(True)
        cases = [
            ("--traces", "Total bytes allocated:12\nBytes:12(12) MinBlock:4 NumAllocs:3(3)  x  [0]\n",
             2, "not a trace identifier line"),
            ("--traces", "", 1, "the file is empty"),
            ("--traces", traces + "# peak bounded:  physics  [3]\n", 4,
             "a bounded peak for 'physics' [3], which no identifier line lists"),
            ("--traces", traces + "# peak bounded:  audio  [1]\n", 4,
             "a bounded peak for 'audio' [1], which no identifier line lists"),
            ("--traces", traces + "# peak bounded: physics [1]\n", 4,
             "not '# peak bounded:  name  [index]'"),
            ("--traces", "".join(rows[:2]) + "# peak bounded:  physics  [1]\n" + rows[2], 3,
             "a '# peak bounded:' line before the identifier line 4"),
            ("--histogram", "Allocations greater than 10000 bytes\nCurrent:0 Peak:0\n"
             "Total bytes allocated. Current:48 Peak:48\n\nSize:24 Current:2 Peak:2\n", 5,
             "Blocks where current is zero"),
            ("--histogram", "Allocations greater than 10000 bytes\nCurrent:0 Peak:0\n"
             "Total bytes allocated. Current:48 Peak:48\n\nSize:24 Current:two Peak:2\n\n"
             "Blocks where current is zero\n\n", 5, "Size:N Current:N Peak:N"),
        ]
        for option, text, line, phrase in cases:
            with self.subTest(option=option, phrase=phrase):
                path = write(self.dir, "input.txt", text)
                assert_refused(self, self.dir, [report, option, path, "-o", os.path.join(
                    self.dir, "page.html"), "--json", os.path.join(self.dir, "summary.json")],
                               path, line, phrase)

    def test_folded_stacks_outermost_first_merged_and_live_only(self):
        report = write(self.dir, "leaks.txt", report_text([
            site_line([0x1, 0x2, 0x3], blocks=2, size=24),
            site_line([0x4, 0x2, 0x3], blocks=1, size=100),
            site_line([0x1, 0x2, 0x3], blocks=1, size=8),   # same stack, other site record
            site_line([0x5, 0x3], blocks=0, size=8, peak=64),  # nothing live
        ], kind="all allocations"))
        folded = os.path.join(self.dir, "stacks.txt")
        result = run_tool(report, "--folded", folded)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(folded) as f:
            self.assertEqual(f.read(), "0x3;0x2;0x1 56\n0x3;0x2;0x4 100\n")

    def test_an_output_that_cannot_be_written_leaves_the_other_unwritten(self):
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]))
        page = os.path.join(self.dir, "page.html")
        folded = os.path.join(self.dir, "missing", "stacks.txt")
        result = run_tool(report, "-o", page, "--folded", folded)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(os.path.join(self.dir, "missing"), result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(os.listdir(self.dir), ["leaks.txt"])

    def test_an_output_that_is_a_pipe_is_written_to_not_replaced(self):
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]))
        fifo = os.path.join(self.dir, "summary.fifo")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo).read()), daemon=True)
        reader.start()
        result = run_tool(report, "--json", fifo)
        self.assertEqual(result.returncode, 0, result.stderr)
        # As /dev/null is: renamed over, it would be a plain file from then on.
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        reader.join(60)
        self.assertEqual(json.loads(got[0])["live_bytes"], 24)

    def test_what_the_library_could_not_keep_is_shown(self):
        notes = ("# not recorded: 3 allocations, 96 bytes (the tracking tables could not grow)\n"
                 "# timeline frames not kept: 7 (no room for the timeline)\n")
        # Counts of peaks that are a bound: nothing left out, figures to read with care.
        bounds = ("# histogram peaks bounded: 2 (several threads moved a count between two folds; "
                  "each such peak is the most any order of their events could reach)\n")
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]) + notes + bounds)
        page = os.path.join(self.dir, "page.html")
        result = run_tool(report, "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        dom = chromium(page)
        items = [li.text() for li in dom.by_id("shortfall").find_all("li")]
        self.assertEqual(items, [line[2:] for line in notes.splitlines()])
        self.assertEqual([li.text() for li in dom.by_id("flagged").find_all("li")], [bounds[2:-1]])

    def test_sampled_report_says_its_site_figures_are_estimates(self):
        sampled = "# sampled: one allocation per 524288 bytes; site figures are estimates\n"
        shortfall = "# timeline frames not kept: 7 (no room for the timeline)\n"
        for name, notes, interval in [("exact", shortfall, None),
                                      ("sampled", sampled + shortfall, 524288)]:
            with self.subTest(name):
                report = write(self.dir, name + ".txt",
                               report_text([site_line([0x401000])]) + notes)
                page = os.path.join(self.dir, name + ".html")
                summary = os.path.join(self.dir, name + ".json")
                result = run_tool(report, "-o", page, "--json", summary)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(summary) as f:
                    self.assertEqual(json.load(f)["sampled_bytes"], interval)
                dom = chromium(page)
                self.assertEqual([li.text() for li in dom.by_id("shortfall").find_all("li")],
                                 [shortfall[2:-1]])
                notice = dom.by_id("sampled")
                if interval is None:
                    self.assertIsNone(notice)
                else:
                    self.assertIn("One allocation per 524,288 bytes", notice.text())
                    self.assertIn("estimates", notice.text())

    def test_report_of_the_32_bit_dll_under_wine(self):
        # CRLF line ends, 8-digit frames and a module path on Wine's Z: drive.
        text = report_text([site_line([0x10001234, 0x00401010], blocks=2)],
                           modules=[(0x00400000, 0x10000, "Z:\\games\\x & y\\game.exe")])
        text = text.replace("0x0000000010001234<-0x0000000000401010", "0x10001234<-0x00401010")
        text = text.replace("base=0x0000000000400000", "base=0x00400000")
        report = os.path.join(self.dir, "leaks.txt")
        with open(report, "w", newline="\r\n") as f:
            f.write(text)
        folded = os.path.join(self.dir, "stacks.txt")
        result = run_tool(report, "--folded", folded, "-o", os.path.join(self.dir, "page.html"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(folded) as f:
            self.assertEqual(f.read(), "game.exe+0x1010;0x10001234 48\n")

    def test_page_without_timeline_or_other_inputs(self):
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000], blocks=3)]))
        page = os.path.join(self.dir, "page.html")
        result = run_tool(report, "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        dom = chromium(page)
        self.assertEqual(dom.by_id("chart-live-bytes"), None)
        self.assertIn("No timeline given", dom.by_id("timeline").text())
        self.assertEqual(number(dom.by_id("total-live-bytes")), 72)
        self.assertIn("No trace identifier report given", dom.by_id("trace-identifiers").text())
        # Sizes from the sites: 3 blocks of 24 bytes in the class of 28.
        row = [r for r in dom.by_id("sizes").find_all("tr") if "class 28" in r.text()][0]
        self.assertEqual([c.text() for c in row.find_all("td")][2:4], ["3", "72"])

    def test_large_report_is_written_in_linear_time_and_the_page_stays_small(self):
        def written(count, frames_count, name):
            """The page of count sites and frames_count frames, and the best
            of two times the tool took to write it."""
            rng = random.Random(18)
            functions = [0x400000 + 0x40 * i for i in range(3000)]
            sites = []
            for i in range(count):
                depth = rng.randint(8, 32)
                frames = [functions[(i * 7 + 13 * k + rng.randint(0, 3)) % 3000]
                          for k in range(depth)]
                sites.append(site_line(frames, blocks=rng.randint(1, 50), size=rng.randint(1, 9000)))
            report = write(self.dir, name + ".txt", report_text(sites))
            timeline = write(self.dir, name + ".tsv", timeline_text(frames_count, start=1))
            page = os.path.join(self.dir, name + ".html")
            took = []
            for _ in range(2):
                started = time.monotonic()
                result = run_tool(report, "--timeline", timeline, "-o", page)
                took.append(time.monotonic() - started)
                self.assertEqual(result.returncode, 0, result.stderr)
            return page, min(took)
        _, quarter = written(2500, 9000, "quarter")
        page, took = written(10000, 36000, "large")
        print("\n10,000 sites and 36,000 frames: page written in %.2f s, %d bytes; a quarter of "
              "them in %.2f s" % (took, os.path.getsize(page), quarter))
        # Four times the input takes about three and a half times as long
        # here (the start-up is the same); a step that grew with the square
        # of the sites or frames would take up to sixteen times as long.
        self.assertLess(took, 6 * quarter, "the tool's time grows faster than its input")
        started = time.monotonic()
        dom = chromium(page)
        print("loaded, scripts run and DOM dumped by headless Chromium in %.2f s" %
              (time.monotonic() - started))
        self.assertEqual(dom.find_all("body")[0].attrs.get("data-ready"), "1")
        self.assertEqual(number(dom.by_id("total-sites")), 10000)
        self.assertEqual(len(points(dom.by_id("chart-live-bytes"))), 36000)
        # What keeps it responsive: a page of the table, and the flame graph
        # on a canvas, with boxes only where they are wide enough to see.
        self.assertEqual(len(dom.by_id("site-table").find_all("tbody")[0].find_all("tr")), 50)
        self.assertEqual(dom.by_id("flame").tag, "canvas")
        self.assertLess(int(dom.by_id("flame").attrs["data-boxes"]), 20000)
        self.assertLess(sum(1 for _ in dom.walk()), 60000)


class ReportPeaks(unittest.TestCase):
    """The library's own lines for peaks that are a bound, read by the tool:
    two threads moved one site and one identifier within one drain."""

    def test_the_tool_flags_what_the_library_bounded(self):
        host = os.environ.get("MEMORYDLL_PEAKS_HOST", "")
        if not host:
            raise missing("MEMORYDLL_PEAKS_HOST names no host")
        work = os.path.join(SCRATCH, "peaks-run")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        leaks, traces = os.path.join(work, "leaks.txt"), os.path.join(work, "traces.txt")
        env = dict(os.environ)
        for name in ("MEMORYDLL_SAMPLE_BYTES", "MEMORYDLL_TIMELINE"):
            env.pop(name, None)
        run = subprocess.run([host, leaks, traces], env=env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(leaks) as f:
            text = f.read()
        # The whole table's: the turns past the allowance bounded their site too.
        self.assertRegex(text, r"\n# site peaks bounded: [1-9][0-9]* \(")
        page = os.path.join(work, "report.html")
        result = run_tool(leaks, "--traces", traces, "--json", "-", "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout)
        bound = "peak is a bound: several threads moved the site at once"
        flagged = [s for s in out["sites"] if s.get("flags")]
        self.assertEqual([s["flags"] for s in flagged], [[bound]])
        # The kept block, below the ten both threads' runs could hold at once.
        self.assertEqual((flagged[0]["live_blocks"], flagged[0]["live_bytes"]), (1, 3000))
        self.assertEqual(out["flagged_sites"], 1)
        row = [r for r in load_tool().parse_traces(traces)["rows"] if r["name"] == "workers"]
        self.assertEqual([(r["peakAllocs"], r["peakBytes"], r["peakBounded"]) for r in row],
                         [(10, 30000, True)])
        flagged_text = chromium(page).by_id("flagged").text()
        self.assertIn("trace identifier workers [0]: peak is a bound", flagged_text)
        # The site named as its host's developer finds it: by its innermost frame.
        # (A debug build names it in full: "(anonymous namespace)::moveTheSite(int)".)
        self.assertRegex(flagged_text, r"site (\(anonymous namespace\)::)?moveTheSite(\(int\))? "
                         r"\(([^ ]*/)?peaks_host\.cpp:[0-9]+\) \(line [0-9]+ of the report\): "
                         + re.escape(bound))


class ReportBrowser(unittest.TestCase):
    """The page of the span fixture, driven as a user drives it."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="browser-", dir=SCRATCH)
        cls.report, cls.timeline = span_fixture(cls.dir)
        cls.page = os.path.join(cls.dir, "page.html")
        result = run_tool(cls.report, "--timeline", cls.timeline, "-o", cls.page)
        assert result.returncode == 0, result.stderr
        cls.driver = browser()
        cls.view = Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def answer(self):
        """Totals, the table's live bytes and blocks by leaf frame, and the
        block sizes that hold any."""
        v = self.view
        sizes = v.js("return Array.prototype.map.call(document.querySelectorAll('#sizes tbody tr'),"
                     " function (tr) { return [tr.cells[0].textContent + ' ' + tr.cells[1].textContent,"
                     " tr.cells[2].textContent, tr.cells[3].textContent]; });")
        return ((v.number("total-live-bytes"), v.number("total-live-blocks"), v.number("total-sites")),
                {r["stack"]: (r["live_bytes"], r["live_blocks"]) for r in v.rows()},
                {s[0]: (s[1], s[2]) for s in sizes if s[1] != "0"})

    EVERYTHING = ((6252, 31, 4), {"0x401000": ("552", "23"), "0x401010": ("700", "7"),
                                  "0x401020": ("5,000", "1"), "0x401030": ("0", "0")},
                  {"class 28 21–24 B": ("23", "552"), "heap 85–128 B": ("7", "700"),
                   "heap 4,097–8,192 B": ("1", "5,000")})
    FRAMES_5_12 = ((248, 4, 2), {"0x401000": ("48", "2"), "0x401010": ("200", "2")},
                   {"class 28 21–24 B": ("2", "48"), "heap 85–128 B": ("2", "200")})

    def test_drag_selects_a_span_and_a_click_or_escape_clears_it(self):
        v = self.view.open(self.page)
        self.assertEqual(self.answer(), self.EVERYTHING)
        for clear in ("click", "escape"):
            with self.subTest(clear):
                v.drag(5, 12)
                self.assertEqual(v.fragment(), "#frames=5-12")
                self.assertEqual(self.answer(), self.FRAMES_5_12)
                self.assertTrue(v.flame_root().startswith("all live bytes: 248 bytes"), v.flame_root())
                self.assertIn("Frames 5 to 12", v.text("span-status"))
                shade = v.js("var s = document.getElementById('chart-span').getBoundingClientRect(),"
                             " c = document.getElementById('chart-hover').getBoundingClientRect();"
                             "return [(s.left - c.left) / c.width * 59, s.width / c.width * 59];")
                # Frames 5 to 12 of 0-59: from 4.5 to 12.5.
                self.assertAlmostEqual(shade[0], 4.5, delta=0.3)
                self.assertAlmostEqual(shade[1], 8, delta=0.3)
                # A reload reopens the span from the address.
                self.driver.refresh()
                self.assertEqual(v.js("return document.body.getAttribute('data-ready')"), "1")
                self.assertEqual(self.answer(), self.FRAMES_5_12)
                if clear == "click":
                    v.click_chart()
                else:
                    v.key("\ue00c")
                self.assertEqual(v.fragment(), "")
                self.assertEqual(self.answer(), self.EVERYTHING)
                self.assertEqual(v.js("return document.getElementById('chart-span').style.display;"), "none")
        # Dragging backward selects the same span.
        v.drag(12, 5)
        self.assertEqual(v.fragment(), "#frames=5-12")

    def test_a_frames_link_opens_its_span(self):
        cases = [
            # (fragment, total bytes and blocks, status phrase)
            ("#frames=5-12", (248, 4), "Frames 5 to 12"),
            ("#frames=25-25", (5048, 3), "Frames 25 to 25"),
            ("#frames=0-60", (6252, 31), "Frames 0 to 60"),
            ("#frames=45-60", (0, 0), "Frames 45 to 60"),
            ("#frames=12-5", (6252, 31), "is reversed"),
            ("#frames=50-61", (6252, 31), "lies outside the frames 0 to 60"),
            ("#frames=five", (6252, 31), "is not #frames=A-B"),
        ]
        for fragment, totals, phrase in cases:
            with self.subTest(fragment):
                v = self.view.open(self.page, fragment)
                self.assertEqual((v.number("total-live-bytes"), v.number("total-live-blocks")), totals)
                self.assertIn(phrase, v.text("span-status"))
        # A page written with --frames opens with that span.
        page = os.path.join(self.dir, "framed.html")
        result = run_tool(self.report, "--timeline", self.timeline, "--frames", "25-25", "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.view.open(page).number("total-live-bytes"), 5048)

    def test_flame_graph_switches_what_it_sizes(self):
        cases = [
            # (fragment, kind, root box's title)
            ("", "live", "all live bytes: 6,252 bytes (100.0%)"),
            ("", "allocations", "all allocations: 90 allocations"),
            ("", "temporary", "all temporary allocations: 54 temporary allocations"),
            ("", "peak", "all sites' peaks: 6,700 bytes at the sites' peaks"),
            ("#frames=5-12", "live", "all live bytes: 248 bytes"),
            ("#frames=5-12", "allocations", "all allocations: 90 allocations"),
            ("#frames=45-60", "live", None),
        ]
        for fragment, kind, root in cases:
            with self.subTest(fragment=fragment, kind=kind):
                v = self.view.open(self.page, fragment)
                self.driver.find_element("css selector", "#flame-kinds button[data-kind=%s]" % kind).click()
                got = v.flame_root()
                if root is None:
                    self.assertIsNone(got)
                    self.assertIn("No bytes in the listed sites from these frames", v.text("flame-path"))
                else:
                    self.assertTrue(got.startswith(root), got)
        # 50 of the 54 temporary allocations are D's, 4 are A's.
        self.driver.find_element("css selector", "#flame-kinds button[data-kind=temporary]").click()
        boxes = v.flame_boxes()
        widths = {b["name"]: round(b["width"] * 54 / boxes[0]["width"], 6) for b in boxes}
        self.assertEqual(widths, {"all temporary allocations": 54, "0x401030": 50,
                                  "0x402000": 4, "0x401000": 4})

    def test_sorting_each_column(self):
        cases = [("allocations", "0x401030"), ("temporary", "0x401030"),
                 ("peak_bytes", "0x401020"), ("live_blocks", "0x401000"), ("live_bytes", "0x401020")]
        v = self.view.open(self.page)
        for key, first in cases:
            with self.subTest(key):
                self.driver.find_element("css selector", "#site-table th[data-key=%s]" % key).click()
                if v.js("return document.querySelector('#site-table th[data-key=%s]').className" % key).endswith("up"):
                    self.driver.find_element("css selector", "#site-table th[data-key=%s]" % key).click()
                self.assertEqual(v.rows()[0]["stack"], first)

    def test_no_blocks_file_no_span_and_no_counts(self):
        directory = tempfile.mkdtemp(prefix="no-blocks-", dir=self.dir)
        report, timeline = span_fixture(directory)
        os.unlink(timeline + ".blocks")
        page = os.path.join(directory, "page.html")
        self.assertEqual(run_tool(report, "--timeline", timeline, "-o", page).returncode, 0)
        v = self.view.open(page, "#frames=5-12")
        self.assertEqual(v.number("total-live-bytes"), 6252)
        self.assertIn("no blocks file", v.text("span-status"))
        self.assertIn("cannot be asked", v.text("timeline"))
        v.drag(5, 12)
        self.assertEqual(v.number("total-live-bytes"), 6252)
        disabled = v.js("return Array.prototype.map.call(document.querySelectorAll('#flame-kinds button'),"
                        " function (b) { return b.getAttribute('data-kind') + (b.disabled ? ' off' : ''); });")
        self.assertEqual(disabled, ["live", "allocations off", "temporary off", "peak"])
        self.assertNotIn("allocations", [r for r in v.rows()[0]])

    def test_hostile_text_stays_text_in_every_view(self):
        tool = load_tool()
        directory = tempfile.mkdtemp(prefix="hostile-", dir=self.dir)
        report, timeline = span_fixture(directory)
        module = '/opt/<script>window.ran=1</script>&amp;/lib x;"\'.so'
        with open(report) as f:
            text = f.read().replace("# Module dump\n", "# Module dump\nmodule base=0x0000000000400000 "
                                    "size=0x10000 path=%s\n" % module)
        report = write(directory, "<leaks>.txt", text)
        hostile = {0x401000: "std::vector<int>::push_back(int const&)",
                   0x402000: "<img src=x onerror=window.ran=2>",
                   0x401010: "</script><script>window.ran=3</script>",
                   0x401020: "<b onmouseover=window.ran=4>bold</b>",
                   0x401030: "\u2028'\";window.ran=5//"}

        def frames(run):
            names = {}
            for address, name in hostile.items():
                f = tool.Frame()
                f.short = f.function = name
                f.file = "/src/<i>x</i>/a&b<c>.cpp"
                f.place = f.file + ":1"
                f.full = "%s (%s)" % (name, f.place)
                f.shown = "%s (%s)" % (name, "<i>x</i>/a&b<c>.cpp:1")
                f.key, f.symbolized = ("f", name, f.file), True
                names[address] = f
            return names
        new = tool.load_run(report, timeline)
        traces = tool.parse_traces(write(directory, "traces.txt", "Total bytes allocated:24\n"
                                         "Bytes:24(24) MinBlock:24 MaxBlock:24 NumAllocs:1(1)  "
                                         "<b>bold</b> & \"q\"  [0]\n"
                                         "# peak bounded:  <b>bold</b> & \"q\"  [0]\n"))
        base = tool.load_run(report, timeline)
        # One block fewer at the first site in the base: something grew.
        base["report"]["sites"][0]["currentTotalSize"] -= 24
        base["report"]["sites"][0]["currentNumAllocs"] -= 1
        pages = {
            "single": tool.build_page(new, tool.make_rows(new["report"], frames(new)), "/src",
                                      traces),
            "compare": tool.build_page(new, tool.make_rows(new["report"], frames(new), base["report"],
                                                           frames(base)), "/src", traces, None, base),
        }
        for mode, text in pages.items():
            page = write(directory, mode + ".html", text)
            raw = Tree(text).root
            self.assertEqual((len(raw.find_all("script")), raw.find_all("img")), (2, []))
            v = self.view.open(page)
            self.assertIn("/<leaks>.txt", v.js("return document.querySelector('header').textContent;"))
            steps = [("opened", lambda: None), ("span", lambda: v.drag(5, 30))]
            steps += [(k, lambda k=k: self.driver.find_element(
                "css selector", "#flame-kinds button[data-kind=%s]" % k).click())
                for k in ("allocations", "temporary", "peak", "live")]
            steps += [("sorted by stack", lambda: self.driver.find_element(
                "css selector", "#site-table th[data-key=stack]").click()),
                ("hover", lambda: v.js("var h = document.getElementById('chart-hover');"
                                       "var r = h.getBoundingClientRect();"
                                       "h.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + 30,"
                                       " clientY: r.top + 5, bubbles: true}));")),
                ("cleared", lambda: v.key("\ue00c")),
                ("flame hover", lambda: v.js(
                    "var c = document.getElementById('flame'), r = c.getBoundingClientRect();"
                    "var b = c.boxes[c.boxes.length - 1];"
                    "c.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + b.x + 1,"
                    " clientY: r.top + b.y + 5, bubbles: true}));"))]
            for step, act in steps:
                with self.subTest(mode=mode, step=step):
                    act()
                    found = v.js("return [window.ran === undefined, document.querySelectorAll("
                                 "'img, b, i, iframe, object').length, document.scripts.length];")
                    self.assertEqual(found, [True, 0, 2])
                    if step == "opened":
                        for name in hostile.values():
                            self.assertIn(name, v.text("site-table"))
                    if step == "flame hover":
                        readout = v.text("flame-readout")
                        self.assertTrue(any(readout.startswith(n + ": ") for n in hostile.values()),
                                        readout)
                    if step == "temporary" and mode == "single":
                        self.assertIn(hostile[0x401030], [b["name"] for b in v.flame_boxes()])
            self.assertIn(module, v.text("modules"))
            self.assertIn('<b>bold</b> & "q"', v.text("traces"))
            self.assertIn('trace identifier <b>bold</b> & "q" [0]: peak is a bound', v.text("flagged"))
            self.assertIn("<i>x</i>/a&b<c>.cpp:1", v.text("site-table"))
            hover = v.js("return document.querySelector('#site-table summary').title;")
            self.assertIn("/src/<i>x</i>/a&b<c>.cpp:1", hover)


def parse_sites(path):
    with open(path) as f:
        return [dict(re.findall(r"(\w+)=(-?\d+)", line)) for line in f if line.startswith("alloc ")]


def stacks_listed(report, blocks):
    """The stacks a page lists: the report's, and those only the blocks file
    has (allocations counted, nothing live)."""
    found = set()
    for path, prefix in ((report, "alloc "), (blocks, "site ")):
        if os.path.exists(path):
            with open(path) as f:
                found.update(line.rstrip("\n").rsplit(" ", 1)[-1].replace("frames=", "")
                             for line in f if line.startswith(prefix))
    return found


class ReportPage(unittest.TestCase):
    """A real host run: 600 frames, leaks from three named functions."""
    FRAMES = 600

    @classmethod
    def setUpClass(cls):
        if not HOST:
            raise missing("MEMORYDLL_REPORT_HOST names no host")
        cls.dir = os.path.join(SCRATCH, "host-run")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.files = {k: os.path.join(cls.dir, k) for k in
                     ("leaks.txt", "history.txt", "traces.txt", "sizes.txt", "frames.tsv")}
        env = dict(os.environ, MEMORYDLL_TIMELINE=cls.files["frames.tsv"])
        env.pop("MEMORYDLL_TIMELINE_FRAMES", None)
        run = subprocess.run([HOST] + [cls.files[k] for k in ("leaks.txt", "history.txt",
                                                              "traces.txt", "sizes.txt")],
                             env=env, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        cls.page = os.path.join(cls.dir, "report.html")
        result = run_tool(cls.files["leaks.txt"], "--timeline", cls.files["frames.tsv"],
                          "--traces", cls.files["traces.txt"], "--histogram",
                          cls.files["sizes.txt"], "-o", cls.page)
        assert result.returncode == 0, result.stderr
        cls.screenshot = os.path.join(cls.dir, "report.png")
        cls.dom = chromium(cls.page, screenshot=cls.screenshot)
        cls.driver = browser()
        cls.view = Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def test_json_against_the_text_report(self):
        summary_path = os.path.join(self.dir, "summary.json")
        result = run_tool(self.files["leaks.txt"], "--timeline", self.files["frames.tsv"],
                          "--json", summary_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(summary_path) as f:
            summary = json.load(f)
        symbolized = subprocess.run([sys.executable, SYMBOLIZER, self.files["leaks.txt"]],
                                    capture_output=True, text=True, check=True).stdout
        expected = []
        for line in symbolized.splitlines():
            if line.startswith("alloc "):
                figures = dict(re.findall(r"(\w+)=(-?\d+)", line))
                expected.append((int(figures["currentTotalSize"]), int(figures["currentNumAllocs"]), []))
            elif line.startswith("    #") and expected:
                expected[-1][2].append(line.split(" ", 5)[-1])
        live = [s for s in summary["sites"] if s["live_blocks"]]
        self.assertEqual(sorted((s["live_bytes"], s["live_blocks"], s["stack"]) for s in live),
                         sorted(expected))
        self.assertEqual((summary["live_bytes"], summary["live_blocks"]),
                         (sum(e[0] for e in expected), sum(e[1] for e in expected)))
        self.assertIsNone(summary["frames"])
        # Paths: full in the JSON and on hover, below the host's source directory on the page.
        here = os.path.dirname(os.path.realpath(__file__))
        self.assertEqual(summary["source_root"], here)
        self.assertTrue(any(here + "/report_host.cpp:" in f for s in live for f in s["stack"]))
        self.assertIn("Source files are shown below %s" % here, self.dom.by_id("source-root").text())
        summaries = self.dom.by_id("site-table").find_all("summary")
        self.assertTrue(summaries)
        for node in summaries:
            if "report_host.cpp" in node.text():
                self.assertNotIn(here, node.text())
                self.assertIn(here + "/report_host.cpp:", node.attrs["title"])

    def test_span_of_the_host_run(self):
        self.assertTrue(os.path.exists(self.files["frames.tsv"] + ".blocks"),
                        "the library wrote no blocks file beside the timeline")
        summary_path = os.path.join(self.dir, "span.json")
        result = run_tool(self.files["leaks.txt"], "--timeline", self.files["frames.tsv"],
                          "--frames", "100-199", "--json", summary_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(summary_path) as f:
            summary = json.load(f)
        # The host's own count in frames 100-199: 33 path nodes, 10 enemy blocks, 2 tiles.
        self.assertEqual((summary["live_bytes"], summary["live_blocks"]),
                         (33 * 40 + 10 * 512 + 2 * 4096, 45))
        result = run_tool(self.files["leaks.txt"], "--timeline", self.files["frames.tsv"],
                          "--json", summary_path)
        with open(summary_path) as f:
            sites = {s["stack"][0].split(" (")[0]: s for s in json.load(f)["sites"]}
        particles = sites["spawnParticle"]
        self.assertEqual((particles["allocations"], particles["temporary"], particles["live_blocks"]),
                         (sum(12 + f % 7 for f in range(self.FRAMES)), 0, 0))
        self.assertEqual(sites["rememberPathNode"]["allocations"], 200)

    def test_sampled_run_blocks_file_and_spans_agree_with_its_report(self):
        # A sampled run: its sites are estimates, but the blocks file beside
        # the timeline lists the blocks they stand for, so that a span over
        # every frame answers what the report answers without one.
        directory = os.path.join(SCRATCH, "host-run-sampled")
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        files = {k: os.path.join(directory, k) for k in
                 ("leaks.txt", "history.txt", "traces.txt", "sizes.txt", "frames.tsv")}
        env = dict(os.environ, MEMORYDLL_TIMELINE=files["frames.tsv"],
                   MEMORYDLL_SAMPLE_BYTES="4096", MEMORYDLL_SAMPLE_SEED="3")
        env.pop("MEMORYDLL_TIMELINE_FRAMES", None)
        run = subprocess.run([HOST] + [files[k] for k in ("leaks.txt", "history.txt",
                                                          "traces.txt", "sizes.txt")],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        answers = []
        for span in ([], ["--frames", "0-%d" % (self.FRAMES - 1)]):
            path = os.path.join(directory, "span.json" if span else "whole.json")
            result = run_tool(files["leaks.txt"], "--timeline", files["frames.tsv"], *span,
                              "--json", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path) as f:
                answers.append(json.load(f))
        whole, span = answers
        self.assertEqual(whole["sampled_bytes"], 4096)
        self.assertGreater(whole["live_blocks"], 0)
        self.assertEqual((span["live_bytes"], span["live_blocks"]),
                         (whole["live_bytes"], whole["live_blocks"]))
        def live(summary):
            return sorted((s["live_bytes"], s["live_blocks"], s["stack"]) for s in summary["sites"]
                          if s["live_blocks"])
        self.assertEqual(live(span), live(whole))

    def test_chart_has_one_point_per_recorded_frame(self):
        with open(self.files["frames.tsv"]) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line != "# end\n"][1:]
        self.assertEqual(len(rows), self.FRAMES)
        for series in ("chart-live-bytes", "chart-allocations"):
            xs = [x for x, _ in points(self.dom.by_id(series))]
            self.assertEqual(len(xs), len(rows), series)
            self.assertEqual(xs, sorted(set(xs)), series)
        # The host's own count: 12 to 18 particles a frame, a path node every
        # 3rd, an enemy block every 10th and a tile every 50th.
        model = [12 + f % 7 + (f % 3 == 0) + (f % 10 == 0) + (f % 50 == 0)
                 for f in range(self.FRAMES)]
        self.assertEqual([int(r[6]) for r in rows], model)
        self.assertEqual(number(self.dom.by_id("timeline-allocations")), sum(model))
        self.assertEqual(number(self.dom.by_id("total-frames")), self.FRAMES)
        # Taller points mean more allocations: the chart draws the figures.
        ys = [y for _, y in points(self.dom.by_id("chart-allocations"))]
        most, fewest = model.index(max(model)), model.index(min(model))
        self.assertLess(ys[most], ys[fewest])

    def test_leaking_functions_in_site_table_and_flame_graph(self):
        table = self.dom.by_id("site-table").find_all("tbody")[0].text()
        titles = " | ".join(b["title"] for b in self.view.open(self.page).flame_boxes())
        for name in ("rememberPathNode", "loadTextureTile",
                     "Pool<Enemy>::grow(std::vector<Enemy*, std::allocator<Enemy*> >&, unsigned int)",
                     "updateWorld(int)", "streamLevel(int)"):
            self.assertIn(name, table if "World" not in name and "Level" not in name else
                          self.dom.by_id("site-table").text() + titles)
            self.assertIn(name + ": ", titles)
        self.assertIn("report_host.cpp:", table)
        # Released: no leak, though the blocks file lists its allocations.
        rows = [r for r in self.dom.by_id("site-table").find_all("tbody")[0].find_all("tr")
                if "spawnParticle" in r.text()]
        self.assertEqual([number(r.find_all("td")[0]) for r in rows], [0])

    def test_totals_on_the_page_equal_the_text_reports(self):
        sites = parse_sites(self.files["leaks.txt"])
        live_bytes = sum(int(s["currentTotalSize"]) for s in sites)
        live_blocks = sum(int(s["currentNumAllocs"]) for s in sites)
        self.assertEqual((live_bytes, live_blocks), (200 * 40 + 60 * 512 + 12 * 4096, 272))
        self.assertEqual(number(self.dom.by_id("total-live-bytes")), live_bytes)
        self.assertEqual(number(self.dom.by_id("total-live-blocks")), live_blocks)
        self.assertEqual(number(self.dom.by_id("total-sites")), len(stacks_listed(
            self.files["leaks.txt"], self.files["frames.tsv"] + ".blocks")))
        with open(self.files["traces.txt"]) as f:
            total = int(re.match(r"Total bytes allocated:(\d+)", f.readline()).group(1))
        self.assertEqual(number(self.dom.by_id("total-trace-bytes")), total)
        # The flame graph's root and each table row carry the same figures.
        root = self.view.open(self.page).flame_root()
        self.assertTrue(root.startswith("all live bytes: %s bytes" % format(live_bytes, ",")), root)
        rows = self.dom.by_id("site-table").find_all("tbody")[0].find_all("tr")
        shown = sorted((number(r.find_all("td")[0]), number(r.find_all("td")[1])) for r in rows
                       if number(r.find_all("td")[1]))
        self.assertEqual(shown, sorted((int(s["currentTotalSize"]), int(s["currentNumAllocs"]))
                                       for s in sites))
        # The trace identifier named with <, & and " is shown as written.
        self.assertIn('enemies <&> "pool"', self.dom.by_id("traces").text())
        # Histogram: 200 blocks of 40 bytes in the class of 48, 12 of 4096 in a heap band.
        sizes = {r.find_all("td")[0].text() + " " + r.find_all("td")[1].text():
                 [number(c) for c in r.find_all("td")[2:5]]
                 for r in self.dom.by_id("sizes").find_all("tr")[1:]}
        self.assertEqual(sizes["class 48 29–44 B"][:2], [200, 8000])
        self.assertEqual(sizes["heap 2,049–4,096 B"][:2], [12, 49152])

    def after(self, name, script):
        """The DOM of the page as it is, with the script run after its own."""
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        path = os.path.join(self.dir, name + ".html")
        # The page's policy allows only the scripts it was written with.
        digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
        text = text.replace("script-src ", "script-src 'sha256-%s' " % digest, 1)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", "<script>%s</script></body>" % script))
        return chromium(path)

    def test_a_click_zooms_into_a_box(self):
        v = self.view.open(self.page)
        v.click_box("rememberPathNode")
        self.assertIn("Zoomed into rememberPathNode: 8,000 bytes", v.text("flame-path"))
        boxes = {b["name"]: b["width"] for b in v.flame_boxes()}
        full = boxes["all live bytes"]
        self.assertEqual(boxes["rememberPathNode"], full)
        self.assertEqual(boxes["updateWorld(int)"], full)
        self.assertNotIn("loadTextureTile", boxes)
        # A click on the box above zooms back out.
        v.click_box("all live bytes")
        self.assertIn("loadTextureTile", [b["name"] for b in v.flame_boxes()])

    def test_the_pointer_over_the_chart_reads_out_its_frame(self):
        with open(self.files["frames.tsv"]) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line != "# end\n"][1:]
        # The plot's width spans the frames from first to last.
        row = rows[150]
        dom = self.after("hovered", (
            "var h = document.getElementById('chart-hover'), r = h.getBoundingClientRect();"
            "h.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + r.width * %d / %d,"
            " clientY: r.top + 5, bubbles: true}));" % (150, len(rows) - 1)))
        readout = dom.by_id("chart-readout").text()
        live = int(row[2]) + int(row[4])
        self.assertTrue(readout.startswith("frame %s at " % format(int(row[0]), ",")), readout)
        self.assertIn("live %s bytes" % format(live, ","), readout)
        self.assertIn("%s allocations, %s releases" % (row[6], row[7]), readout)
        self.assertIn("%s physics frames" % row[9], readout)

    def test_the_page_loads_nothing_from_elsewhere(self):
        with open(self.page, encoding="utf-8") as f:
            raw = Tree(f.read()).root
        for node in raw.walk():
            for attribute in ("src", "href", "srcset", "data", "action"):
                self.assertNotIn(attribute, node.attrs, node.tag)
        self.assertEqual(raw.find_all("link"), [])
        self.assertEqual(raw.find_all("iframe") + raw.find_all("object"), [])
        policy = raw.find_all("meta", **{"http-equiv": "Content-Security-Policy"})
        self.assertEqual(len(policy), 1)
        self.assertIn("default-src 'none'", policy[0].attrs["content"])

    def test_screenshot_shows_the_page(self):
        with open(self.screenshot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (1400, 2000))
        chunks, at = [], 8
        while at < len(png):
            length, kind = struct.unpack(">I4s", png[at:at + 8])
            if kind == b"IDAT":
                chunks.append(png[at + 8:at + 8 + length])
            at += 12 + length
        pixels = zlib.decompress(b"".join(chunks))
        self.assertGreater(len(set(pixels[::7])), 64)  # drawn, not one blank colour


class ReportCompare(unittest.TestCase):
    """Two runs of the report host; the new one forgets six save slots more."""

    @classmethod
    def setUpClass(cls):
        if not HOST:
            raise missing("MEMORYDLL_REPORT_HOST names no host")
        cls.dir = os.path.join(SCRATCH, "compare-runs")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        for run, extra in (("old", []), ("new", ["one-more-leak"])):
            env = dict(os.environ, MEMORYDLL_TIMELINE=os.path.join(cls.dir, run + ".tsv"))
            env.pop("MEMORYDLL_TIMELINE_FRAMES", None)
            files = [os.path.join(cls.dir, "%s-%s.txt" % (run, k)) for k in
                     ("leaks", "history", "traces", "sizes")]
            done = subprocess.run([HOST] + files + extra, env=env, capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == 0, done.stdout + done.stderr
        cls.page = os.path.join(cls.dir, "diff.html")
        cls.json = os.path.join(cls.dir, "diff.json")
        cls.result = run_tool(os.path.join(cls.dir, "new-leaks.txt"), "--timeline",
                              os.path.join(cls.dir, "new.tsv"), "--base",
                              os.path.join(cls.dir, "old-leaks.txt"), "--base-timeline",
                              os.path.join(cls.dir, "old.tsv"), "-o", cls.page, "--json", cls.json)
        assert cls.result.returncode == 0, cls.result.stderr
        with open(cls.json) as f:
            cls.summary = json.load(f)

    def test_the_one_leak_is_all_that_grew(self):
        # Whole files of one moment: nothing to say.
        self.assertEqual(self.result.stderr, "")
        self.assertTrue(self.summary["shares_symbolized_frames"])
        grown = [s for s in self.summary["sites"] if s["growth_bytes"] or s["growth_blocks"]]
        self.assertEqual([(s["stack"][0].split(" (")[0], s["growth_bytes"], s["growth_blocks"])
                          for s in grown], [("forgetSaveSlot", 6 * 256, 6)])
        self.assertEqual(self.summary["sites"][0], grown[0])
        self.assertEqual((self.summary["growth_bytes"], self.summary["growth_blocks"]), (1536, 6))
        # The three leaks both runs have are matched, not counted as new and gone.
        live = [s["stack"][0].split(" (")[0] for s in self.summary["sites"] if s["live_blocks"]]
        self.assertEqual(len(live), 4)
        self.assertEqual(len(self.summary["sites"]), len(set(live) | {
            s["stack"][0].split(" (")[0] for s in self.summary["sites"]}))

    def test_modules_moved_between_the_runs(self):
        with open("/proc/sys/kernel/randomize_va_space") as f:
            if f.read().strip() == "0":
                self.skipTest("address space randomisation is off")
        bases = []
        for run in ("old", "new"):
            with open(os.path.join(self.dir, run + "-leaks.txt")) as f:
                bases.append(re.search(r"^module base=(\S+)", f.read(), re.M).group(1))
        self.assertNotEqual(bases[0], bases[1])

    def test_compare_page(self):
        driver = browser()
        self.addCleanup(driver.quit)
        v = Page(driver).open(self.page)
        self.assertEqual(v.text("total-growth-bytes"), "+1,536")
        self.assertEqual(v.text("total-growth-blocks"), "+6")
        first = v.rows()[0]
        self.assertTrue(first["stack"].startswith("forgetSaveSlot"), first)
        self.assertEqual((first["growth_live_bytes"], first["growth_live_blocks"]), ("+1,536", "+6"))
        self.assertEqual({r["growth_live_bytes"] for r in v.rows()[1:]}, {"0"})
        boxes = v.flame_boxes()
        grown = [b["title"] for b in boxes if b["change"] == "grown"]
        self.assertTrue(any(t.startswith("forgetSaveSlot: +1,536 bytes") for t in grown), grown)
        self.assertEqual([b for b in boxes if b["change"] == "shrunk"], [])
        # Both timelines on one axis: 600 frames each.
        for series in ("chart-live-bytes", "chart-base-live-bytes"):
            count = v.js("return document.getElementById(arguments[0]).getAttribute('points')"
                         ".split(' ').length;", series)
            self.assertEqual(count, 600, series)
        self.assertIsNone(v.text("no-shared-frames"))
        # Frames 100-199 of the new run hold one forgotten save slot, from frame 100.
        self.assertTrue(os.path.exists(os.path.join(self.dir, "new.tsv.blocks")),
                        "the library wrote no blocks file beside the new run's timeline")
        v.open(self.page, "#frames=100-199")
        self.assertEqual((v.text("total-growth-bytes"), v.text("total-growth-blocks")),
                         ("+256", "+1"))


if __name__ == "__main__":
    main()
