"""--serve DIR: the server's list of DIR's snapshots with what it has read
and built of them (the cache), and the HTTP handler that answers the page."""

import contextlib
import functools
import gc
import http.server
import json
import os
import re
import socket
import sys
import threading
import time

from . import symbols
from .constants import PROGRAM
from .formats.budgets import parse_budgets
from .formats.lines import InputError
from .formats.snapshot import glance
from .model.answer import Answer
from .model.runs import check_kinds, load_snapshot
from .outputs import summary
from .page.render import answer_page, no_shared_text, shell_page
from .symbols import ModuleIndex

SNAPSHOT_NAME = re.compile(r"^snapshot-([0-9]{6,})\.txt$")
# Requests are matched whole against these; nothing of a path is ever
# joined to DIR, so "..", "%2e%2e" and the like match no route.
ROUTES = (("page", re.compile(r"^/$")), ("list", re.compile(r"^/snapshots\.json$")),
          ("summary", re.compile(r"^/summary\.json$")),
          ("snapshot", re.compile(r"^/snapshot/([0-9]{1,12})\.json$")),
          ("compare", re.compile(r"^/compare/([0-9]{1,12})/([0-9]{1,12})\.json$")))
LOOPBACK = ("127.0.0.1", "localhost", "::1")
# Runs read (parsed, named) and answers built that are kept, newest used first.
KEEP_RUNS, KEEP_ANSWERS = 4, 8


@contextlib.contextmanager
def collector_paused():
    """A snapshot's millions of records made without the collector's passes
    over them (they hold no cycles); it runs again afterwards."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


class SymbolCache:
    """Each module's frames looked up once, however many snapshots name
    them: keyed by the module's file, its size and time of change, and the
    frame's offset in it."""

    def __init__(self, symbolizer):
        self.symbolizer, self.known, self.lock, self.lookups = symbolizer, {}, threading.Lock(), 0

    def __call__(self, modules, addresses, using):
        held, index = {}, ModuleIndex(modules)
        for address in addresses:
            module = index.holding(address)
            if module is not None:
                held.setdefault(id(module), (module, []))[1].append(address)
        out = {}
        for module, wanted in held.values():
            try:
                status = os.stat(module.local)
                key = (module.local, status.st_size, status.st_mtime_ns, using)
            except OSError:
                key = (module.local, None, None, using)
            with self.lock:
                table = self.known.setdefault(key, {})
                missing = [a for a in wanted if a - module.base not in table]
            if missing:
                found = self.symbolizer.symbolize([module], missing, using)
                with self.lock:
                    self.lookups += len(missing)
                    for address in missing:
                        table[address - module.base] = found.get(address)
            for address in wanted:
                out[address] = table[address - module.base]
        return out


class Snapshots:
    """The server's own list of DIR's snapshots, and what it has read of them."""

    def __init__(self, directory, symbolizer, using, budgets=None):
        self.directory, self.symbolizer, self.using = directory, symbolizer, using
        self.budgets = budgets
        self.symbols = SymbolCache(symbolizer)
        self.entries = {}  # number -> entry
        self.dir_error = None
        self.lock = threading.RLock()
        # Reading and naming a snapshot takes a while: the list answers meanwhile.
        self.build_lock = threading.RLock()
        self.read_run = functools.lru_cache(maxsize=KEEP_RUNS)(self._read_run)
        self.build = functools.lru_cache(maxsize=KEEP_ANSWERS)(self._build)

    def scan(self):
        try:
            names = os.listdir(self.directory)
        except OSError as error:
            with self.lock:
                self.dir_error = "%s: %s" % (self.directory, error.strerror or error)
            return
        found = {}
        for name in names:
            m = SNAPSHOT_NAME.match(name)
            if not m:
                continue
            path = os.path.join(self.directory, name)
            try:
                status = os.stat(path)
            except OSError:
                continue
            found[int(m.group(1))] = (name, path, status.st_size, status.st_mtime_ns)
        with self.lock:
            self.dir_error = None
            for number in list(self.entries):
                if number not in found:
                    del self.entries[number]
            for number, (name, path, size, mtime) in found.items():
                entry = self.entries.get(number)
                if entry is None or (entry["size"], entry["mtime"]) != (size, mtime):
                    self.entries[number] = dict(glance(path), number=number, name=name,
                                                path=path, size=size, mtime=mtime)

    def listing(self):
        with self.lock:
            entries = [{k: e[k] for k in ("number", "name", "frame", "time_s", "reason", "state",
                                          "note")} for _, e in sorted(self.entries.items())]
            read = [e["number"] for e in entries if e["state"] == "read" and
                    self.entries[e["number"]].get("built")]
            return {"dir": self.directory, "dir_error": self.dir_error,
                    "newest": read[-1] if read else None, "snapshots": entries}

    def entry(self, number):
        with self.lock:
            entry = self.entries.get(number)
            if entry is None:
                raise LookupError("there is no snapshot %d in %s" % (number, self.directory))
            if entry["state"] == "skipped":
                raise LookupError(entry["note"])
            return entry

    def _read_run(self, number, size, mtime):
        """Snapshot number as it was at size and mtime (the cache's key)."""
        entry = self.entry(number)
        try:
            with collector_paused():
                run = load_snapshot(entry["path"])
        except (InputError, OSError) as error:
            with self.lock:
                entry.update(state="skipped", note=str(error))
            raise LookupError(str(error))
        with self.lock:
            entry["state"] = "read"
        return run

    def run(self, number):
        entry = self.entry(number)
        with self.build_lock:
            return self.read_run(number, entry["size"], entry["mtime"])

    def _build(self, number, mtime, base_number, base_mtime):
        """(payload, summary) of snapshot number, against base_number if
        given, as they were at those times of change (the cache's key)."""
        new = self.run(number)
        base = self.run(base_number) if base_number is not None else None
        try:
            check_kinds(new, base)
        except InputError as error:
            raise LookupError(str(error))
        with collector_paused():
            answer = Answer(new, base, self.symbolizer, self.using, self.symbols)
            parts = answer_page(answer, new["traces"], new["histogram"], parts=True,
                                budgets=self.budgets)
        head = new["snapshot"]
        parts.update(number=number, base=base_number, frame=head["frame"], time_s=head["time_s"])
        if base is not None and not answer.shared:
            parts["warning"] = no_shared_text(base["path"], new["path"])
        return (json.dumps(parts, separators=(",", ":")).encode("utf-8"),
                summary(answer).encode("utf-8") if base is None else None)

    def answer(self, base_number, number):
        """(payload, summary) of one snapshot, or of two compared."""
        entry = self.entry(number)
        base_entry = self.entry(base_number) if base_number is not None else None
        with self.build_lock:
            built = self.build(number, entry["mtime"], base_number,
                               base_entry and base_entry["mtime"])
        if base_number is None:
            with self.lock:
                # Listed as the newest only once its page data is ready.
                entry["built"] = True
        return built

    def read_newest(self):
        """Reads the newest snapshot not skipped and builds its page data
        before the list names it the newest; when that is done, reads one
        older snapshot not read yet."""
        with self.lock:
            usable = [n for n, e in self.entries.items() if e["state"] != "skipped"]
            newest = max(usable) if usable else None
            unread = [n for n, e in self.entries.items() if e["state"] == "unread"]
        try:
            if newest is not None and not self.entries[newest].get("built"):
                self.answer(None, newest)
            elif unread:
                # Then the older ones, so that the list says which are whole.
                self.run(max(unread))
        except (LookupError, KeyError):
            pass

    def watch(self, pause=1.0):
        while True:
            try:
                self.scan()
                self.read_newest()
            except Exception as error:  # the server outlives any one snapshot
                sys.stderr.write("%s: %s\n" % (PROGRAM, error))
            time.sleep(pause)


