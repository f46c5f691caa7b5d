"""The trace identifier report (memoryTraceReportToFile): the total, then a
line per identifier with its grouped figures."""

import re

from .lines import InputError, parse_int, read_lines

TOTAL = re.compile(r"^Total bytes allocated:([0-9]+)$")
TRACE_LINE = re.compile(r"^Bytes:(-?[0-9.]+)\((-?[0-9.]+)\) MinBlock:(-?[0-9.]+) "
                        r"MaxBlock:(-?[0-9.]+) NumAllocs:(-?[0-9.]+)\((-?[0-9.]+)\)  (.*)  "
                        r"\[(-?[0-9]+)\]$")


def grouped(path, number, text):
    return parse_int(path, number, text.replace(".", ""), "a number")


def parse_traces(path, lines=None):
    lines = read_lines(path) if lines is None else lines
    first = lines[0].rstrip("\r")
    if first == "no traces found" and len(lines) == 1:
        return {"total": 0, "rows": []}
    m = TOTAL.match(first)
    if not m:
        raise InputError(path, 1, "expected 'Total bytes allocated:N' or 'no traces found'")
    rows = []
    for number, line in enumerate(lines[1:], 2):
        t = TRACE_LINE.match(line.rstrip("\r"))
        if not t:
            raise InputError(path, number, "not a trace identifier line "
                             "(Bytes:N(N) MinBlock:N MaxBlock:N NumAllocs:N(N)  name  [index])")
        numbers = [grouped(path, number, t.group(i)) for i in range(1, 7)]
        rows.append({"name": t.group(7), "bytes": numbers[0], "peakBytes": numbers[1],
                     "minBlock": numbers[2], "maxBlock": numbers[3], "allocs": numbers[4],
                     "peakAllocs": numbers[5], "index": int(t.group(8))})
    return {"total": int(m.group(1)), "rows": rows}
