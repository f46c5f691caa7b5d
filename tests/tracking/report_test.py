#!/usr/bin/env python3
"""memorydll-report: bad input, escaping, folded stacks and a large report
(ReportTool), and a page made from a real host run, read back in headless
Chromium (ReportPage).

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_REPORT_HOST=... \\
    MEMORYDLL_REPORT_SCRATCH=dir python3 report_test.py [ReportTool|ReportPage]
"""

import html.parser
import importlib.machinery
import importlib.util
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOL = os.environ.get("MEMORYDLL_REPORT_TOOL", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "memorydll-report"))
HOST = os.environ.get("MEMORYDLL_REPORT_HOST", "")
SCRATCH = os.environ.get("MEMORYDLL_REPORT_SCRATCH") or tempfile.mkdtemp(prefix="report-test-")
HEADER = ("frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\t"
          "live_blocks_heap\tallocations\treleases\tlargest_allocation\tphysic_frames\n")
FIELDS = ("alloc depth={depth} peakSize={peak} peakNumAllocs={blocks} currentNumAllocs={blocks} "
          "currentTotalSize={bytes} minAllocSize={size} maxAllocSize={size} "
          "visualFrameNumAllocs=1 peakVisualFrameNumAllocs=2 physicFrameNumAllocs=0 "
          "peakPhysicFrameNumAllocs=1 ")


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


