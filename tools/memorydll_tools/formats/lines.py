"""What every format reader shares: the error that names file and line, a
file's lines, decimal numbers and frame lists."""

import re

HEX_FRAME = re.compile(r"^0x[0-9a-fA-F]{1,16}$")
HEX_FRAMES = re.compile(r"^0x[0-9a-fA-F]{1,16}(?:<-0x[0-9a-fA-F]{1,16})*$")


class InputError(Exception):
    """A file that cannot be read or written as it should: where and why."""

    def __init__(self, path, line, message):
        self.path, self.line, self.message = path, line, message
        super().__init__("%s:%d: %s" % (path, line, message) if line else "%s: %s" % (path, message))


END_MARK = "# end"


def without_end_mark(lines):
    """The lines before the library's end mark, which a whole file ends in."""
    if len(lines) > 1 and lines[-1].rstrip("\r") == END_MARK:
        return lines[:-1]
    return lines


def read_lines(path):
    """The file's lines, or an error for a file that is missing, empty or
    cut off inside its last line."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        raise InputError(path, 0, error.strerror or str(error))
    if not text:
        raise InputError(path, 1, "the file is empty")
    lines = text.split("\n")
    if lines[-1] != "":
        raise InputError(path, len(lines), "the last line has no line end: the file is cut off")
    lines.pop()
    return lines


def file_lines(path):
    """The file's lines one at a time, with read_lines' errors: a file of a
    million sites is never held whole."""
    try:
        f = open(path, encoding="utf-8", errors="replace")
    except OSError as error:
        raise InputError(path, 0, error.strerror or str(error))
    with f:
        number = 0
        try:
            for number, line in enumerate(f, 1):
                if line[-1:] != "\n":
                    raise InputError(path, number,
                                     "the last line has no line end: the file is cut off")
                yield line[:-1]
        except OSError as error:
            raise InputError(path, 0, error.strerror or str(error))
    if number == 0:
        raise InputError(path, 1, "the file is empty")


def is_decimal(text):
    """Whether text is an optional '-' and ASCII digits."""
    digits = text[1:] if text[:1] == "-" else text
    return digits.isascii() and digits.isdigit()


def parse_int(path, number, text, what):
    if not is_decimal(text):
        raise InputError(path, number, "%s is %r, not a decimal number" % (what, text))
    return int(text)


def parse_frames(path, number, text, known=None):
    """A '<-' list of hex addresses. known, a dict, hands out one int per
    address text, so that a million stacks over a few thousand frames hold
    references rather than copies."""
    if not text:
        return []
    parts = text.split("<-")
    if not HEX_FRAMES.match(text):
        for i, frame in enumerate(parts):
            if not HEX_FRAME.match(frame):
                raise InputError(path, number, "frame %d is %r, not a hex address" % (i, frame))
    if known is None:
        return [int(frame, 16) for frame in parts]
    out = []
    for frame in parts:
        value = known.get(frame)
        if value is None:
            value = known[frame] = int(frame, 16)
        out.append(value)
    return out
