"""The leak report and the allocation history: the module dump, the site
lines and the hash table summary, with what the library could not keep."""

import re

from ..constants import REPORT_HEAD
from .lines import HEX_FRAME, InputError, file_lines, parse_frames, parse_int

SITE_KEYS = ("depth", "peakSize", "peakNumAllocs", "currentNumAllocs", "currentTotalSize",
             "minAllocSize", "maxAllocSize")
FRAME_KEYS = ("visualFrameNumAllocs", "peakVisualFrameNumAllocs", "physicFrameNumAllocs",
              "peakPhysicFrameNumAllocs")
ALL_KEYS = SITE_KEYS + FRAME_KEYS
SUMMARY = (("# hash size: ", "hashSize"), ("# populated bucket indices: ", "populated"),
           ("# total elements: ", "totalElements"), ("# longest chain: ", "longestChain"))
MODULE = re.compile(r"^module base=0x([0-9a-fA-F]{1,16}) size=0x([0-9a-fA-F]{1,16}) path=(.*)$")
HISTORY = re.compile(r"^# Allocation history \((leaks only|all allocations)\)$")
SAMPLED = re.compile(r"^# sampled: one allocation per ([0-9]+) bytes; site figures are "
                     r"estimates$")
# Beside a site whose 32-bit byte figures wrapped, the library gives them in full.
FULL_FIGURES = re.compile(r"^# full figures: currentTotalSize=(-?[0-9]+) peakSize=(-?[0-9]+) "
                          r"frames=(\S*)$")
# A site whose peaks several threads moved at once: they are a bound.
PEAK_BOUNDED = re.compile(r"^# peak bounded: frames=(\S*)$")
KIND_NAMES = {"leaks only": "a leak report", "all allocations": "an allocation history"}
COUNT_KEYS = ("allocations", "temporary", "peak_temporary_per_frame", "runs")


class Site:
    """One site line's figures (None where the line leaves them out), its
    frames and its line number, and the blocks file's counts and runs once
    joined (COUNT_KEYS). Read and set by key, as a dict is: a million of
    them take a third of the room of dicts."""
    __slots__ = ALL_KEYS + ("frames", "line", "flags") + COUNT_KEYS

    def __init__(self, figures, frames, line):
        (self.depth, self.peakSize, self.peakNumAllocs, self.currentNumAllocs,
         self.currentTotalSize, self.minAllocSize, self.maxAllocSize, self.visualFrameNumAllocs,
         self.peakVisualFrameNumAllocs, self.physicFrameNumAllocs,
         self.peakPhysicFrameNumAllocs) = figures
        self.frames, self.line = frames, line
        # What is to be said of its figures (wrapped, negative), or None.
        self.flags = None
        self.allocations = self.temporary = self.peak_temporary_per_frame = self.runs = None

    def __getitem__(self, key):
        try:
            return getattr(self, key)
        except AttributeError:
            raise KeyError(key) from None

    def __setitem__(self, key, value):
        setattr(self, key, value)

    def get(self, key, default=None):
        return getattr(self, key, default)

    def update(self, **values):
        for key, value in values.items():
            setattr(self, key, value)
# A whole good site line at once; any other goes token by token for its error.
SITE_LINE = re.compile(
    "^alloc " + " ".join("%s=(-?[0-9]+)" % k for k in SITE_KEYS) +
    "(?: " + " ".join("%s=(-?[0-9]+)" % k for k in FRAME_KEYS) + ")?"
    r"(?: (0x[0-9a-fA-F]{1,16}(?:<-0x[0-9a-fA-F]{1,16})*))? ?$")


def module_line(line):
    """(base, size, path) of a module dump line, or None."""
    m = MODULE.match(line)
    return (int(m.group(1), 16), int(m.group(2), 16), m.group(3)) if m else None


def site_frames(line):
    """A site line's figures and its frames, for a reader that keeps the
    figures as text (the symbolizer); a line without frames keeps them all."""
    head, _, tail = line.rstrip("\n").rpartition(" ")
    frames = tail.split("<-") if tail else []
    if frames and all(HEX_FRAME.match(f) for f in frames):
        return head + " ", [int(f, 16) for f in frames]
    return line.rstrip("\n"), []


