"""--serve DIR: the server's list of DIR's snapshots with what it has read
and built of them (the cache), and the HTTP handler that answers the page."""

import collections
import contextlib
import errno
import functools
import gc
import hmac
import http.server
import ipaddress
import json
import os
import re
import secrets
import socket
import stat
import sys
import threading
import time
import urllib.parse

from . import symbols
from .constants import PROGRAM
from .formats.budgets import parse_budgets
from .formats.lines import InputError
from .formats.snapshot import glance, untrusted_lines
from .model.answer import Answer
from .model.rows import json_default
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
# Runs read (parsed, named) and answers built that are kept, newest used first.
KEEP_RUNS, KEEP_ANSWERS = 4, 8
# The largest snapshot read: a file in DIR is never read without bound.
MOST_SNAPSHOT_BYTES = 2 << 30
# Seconds a connection may stay silent (reading or being read), and seconds
# in which its request line and headers must have come whole.
IDLE_TIMEOUT, REQUEST_DEADLINE = 10, 20
# Connections served at once, at most (fewer under a low descriptor limit);
# others are answered 503 and closed at once. The listen backlog holds a
# page's bursts.
MOST_CONNECTIONS, BACKLOG = 256, 1024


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
        # Answers built, looked up under the list's lock alone: one in hand
        # never waits on the read of a new snapshot, which holds build_lock.
        self.built = collections.OrderedDict()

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
                # The entry itself: a link is never followed, even to look.
                status = os.lstat(path)
            except OSError:
                continue
            found[int(m.group(1))] = (name, path, status.st_size, status.st_mtime_ns,
                                      stat.S_ISREG(status.st_mode))
        with self.lock:
            known = {n: (e["size"], e["mtime"]) for n, e in self.entries.items()}
        # Glanced at outside the lock, so that the list answers meanwhile.
        glanced = {}
        for number, (name, path, size, mtime, regular) in found.items():
            if known.get(number) == (size, mtime):
                continue
            head = glance(path) if regular else {
                "frame": None, "time_s": None, "reason": None, "state": "skipped",
                "note": "%s: it is not a regular file (a link, a pipe, a device or a folder); "
                        "it is not read" % path}
            glanced[number] = dict(head, number=number, name=name, path=path, size=size,
                                   mtime=mtime)
        with self.lock:
            self.dir_error = None
            for number in list(self.entries):
                if number not in found:
                    del self.entries[number]
            self.entries.update(glanced)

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
                run = load_snapshot(entry["path"], untrusted_lines(entry["path"],
                                                                   MOST_SNAPSHOT_BYTES))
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
        return (json.dumps(parts, separators=(",", ":"), default=json_default).encode("utf-8"),
                summary(answer).encode("utf-8") if base is None else None)

    def answer(self, base_number, number):
        """(payload, summary) of one snapshot, or of two compared."""
        entry = self.entry(number)
        base_entry = self.entry(base_number) if base_number is not None else None
        key = (number, entry["mtime"], base_number, base_entry and base_entry["mtime"])
        with self.lock:
            built = self.built.get(key)
            if built is not None:
                self.built.move_to_end(key)
        if built is None:
            with self.build_lock:
                with self.lock:
                    built = self.built.get(key)
                if built is None:
                    built = self._build(*key)
                with self.lock:
                    self.built[key] = built
                    while len(self.built) > KEEP_ANSWERS:
                        self.built.popitem(last=False)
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


