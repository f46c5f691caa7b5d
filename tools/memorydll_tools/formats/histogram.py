"""The size histogram dump (histogramDumpToFile): the large blocks, the
totals, then every size with blocks current and every size that had some."""

import re

from .lines import InputError, read_lines

HEAD = (r"^Allocations greater than ([0-9]+) bytes$", r"^Current:([0-9]+) Peak:([0-9]+)$",
        r"^Total bytes allocated\. Current:([0-9]+) Peak:([0-9]+)$", r"^$")
CURRENT = re.compile(r"^Size:([0-9]+) Current:([0-9]+) Peak:([0-9]+)$")
GONE = re.compile(r"^Size:([0-9]+) Peak:([0-9]+)$")


def parse_histogram(path, lines=None):
    lines = [line.rstrip("\r") for line in (read_lines(path) if lines is None else lines)]
    found = []
    for number, pattern in enumerate(HEAD, 1):
        m = re.match(pattern, lines[number - 1]) if number <= len(lines) else None
        if not m:
            raise InputError(path, min(number, len(lines)), "not a size histogram dump "
                             "(expected %s)" % pattern.strip("^$").replace("\\", ""))
        found.append(m)
    sizes = {}
    number = 5
    while number <= len(lines) and lines[number - 1]:
        m = CURRENT.match(lines[number - 1])
        if not m:
            raise InputError(path, number, "expected 'Size:N Current:N Peak:N'")
        sizes[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
        number += 1
    if lines[number:number + 2] != ["Blocks where current is zero", ""]:
        raise InputError(path, min(number + 1, len(lines)),
                         "expected 'Blocks where current is zero' here: the file is cut off")
    for n in range(number + 3, len(lines) + 1):
        m = GONE.match(lines[n - 1])
        if not m:
            raise InputError(path, n, "expected 'Size:N Peak:N'")
        sizes[int(m.group(1))] = (0, int(m.group(2)))
    return {"large": (int(found[1].group(1)), int(found[1].group(2))),
            "bytes": (int(found[2].group(1)), int(found[2].group(2))), "sizes": sizes}
