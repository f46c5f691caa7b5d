#!/usr/bin/env python3
"""memorydll-report on snapshots: one read as its report and timeline are
(LiveRead); --serve's routes, bad snapshots, a folder that goes away and one
it refuses (LiveServer); the served page in headless Chromium following
snapshots as they land, keeping the reader's view, and comparing two
(LiveBrowser).

    MEMORYDLL_REPORT_TOOL=tools/memorydll-report MEMORYDLL_REPORT_HOST=... \\
    MEMORYDLL_REPORT_SCRATCH=dir python3 live_test.py [LiveRead|LiveServer|LiveBrowser]
"""

import http.client
import json
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_test as fx  # noqa: E402  (the report tests' writers and browser)

A, B = [0x401000, 0x402000], [0x401010]


def snapshot_text(number, frame, report, timeline, blocks, traces="no traces found\n",
                  histogram="", categories=None):
    """A snapshot made of the texts of the dumps it holds (the categories
    section where one is given)."""
    head = ("%%%% memorydll snapshot v1\n%%%% number %d\n%%%% frame %d\n%%%% time_s %.6f\n"
            "%%%% unix_time 1798675200.125\n%%%% reason cadence\n%%%% skipped 0\n" %
            (number, frame, frame / 60.0))
    # "no traces found" is written without a line end; the next section starts a line.
    body = "".join("%%%% section %s\n%s" % (name, text + "\n" * (text[-1:] not in ("", "\n")))
                   for name, text in (
        ("report", report), ("traces", traces), ("histogram", histogram),
        ("timeline", timeline), ("blocks", blocks)) + ((("categories", categories),)
                                                         if categories is not None else ()))
    return head + body + "%% end\n"


def growing(number, frames=None):
    """Snapshot number of a run that keeps one 24-byte block from every frame
    at A, and two 100-byte blocks from frame 5 at B: A's live bytes grow with
    every snapshot, a span's answer does not."""
    frames = frames or 60 * number
    report = fx.report_text([fx.site_line(A, blocks=frames, size=24),
                             fx.site_line(B, blocks=2, size=100)])
    blocks = fx.blocks_text([(A, frames + 7, 7, 1, [(0, frames - 1, 24, 1)]),
                             (B, 2, 0, 0, [(5, 5, 100, 2)])], frames)
    return snapshot_text(number, frames, report, fx.timeline_text(frames), blocks)


def land(directory, number, text):
    """As the library writes one: under a dot-name, renamed into place."""
    name = "snapshot-%06d.txt" % number
    temporary = os.path.join(directory, "." + name + ".tmp")
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, os.path.join(directory, name))
    return os.path.join(directory, name)


def scratch(prefix):
    os.makedirs(fx.SCRATCH, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=fx.SCRATCH)


def summary(*args):
    """The summary's figures, without the path read."""
    result = fx.run_tool(*args, "--json", "-")
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    del out["report"]
    return out


