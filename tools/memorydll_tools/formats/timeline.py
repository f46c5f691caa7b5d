"""The per-frame timeline: a header line, then one tab-separated line of
totals per visual frame, frames ascending."""

import re

from ..constants import TIMELINE_HEADER
from .lines import InputError, parse_int, read_lines

NAMES = tuple(TIMELINE_HEADER.split("\t"))
SECONDS = re.compile(r"^[0-9]+(\.[0-9]+)?$")
# A whole good line at once; any other goes field by field for its error.
LINE = re.compile("^" + "\t".join(r"([0-9]+(?:\.[0-9]+)?)" if name == "time_s" else r"(-?[0-9]+)"
                                  for name in NAMES) + "$")


def parse_row(path, number, line):
    fields = line.split("\t")
    if len(fields) != len(NAMES):
        raise InputError(path, number, "frame line has %d fields, the header names %d" %
                         (len(fields), len(NAMES)))
    row = []
    for name, text in zip(NAMES, fields):
        if name == "time_s":
            if not SECONDS.match(text):
                raise InputError(path, number, "time_s is %r, not seconds" % text)
            row.append(float(text))
        else:
            row.append(parse_int(path, number, text, name))
    return row


def parse_timeline(path, lines=None):
    """[[frame, time_s, pooled bytes, pooled blocks, heap bytes, heap blocks,
    allocations, releases, largest allocation, physics frames]]."""
    lines = read_lines(path) if lines is None else lines
    if lines[0].rstrip("\r") != TIMELINE_HEADER:
        raise InputError(path, 1, "expected the timeline header line (%s)" %
                         TIMELINE_HEADER.replace("\t", " "))
    rows = []
    match = LINE.match
    last = None
    for number, line in enumerate(lines[1:], 2):
        line = line.rstrip("\r")
        m = match(line)
        if m is None:
            row = parse_row(path, number, line)
        else:
            f = m.groups()
            row = [int(f[0]), float(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5]),
                   int(f[6]), int(f[7]), int(f[8]), int(f[9])]
        if last is not None and row[0] <= last:
            raise InputError(path, number, "frame %d does not follow frame %d" % (row[0], last))
        last = row[0]
        rows.append(row)
    return rows
