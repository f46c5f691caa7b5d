"""The categories file beside the timeline: every trace and resource
identifier's live bytes and blocks at the end of each frame that changed
them, from the figures at the start of the first frame kept, and the trace
identifier of each site."""

import os
import re

from ..constants import CATEGORIES_HEAD
from .lines import END_MARK, InputError, is_decimal, read_lines

KINDS = {"trace": "t", "resource": "r"}
KIND_OF = {"t": "trace", "r": "resource"}
DUMP_FRAME = re.compile(r"^# frame (-?[0-9]+)$")
FRAMES = re.compile(r"^# frames (-?[0-9]+) (-?[0-9]+)$")
ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|.)")
ESCAPED = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}


def categories_path(timeline_path):
    """The categories file the library writes beside the timeline, or None."""
    path = timeline_path + ".categories"
    return path if os.path.exists(path) else None


def unescape(path, number, text):
    def one(m):
        code = m.group(1)
        if code in ESCAPED:
            return ESCAPED[code]
        if code[0] == "x" and len(code) == 3:
            return chr(int(code[1:], 16))
        raise InputError(path, number, "unknown escape \\%s in the name" % code)
    return ESCAPE.sub(one, text)


def parse_groups(path, number, fields, identifiers):
    """'tINDEX BYTES BLOCKS' groups: [(key, bytes, blocks)], each key once."""
    if len(fields) % 3:
        raise InputError(path, number, "figures come in groups of three: tINDEX or rINDEX, "
                         "bytes, blocks")
    groups, seen = [], set()
    for i in range(0, len(fields), 3):
        key, live_bytes, live_blocks = fields[i:i + 3]
        if key not in identifiers:
            raise InputError(path, number, "%r names no identifier line" % key)
        if key in seen:
            raise InputError(path, number, "%s is given twice" % key)
        seen.add(key)
        for text, what in ((live_bytes, "bytes"), (live_blocks, "blocks")):
            if not is_decimal(text):
                raise InputError(path, number, "%s of %s is %r, not a decimal number" %
                                 (what, key, text))
        groups.append((key, int(live_bytes), int(live_blocks)))
    return groups


def parse_categories(path, lines=None):
    """{"frame": the frame at writing, "first", "last": the frames covered,
    "identifiers": {key: {"key", "kind", "index", "name"}} in file order,
    "start": {key: (bytes, blocks)}, "changes": [(frame, [(key, bytes,
    blocks)])], "now": {key: (bytes, blocks)}, "sites": {frames text: key}}."""
    lines = read_lines(path) if lines is None else lines
    lines = [line.rstrip("\r") for line in lines]
    if lines[0] != CATEGORIES_HEAD:
        raise InputError(path, 1, "expected %r, found %r" % (CATEGORIES_HEAD, lines[0][:80]))
    m = DUMP_FRAME.match(lines[1]) if len(lines) > 1 else None
    if not m:
        raise InputError(path, min(2, len(lines)), "expected '# frame N' after the head line")
    out = {"frame": int(m.group(1)), "identifiers": {}, "start": None, "changes": [],
           "now": None, "sites": {}}
    m = FRAMES.match(lines[2]) if len(lines) > 2 else None
    if not m or int(m.group(2)) < int(m.group(1)) - 1:
        raise InputError(path, min(3, len(lines)), "expected '# frames FIRST LAST' (LAST at "
                         "least FIRST - 1) after the frame line")
    out["first"], out["last"] = int(m.group(1)), int(m.group(2))
    identifiers = out["identifiers"]
    next_index = {"t": 0, "r": 0}
    for number, line in enumerate(lines[3:], 4):
        head, _, rest = line.partition(" ")
        if head == "identifier":
            if out["start"] is not None:
                raise InputError(path, number, "an identifier line after the start line")
            kind, _, rest = rest.partition(" ")
            index, _, name = rest.partition(" ")
            letter = KINDS.get(kind)
            if letter is None:
                raise InputError(path, number, "identifier kind %r is neither trace nor "
                                 "resource" % kind)
            if not index.isdigit() or int(index) != next_index[letter]:
                raise InputError(path, number, "expected %s identifier %d, found %r" %
                                 (kind, next_index[letter], index))
            next_index[letter] += 1
            key = letter + index
            identifiers[key] = {"key": key, "kind": kind, "index": int(index),
                                "name": unescape(path, number, name)}
        elif head == "start":
            if out["start"] is not None:
                raise InputError(path, number, "a second start line")
            out["start"] = {k: (b, n) for k, b, n in
                            parse_groups(path, number, rest.split(), identifiers)}
        elif head == "frame":
            if out["start"] is None or out["now"] is not None:
                raise InputError(path, number, "a frame line %s the start line" %
                                 ("before" if out["start"] is None else "after the now line, "
                                  "not between the frame lines and"))
            fields = rest.split()
            if not fields or not is_decimal(fields[0]):
                raise InputError(path, number, "expected 'frame F' and figures")
            frame = int(fields[0])
            if not out["first"] <= frame <= out["last"]:
                raise InputError(path, number, "frame %d is outside the frames %d to %d the file "
                                 "covers" % (frame, out["first"], out["last"]))
            if out["changes"] and frame <= out["changes"][-1][0]:
                raise InputError(path, number, "frame %d comes after frame %d: frame lines run "
                                 "forward" % (frame, out["changes"][-1][0]))
            out["changes"].append((frame, parse_groups(path, number, fields[1:], identifiers)))
        elif head == "now":
            if out["start"] is None or out["now"] is not None:
                raise InputError(path, number, "a now line out of place")
            out["now"] = {k: (b, n) for k, b, n in
                          parse_groups(path, number, rest.split(), identifiers)}
        elif line == END_MARK:
            if out["now"] is None or number != len(lines):
                raise InputError(path, number, "the end mark before the %s" %
                                 ("now line" if out["now"] is None else "last line"))
            out["ended"] = True
        elif head == "site":
            if out["now"] is None:
                raise InputError(path, number, "a site line before the now line")
            key, _, frames = rest.partition(" ")
            if key not in identifiers or key[0] != "t" or not frames.startswith("frames="):
                raise InputError(path, number, "expected 'site tINDEX frames=...'")
            out["sites"][frames[len("frames="):]] = key
        else:
            raise InputError(path, number, "unexpected line %r" % line[:80])
    if out["now"] is None:
        raise InputError(path, len(lines), "the file ends before its now line: it is cut off")
    if not out.pop("ended", False):
        raise InputError(path, len(lines), "the file ends without its end mark %r: it is cut "
                         "off" % END_MARK)
    return out
