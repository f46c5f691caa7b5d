#!/usr/bin/env python3
"""memorydll-report with categories and budgets: the budgets file and the
categories file read and checked, the JSON's categories and --check-budgets
(CategoryTool); the category host's runs, exact and sampled, against the
frames its plan goes over budget in (CategoryHost); the page's chart,
budget line, spans over budget and its category filter with a span, driven
in headless Chromium (CategoryBrowser), and the live page of the host's
snapshots (CategoryLive).

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_CATEGORY_HOST=... \\
    MEMORYDLL_REPORT_SCRATCH=dir python3 categories_test.py [CategoryTool|...]
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_test as fixtures  # noqa: E402  (the report test's writers and browser)

HOST = os.environ.get("MEMORYDLL_CATEGORY_HOST", "")
SCRATCH = fixtures.SCRATCH
os.makedirs(SCRATCH, exist_ok=True)
OVER_BUDGET = 3  # --check-budgets: a category over its budget


def categories_text(frame, first, last, identifiers, start, changes, now, sites=()):
    """A categories file: identifiers are (kind, name); start and now
    {key: (bytes, blocks)}; changes [(frame, {key: (bytes, blocks)})]."""
    out = ["# MemoryDll categories v1\n", "# frame %d\n" % frame, "# frames %d %d\n" % (first, last)]
    counts = {"trace": 0, "resource": 0}
    for kind, name in identifiers:
        out.append("identifier %s %d %s\n" % (kind, counts[kind], name))
        counts[kind] += 1

    def groups(figures):
        return "".join(" %s %d %d" % (k, b, n) for k, (b, n) in figures.items())
    out.append("start%s\n" % groups(start))
    out += ["frame %d%s\n" % (f, groups(g)) for f, g in changes]
    out.append("now%s\n" % groups(now))
    out += ["site %s frames=%s\n" % (k, "<-".join("0x%016x" % f for f in frames))
            for k, frames in sites]
    out.append("# end\n")
    return "".join(out)


# Over frames 0-99 (dump at 100): t0 Textures grows 10 KiB a frame from
# frame 30 and drops back at frame 72, so it is over 200 KiB in frames 50
# to 71; t1 Audio never changes; r0 GPU is 1 MiB in frames 10 to 19 only.
# The sites of the report fixture: the first two are Textures', the third
# Audio's.
def textures(f):
    return 10240 * (f - 29) if 30 <= f < 72 else 0


def budget_fixture(directory, budgets=None, categories=None):
    report, timeline = fixtures.span_fixture(directory)
    changes = []
    for f in range(100):
        g = {}
        if textures(f) != (textures(f - 1) if f else 0):
            g["t0"] = (textures(f), textures(f) // 1024)
        if f in (10, 20):
            g["r0"] = (1 << 20, 1) if f == 10 else (0, 0)
        if g:
            changes.append((f, g))
    sites = [("t0", fixtures.SPAN_SITES[0][0]), ("t0", fixtures.SPAN_SITES[1][0]),
             ("t1", fixtures.SPAN_SITES[2][0])]
    fixtures.write(directory, "frames.tsv.categories", categories if categories is not None else
                   categories_text(100, 0, 99, [("trace", "Textures"), ("trace", "Audio"),
                                                ("resource", "GPU")],
                                   {"t1": (5000, 1)}, changes, {"t1": (5000, 1)}, sites))
    path = fixtures.write(directory, "budgets.txt", budgets if budgets is not None else
                          "# per subsystem\ntrace textures 200 KiB\ntrace Audio 4096  # steady\n"
                          "resource gpu 1 MiB\nresource Missing 1 GiB\n")
    return report, timeline, path


def run_tool(*args):
    return fixtures.run_tool(*args)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def summary(directory, *args):
    report, timeline, budgets = budget_fixture(directory, *args)
    out = os.path.join(directory, "s.json")
    done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "--json", out)
    return done, read_json(out) if done.returncode == 0 else None


class CategoryTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="categories-", dir=SCRATCH)

    def test_json_gives_each_category_its_peak_and_spans_over_budget(self):
        done, s = summary(self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        by_name = {c["name"]: c for c in s["categories"]}
        textures_peak = max(textures(f) for f in range(100))
        self.assertEqual(by_name["Textures"], {
            "name": "Textures", "kind": "trace", "index": 0, "live_bytes": 0, "live_blocks": 0,
            "peak_bytes": textures_peak, "peak_frame": 71, "budget": 200 * 1024,
            "over_budget": [[50, 71]]})
        self.assertEqual(by_name["Audio"]["over_budget"], [[0, 99]])
        self.assertEqual((by_name["Audio"]["peak_bytes"], by_name["Audio"]["peak_frame"]), (5000, 0))
        # Equal to its budget is not over it.
        self.assertEqual(by_name["GPU"]["over_budget"], [])
        self.assertEqual(by_name["GPU"]["peak_frame"], 10)
        self.assertEqual(s["absent_budgets"], [{"kind": "resource", "name": "Missing",
                                                "budget": 1 << 30, "line": 5}])
        self.assertIn("budgets.txt:5: resource Missing: no identifier of this name in the run",
                      done.stderr)

    def test_check_budgets_fails_on_the_frames_over_and_passes_within(self):
        report, timeline, budgets = budget_fixture(self.dir)
        done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "--check-budgets")
        self.assertEqual(done.returncode, OVER_BUDGET, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "over budget: trace Textures in frames 50-71: peak 430,080 bytes in frame 71, "
            "budget 204,800 bytes",
            "over budget: trace Audio in frames 0-99: peak 5,000 bytes in frame 0, "
            "budget 4,096 bytes",
            "absent: resource Missing (%s:5): no identifier of this name in the run" % budgets])
        # Frames 0 to 49, and raised budgets: Textures within.
        for args, text in ((["--frames", "0-49"], None),
                           ([], "trace Textures 500 KiB\ntrace Audio 5000\n")):
            report, timeline, budgets = budget_fixture(self.dir, text)
            done = run_tool(report, "--timeline", timeline, "--budgets", budgets,
                            "--check-budgets", *args)
            if args:
                self.assertEqual(done.returncode, OVER_BUDGET, done.stdout)
                self.assertEqual(len(done.stdout.splitlines()), 2, done.stdout)  # Audio, absent
            else:
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("within budget", done.stdout)

    def test_bad_budgets_and_categories_name_file_and_line_and_write_nothing(self):
        cases = [
            ("trace Textures\n", None, "budgets.txt:1: expected 'trace NAME LIMIT'"),
            ("# budgets\ntextures X 4\n", None, "budgets.txt:2: expected 'trace NAME LIMIT' or"),
            ("trace X 4 MB\n", None, "budgets.txt:1: the limit 4 MB is not a size"),
            ("trace X 1.5\n", None, "budgets.txt:1: the limit '1.5' is not a size"),
            ("trace X 4 KiB\n\ntrace x 8 KiB\n", None,
             "budgets.txt:3: trace x has a budget already, on line 1"),
            (None, "# MemoryDll categories v1\n# frame 3\n# frames 0 2\nstart\n",
             "frames.tsv.categories:4: the file ends before its now line: it is cut off"),
            (None, "# MemoryDll categories v1\n# frame 3\n# frames 0 2\n"
             "identifier trace 0 A\nstart\nframe 7 t0 1 1\nnow\n# end\n",
             "frames.tsv.categories:6: frame 7 is outside the frames 0 to 2"),
            (None, "# MemoryDll categories v1\n# frame 3\n# frames 0 2\n"
             "identifier trace 0 A\nstart t0 1\nnow\n# end\n",
             "frames.tsv.categories:5: figures come in groups of three"),
            (None, "# MemoryDll categories v1\n# frame 3\n# frames 0 2\nstart\nnow\n",
             "frames.tsv.categories:5: the file ends without its end mark '# end'"),
        ]
        for budgets, categories, message in cases:
            with self.subTest(message=message):
                report, timeline, path = budget_fixture(self.dir, budgets, categories)
                page, out = os.path.join(self.dir, "p.html"), os.path.join(self.dir, "p.json")
                for stale in (page, out):
                    if os.path.exists(stale):
                        os.remove(stale)
                done = run_tool(report, "--timeline", timeline, "--budgets", path, "-o", page,
                                "--json", out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(page) or os.path.exists(out))

    def test_budgets_need_the_categories_file(self):
        report, timeline, budgets = budget_fixture(self.dir)
        os.remove(timeline + ".categories")
        done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "--check-budgets")
        self.assertEqual(done.returncode, 1)
        self.assertIn("frames.tsv.categories", done.stderr)
        done = run_tool(report, "--timeline", timeline, "--check-budgets")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("--budgets", done.stderr)

    def test_names_holding_markup_are_text(self):
        name = '<img src=x onerror="document.title=1">&amp;'
        text = categories_text(3, 0, 2, [("trace", name)], {}, [(1, {"t0": (10, 1)})],
                               {"t0": (10, 1)})
        report, timeline, budgets = budget_fixture(self.dir, "trace %s 4\n" % name, text)
        page = os.path.join(self.dir, "markup.html")
        done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "-o", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        dom = fixtures.chromium(page)
        self.assertEqual(dom.find_all("img"), [])
        cells = [td.text() for td in dom.by_id("categories").find_all("td")]
        self.assertIn(name, cells)


def run_host(directory, name, **settings):
    """The category host's plan run with its timeline and leak report in
    directory: (report, timeline)."""
    if not HOST:
        raise unittest.SkipTest("MEMORYDLL_CATEGORY_HOST is not set")
    timeline = os.path.join(directory, name + ".tsv")
    report = os.path.join(directory, name + ".txt")
    env = dict(os.environ, MEMORYDLL_TIMELINE=timeline, MEMORYDLL_LEAK_REPORT=report, **settings)
    subprocess.run([HOST, "plan"], env=env, check=True, timeout=120)
    return report, timeline


class CategoryEdges(unittest.TestCase):
    """A categories file that covers no frame yet: the page says so, and a
    category still selects."""

    def test_a_file_without_frames(self):
        directory = tempfile.mkdtemp(prefix="categories-none-", dir=SCRATCH)
        text = categories_text(0, 0, -1, [("trace", "Textures")], {}, [], {"t0": (64, 1)},
                               [("t0", fixtures.SPAN_SITES[0][0])])
        report, timeline, budgets = budget_fixture(directory, "trace Textures 4\n", text)
        page, out = os.path.join(directory, "none.html"), os.path.join(directory, "none.json")
        done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "-o", page,
                        "--json", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_json(out)["categories"], [{
            "name": "Textures", "kind": "trace", "index": 0, "live_bytes": 64, "live_blocks": 1,
            "peak_bytes": None, "peak_frame": None, "budget": 4, "over_budget": []}])
        driver = fixtures.browser()
        try:
            p = fixtures.Page(driver).open(page)
            self.assertIn("covers no frame", p.text("category-chart"))
            p.js("document.querySelector('#categories tr[data-key=t0]').click();")
            self.assertEqual(len(p.rows()), 1)
            self.assertIn("Textures", p.text("category-status"))
        finally:
            driver.quit()


class CategoryHost(unittest.TestCase):
    """The category host's plan: Textures over 512 KiB in frames 128 to 149."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="category-host-", dir=SCRATCH)
        cls.runs = {"exact": run_host(cls.dir, "exact"),
                    "sampled": run_host(cls.dir, "sampled", MEMORYDLL_SAMPLE_BYTES="65536",
                                        MEMORYDLL_SAMPLE_SEED="5")}
        cls.budgets = fixtures.write(cls.dir, "budgets.txt",
                                     "trace TEXTURES 512 KiB\nresource gpu textures 16 MiB\n")
        cls.raised = fixtures.write(cls.dir, "raised.txt",
                                    "trace textures 1 MiB\nresource GPU Textures 16 MiB\n")

    def tool(self, mode, budgets, *args):
        report, timeline = self.runs[mode]
        return run_tool(report, "--timeline", timeline, "--budgets", budgets, *args)

    def test_json_gives_the_frames_over_budget_exactly_in_both_modes(self):
        found = {}
        for mode in self.runs:
            out = os.path.join(self.dir, mode + ".json")
            done = self.tool(mode, self.budgets, "--json", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            found[mode] = read_json(out)["categories"]
            textures = next(c for c in found[mode] if c["name"] == "Textures")
            self.assertEqual(textures["over_budget"], [[128, 149]])
            self.assertEqual((textures["peak_bytes"], textures["peak_frame"]),
                             (65536 + 50 * 16384, 149))
            gpu = next(c for c in found[mode] if c["name"] == "GPU textures")
            self.assertEqual(gpu["over_budget"], [])
        self.assertEqual(found["sampled"], found["exact"])

    def test_check_budgets_fails_on_them_and_passes_raised(self):
        done = self.tool("exact", self.budgets, "--check-budgets")
        self.assertEqual(done.returncode, OVER_BUDGET, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        self.assertIn("trace Textures in frames 128-149", done.stdout)
        done = self.tool("exact", self.raised, "--check-budgets")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class CategoryBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="category-page-", dir=SCRATCH)
        report, timeline = run_host(cls.dir, "leaks")
        budgets = fixtures.write(cls.dir, "budgets.txt", "trace Textures 512 KiB\n")
        cls.page = os.path.join(cls.dir, "report.html")
        cls.json = os.path.join(cls.dir, "report.json")
        done = run_tool(report, "--timeline", timeline, "--budgets", budgets, "-o", cls.page,
                        "--json", cls.json)
        assert done.returncode == 0, done.stderr
        cls.driver = fixtures.browser()
        cls.p = fixtures.Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.p.open(self.page)

    def test_chart_shows_the_categories_the_budget_line_and_the_span_over_it(self):
        keys = self.p.js("return Array.prototype.map.call(document.querySelectorAll("
                         "'#category-chart .cat-line'), function (e) { return e.getAttribute('data-key'); });")
        self.assertEqual(sorted(keys), ["r0", "r1", "t0", "t1", "t2"])
        self.assertEqual(self.p.js("return document.querySelectorAll("
                                   "'#category-chart .cat-budget[data-key=t0]').length"), 1)
        spans = self.p.js("return Array.prototype.map.call(document.querySelectorAll("
                          "'#category-chart .cat-over'), function (e) { return [e.getAttribute("
                          "'data-key'), +e.getAttribute('data-first'), +e.getAttribute('data-last')]; });")
        self.assertEqual(spans, [["t0", 128, 149]])
        row = self.p.js("var r = document.querySelector('#categories tr[data-key=t0]');"
                        "return [r.className, r.querySelector('.cat-spans').textContent];")
        self.assertEqual(row, ["over", "128–149"])
        # Lines, and the plot's frame, are strokes: nothing fills the plot.
        fills = self.p.js("return ['rect.frame', '.cat-line'].map(function (s) {"
                          " return getComputedStyle(document.querySelector('#category-chart ' + s))"
                          ".fill; });")
        self.assertEqual(fills, ["none", "none"])

    def select(self, key):
        self.p.js("document.querySelector('#categories tr[data-key=' + arguments[0] + ']').click();", key)

    def test_a_category_filters_the_sites_and_the_flame_graph_with_a_span(self):
        everything = len(self.p.rows())
        self.select("t1")
        entities = self.p.rows()
        self.assertTrue(0 < len(entities) < everything, (len(entities), everything))
        self.assertIn("Entities", self.p.text("category-status"))
        # Entities' blocks are 48 bytes each.
        self.assertTrue(all(int(r["live_bytes"].replace(",", "")) % 48 == 0 for r in entities))
        self.assertIsNotNone(self.p.flame_root())
        # The selected category is drawn over the chart.
        self.assertEqual(self.p.js("return document.querySelectorAll('#cat-selected "
                                   ".cat-line[data-key=t1]').length"), 1)
        # A span of frames on top: Entities' sites with blocks from frames 200 to 220.
        self.p.drag(200, 220)
        spanned = self.p.rows()
        self.assertTrue(0 < len(spanned) <= len(entities), (len(spanned), len(entities)))
        self.assertEqual(self.p.js("return document.querySelector('#categories tr.selected')"
                                   ".getAttribute('data-key')"), "t1")
        # A resource counter has no sites.
        self.select("r0")
        self.assertEqual(self.p.rows(), [])
        self.assertIn("no allocation sites", self.p.text("category-status"))
        # Selected again: the filter goes, the span stays.
        self.select("r0")
        self.assertIsNone(self.p.js("return document.querySelector('#categories tr.selected')"))
        self.assertGreaterEqual(len(self.p.rows()), len(spanned))
        self.assertEqual(self.p.fragment(), "#frames=200-220")


class CategoryLive(unittest.TestCase):
    """The live page of a snapshot made of the category host's files, with budgets."""

    @classmethod
    def setUpClass(cls):
        import live_test
        cls.dir = tempfile.mkdtemp(prefix="category-live-", dir=SCRATCH)
        # The host's files of its last frame as the one snapshot of DIR: a
        # cadence snapshot the writer is still busy for is skipped, so the
        # host's own snapshots need not reach its last frames.
        report, timeline = run_host(cls.dir, "live")
        texts = []
        for path in (report, timeline, timeline + ".blocks", timeline + ".categories"):
            with open(path, encoding="utf-8") as f:
                texts.append(f.read())
        snaps = os.path.join(cls.dir, "snapshots")
        os.makedirs(snaps)
        fixtures.write(snaps, "snapshot-000003.txt", live_test.snapshot_text(
            3, 300, texts[0], texts[1], texts[2], categories=texts[3]))
        budgets = fixtures.write(cls.dir, "budgets.txt", "trace Textures 512 KiB\n")
        cls.server = live_test.Server(snaps, "--budgets", budgets)
        cls.driver = fixtures.browser()
        cls.p = fixtures.Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    def test_the_newest_snapshot_shows_the_categories_against_their_budgets(self):
        self.driver.get(self.server.url)
        deadline = time.monotonic() + 60
        while self.p.js("return document.body.getAttribute('data-shown');") != "snapshot 3":
            self.assertLess(time.monotonic(), deadline, "the live page showed no snapshot 3")
            time.sleep(0.2)
        spans = self.p.js("return Array.prototype.map.call(document.querySelectorAll("
                          "'#category-chart .cat-over'), function (e) { return [e.getAttribute("
                          "'data-key'), +e.getAttribute('data-first'), +e.getAttribute('data-last')]; });")
        self.assertEqual(spans, [["t0", 128, 149]])
        self.p.js("document.querySelector('#categories tr[data-key=t1]').click();")
        self.assertIn("Entities", self.p.text("category-status"))
        self.assertTrue(self.p.rows())


if __name__ == "__main__":
    unittest.main()
