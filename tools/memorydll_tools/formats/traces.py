"""The trace identifier report (memoryTraceReportToFile): the total, then a
line per identifier with its grouped figures, then a line per identifier
whose peaks are a bound."""

import re

from .lines import InputError, parse_int, read_lines

TOTAL = re.compile(r"^Total bytes allocated:([0-9]+)$")
TRACE_LINE = re.compile(r"^Bytes:(-?[0-9.]+)\((-?[0-9.]+)\) MinBlock:(-?[0-9.]+) "
                        r"MaxBlock:(-?[0-9.]+) NumAllocs:(-?[0-9.]+)\((-?[0-9.]+)\)  (.*)  "
                        r"\[(-?[0-9]+)\]$")
BOUNDED = "# peak bounded:"
BOUNDED_LINE = re.compile(r"^# peak bounded:  (.*)  \[(-?[0-9]+)\]$")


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
    rows, bounded = [], []
    for number, line in enumerate(lines[1:], 2):
        line = line.rstrip("\r")
        if line.startswith(BOUNDED):
            b = BOUNDED_LINE.match(line)
            if not b:
                raise InputError(path, number, "not '# peak bounded:  name  [index]'")
            bounded.append((b.group(1), int(b.group(2)), number))
            continue
        t = TRACE_LINE.match(line)
        if not t:
            raise InputError(path, number, "not a trace identifier line "
                             "(Bytes:N(N) MinBlock:N MaxBlock:N NumAllocs:N(N)  name  [index])")
        if bounded:
            raise InputError(path, bounded[0][2], "a '# peak bounded:' line before the "
                             "identifier line %d: such lines follow every identifier line" %
                             number)
        numbers = [grouped(path, number, t.group(i)) for i in range(1, 7)]
        rows.append({"name": t.group(7), "bytes": numbers[0], "peakBytes": numbers[1],
                     "minBlock": numbers[2], "maxBlock": numbers[3], "allocs": numbers[4],
                     "peakAllocs": numbers[5], "index": int(t.group(8)), "peakBounded": False})
    by_key = {(row["name"], row["index"]): row for row in rows}
    for name, index, number in bounded:
        row = by_key.get((name, index))
        if row is None:
            raise InputError(path, number, "a bounded peak for %r [%d], which no identifier "
                             "line lists" % (name, index))
        row["peakBounded"] = True
    return {"total": int(m.group(1)), "rows": rows}