SECURITY_HEADERS = (("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                    ("Referrer-Policy", "no-referrer"), ("Cache-Control", "no-store"))


def split_host(value):
    """(name, port or None) of a Host header, or None where it is not one:
    a bracketed IPv6 address with or without a port, or a name or IPv4
    address with or without one."""
    if value.startswith("["):
        name, close, rest = value[1:].partition("]")
        if not close or rest and not re.fullmatch(r":[0-9]{1,5}", rest):
            return None
        return name, int(rest[1:]) if rest else None
    name, colon, port = value.partition(":")
    if colon and not re.fullmatch(r"[0-9]{1,5}", port):
        return None
    return (name, int(port) if colon else None) if name else None


def loopback_address(text):
    """Whether text is an address of this machine's loopback (127.0.0.0/8,
    ::1), however it is written."""
    try:
        return ipaddress.ip_address(text.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


class LiveHandler(http.server.BaseHTTPRequestHandler):
    # Every read and write of the connection; REQUEST_DEADLINE bounds the
    # request's head as a whole, against a client that sends a byte at a time.
    timeout = IDLE_TIMEOUT

    def version_string(self):
        return PROGRAM

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.deadline = threading.Timer(REQUEST_DEADLINE, self.cut)
        self.deadline.daemon = True
        self.deadline.start()

    def cut(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def finish(self):
        self.deadline.cancel()
        super().finish()

    def send_error(self, code, message=None, explain=None):
        # The request could not be read (too long, malformed): the same
        # headers as every other answer.
        self.close_connection = True
        # A line it could not read gets a status line all the same.
        if self.request_version == "HTTP/0.9":
            self.request_version = "HTTP/1.0"
        self.fail(code, message or self.responses.get(code, ("error",))[0])

    def send(self, status, body, kind="application/json", policy="default-src 'none'"):
        self.send_response(status)
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Security-Policy", policy)
        for name, value in SECURITY_HEADERS:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def fail(self, status, message):
        self.send(status, json.dumps({"error": message}).encode("utf-8"))

    def do_HEAD(self):
        self.do_GET()

    def refusal(self):
        """(status, reason) when the request may not be answered, or None."""
        server = self.server
        host = split_host(self.headers.get("Host") or "")
        if host is None:
            return 400, "the request has no usable Host header"
        name, port = host
        # A page on another site could reach this server through a name of
        # its own that resolves here: only this machine's names and
        # addresses answer, loopback judged by address.
        name = name.lower().rstrip(".")
        if not (name == "localhost" or loopback_address(name) or
                not server.loopback and (name in server.names or is_address(name))):
            return 403, "this server answers only to this machine's names and addresses"
        if port is not None and port != server.server_address[1]:
            return 403, "this server answers on port %d only" % server.server_address[1]
        if server.token is not None:
            given = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("token")
            if not given or not hmac.compare_digest(given[0].encode(), server.token.encode()):
                return 403, "this server answers only with its token (?token=...), printed " \
                            "when it started"
        return None

    def do_GET(self):
        self.deadline.cancel()
        snapshots = self.server.snapshots
        refused = self.refusal()
        if refused is not None:
            return self.fail(*refused)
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


def is_address(text):
    try:
        ipaddress.ip_address(text.split("%", 1)[0])
        return True
    except ValueError:
        return False


BUSY = ("HTTP/1.0 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Security-Policy: default-src 'none'\r\n" +
        "".join("%s: %s\r\n" % h for h in SECURITY_HEADERS) +
        "Connection: close\r\nContent-Length: %d\r\n\r\n%s")
BUSY_BODY = json.dumps({"error": "too many connections at once; try again"})
BUSY = (BUSY % (len(BUSY_BODY), BUSY_BODY)).encode("utf-8")


class LiveServer(http.server.HTTPServer):
    """One thread per connection, at most `most` at once; accepting never
    spins, not even out of descriptors."""
    request_queue_size = BACKLOG
    allow_reuse_address = True

    def __init__(self, address, handler, most):
        super().__init__(address, handler)
        self.most, self.open = most, 0
        self.count_lock = threading.Lock()

    def serve_forever(self, poll_interval=None):
        self.socket.settimeout(None)
        while True:
            try:
                connection, client = self.socket.accept()
            except OSError as error:
                if error.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # The pending connection stays in the backlog; try again
                    # once descriptors may have come free, not at once.
                    time.sleep(0.05)
                continue
            with self.count_lock:
                admitted = self.open < self.most
                if admitted:
                    self.open += 1
            if not admitted:
                try:
                    connection.setblocking(False)
                    connection.send(BUSY)
                except OSError:
                    pass
                connection.close()
                continue
            try:
                threading.Thread(target=self.serve_one, args=(connection, client),
                                 daemon=True).start()
            except RuntimeError:  # no thread to be had now
                self.done(connection)

    def serve_one(self, connection, client):
        try:
            self.finish_request(connection, client)
        except Exception:
            pass
        finally:
            self.done(connection)

    def done(self, connection):
        self.shutdown_request(connection)
        with self.count_lock:
            self.open -= 1


def most_connections():
    """MOST_CONNECTIONS, or a quarter of the descriptor limit where that is
    lower: the rest stay for the snapshots, the symbolizer and the backlog."""
    try:
        import resource  # not on every system
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError):
        return MOST_CONNECTIONS
    if soft == resource.RLIM_INFINITY:
        return MOST_CONNECTIONS
    return max(4, min(MOST_CONNECTIONS, soft // 4))


def machine_names():
    names = {"localhost"}
    for name in (socket.gethostname(), socket.getfqdn()):
        if name:
            names.add(name.lower().rstrip("."))
            names.add(name.lower().split(".", 1)[0])
    return names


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
    try:
        family = socket.getaddrinfo(args.bind, args.port, type=socket.SOCK_STREAM)[0][0]
        LiveServer.address_family = family
        server = LiveServer((args.bind, args.port), LiveHandler, most_connections())
    except (OSError, OverflowError) as error:
        sys.stderr.write("%s: --serve: cannot listen on %s port %d: %s\n" %
                         (PROGRAM, args.bind, args.port, getattr(error, "strerror", None) or error))
        return 1
    address, port = server.server_address[:2]
    server.snapshots = snapshots
    # Judged by the address bound, however --bind spelled it.
    server.loopback = loopback_address(address)
    server.names = set() if server.loopback else machine_names()
    server.token = None if server.loopback else secrets.token_urlsafe(24)
    shown = "[%s]" % address if ":" in address else address
    url = "http://%s:%d/" % (shown, port)
    if server.token is not None:
        url += "?token=" + server.token
        sys.stderr.write("%s: warning: listening on %s port %d, beyond this machine: whoever "
                         "on that network has the token reads the snapshots' stacks, source "
                         "paths, module paths and trace names\n" % (PROGRAM, shown, port))
    sys.stdout.write("%s: serving the snapshots in %s on %s\n" % (PROGRAM, directory, url))
    sys.stdout.flush()
    threading.Thread(target=snapshots.watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0