class LiveRead(unittest.TestCase):
    def setUp(self):
        self.dir = scratch("read-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_snapshot_reads_as_its_report_and_timeline(self):
        if not fx.HOST:
            raise fx.missing("MEMORYDLL_REPORT_HOST names no host")
        runs = [("span fixture", fx.span_fixture(self.dir) + (None, None))]
        host = os.path.join(self.dir, "host")
        os.makedirs(host)
        files = [os.path.join(host, k) for k in ("leaks.txt", "history.txt", "traces.txt",
                                                 "sizes.txt")]
        env = dict(os.environ, MEMORYDLL_TIMELINE=os.path.join(host, "frames.tsv"))
        for name in ("MEMORYDLL_TIMELINE_FRAMES", "MEMORYDLL_SNAPSHOT_DIR"):
            env.pop(name, None)
        done = subprocess.run([fx.HOST] + files, env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        runs.append(("report host", (files[1], os.path.join(host, "frames.tsv"), files[2],
                                     files[3])))
        self.assertTrue(os.path.exists(os.path.join(host, "frames.tsv.blocks")),
                        "the library wrote no blocks file beside the timeline")
        for name, (report, timeline, traces, histogram) in runs:
            with self.subTest(name):
                texts = []
                for path in (report, timeline, timeline + ".blocks", traces, histogram):
                    if path is None:
                        texts.append("")
                        continue
                    with open(path) as f:
                        texts.append(f.read())
                texts[3] = texts[3] or "no traces found\n"
                categories = timeline + ".categories"
                if os.path.exists(categories):
                    with open(categories) as f:
                        texts.append(f.read())
                snap = fx.write(self.dir, "snapshot-000001.txt", snapshot_text(1, 60, *texts))
                given = [a for o, p in (("--traces", traces), ("--histogram", histogram)) if p
                         for a in (o, p)]
                self.assertEqual(summary(snap), summary(report, "--timeline", timeline, *given))
                self.assertEqual(summary(snap, "--frames", "5-30"),
                                 summary(report, "--timeline", timeline, "--frames", "5-30"))
                # The page's data too: the same figures drawn.
                pages = []
                for args in ([snap], [report, "--timeline", timeline] + given):
                    page = os.path.join(self.dir, "page.html")
                    self.assertEqual(fx.run_tool(*args, "-o", page).returncode, 0)
                    with open(page, encoding="utf-8") as f:
                        pages.append(re.search(r'id="report-data">(.*?)</script>', f.read()).group(1))
                self.assertEqual(pages[0], pages[1])

    def test_the_snapshots_a_host_writes_read(self):
        if not fx.HOST:
            raise fx.missing("MEMORYDLL_REPORT_HOST names no host")
        snaps = os.path.join(self.dir, "snaps")
        env = dict(os.environ, MEMORYDLL_SNAPSHOT_DIR=snaps, MEMORYDLL_SNAPSHOT_EVERY="100")
        env.pop("MEMORYDLL_TIMELINE", None)
        files = [os.path.join(self.dir, k) for k in ("l.txt", "h.txt", "t.txt", "s.txt")]
        done = subprocess.run([fx.HOST] + files, env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = sorted(os.listdir(snaps)) if os.path.isdir(snaps) else []
        # 600 frames at every 100th: the first is taken, any later one may
        # find the writer busy and be skipped.
        self.assertTrue(found, "the host's run left no snapshot")
        self.assertIn("snapshot-000001.txt", found)
        for name in found:
            with self.subTest(name):
                self.assertRegex(name, r"^snapshot-[0-9]{6,}\.txt$")
                with open(os.path.join(snaps, name)) as f:
                    head = dict(re.findall(r"^%% (number|frame|reason|skipped) (\S+)$", f.read(),
                                           re.M))
                self.assertEqual(head["reason"], "cadence")
                self.assertEqual(int(head["frame"]),
                                 100 * (int(head["number"]) + int(head["skipped"])))
                out = summary(os.path.join(snaps, name))
                leaks = [s for s in out["sites"] if s["live_blocks"]]
                self.assertTrue(any(s["stack"][0].startswith("loadTextureTile") for s in leaks), leaks)
                self.assertIsNotNone(out["sites"][0]["allocations"])

    def test_a_snapshot_cut_off_or_malformed_names_its_line_and_writes_nothing(self):
        good = growing(1)
        lines = good.splitlines(True)
        site = next(i for i, l in enumerate(lines) if l.startswith("alloc ")) + 1
        ends = lines.index("%% section blocks\n") + 1
        cases = [
            # (name, text, line, phrase)
            ("without its end line", "".join(lines[:-1]), len(lines) - 1,
             "ends without its '%% end' line: it is cut off"),
            ("cut inside its end line", good[:-3], len(lines), "no line end"),
            ("cut inside the blocks section", "".join(lines[:ends + 2]), ends + 2,
             "without its '%% end' line"),
            ("empty", "", 1, "the file is empty"),
            ("a head line wrong", good.replace("%% frame 60\n", "%% frame sixty\n"), 3,
             "frame is 'sixty'"),
            ("a section missing", good.replace("%% section histogram\n", ""),
             lines.index("%% section histogram\n") + 1,
             "expected '%% section histogram'"),
            ("a frame in the report not hex", good.replace("0x0000000000402000", "0xzz", 1), site,
             "in the report section: frame 1 is '0xzz', not a hex address"),
            ("a timeline row short", good.replace("\t512\t2\n", "\t512\n", 1),
             lines.index(next(l for l in lines if l.endswith("\t512\t2\n"))) + 1,
             "in the timeline section: frame line has 9 fields"),
            ("an empty report section", good[:good.index("# Leak")] + good[good.index(
                "%% section traces"):], 8, "the report section is empty"),
            ("a bounded peak of no site", good.replace(
                "# longest chain: 1\n", "# longest chain: 1\n# peak bounded: frames=0x09\n", 1),
             lines.index("# longest chain: 1\n") + 2,
             "in the report section: a bounded peak for a stack that no site line has"),
            ("a bounded peak of no identifier", good.replace(
                "%% section traces\nno traces found\n", "%% section traces\nTotal bytes "
                "allocated:48\nBytes:48(48) MinBlock:48 MaxBlock:48 NumAllocs:1(1)  audio  [2]\n"
                "# peak bounded:  physics  [1]\n"), lines.index("%% section traces\n") + 4,
             "in the traces section: a bounded peak for 'physics' [1]"),
        ]
        for name, text, line, phrase in cases:
            with self.subTest(name):
                snap = fx.write(self.dir, "snapshot-000001.txt", text)
                fx.assert_refused(self, self.dir, [snap, "-o", os.path.join(self.dir, "page.html"),
                                                   "--json", os.path.join(self.dir, "s.json")],
                                  snap, line, phrase)

    def test_a_snapshot_without_its_sections_end_marks_reads_the_same(self):
        """A snapshot vouches for its sections by its own end line: one from
        a library before the timeline's and blocks file's end marks reads as
        one with them, and says nothing of them."""
        marked = growing(3)
        self.assertEqual(marked.count("\n# end\n"), 2)
        paths = [fx.write(self.dir, name, text) for name, text in (
            ("marked.txt", marked), ("unmarked.txt", marked.replace("\n# end\n", "\n")))]
        results = [fx.run_tool(path, "--json", "-") for path in paths]
        for result in results:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "")
        first, second = (json.loads(r.stdout) for r in results)
        self.assertNotIn("warnings", first)
        self.assertEqual(dict(first, report=None), dict(second, report=None))

    def test_base_snapshot_compares_and_a_base_of_another_kind_is_refused(self):
        old = fx.write(self.dir, "snapshot-000001.txt", growing(1))
        new = fx.write(self.dir, "snapshot-000002.txt", growing(2))
        out = summary(new, "--base", old)
        self.assertEqual((out["growth_bytes"], out["growth_blocks"]), (60 * 24, 60))
        self.assertEqual(summary(new, "--base", fx.write(self.dir, "old.txt", fx.report_text(
            [fx.site_line(A, blocks=60, size=24), fx.site_line(B, blocks=2, size=100)])))
            ["growth_bytes"], 60 * 24)
        history = fx.write(self.dir, "history.txt", growing(1).replace(
            "(leaks only)", "(all allocations)"))
        cases = [
            (["--base", history], history, "the base is an allocation history"),
            (["--timeline", old], old, "is a snapshot, which holds its own timeline"),
        ]
        for options, where, phrase in cases:
            with self.subTest(options[0]):
                fx.assert_refused(self, self.dir, [new, *options, "--json", os.path.join(
                    self.dir, "x.json")], where, None, phrase)


class Server:
    """memorydll-report --serve DIR on a free port, as a process."""

    def __init__(self, directory, *options, descriptors=None):
        limit = None if descriptors is None else \
            (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors)))
        self.process = subprocess.Popen([sys.executable, fx.TOOL, "--serve", directory, "--port",
                                         "0"] + list(options), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        # A server that never comes up fails here rather than hanging the suite.
        ready = select.select([self.process.stdout], [], [], 30)[0]
        line = self.process.stdout.readline() if ready else ""
        m = re.search(r"http://(\S+?):([0-9]+)/(\?token=\S+)?$", line.strip())
        if not m:
            self.process.kill()
            raise AssertionError("no serving line: %r %s" % (line, self.process.stderr.read()))
        self.port, self.query = int(m.group(2)), m.group(3) or ""
        # Whatever it listens on, it is spoken to through loopback only.
        self.address = m.group(1) if m.group(1).startswith("127.") else "127.0.0.1"
        self.url = "http://%s:%d/%s" % (self.address, self.port, self.query)

    def get(self, path, host=None, method="GET", timeout=60):
        """(status, headers, body) of a path sent as it is written; host
        False sends none."""
        connection = http.client.HTTPConnection(self.address, self.port, timeout=timeout)
        try:
            connection.putrequest(method, path, skip_host=True)
            if host is not False:
                connection.putheader("Host", "%s:%d" % (self.address, self.port) if host is None
                                     else host)
            connection.endheaders()
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, path):
        status, _, body = self.get(path)
        return status, json.loads(body)

    def wait(self, check, timeout=60):
        """The snapshot list once check(list) holds."""
        deadline = time.monotonic() + timeout
        while True:
            listing = self.json("/snapshots.json")[1]
            if check(listing):
                return listing
            if time.monotonic() > deadline:
                raise AssertionError("the list did not settle: %r" % listing)
            time.sleep(0.2)

    def stop(self):
        """Ends the server; what it said on stderr is kept in errors."""
        if self.process.returncode is None:
            self.process.kill()
            self.process.wait()
            self.errors = self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()


