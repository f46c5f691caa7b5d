"""A budgets file: one budget a line, 'trace NAME LIMIT' or 'resource NAME
LIMIT', LIMIT in bytes or a number with KiB, MiB or GiB after it; '#' at
the start of a line or after a blank starts a comment."""

import re

from .lines import InputError

LIMIT = re.compile(r"^(?P<name>.*?)\s+(?P<number>[0-9]+(?:\.[0-9]+)?)\s*(?P<unit>[A-Za-z]+)?$")
UNITS = {"kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30}
COMMENT = re.compile(r"(?:^|\s)#")


def fold(name):
    """A name as the registry compares it: ASCII letters without their case."""
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)


def parse_limit(path, number, text, unit):
    if unit is None:
        if not text.isdigit():
            raise InputError(path, number, "the limit %r is not a size: give bytes, or a "
                             "number with KiB, MiB or GiB after it" % text)
        return int(text)
    scale = UNITS.get(unit.lower())
    if scale is None:
        raise InputError(path, number, "the limit %s %s is not a size: its unit must be KiB, "
                         "MiB or GiB" % (text, unit))
    whole, _, fraction = text.partition(".")
    # Exact for any number of decimals: the bytes are rounded down.
    return (int(whole + fraction) * scale) // (10 ** len(fraction))


def parse_budgets(path):
    """[{"kind", "name", "limit", "line"}] in file order."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        raise InputError(path, 0, error.strerror or str(error))
    budgets, seen = [], {}
    for number, line in enumerate(text.split("\n"), 1):
        line = line.rstrip("\r")
        comment = COMMENT.search(line)
        if comment:
            line = line[:comment.start()]
        line = line.strip()
        if not line:
            continue
        kind, rest = (line.split(None, 1) + [""])[:2]
        if kind not in ("trace", "resource"):
            raise InputError(path, number, "expected 'trace NAME LIMIT' or 'resource NAME "
                             "LIMIT', found %r" % line[:80])
        m = LIMIT.match(rest)
        if not m or not m.group("name").strip():
            raise InputError(path, number, "expected '%s NAME LIMIT', found %r" %
                             (kind, line[:80]))
        name = m.group("name").strip()
        limit = parse_limit(path, number, m.group("number"), m.group("unit"))
        key = (kind, fold(name))
        if key in seen:
            raise InputError(path, number, "%s %s has a budget already, on line %d" %
                             (kind, name, seen[key]))
        seen[key] = number
        budgets.append({"kind": kind, "name": name, "limit": limit, "line": number})
    return budgets
