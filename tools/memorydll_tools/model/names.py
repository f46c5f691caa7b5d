"""Each address of a run named: its short, full and shown text and the key
that finds the same frame in another run; the source root the page shows
paths below."""

import ntpath
import pathlib
import posixpath
import re

from ..symbols import ModuleIndex

PLACE = re.compile(r"^(.*?):([0-9]+)(?: \(discriminator [0-9]+\))?$")


class Frame:
    """One address named: the flame graph's short name, the full text (as
    memorydll-symbolize prints it), the text the page shows (paths below the
    source root), and the key that finds the same frame in another run."""
    __slots__ = ("short", "full", "shown", "key", "symbolized", "function", "place", "file")


def run_modules(report, symbolizer):
    """The index of a report's modules, each module's file read once."""
    return ModuleIndex(symbolizer.Module(base, size, path) for base, size, path in report["modules"])


def name_frames(report, symbolizer, using, symbolize=None, modules=None):
    """{address: Frame}; shown is filled in by shorten_paths. symbolize, when
    given, stands in for the symbolizer's own (the server's cache)."""
    modules = run_modules(report, symbolizer) if modules is None else modules
    addresses = {a for site in report["sites"] for a in site["frames"]}
    symbols = (symbolize or symbolizer.symbolize)(list(modules), addresses, using) \
        if len(modules) else {}
    names = {}
    for address in addresses:
        frame = Frame()
        frame.full = frame.shown = symbolizer.frame_text(address, modules, symbols)
        found = symbols.get(address)
        frame.function, frame.place = found if found else (None, None)
        m = PLACE.match(frame.place) if frame.place else None
        frame.file = m.group(1) if m else frame.place
        frame.short = frame.function or frame.full.split(" (")[0]
        frame.symbolized = bool(frame.function)
        module = modules.holding(address)
        # Modules load elsewhere in every run: a frame is known by what it
        # names, by its offset in its module where nothing names it.
        if frame.function:
            frame.key = ("f", frame.function, frame.file or (module.name if module else ""))
        elif module is not None:
            frame.key = ("o", module.name, address - module.base)
        else:
            frame.key = ("a", address)
        names[address] = frame
    return names


def source_root(name_maps):
    """The deepest directory holding every source file the frames name,
    leaving out the system's own (under /usr); None when that is only the
    file system's root (or a drive's)."""
    posix, windows = set(), set()
    for names in name_maps:
        for frame in names.values():
            path = frame.file
            if not path or path.startswith("/usr/"):
                continue
            if path.startswith("/"):
                posix.add(posixpath.dirname(path))
            elif pathlib.PureWindowsPath(path).anchor[1:2] == ":" and path[2:3] in ("\\", "/"):
                windows.add(ntpath.dirname(path))
    if not posix and not windows or posix and windows:
        return None
    if posix:
        root = posixpath.commonpath(sorted(posix))
        return root if root != "/" else None
    first = min(windows)
    common = ntpath.commonpath(sorted(windows))
    # In the files' own separators, as shorten_paths finds them.
    own = first[:len(common)]
    root = own if ntpath.normcase(own) == ntpath.normcase(common) else common
    return root if pathlib.PureWindowsPath(root).relative_to(
        pathlib.PureWindowsPath(root).anchor).parts else None


def shorten_paths(name_maps, root, symbolizer, run_module_maps):
    """Shows each frame's file below root; the full text stays for hover."""
    if not root:
        return
    for names, modules in zip(name_maps, run_module_maps):
        for address, frame in names.items():
            if frame.place and frame.file and frame.file.startswith(root) and \
                    frame.file[len(root):len(root) + 1] in ("/", "\\"):
                place = frame.place[len(root) + 1:]
                frame.shown = symbolizer.frame_text(address, modules, {address: (frame.function, place)})


def shares_symbolized_frame(names, base_names):
    ours = {f.key for f in names.values() if f.symbolized}
    return any(f.key in ours for f in base_names.values() if f.symbolized)


