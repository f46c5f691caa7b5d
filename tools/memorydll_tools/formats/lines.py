"""What every format reader shares: the error that names file and line, a
file's lines, decimal numbers and frame lists."""

import errno
import os
import re
import stat

from ..constants import END_MARK  # noqa: F401 (the categories reader takes it from here)

HEX_FRAME = re.compile(r"^0x[0-9a-fA-F]{1,16}$")
HEX_FRAMES = re.compile(r"^0x[0-9a-fA-F]{1,16}(?:<-0x[0-9a-fA-F]{1,16})*$")


class InputError(Exception):
    """A file that cannot be read or written as it should: where and why."""

    def __init__(self, path, line, message):
        self.path, self.line, self.message = path, line, message
        super().__init__("%s:%d: %s" % (path, line, message) if line else "%s: %s" % (path, message))


def open_regular(path):
    """(descriptor, status) of path if it is a regular file and not a link:
    opened without blocking, so that a FIFO or a device named like a file is
    never waited on, and checked before a byte is read. OSError otherwise."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise OSError(error.errno, "it is a symbolic link, which is not followed") from None
        raise
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(errno.EINVAL, "it is not a regular file")
    except BaseException:
        os.close(fd)
        raise
    return fd, status


def read_regular(path, limit):
    """The bytes of a regular file that is not a link (open_regular), at
    most the size it had when opened and never more than limit."""
    fd, status = open_regular(path)
    try:
        if status.st_size > limit:
            raise OSError(errno.EFBIG, "it holds %d bytes, more than the %d read" %
                          (status.st_size, limit))
        parts, left = [], status.st_size
        while left > 0:
            part = os.read(fd, min(left, 1 << 24))
            if not part:
                break
            parts.append(part)
            left -= len(part)
        return b"".join(parts)
    finally:
        os.close(fd)


def text_lines(path, text):
    """read_lines of a file's text already in hand."""
    if not text:
        raise InputError(path, 1, "the file is empty")
    lines = text.split("\n")
    if lines[-1] != "":
        raise InputError(path, len(lines), "the last line has no line end: the file is cut off")
    lines.pop()
    return lines


def read_lines(path):
    """The file's lines, or an error for a file that is missing, empty or
    cut off inside its last line."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        raise InputError(path, 0, error.strerror or str(error))
    return text_lines(path, text)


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
