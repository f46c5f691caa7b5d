#!/usr/bin/env python3
"""The pages' Content-Security-Policy allows only what they were written
with: in headless Chromium, the offline page (one run, a compare with a
span) and the served live page with a snapshot applied run their scripts and
style with no violation, while a script added to the page is refused.

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_REPORT_SCRATCH=dir \\
    python3 page_policy_test.py [-v]
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as live  # noqa: E402  (snapshots and the server as a process)
import report_test as fx  # noqa: E402  (the report tests' writers and browser)

# Before any of the page's own: every violation the page meets, kept.
WATCH = """
window.violations = [];
document.addEventListener("securitypolicyviolation", function (e) {
  window.violations.push(e.violatedDirective + " " + (e.blockedURI || "inline"));
});
"""


class PagePolicy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(fx.SCRATCH, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="policy-", dir=fx.SCRATCH)
        cls.driver = fx.browser()
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open(self, url, ready="data-ready"):
        self.driver.get("about:blank")
        self.driver.get(url)
        for _ in range(300):
            if self.driver.execute_script("return document.body && document.body.getAttribute("
                                          "'%s')" % ready):
                break
            time.sleep(0.05)
        else:
            self.fail("the page at %s never got %s" % (url, ready))

    def looks(self):
        """What needs the page's style and script: the header's colour, the
        widest size bar's width, the cards the script fills."""
        return self.driver.execute_script(
            "var bars = Array.prototype.map.call(document.querySelectorAll('#sizes .bar'),"
            " function (b) { return parseFloat(b.style.width) || 0; });"
            "return [getComputedStyle(document.querySelector('header')).backgroundColor,"
            " Math.max.apply(null, bars), document.getElementById('total-live-bytes').textContent,"
            " window.violations];")

    def page(self, name, *options):
        report, timeline = fx.span_fixture(self.dir)
        path = os.path.join(self.dir, name)
        result = fx.run_tool(report, "--timeline", timeline, "-o", path, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return path

    def test_offline_pages(self):
        report, timeline = fx.span_fixture(self.dir)
        for name, options, live_bytes in (
                ("one.html", (), "6,252"),
                ("compare.html", ("--base", report, "--base-timeline", timeline, "--frames", "8-25"),
                 "5,512")):
            with self.subTest(name):
                self.open("file://" + self.page(name, *options))
                self.assertEqual(self.looks(), ["rgb(29, 35, 48)", 100, live_bytes, []])

    def test_a_script_added_to_the_page_is_refused(self):
        path = self.page("added.html")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", "<script>window.added = 1</script></body>"))
        self.open("file://" + path)
        self.assertIsNone(self.driver.execute_script("return window.added"))
        self.assertEqual(self.driver.execute_script("return window.violations"),
                         ["script-src-elem inline"])

    def test_live_page(self):
        snaps = tempfile.mkdtemp(prefix="snaps-", dir=self.dir)
        live.land(snaps, 1, live.growing(1))
        server = live.Server(snaps)
        self.addCleanup(server.stop)
        status, headers, body = server.get("/")
        self.assertEqual(status, 200)
        policy = headers["Content-Security-Policy"]
        self.assertIn('content="%s"' % policy, body.decode("utf-8"))
        self.assertNotIn("unsafe-inline", policy)
        self.assertIn("connect-src 'self'", policy)
        self.open(server.url, ready="data-shown")
        self.assertEqual(self.looks(), ["rgb(29, 35, 48)", 100, "1,640", []])


if __name__ == "__main__":
    unittest.main()