def parse_site(path, number, line, known=None):
    m = SITE_LINE.match(line)
    if m is not None:
        found = m.groups()
        figures = tuple(map(int, found[:7])) + (
            (None,) * 4 if found[7] is None else tuple(map(int, found[7:11])))
        frames = parse_frames(path, number, found[11] or "", known)
        if len(frames) == figures[0]:
            return Site(figures, frames, number)
    tokens = line[len("alloc "):].split(" ")
    values = {}
    for i, token in enumerate(tokens):
        key, eq, value = token.partition("=")
        if not eq:
            break
        if i >= len(ALL_KEYS) or key != ALL_KEYS[i]:
            wanted = ALL_KEYS[i] if i < len(ALL_KEYS) else "the frames"
            raise InputError(path, number, "site line has %r where %s belongs" % (token, wanted))
        values[key] = parse_int(path, number, value, key)
    count = len(values)
    if count not in (len(SITE_KEYS), len(ALL_KEYS)):
        raise InputError(path, number, "site line ends after %s: %s is missing" %
                         (ALL_KEYS[count - 1] if count else "alloc", ALL_KEYS[count]))
    rest = tokens[count:]
    if rest and rest[-1] == "":
        rest.pop()
    if len(rest) > 1:
        raise InputError(path, number, "site line has %r after its frames" % " ".join(rest[1:]))
    frames = parse_frames(path, number, rest[0] if rest else "", known)
    if len(frames) != values["depth"]:
        raise InputError(path, number, "site line has %d frames but depth=%d" %
                         (len(frames), values["depth"]))
    return Site(tuple(values.get(key) for key in ALL_KEYS), frames, number)


def parse_report(path, lines=None, known=None):
    lines = iter(file_lines(path) if lines is None else lines)
    first = next(lines)
    if first.rstrip("\r") != REPORT_HEAD:
        raise InputError(path, 1, "expected %r, found %r" % (REPORT_HEAD, first[:80]))
    known = {} if known is None else known
    modules, sites, summary, notes, full, bounded = [], [], {}, [], [], []
    sampled_bytes = None
    kind, kind_line = None, 0
    part, number = "head", 1
    for number, line in enumerate(lines, 2):
        line = line.rstrip("\r")
        if part == "sites" and line.startswith("alloc "):
            sites.append(parse_site(path, number, line, known))
            continue
        if line == "" and part != "summary":
            continue
        if part == "head":
            if line != "# Module dump":
                raise InputError(path, number, "expected '# Module dump', found %r" % line[:80])
            part = "modules"
        elif part == "modules" and line.startswith("module "):
            module = module_line(line)
            if module is None:
                raise InputError(path, number, "module line is not 'module base=0x... "
                                 "size=0x... path=...'")
            modules.append(module)
        elif part == "modules":
            m = HISTORY.match(line)
            if not m:
                raise InputError(path, number, "expected a module line or '# Allocation "
                                 "history (...)', found %r" % line[:80])
            kind, kind_line = m.group(1), number
            part = "sites"
        elif part == "sites":
            if line != "# AllocInfo hash table summary:":
                raise InputError(path, number, "expected a site line or the hash table "
                                 "summary, found %r" % line[:80])
            part = "summary"
        elif len(summary) == len(SUMMARY):
            # What the library could not keep under memory pressure.
            if not line.startswith("# "):
                raise InputError(path, number, "unexpected line after the summary: %r" % line[:80])
            m = SAMPLED.match(line)
            full_m = FULL_FIGURES.match(line) if m is None else None
            bounded_m = PEAK_BOUNDED.match(line) if m is None and full_m is None else None
            if m:
                sampled_bytes = int(m.group(1))
            elif full_m:
                full.append((int(full_m.group(1)), int(full_m.group(2)),
                             parse_frames(path, number, full_m.group(3), known), number))
            elif bounded_m:
                bounded.append((parse_frames(path, number, bounded_m.group(1), known), number))
            elif line.startswith("# full figures:"):
                raise InputError(path, number, "not '# full figures: currentTotalSize=N "
                                 "peakSize=N frames=...'")
            elif line.startswith("# peak bounded:"):
                raise InputError(path, number, "not '# peak bounded: frames=...'")
            else:
                notes.append(line[2:])
        else:
            prefix, key = SUMMARY[len(summary)]
            if not line.startswith(prefix):
                raise InputError(path, number, "expected %r, found %r" % (prefix.strip(), line[:80]))
            summary[key] = parse_int(path, number, line[len(prefix):].split(" ")[0], key)
    if len(summary) < len(SUMMARY):
        where = {"head": "its module dump", "modules": "its site list",
                 "sites": "its hash table summary", "summary": "the end of its summary"}[part]
        raise InputError(path, number, "the report ends before %s: it is cut off" % where)
    return {"modules": modules, "sites": sites, "summary": summary, "kind": kind,
            "kind_line": kind_line, "notes": notes, "path": path, "sampled_bytes": sampled_bytes,
            "full_figures": full, "bounded_peaks": bounded}