def timeline_text(count, start=0):
    rows = [HEADER]
    for i in range(count):
        f = start + i
        rows.append("%d\t%.6f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n" %
                    (f, f / 60.0, 100 * f, f, 1000 * f, f // 2, 10 + f % 5, 9, 512, 2))
    return "".join(rows)


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True,
                          timeout=600)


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
        raise unittest.SkipTest("chromium is not installed (tools/deps.sh installs it)")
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
            ("frame line cut off", good, timeline_text(3)[:-3], "timeline", 4, "no line end"),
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
                page = write(self.dir, "page.html", "earlier page")
                folded = os.path.join(self.dir, "stacks.txt")
                result = run_tool(*args, "-o", page, "--folded", folded)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("%s:%d: " % (paths[wrong], line), result.stderr)
                self.assertIn(phrase, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                with open(page) as f:
                    self.assertEqual(f.read(), "earlier page")
                self.assertFalse(os.path.exists(folded))
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 sorted(["page.html"] + [os.path.basename(p) for p in paths.values()]))

    def test_bad_trace_report_and_histogram(self):
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]))
        cases = [
            ("--traces", "Total bytes allocated:12\nBytes:12(12) MinBlock:4 NumAllocs:3(3)  x  [0]\n",
             2, "not a trace identifier line"),
            ("--traces", "", 1, "the file is empty"),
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
                page = os.path.join(self.dir, "page.html")
                result = run_tool(report, option, path, "-o", page)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("%s:%d: " % (path, line), result.stderr)
                self.assertIn(phrase, result.stderr)
                self.assertFalse(os.path.exists(page))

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

    def test_what_the_library_could_not_keep_is_shown(self):
        notes = ("# not recorded: 3 allocations, 96 bytes (the tracking tables could not grow)\n"
                 "# timeline frames not kept: 7 (no room for the timeline)\n")
        report = write(self.dir, "leaks.txt", report_text([site_line([0x401000])]) + notes)
        page = os.path.join(self.dir, "page.html")
        result = run_tool(report, "-o", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        items = [li.text() for li in chromium(page).by_id("shortfall").find_all("li")]
        self.assertEqual(items, [line[2:] for line in notes.splitlines()])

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

    def test_every_name_is_escaped(self):
        tool = load_tool()
        path_name = '/opt/<script>alert("m")</script>&amp;/lib x;"\'.so'
        report = tool.parse_report(write(self.dir, "leaks.txt", report_text(
            [site_line([0x7f0000001010, 0x7f0000002020]), site_line([0x7f0000003030], size=90)],
            modules=[(0x7f0000000000, 0x10000, path_name)])))
        hostile = {0x7f0000001010: "std::vector<int>::push_back(int const&)",
                   0x7f0000002020: "<img src=x onerror=alert(1)>",
                   0x7f0000003030: "</script><script>alert(2)</script>"}
        names = {a: (n, n + " (/src/a&b<c>.cpp:1)") for a, n in hostile.items()}
        traces = tool.parse_traces(write(self.dir, "traces.txt",
                                         "Total bytes allocated:24\nBytes:24(24) MinBlock:24 "
                                         "MaxBlock:24 NumAllocs:1(1)  <b>bold</b> & \"q\"  [0]\n"))
        page = write(self.dir, "page.html", tool.build_page(
            self.dir + "/<leaks>.txt", report, names, None, traces, None))
        with open(page, encoding="utf-8") as f:
            raw = Tree(f.read()).root
        self.assertEqual(len(raw.find_all("script")), 2)
        self.assertEqual(raw.find_all("img"), [])
        dom = chromium(page)
        self.assertEqual(dom.find_all("body")[0].attrs.get("data-ready"), "1")
        self.assertEqual(dom.find_all("img"), [])
        self.assertEqual(dom.find_all("b"), [])
        self.assertEqual(len(dom.find_all("script")), 2)
        table = dom.by_id("site-table").text()
        flame = dom.by_id("flame").text()
        for name in hostile.values():
            self.assertIn(name, table)
            self.assertIn(name, flame)
        self.assertIn("(/src/a&b<c>.cpp:1)", table)
        self.assertIn(path_name, dom.by_id("modules").text())
        self.assertIn('<b>bold</b> & "q"', dom.by_id("traces").text())
        self.assertIn("/<leaks>.txt", dom.find_all("header")[0].text())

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

    def test_large_report_is_written_quickly_and_the_page_stays_small(self):
        rng = random.Random(18)
        functions = [0x400000 + 0x40 * i for i in range(3000)]
        sites = []
        for i in range(10000):
            depth = rng.randint(8, 32)
            frames = [functions[(i * 7 + 13 * k + rng.randint(0, 3)) % 3000] for k in range(depth)]
            sites.append(site_line(frames, blocks=rng.randint(1, 50), size=rng.randint(1, 9000)))
        report = write(self.dir, "leaks.txt", report_text(sites))
        frames = write(self.dir, "frames.tsv", timeline_text(36000, start=1))
        page = os.path.join(self.dir, "page.html")
        started = time.monotonic()
        result = run_tool(report, "--timeline", frames, "-o", page)
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        print("\n10,000 sites and 36,000 frames: page written in %.2f s, %d bytes" %
              (took, os.path.getsize(page)))
        started = time.monotonic()
        dom = chromium(page)
        print("loaded, scripts run and DOM dumped by headless Chromium in %.2f s" %
              (time.monotonic() - started))
        self.assertEqual(dom.find_all("body")[0].attrs.get("data-ready"), "1")
        self.assertEqual(number(dom.by_id("total-sites")), 10000)
        self.assertEqual(len(points(dom.by_id("chart-live-bytes"))), 36000)
        # What keeps it responsive: a page of the table, and flame boxes only
        # where they are wide enough to see.
        self.assertEqual(len(dom.by_id("site-table").find_all("tbody")[0].find_all("tr")), 100)
        boxes = len(dom.by_id("flame").find_all("g"))
        self.assertEqual(boxes, int(dom.by_id("flame").attrs["data-boxes"]))
        self.assertLess(boxes, 20000)
        self.assertLess(sum(1 for _ in dom.walk()), 60000)


def parse_sites(path):
    with open(path) as f:
        return [dict(re.findall(r"(\w+)=(-?\d+)", line)) for line in f if line.startswith("alloc ")]


class ReportPage(unittest.TestCase):
    """A real host run: 600 frames, leaks from three named functions."""
    FRAMES = 600

    @classmethod
    def setUpClass(cls):
        if not HOST:
            raise unittest.SkipTest("MEMORYDLL_REPORT_HOST names no host")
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

    def test_chart_has_one_point_per_recorded_frame(self):
        with open(self.files["frames.tsv"]) as f:
            rows = [line.rstrip("\n").split("\t") for line in f][1:]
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
        flame = self.dom.by_id("flame")
        titles = " | ".join(t.text() for t in flame.find_all("title"))
        for name in ("rememberPathNode", "loadTextureTile",
                     "Pool<Enemy>::grow(std::vector<Enemy*, std::allocator<Enemy*> >&, unsigned int)",
                     "updateWorld(int)", "streamLevel(int)"):
            self.assertIn(name, table if "World" not in name and "Level" not in name else
                          self.dom.by_id("site-table").text() + titles)
            self.assertIn(name + ": ", titles)
        self.assertIn("report_host.cpp:", table)
        self.assertNotIn("spawnParticle", table)  # released: no leak

    def test_totals_on_the_page_equal_the_text_reports(self):
        sites = parse_sites(self.files["leaks.txt"])
        live_bytes = sum(int(s["currentTotalSize"]) for s in sites)
        live_blocks = sum(int(s["currentNumAllocs"]) for s in sites)
        self.assertEqual((live_bytes, live_blocks), (200 * 40 + 60 * 512 + 12 * 4096, 272))
        self.assertEqual(number(self.dom.by_id("total-live-bytes")), live_bytes)
        self.assertEqual(number(self.dom.by_id("total-live-blocks")), live_blocks)
        self.assertEqual(number(self.dom.by_id("total-sites")), len(sites))
        with open(self.files["traces.txt"]) as f:
            total = int(re.match(r"Total bytes allocated:(\d+)", f.readline()).group(1))
        self.assertEqual(number(self.dom.by_id("total-trace-bytes")), total)
        # The flame graph's root and each table row carry the same figures.
        root = self.dom.by_id("flame").find_all("title")[0].text()
        self.assertTrue(root.startswith("all live bytes: %s bytes" % format(live_bytes, ",")), root)
        rows = self.dom.by_id("site-table").find_all("tbody")[0].find_all("tr")
        shown = sorted((number(r.find_all("td")[0]), number(r.find_all("td")[1])) for r in rows)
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
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", "<script>%s</script></body>" % script))
        return chromium(path)

    def test_a_click_zooms_into_a_box(self):
        dom = self.after("clicked", (
            "var b = Array.prototype.find.call(document.querySelectorAll('#flame g'),"
            " function (g) { return g.querySelector('title').textContent.indexOf("
            "'rememberPathNode:') === 0; });"
            "b.dispatchEvent(new MouseEvent('click', {bubbles: true}));"))
        self.assertIn("Zoomed into rememberPathNode: 8,000 bytes", dom.by_id("flame-path").text())
        boxes = {g.find_all("title")[0].text().split(":")[0]: g.find_all("rect")[0]
                 for g in dom.by_id("flame").find_all("g")}
        self.assertEqual(float(boxes["rememberPathNode"].attrs["width"]), 1200.0)
        self.assertEqual(float(boxes["updateWorld(int)"].attrs["width"]), 1200.0)
        self.assertNotIn("loadTextureTile", boxes)

    def test_the_pointer_over_the_chart_reads_out_its_frame(self):
        with open(self.files["frames.tsv"]) as f:
            rows = [line.rstrip("\n").split("\t") for line in f][1:]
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


if __name__ == "__main__":
    unittest.main()
