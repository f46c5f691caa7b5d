"""The blocks file beside the timeline: each site's counts and its live
blocks as runs of the frames that allocated them."""

import array
import os
import re

from ..constants import BLOCKS_HEAD, END_MARK
from .lines import InputError, file_lines, parse_frames, parse_int

SITE_KEYS = ("allocations", "temporary", "peak_temporary_per_frame", "frames")
DUMP_FRAME = re.compile(r"^# frame ([0-9]+)$")
# Whole good lines at once; any other goes token by token for its error.
SITE_LINE = re.compile(r"^site allocations=([0-9]+) temporary=([0-9]+) "
                       r"peak_temporary_per_frame=([0-9]+) frames=(\S*)$")
RUN_LINE = re.compile(r"^blocks ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)$")


def new_runs():
    """A site's runs, flat: first, last, size and count of each in turn, as
    64-bit numbers (a tuple of four a run would take three times the room)."""
    return array.array("q")


def add_run(path, number, runs, run):
    try:
        runs.extend(run)
    except OverflowError:
        raise InputError(path, number, "blocks %d %d %d %d: a figure is beyond 64 bits" % run)


def blocks_path(timeline_path):
    """The blocks file the library writes beside the timeline, or None."""
    path = timeline_path + ".blocks"
    return path if os.path.exists(path) else None


def parse_site(path, number, line, known):
    m = SITE_LINE.match(line)
    if m is not None:
        found = m.groups()
        return {"runs": new_runs(), "line": number, "allocations": int(found[0]),
                "temporary": int(found[1]), "peak_temporary_per_frame": int(found[2]),
                "frames": parse_frames(path, number, found[3], known)}
    tokens = line[len("site "):].split(" ")
    site = {"runs": new_runs(), "line": number}
    for i, key in enumerate(SITE_KEYS):
        name, eq, value = tokens[i].partition("=") if i < len(tokens) else ("", "", "")
        if name != key or not eq:
            raise InputError(path, number, "site line has %r where %s= belongs" %
                             (tokens[i] if i < len(tokens) else "its end", key))
        if key == "frames":
            site["frames"] = parse_frames(path, number, value, known)
        else:
            site[key] = parse_int(path, number, value, key)
            if site[key] < 0:
                raise InputError(path, number, "%s is negative" % key)
    if len(tokens) > len(SITE_KEYS):
        raise InputError(path, number, "site line has %r after its frames" %
                         " ".join(tokens[len(SITE_KEYS):]))
    return site


def parse_run(path, number, line, runs, dump_frame):
    m = RUN_LINE.match(line)
    if m is not None:
        run = tuple(map(int, m.groups()))
    else:
        parts = line.split(" ")
        if len(parts) != 5:
            raise InputError(path, number, "not 'blocks FIRST LAST SIZE COUNT'")
        run = tuple(parse_int(path, number, t, w) for t, w in
                    zip(parts[1:], ("FIRST", "LAST", "SIZE", "COUNT")))
    first, last, size, count = run
    if min(run) < 0 or count == 0 or last < first:
        raise InputError(path, number, "blocks %d %d %d %d: frames must run forward and "
                         "the count be positive" % run)
    if last > dump_frame:
        raise InputError(path, number, "frame %d is after the dump's frame %d" %
                         (last, dump_frame))
    if runs and (first, size) < (runs[-4], runs[-2]):
        raise InputError(path, number, "blocks lines are not sorted by FIRST then SIZE")
    return run


def parse_blocks(path, lines=None, known=None):
    """{"frame": the dump's frame, "sites": [{allocations, temporary,
    peak_temporary_per_frame, frames, runs: first, last, size, count of each
    run in turn (new_runs)}]}."""
    lines = iter(file_lines(path) if lines is None else lines)
    head = next(lines).rstrip("\r")
    if head != BLOCKS_HEAD:
        raise InputError(path, 1, "expected %r, found %r" % (BLOCKS_HEAD, head[:80]))
    second = next(lines, None)
    m = DUMP_FRAME.match(second.rstrip("\r")) if second is not None else None
    if not m:
        raise InputError(path, 1 if second is None else 2, "expected '# frame N' after the head "
                         "line" if second is not None else "the file ends after its head line: "
                         "it is cut off")
    dump_frame = int(m.group(1))
    known = {} if known is None else known
    sites, runs, run_match, ended, number = [], None, RUN_LINE.match, None, 2
    for number, line in enumerate(lines, 3):
        m = run_match(line)
        if m is not None and runs is not None:
            # The common line, checked here without a call.
            run = tuple(map(int, m.groups()))
            first, last, size, count = run
            if count and first <= last <= dump_frame and (
                    not runs or first > runs[-4] or first == runs[-4] and size >= runs[-2]):
                add_run(path, number, runs, run)
                continue
        line = line.rstrip("\r")
        if line.startswith("blocks "):
            if not sites:
                raise InputError(path, number, "a blocks line before any site line")
            add_run(path, number, runs, parse_run(path, number, line, runs, dump_frame))
        elif line.startswith("site "):
            sites.append(parse_site(path, number, line, known))
            runs = sites[-1]["runs"]
        elif line == END_MARK:
            ended = number
            break
        else:
            raise InputError(path, number, "expected a site or blocks line, found %r" % line[:80])
    if ended is not None and next(lines, None) is not None:
        raise InputError(path, ended + 1, "a line after the end mark %r" % END_MARK)
    # ended: the line of the end mark, None for a file without one (cut off,
    # or written before the library wrote end marks).
    return {"frame": dump_frame, "sites": sites, "path": path, "ended": ended,
            "lines": number}