class LiveHandler(http.server.BaseHTTPRequestHandler):
    def version_string(self):
        return PROGRAM

    def log_message(self, *args):
        pass

    def send(self, status, body, kind="application/json", policy="default-src 'none'"):
        self.send_response(status)
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Security-Policy", policy)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def fail(self, status, message):
        self.send(status, json.dumps({"error": message}).encode("utf-8"))

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        snapshots = self.server.snapshots
        # A page on another site could reach a loopback server through a
        # name of its own that resolves here; only this machine's names answer.
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].strip("[]")
        if self.server.loopback and host not in LOOPBACK:
            return self.fail(403, "this server answers only to 127.0.0.1 and localhost")
        path = self.path.split("?", 1)[0]
        route, m = next(((name, m) for name, r in ROUTES for m in [r.match(path)] if m),
                        (None, None))
        try:
            if route == "page":
                text, page_policy = shell_page(snapshots.directory)
                return self.send(200, text.encode("utf-8"), "text/html", page_policy)
            if route == "list":
                return self.send(200, json.dumps(snapshots.listing()).encode("utf-8"))
            if route == "summary":
                newest = snapshots.listing()["newest"]
                if newest is None:
                    return self.fail(404, "no whole snapshot read yet")
                return self.send(200, snapshots.answer(None, newest)[1])
            if route == "snapshot":
                return self.send(200, snapshots.answer(None, int(m.group(1)))[0])
            if route == "compare":
                return self.send(200, snapshots.answer(int(m.group(1)), int(m.group(2)))[0])
        except LookupError as error:
            return self.fail(404, str(error.args[0]))
        self.fail(404, "not found")


class LiveServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(args):
    directory = args.serve
    try:
        if not os.path.isdir(directory):
            raise OSError(0, "it is not a folder" if os.path.exists(directory) else
                          "there is no such folder")
        os.listdir(directory)
    except OSError as error:
        sys.stderr.write("%s: --serve %s: cannot read it: %s\n" %
                         (PROGRAM, directory, error.strerror or error))
        return 1
    try:
        # The budgets are read once: every snapshot's categories are held to them.
        budgets = parse_budgets(args.budgets) if args.budgets else None
    except InputError as error:
        sys.stderr.write("%s: %s\n" % (PROGRAM, error))
        return 1
    snapshots = Snapshots(directory, symbols, args.using, budgets)
    snapshots.scan()
    LiveServer.address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    try:
        server = LiveServer((args.bind, args.port), LiveHandler)
    except (OSError, OverflowError) as error:
        sys.stderr.write("%s: --serve: cannot listen on %s port %d: %s\n" %
                         (PROGRAM, args.bind, args.port, getattr(error, "strerror", None) or error))
        return 1
    server.snapshots = snapshots
    server.loopback = args.bind in LOOPBACK
    port = server.server_address[1]
    shown = "[%s]" % args.bind if ":" in args.bind else args.bind
    sys.stdout.write("%s: serving the snapshots in %s on http://%s:%d/\n" %
                     (PROGRAM, directory, shown, port))
    sys.stdout.flush()
    threading.Thread(target=snapshots.watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0