IDLE_TIMEOUT = 10  # the server's, as its page documents


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def states(listing):
    return {e["number"]: e["state"] for e in listing["snapshots"]}


class LiveServer(unittest.TestCase):
    def setUp(self):
        self.dir = scratch("serve-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def serve(self, directory=None):
        server = Server(directory or self.dir)
        self.addCleanup(server.stop)
        return server

    def test_only_the_fixed_routes_answer(self):
        snap = land(self.dir, 1, growing(1))
        land(self.dir, 2, growing(2))
        fx.write(self.dir, "secret.txt", "do not serve\n")
        server = self.serve()
        server.wait(lambda l: l["newest"] == 2)
        with open(snap, "rb") as f:
            content = f.read()
        ok = ["/", "/?t=1", "/snapshots.json", "/summary.json", "/snapshot/1.json",
              "/snapshot/000002.json", "/compare/1/2.json"]
        refused = [
            "/..", "/../", "/../etc/passwd", "/snapshot/../../etc/passwd", "/snapshot/..%2f..%2fetc%2fpasswd",
            "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2Fsecret.txt", "/%252e%252e/secret.txt",
            "/snapshot/%2e%2e%2fsnapshot-000001.txt", "/snapshot/1%2ejson", "/%73napshots.json",
            "//etc/passwd", "/etc/passwd", "/secret.txt", "/snapshot-000001.txt",
            "/snapshot/snapshot-000001.txt", "/snapshot/1.txt", "/snapshot/-1.json",
            "/snapshot/1.json/..", "/snapshot/1.json/", "/compare/1/../2.json", "/snapshot/99.json",
            "/snapshot/1.json%00", "/snapshot/0x1.json", "/snapshot/1e0.json", "/compare/1/2/3.json",
            "\\..\\secret.txt", "/..\\..\\secret.txt", "/" + self.dir + "/secret.txt",
            "http://127.0.0.1/etc/passwd", "/snapshot/%31.json", "/summary.json/..",
        ]
        for path in ok + refused:
            with self.subTest(path):
                status, headers, body = server.get(path)
                self.assertEqual(status, 200 if path in ok else 404, body[:200])
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
                if path not in ok:
                    self.assertNotIn(b"do not serve", body)
                    self.assertNotIn(content[:200], body)
                    self.assertNotIn(b"root:", body)
        # A page elsewhere reaching this server under a name of its own.
        self.assertEqual(server.get("/summary.json", host="attacker.example:80")[0], 403)
        # /summary.json is the --json form of the newest snapshot, to the byte.
        result = fx.run_tool(os.path.join(self.dir, "snapshot-000002.txt"), "--json", "-")
        self.assertEqual(server.get("/summary.json")[2].decode(), result.stdout)

    def test_bad_snapshots_are_skipped_and_the_good_ones_served(self):
        land(self.dir, 1, growing(1))
        land(self.dir, 2, growing(2)[:-len("%% end\n")])                  # cut off
        land(self.dir, 3, growing(3).replace("0x0000000000402000", "0xzz", 1))  # malformed
        land(self.dir, 4, "<img src=x onerror=alert(1)>\n")                # not a snapshot
        land(self.dir, 5, growing(5))
        fx.write(self.dir, ".snapshot-000006.txt.tmp", growing(6)[:100])  # being written
        server = self.serve()
        listing = server.wait(lambda l: "unread" not in states(l).values())
        self.assertEqual(states(listing), {1: "read", 2: "skipped", 3: "skipped", 4: "skipped",
                                           5: "read"})
        self.assertEqual(listing["newest"], 5)
        notes = {e["number"]: e["note"] for e in listing["snapshots"]}
        self.assertIn("snapshot-000002.txt: the snapshot ends without its '%% end' line", notes[2])
        self.assertRegex(notes[3], r"snapshot-000003\.txt:\d+: in the report section: frame 1 is '0xzz'")
        self.assertIn("its first line is not '%% memorydll snapshot v1': it is not a snapshot",
                      notes[4])
        self.assertNotIn("img", notes[4])
        for number, status in ((1, 200), (2, 404), (3, 404), (4, 404), (5, 200), (6, 404)):
            with self.subTest(number):
                code, body = server.json("/snapshot/%d.json" % number)
                self.assertEqual(code, status, body)
                if status == 200:
                    self.assertEqual(body["frame"], 60 * number)
                elif number in notes:
                    self.assertEqual(body["error"], notes[number])
        self.assertEqual(server.json("/compare/1/3.json")[0], 404)
        self.assertEqual(server.json("/compare/1/5.json")[1]["data"]["mode"], "compare")
        # A snapshot that lands whole later is read and becomes the newest.
        land(self.dir, 7, growing(7))
        self.assertEqual(server.wait(lambda l: l["newest"] == 7)["newest"], 7)
        self.assertIsNone(server.process.poll())

    def test_a_folder_that_goes_away_and_comes_back(self):
        land(self.dir, 1, growing(1))
        server = self.serve()
        server.wait(lambda l: l["newest"] == 1)
        moved = self.dir + "-moved"
        os.rename(self.dir, moved)
        self.addCleanup(shutil.rmtree, moved, True)
        listing = server.wait(lambda l: l["dir_error"] is not None)
        self.assertIn(self.dir, listing["dir_error"])
        # What was read is still served; the server runs on.
        self.assertEqual(server.json("/snapshot/1.json")[0], 200)
        self.assertEqual(server.get("/")[0], 200)
        os.makedirs(self.dir)
        land(self.dir, 2, growing(2))
        listing = server.wait(lambda l: l["newest"] == 2)
        self.assertIsNone(listing["dir_error"])
        self.assertEqual(sorted(states(listing)), [2])
        self.assertIsNone(server.process.poll())

    def test_a_folder_it_cannot_read_is_refused(self):
        a_file = fx.write(self.dir, "snapshot-000001.txt", growing(1))
        cases = [(os.path.join(self.dir, "missing"), "there is no such folder"),
                 (a_file, "it is not a folder")]
        if os.geteuid() != 0:
            shut = os.path.join(self.dir, "shut")
            os.makedirs(shut, mode=0)
            cases.append((shut, "Permission denied"))
        for path, phrase in cases:
            with self.subTest(path):
                result = subprocess.run([sys.executable, fx.TOOL, "--serve", path, "--port", "0"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertIn("--serve %s: cannot read it: %s" % (path, phrase), result.stderr)
                self.assertEqual(result.stdout, "")

    def test_an_untrusted_folder_answers_at_once_and_shows_nothing_else(self):
        """Links out, a FIFO and a link to /dev/zero named as snapshots, a
        link planted as a snapshot's temporary file, a key file named as a
        snapshot: no route waits on them, none shows a byte of them."""
        outside = scratch("outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        secret = b"TOPSECRET-KEY-0123456789"
        key = fx.write(outside, "key.pem", secret.decode() + "\n")
        # Even a link to a whole snapshot elsewhere is not followed.
        elsewhere = fx.write(outside, "snap.txt", growing(9).replace("cadence", "TOPSECRET"))
        land(self.dir, 1, growing(1))
        os.symlink(key, os.path.join(self.dir, "snapshot-000002.txt"))
        os.symlink(elsewhere, os.path.join(self.dir, "snapshot-000003.txt"))
        os.mkfifo(os.path.join(self.dir, "snapshot-000004.txt"))
        os.symlink("/dev/zero", os.path.join(self.dir, "snapshot-000005.txt"))
        fx.write(self.dir, "snapshot-000006.txt", secret.decode() + "\n%% end\n")
        os.symlink(key, os.path.join(self.dir, ".snapshot-000007.txt.tmp"))
        server = self.serve()
        listing = server.wait(lambda l: l["newest"] == 1 and "unread" not in states(l).values())
        self.assertEqual(states(listing), {1: "read", 2: "skipped", 3: "skipped", 4: "skipped",
                                           5: "skipped", 6: "skipped"})
        routes = ["/", "/snapshots.json", "/summary.json", "/compare/1/3.json"] + \
            ["/snapshot/%d.json" % n for n in range(1, 8)]
        for path in routes:
            with self.subTest(path):
                started = time.monotonic()
                status, headers, body = server.get(path, timeout=5)
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(status, 200 if path in routes[:3] + ["/snapshot/1.json"] else 404)
                self.assertNotIn(b"TOPSECRET", body)
                self.assertNotIn(b"\0\0\0\0", body)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), secret + b"\n")  # nothing wrote through the link
        self.assertIsNone(server.process.poll())

    def test_the_host_header_is_judged_by_address_and_heads_are_answered(self):
        land(self.dir, 1, growing(1))
        for bind in ("127.0.0.1", "127.0.0.2"):
            server = Server(self.dir, "--bind", bind)
            self.addCleanup(server.stop)
            port = server.port
            cases = [  # (Host, status)
                ("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200), ("LocalHost", 200),
                ("127.0.0.2", 200), ("127.1.2.3:%d" % port, 200), ("[::1]", 200),
                ("[::1]:%d" % port, 200), ("[0:0:0:0:0:0:0:1]", 200), ("localhost.", 200),
                (False, 400), ("", 400), ("::1", 400), ("[::1", 400), ("[::1]x", 400),
                ("localhost:http", 400), ("attacker.example:%d" % port, 403),
                ("localhost.attacker.example", 403), ("127.0.0.1.nip.io", 403),
                ("10.0.0.1:%d" % port, 403), ("[::ffff:10.0.0.1]", 403),
                ("127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), 403),
            ]
            for host, status in cases:
                with self.subTest(bind=bind, host=host):
                    code, headers, body = server.get("/snapshots.json", host=host)
                    self.assertEqual(code, status, body)
                    self.assertEqual(headers["X-Frame-Options"], "DENY")
                    self.assertEqual(headers["Content-Security-Policy"], "default-src 'none'")
        # HEAD: GET's status and headers, no body.
        for path in ("/", "/snapshots.json", "/nothing"):
            with self.subTest(head=path):
                get, head = server.get(path), server.get(path, method="HEAD")
                self.assertEqual(head[0], get[0])
                self.assertEqual(head[2], b"")
                self.assertEqual(head[1]["Content-Length"], str(len(get[2])))
                self.assertEqual(head[1]["Content-Security-Policy"],
                                 get[1]["Content-Security-Policy"])
        # A request it cannot read, and one it does not serve: the same headers.
        for line in (b"GARBAGE\r\n\r\n", b"POST / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                     b"GET /" + b"a" * 70000 + b" HTTP/1.0\r\n\r\n"):
            with self.subTest(raw=line[:20]):
                with socket.create_connection((server.address, server.port), timeout=10) as s:
                    s.sendall(line)
                    answer = b""
                    while True:
                        part = s.recv(65536)
                        if not part:
                            break
                        answer += part
                head = answer.split(b"\r\n\r\n", 1)[0].decode()
                self.assertRegex(head, r"^HTTP/1\.[01] [45][0-9][0-9] ")
                for name in ("X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                             "Content-Security-Policy: default-src 'none'",
                             "Referrer-Policy: no-referrer", "Cache-Control: no-store"):
                    self.assertIn(name, head)

    def test_a_port_in_use_is_refused(self):
        server = self.serve()
        result = subprocess.run([sys.executable, fx.TOOL, "--serve", self.dir, "--port",
                                 str(server.port)], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("--serve: cannot listen on 127.0.0.1 port %d: Address already in use" %
                      server.port, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(server.get("/snapshots.json")[0], 200)

    def test_beyond_loopback_every_route_needs_the_token(self):
        land(self.dir, 1, growing(1))
        server = Server(self.dir, "--bind", "0.0.0.0")
        self.addCleanup(server.stop)
        token = server.query[len("?token="):]
        self.assertGreaterEqual(len(token), 32)
        listing = None
        deadline = time.monotonic() + 60
        while listing is None or listing["newest"] != 1:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
            listing = json.loads(server.get("/snapshots.json" + server.query)[2])
        for path in ("/", "/snapshots.json", "/summary.json", "/snapshot/1.json",
                     "/compare/1/1.json", "/nothing"):
            for query, status in (("", 403), ("?token=", 403), ("?token=" + token[:-1], 403),
                                  ("?token=" + token.upper() + "x", 403),
                                  ("?t=1&token=" + token, 404 if path == "/nothing" else 200)):
                with self.subTest(path=path, query=query):
                    code, headers, body = server.get(path + query)
                    self.assertEqual(code, status, body[:200])
                    self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                    if status == 403:
                        self.assertNotIn(b"0x", body)
        # A name of another site is refused, token or not.
        self.assertEqual(server.get("/" + server.query, host="attacker.example")[0], 403)
        server.stop()
        self.assertIn("warning: listening on 0.0.0.0 port %d, beyond this machine" % server.port,
                      server.errors)

    def test_idle_connections_under_a_descriptor_limit_do_not_stop_it(self):
        """1,100 idle sockets against a server allowed 1,024 descriptors: it
        does not spin, and answers a normal request again within its idle
        timeout."""
        land(self.dir, 1, growing(1))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreater(hard, 1300, "this test needs 1,300 descriptors of its own")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1300), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        server = Server(self.dir, descriptors=1024)
        self.addCleanup(server.stop)
        server.wait(lambda l: l["newest"] == 1)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        # One after the other, each connected (or given up) before the next,
        # so that the server has had each to accept.
        deadline = time.monotonic() + 40
        while len(idle) < 1100 and time.monotonic() < deadline:
            s = socket.socket()
            s.settimeout(0.2)
            idle.append(s)
            try:
                s.connect((server.address, server.port))
            except OSError:
                pass
        started, cpu = time.monotonic(), cpu_seconds(server.process.pid)
        answered = None
        while time.monotonic() - started < IDLE_TIMEOUT + 5:
            try:
                if server.get("/snapshots.json", timeout=2)[0] == 200:
                    answered = time.monotonic() - started
                    break
            except OSError:
                pass
            time.sleep(0.25)
        self.assertIsNotNone(answered, "no answer within the idle timeout")
        used = cpu_seconds(server.process.pid) - cpu
        # Spinning would take a core for the whole wait.
        self.assertLess(used, 0.5 * (time.monotonic() - started) + 0.5)
        self.assertIsNone(server.process.poll())

    def test_a_burst_of_requests_is_answered_at_once(self):
        land(self.dir, 1, growing(1))
        server = self.serve()
        server.wait(lambda l: l["newest"] == 1)
        start, times, failures = threading.Barrier(100), [], []

        def one(path):
            start.wait()
            began = time.monotonic()
            try:
                status = server.get(path)[0]
                times.append(time.monotonic() - began)
                if status != 200:
                    failures.append(status)
            except OSError as error:
                failures.append(error)
        threads = [threading.Thread(target=one, args=(p,)) for p in
                   ["/"] * 50 + ["/snapshots.json"] * 50]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(len(times), 100)
        self.assertLess(max(times), 1.0)

    def test_an_answer_in_hand_does_not_wait_on_a_read(self):
        """The newest snapshot's summary is served while a new snapshot is
        being read (which holds the building lock for as long as it takes)."""
        tool = fx.load_tool()
        server_module = sys.modules["memorydll_tools.server"]
        land(self.dir, 1, growing(1))
        snapshots = server_module.Snapshots(self.dir, tool.load_symbolizer(), "auto")
        snapshots.scan()
        snapshots.read_newest()
        summary_text = snapshots.answer(None, 1)[1]
        held, release = threading.Event(), threading.Event()

        def reading():
            with snapshots.build_lock:
                held.set()
                release.wait(30)
        thread = threading.Thread(target=reading)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(release.set)
        held.wait(30)
        answered = []
        asker = threading.Thread(target=lambda: answered.append(snapshots.answer(None, 1)[1]))
        asker.start()
        asker.join(1.0)
        self.assertEqual(answered, [summary_text])
        self.assertEqual(snapshots.listing()["newest"], 1)

    def test_each_module_is_named_once_across_snapshots(self):
        tool = fx.load_tool()
        looked = []

        class Symbolizer:
            Module = tool.load_symbolizer().Module

            @staticmethod
            def symbolize(modules, addresses, using):
                looked.append(sorted(addresses))
                return {a: ("f%x" % a, "/src/a.cpp:1") for a in addresses}
        host = fx.write(self.dir, "host.bin", "a plain file")
        cache = tool.SymbolCache(Symbolizer)
        # Two runs, the module loaded at other bases: the same offsets.
        for base in (0x400000, 0x700000):
            module = Symbolizer.Module(base, 0x10000, host)
            found = cache([module], {base + 0x10, base + 0x20}, "auto")
            self.assertEqual(set(found), {base + 0x10, base + 0x20})
        self.assertEqual(looked, [[0x400010, 0x400020]])
        self.assertEqual(cache([module], {0x700030}, "auto"), {0x700030: ("f700030", "/src/a.cpp:1")})
        # A module rebuilt (another size or time) is named again.
        fx.write(self.dir, "host.bin", "a plain file, rebuilt")
        cache([Symbolizer.Module(0x400000, 0x10000, host)], {0x400010}, "auto")
        self.assertEqual(looked[1:], [[0x700030], [0x400010]])


class LiveBrowser(unittest.TestCase):
    """The served page in headless Chromium while snapshots land."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch("live-")
        cls.driver = fx.browser()
        cls.view = fx.Page(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.snaps = tempfile.mkdtemp(prefix="snaps-", dir=self.dir)

    def open(self, fragment="", *options):
        self.server = Server(self.snaps, *options)
        self.addCleanup(self.server.stop)
        self.driver.get("about:blank")
        self.driver.get(self.server.url + fragment)
        return self.view

    def until(self, check, timeout=60):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise AssertionError("the page did not change")
            time.sleep(0.2)

    def shown(self):
        return self.view.js("return document.body.getAttribute('data-shown');")

    def site(self, stack):
        return next(r for r in self.view.rows() if r["stack"] == stack)

    def test_the_page_follows_snapshots_and_keeps_the_view(self):
        land(self.snaps, 1, growing(1))
        v = self.open()
        self.until(lambda: self.shown() == "snapshot 1")
        self.assertEqual((v.number("total-frames"), self.site("0x401000")["live_bytes"]),
                         (60, "1,440"))
        for number in (2, 3):
            land(self.snaps, number, growing(number))
            self.until(lambda: self.shown() == "snapshot %d" % number)
            self.assertEqual(v.number("total-frames"), 60 * number)
            self.assertEqual(self.site("0x401000")["live_bytes"], format(60 * number * 24, ","))
        # The reader's view: a span, a sort, a filter and a flame graph kind.
        v.drag(1, 10)
        self.assertEqual(v.fragment(), "#frames=1-10")
        self.driver.find_element("css selector", "#site-table th[data-key=live_blocks]").click()
        self.driver.find_element("css selector", "#flame-kinds button[data-kind=temporary]").click()
        # Only A has the frame 0x402000: the table shows it alone once the
        # filter's pause is over.
        v.js("var f = document.getElementById('site-filter'); f.value = '0x402000';"
             "f.dispatchEvent(new Event('input'));")
        self.until(lambda: [r["stack"] for r in v.rows()] == ["0x401000"])
        before = (v.number("total-live-bytes"), v.number("total-live-blocks"))
        self.assertEqual(before, (10 * 24 + 200, 12))
        updates = v.js("return window.memorydllLive.updates;")
        land(self.snaps, 4, growing(4))
        self.until(lambda: self.shown() == "snapshot 4")
        self.assertEqual(v.js("return window.memorydllLive.updates;"), updates + 1)
        self.assertEqual(v.number("total-frames"), 240)
        self.assertEqual((v.number("total-live-bytes"), v.number("total-live-blocks")), before)
        self.assertIn("Frames 1 to 10", v.text("span-status"))
        self.assertEqual(v.fragment(), "#frames=1-10")
        self.assertEqual(v.js("return document.querySelector('#site-table th.sorted')"
                              ".getAttribute('data-key');"), "live_blocks")
        self.assertEqual(v.js("return document.getElementById('site-filter').value;"), "0x402000")
        self.assertEqual([r["stack"] for r in v.rows()], ["0x401000"])
        self.assertEqual(v.js("return document.querySelector('#flame-kinds button.on')"
                              ".getAttribute('data-kind');"), "temporary")
        self.assertTrue(v.flame_root().startswith("all temporary allocations: 7"), v.flame_root())
        # Escape clears the span on the new data (the old page's listeners are gone).
        v.key("\ue00c")
        self.assertEqual(v.number("total-live-bytes"), 240 * 24 + 200)
        self.assertEqual(v.js("return window.memorydllPageData.timeline.length;"), 240)

    def test_beyond_loopback_the_page_sends_its_token(self):
        land(self.snaps, 1, growing(1))
        self.open("", "--bind", "0.0.0.0")
        self.assertIn("?token=", self.server.url)
        self.until(lambda: self.shown() == "snapshot 1")
        land(self.snaps, 2, growing(2))
        self.until(lambda: self.shown() == "snapshot 2")
        self.assertNotIn("does not answer", self.view.text("live-status"))
        self.view.js("document.getElementById('live-base').value = '1';"
                     "document.getElementById('live-new').value = '2';"
                     "document.getElementById('live-compare').click();")
        self.until(lambda: self.shown() == "compare 1 2")
        # The same page opened without the token is refused, data and all.
        self.driver.get(self.server.url.split("?", 1)[0])
        self.assertIn("only with its token", self.driver.page_source)

    def test_two_picked_snapshots_compared(self):
        for number in (1, 2, 3):
            land(self.snaps, number, growing(number))
        v = self.open()
        self.until(lambda: self.shown() == "snapshot 3")
        v.js("document.getElementById('live-base').value = '1';"
             "document.getElementById('live-new').value = '3';"
             "document.getElementById('live-compare').click();")
        self.until(lambda: self.shown() == "compare 1 3")
        self.assertEqual((v.text("total-growth-bytes"), v.text("total-growth-blocks")),
                         ("+2,880", "+120"))
        self.assertEqual(self.view.rows()[0]["growth_live_bytes"], "+2,880")
        # Comparing stops following; a new snapshot does not replace the compare view.
        self.assertFalse(v.js("return document.getElementById('live-follow').checked;"))
        land(self.snaps, 4, growing(4))
        self.server.wait(lambda l: l["newest"] == 4)
        # A poll begun from here lists snapshot 4; the next begins only once
        # that one is done, with whatever it showed.
        polls = v.js("return window.memorydllLive.polls;")
        self.until(lambda: v.js("return window.memorydllLive.polls;") >= polls + 2)
        self.assertEqual(v.text("live-list-summary"), "Snapshots: 4")
        self.assertEqual(self.shown(), "compare 1 3")
        self.driver.find_element("id", "live-follow").click()
        self.until(lambda: self.shown() == "snapshot 4")

    def test_skipped_snapshots_and_a_folder_gone_are_said_as_text(self):
        land(self.snaps, 1, growing(1))
        land(self.snaps, 2, growing(2).replace("\n# AllocInfo", "<img src=x onerror=window.ran=1>"
                                                          "\n# AllocInfo", 1))
        hostile = growing(3).replace("# Module dump\n", "# Module dump\nmodule base=0x0000000000300000"
                                     " size=0x100 path=/opt/<script>window.ran=2</script>.so\n")
        land(self.snaps, 3, hostile)
        v = self.open()
        self.until(lambda: self.shown() == "snapshot 3")
        self.until(lambda: "1 skipped" in v.text("live-status"))
        self.assertIn("<img src=x onerror=window.ran=1>", v.text("live-list"))
        self.assertIn("/opt/<script>window.ran=2</script>.so", v.text("modules"))
        self.assertEqual(v.js("return [window.ran === undefined, document.querySelectorAll('img').length,"
                              " document.scripts.length];"), [True, 0, 2])
        moved = self.snaps + "-moved"
        os.rename(self.snaps, moved)
        self.until(lambda: "cannot be read now" in v.text("live-status"))
        self.assertEqual(v.number("total-frames"), 180)
        os.rename(moved, self.snaps)
        self.until(lambda: "cannot be read now" not in v.text("live-status"))


if __name__ == "__main__":
    fx.main()
