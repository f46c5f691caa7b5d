"""The per-frame timeline: a header line, then one tab-separated line of
totals per visual frame, frames ascending."""

import array
import operator
import re

from ..constants import END_MARK, TIMELINE_HEADER
from .lines import InputError, parse_int, read_lines

NAMES = tuple(TIMELINE_HEADER.split("\t"))
SECONDS = re.compile(r"^[0-9]+(\.[0-9]+)?$")
# A whole good line at once; any other goes field by field for its error.
LINE = re.compile("^" + "\t".join(r"([0-9]+(?:\.[0-9]+)?)" if name == "time_s" else r"(-?[0-9]+)"
                                  for name in NAMES) + "$")
# Every line of a batch at once, and each line's frame number.
BARE = LINE.pattern[1:-1].replace("(-?", "(?:-?").replace("([0-9]+(?:", "(?:[0-9]+(?:")
BODY = re.compile("(?:%s\n)*+%s" % (BARE, BARE))
FRAME = re.compile(r"^(-?[0-9]+)\t", re.M)
# Lines checked and converted at a time: a million frames' fields never
# stand all at once.
BATCH = 1 << 16


class Timeline:
    """A timeline read: one column of the frames' values per header name,
    and each frame's row ([frame, time_s, ...] in the header's order) on
    demand. The lines are checked when read; their figures other than the
    frame numbers are converted when first asked for (a summary needs only
    the frames), into columns that take a tenth of what rows of numbers do."""
    __slots__ = ("frames", "lines", "converted", "ended")

    def __init__(self, frames, lines, ended=None):
        # ended: the line of the end mark, None for a timeline without one.
        self.frames, self.lines, self.converted, self.ended = frames, lines, None, ended

    @property
    def columns(self):
        if self.converted is None:
            self.converted = columns_of(self.lines)
            self.lines = None
        return self.converted

    def __len__(self):
        return len(self.frames)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        return [c[i] for c in self.columns]

    def __iter__(self):
        return map(list, zip(*self.columns))

    def column(self, name):
        return self.columns[NAMES.index(name)]

    def live_bytes(self):
        """Pooled and heap live bytes at each frame's end."""
        return list(map(operator.add, self.columns[2], self.columns[4]))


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


def checked(path, lines):
    """The frame lines, each matched whole, and their frame numbers; a line
    that is not a frame line says why."""
    lines, frames = list(lines), array.array("q")
    for at in range(0, len(lines), BATCH):
        batch = lines[at:at + BATCH]
        text = "\n".join(batch)
        if not BODY.fullmatch(text):
            for number, line in enumerate(batch, at + 2):
                if LINE.match(line) is None:
                    stripped = line.rstrip("\r")
                    if stripped == line or LINE.match(stripped) is None:
                        parse_row(path, number, stripped)
                    lines[number - 2] = stripped
            text = "\n".join(lines[at:at + BATCH])
        try:
            frames.extend(map(int, FRAME.findall(text)))
        except OverflowError:
            frames = list(frames) + list(map(int, FRAME.findall(text)))
    return lines, frames


def columns_of(lines):
    """The lines' fields as columns: 64-bit arrays, or Python's numbers for
    a column that holds a larger one."""
    width = len(NAMES)
    columns = [array.array("d" if name == "time_s" else "q") for name in NAMES]
    for at in range(0, len(lines), BATCH):
        fields = "\t".join(lines[at:at + BATCH]).split("\t")
        for i, name in enumerate(NAMES):
            values = fields[i::width]
            done = len(columns[i])
            try:
                columns[i].extend(map(float if name == "time_s" else int, values))
            except OverflowError:
                columns[i] = list(columns[i][:done]) + list(map(int, values))
    return columns


def parse_timeline(path, lines=None):
    """A Timeline: frame, time_s, pooled bytes and blocks, heap bytes and
    blocks, allocations, releases, largest allocation, physics frames."""
    lines = read_lines(path) if lines is None else lines
    if lines[0].rstrip("\r") != TIMELINE_HEADER:
        raise InputError(path, 1, "expected the timeline header line (%s)" %
                         TIMELINE_HEADER.replace("\t", " "))
    ended = len(lines) if len(lines) > 1 and lines[-1].rstrip("\r") == END_MARK else None
    body, frames = checked(path, lines[1:-1] if ended else lines[1:])
    for i in range(1, len(frames)):
        if frames[i] <= frames[i - 1]:
            raise InputError(path, i + 2, "frame %d does not follow frame %d" %
                             (frames[i], frames[i - 1]))
    return Timeline(frames, body, ended)
