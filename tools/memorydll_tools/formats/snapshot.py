"""A snapshot: a head of figures, then the report, traces, histogram,
timeline and blocks sections, each in its own file's format, any newer
sections (the categories), and an end line."""

import os

from ..constants import SNAPSHOT_HEAD
from .lines import InputError, open_regular, parse_int, read_lines, read_regular, text_lines

FIELDS = (("number", int), ("frame", int), ("time_s", float), ("unix_time", float),
          ("reason", str), ("skipped", int))
SECTIONS = ("report", "traces", "histogram", "timeline", "blocks")
END = "%% end"


def is_snapshot(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().rstrip("\r\n") == SNAPSHOT_HEAD
    except OSError:
        return False


def untrusted_lines(path, limit):
    """A snapshot's lines read from a folder others may write to: only a
    regular file that is not a link, never waited on, at most limit bytes;
    nothing of a file that does not open as a snapshot is quoted."""
    try:
        data = read_regular(path, limit)
    except OSError as error:
        raise InputError(path, 0, error.strerror or str(error))
    if not data.startswith(SNAPSHOT_HEAD.encode() + b"\n"):
        raise InputError(path, 1, NOT_A_SNAPSHOT)
    # As a file opened as text reads it.
    text = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    return text_lines(path, text)


NOT_A_SNAPSHOT = "its first line is not %r: it is not a snapshot" % SNAPSHOT_HEAD


def parse_snapshot(path, lines=None):
    """The head's figures and each section's lines with the line number
    before its first one; a snapshot without its end line is cut off."""
    lines = read_lines(path) if lines is None else lines
    if lines[0].rstrip("\r") != SNAPSHOT_HEAD:
        raise InputError(path, 1, NOT_A_SNAPSHOT)
    if lines[-1].rstrip("\r") != END:
        raise InputError(path, len(lines), "the snapshot ends without its '%% end' line: "
                         "it is cut off")
    head = {}
    for number, (key, kind) in enumerate(FIELDS, 2):
        line = lines[number - 1].rstrip("\r") if number <= len(lines) else ""
        name, _, value = line[3:].partition(" ") if line.startswith("%% ") else ("", "", "")
        try:
            if name != key:
                raise ValueError
            head[key] = kind(value) if kind is not int else parse_int(path, number, value, key)
        except ValueError:
            raise InputError(path, number, "expected '%%%% %s ...', found %r" % (key, line[:80]))
    sections, at = {}, len(FIELDS) + 2
    expected = list(SECTIONS)
    # Sections after the expected ones are newer data (the categories),
    # kept for the readers that know them.
    while expected or (at < len(lines) and lines[at - 1].startswith("%% section ")):
        line = lines[at - 1].rstrip("\r")
        name = expected.pop(0) if expected else line[len("%% section "):]
        if line != "%% section " + name:
            raise InputError(path, at, "expected '%%%% section %s', found %r" %
                             (name, lines[at - 1][:80]))
        end = at
        while end < len(lines) and not lines[end].startswith("%% "):
            end += 1
        sections[name] = (at, lines[at:end])
        at = end + 1
    if at != len(lines):
        raise InputError(path, at, "expected '%%%% end', found %r" % lines[at - 1][:80])
    return head, sections


def read_section(path, sections, name, parse):
    """A section through the parser of the file it holds, its errors at the
    snapshot's own lines."""
    before, lines = sections[name]
    if not lines:
        raise InputError(path, before, "the %s section is empty" % name)
    try:
        return parse(path, lines)
    except InputError as error:
        raise InputError(path, before + error.line if error.line else before,
                         "in the %s section: %s" % (name, error.message))


def glance(path):
    """A snapshot's head figures and whether it is whole, from its first
    lines and its last one, without reading it all."""
    out = {"frame": None, "time_s": None, "reason": None, "state": "unread", "note": None}
    try:
        fd, status = open_regular(path)
        try:
            head = os.pread(fd, 512, 0).decode("utf-8", "replace").split("\n")
            tail = os.pread(fd, 8, max(0, status.st_size - 8))
        finally:
            os.close(fd)
    except OSError as error:
        return dict(out, state="skipped", note="%s: %s" % (path, error.strerror or error))
    if head[0].rstrip("\r") != SNAPSHOT_HEAD:
        return dict(out, state="skipped", note="%s:1: %s" % (path, NOT_A_SNAPSHOT))
    if not tail.endswith(b"%% end\n"):
        return dict(out, state="skipped", note="%s: the snapshot ends without its '%%%% end' "
                    "line: it is cut off" % path)
    for line in head[1:8]:
        name, _, value = line[3:].partition(" ")
        try:
            if name in ("frame", "time_s"):
                out[name] = int(value) if name == "frame" else float(value)
            elif name == "reason":
                out[name] = value[:20]
        except ValueError:
            pass
    return out
