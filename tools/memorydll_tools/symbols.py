"""Names addresses through the modules' files: the module that holds a
frame, its file's layout and PDB, and the look-up tools (llvm-symbolizer,
addr2line) that give "function (file:line)"."""

import bisect
import functools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from .formats.report import module_line

class Module:
    def __init__(self, base, size, path):
        self.base = base
        self.size = size
        self.path = path
        self.name = re.split(r"[\\/]", path)[-1]
        self.local = local_path(path)
        self.kind, self.link_base, self.wide, self.pdb, self.names_pdb = \
            described(self.local, self.name, *file_stamp(self.local))

    def holds(self, address):
        return self.base <= address < self.base + self.size


def file_stamp(path):
    """(size, time of change) of a file, or (None, None): what tells a
    rebuilt module from the one read before."""
    try:
        status = os.stat(path)
    except OSError:
        return None, None
    return status.st_size, status.st_mtime_ns


@functools.lru_cache(maxsize=256)
def described(local, name, size, mtime):
    """A module file's layout and PDB, read once per build of it: every
    report and snapshot of a run names the same files. (size and mtime are
    the key's part that tells builds apart.)"""
    kind, link_base, wide = file_layout(local)
    # (path, the file name the module records) of its PDB, or None; and
    # whether it names one at all.
    pdb, names_pdb = find_pdb(local, name) if kind == "pe" else (None, False)
    return kind, link_base, wide, pdb, names_pdb


class ModuleIndex:
    """A report's modules, in the order it lists them, and the one that
    holds an address, by bisection over the ranges they cover. Where two
    overlap (a plugin unloaded and another loaded where it was, both listed
    since the module list only grows), the one listed later, the later load,
    holds the range they share: a frame there is named by it."""

    def __init__(self, modules):
        self.modules = list(modules)
        pieces = []  # (start, end, module): disjoint, later modules cut earlier ones
        for module in self.modules:
            low, high = module.base, module.base + module.size
            if high <= low:
                continue
            kept = []
            for start, end, other in pieces:
                if end <= low or start >= high:
                    kept.append((start, end, other))
                    continue
                if start < low:
                    kept.append((start, low, other))
                if end > high:
                    kept.append((high, end, other))
            kept.append((low, high, module))
            pieces = kept
        pieces.sort(key=lambda piece: piece[0])
        self.starts = [piece[0] for piece in pieces]
        self.ends = [piece[1] for piece in pieces]
        self.owners = [piece[2] for piece in pieces]

    def __iter__(self):
        return iter(self.modules)

    def __len__(self):
        return len(self.modules)

    def holding(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        return self.owners[i] if i >= 0 and address < self.ends[i] else None


def index_of(modules):
    return modules if isinstance(modules, ModuleIndex) else ModuleIndex(modules)


def local_path(path):
    """The file on this machine: Wine's Z: drive is the root; other drives
    are looked up in the Wine prefix when there is one."""
    m = re.match(r"^([A-Za-z]):[\\/](.*)$", path)
    if not m:
        return path
    drive, rest = m.group(1).lower(), m.group(2).replace("\\", "/")
    if drive == "z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "dosdevices", drive + ":", rest)


def file_layout(path):
    """("elf" | "pe" | None, the address the file's code is linked at,
    whether it is a 64-bit file)."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None, 0, False
    if head[:4] == b"\x7fELF":
        return "elf", elf_link_base(path, head), head[4] == 2
    if head[:2] == b"MZ" and len(head) >= 0x40:
        (pe,) = struct.unpack_from("<I", head, 0x3C)
        with open(path, "rb") as f:
            f.seek(pe)
            nt = f.read(24 + 32)
        if nt[:4] != b"PE\0\0":
            return None, 0, False
        optional = 24
        (magic,) = struct.unpack_from("<H", nt, optional)
        if magic == 0x10B:
            (image_base,) = struct.unpack_from("<I", nt, optional + 28)
        else:  # 0x20B, PE32+
            (image_base,) = struct.unpack_from("<Q", nt, optional + 24)
        return "pe", image_base, magic == 0x20B
    return None, 0, False


def pdb_reference(path):
    """(GUID, age, PDB path) of a PE file's CodeView debug record, or None
    where it has none (mingw links without one unless asked)."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
            (pe,) = struct.unpack_from("<I", head, 0x3C)
            f.seek(pe)
            nt = f.read(24 + 240)
            sections, = struct.unpack_from("<H", nt, 6)
            optional_size, = struct.unpack_from("<H", nt, 20)
            (magic,) = struct.unpack_from("<H", nt, 24)
            directories = 24 + (112 if magic == 0x20B else 96)
            debug_rva, debug_size = struct.unpack_from("<II", nt, directories + 6 * 8)
            if debug_rva == 0:
                return None
            f.seek(pe + 24 + optional_size)
            table = f.read(40 * sections)
            at = None
            for i in range(sections):
                size, rva, raw_size, raw = struct.unpack_from("<IIII", table, 40 * i + 8)
                if rva <= debug_rva < rva + max(size, raw_size):
                    at = raw + debug_rva - rva
            if at is None:
                return None
            f.seek(at)
            entries = f.read(debug_size)
            for i in range(debug_size // 28):
                kind, length, _, raw = struct.unpack_from("<IIII", entries, 28 * i + 12)
                if kind != 2:  # IMAGE_DEBUG_TYPE_CODEVIEW
                    continue
                f.seek(raw)
                record = f.read(length)
                if record[:4] != b"RSDS" or len(record) < 24:
                    continue
                age, = struct.unpack_from("<I", record, 20)
                name = record[24:].split(b"\0", 1)[0].decode("utf-8", "replace")
                return record[4:20], age, name
    except (OSError, struct.error):
        pass
    return None


MSF = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


def pdb_identity(path):
    """(GUID, age) a PDB was written with, or None where it is not a PDB. The
    GUID is in the PDB information stream (1); the age a module is matched
    against is the debug information stream's (3)."""
    try:
        with open(path, "rb") as f:
            head = f.read(56)
            if not head.startswith(MSF):
                return None
            block, _, _, directory_size, _, map_block = struct.unpack_from("<6I", head, 32)
            if block not in (512, 1024, 2048, 4096):
                return None

            def read(blocks, size):
                data = b""
                for b in blocks:
                    f.seek(b * block)
                    data += f.read(block)
                return data[:size]

            count = -(-directory_size // block)
            f.seek(map_block * block)
            directory = read(struct.unpack("<%dI" % count, f.read(4 * count)), directory_size)
            streams, = struct.unpack_from("<I", directory, 0)
            sizes = [0 if s == 0xFFFFFFFF else s
                     for s in struct.unpack_from("<%dI" % streams, directory, 4)]
            lists, at = [], 4 + 4 * streams
            for size in sizes:
                n = -(-size // block)
                lists.append(struct.unpack_from("<%dI" % n, directory, at))
                at += 4 * n

            def stream_head(index, length):
                if index >= streams or sizes[index] < length:
                    return None
                return read(lists[index][:-(-length // block)], length)

            info = stream_head(1, 28)
            if info is None:
                return None
            age, = struct.unpack_from("<I", info, 8)
            dbi = stream_head(3, 12)
            if dbi is not None:
                age, = struct.unpack_from("<I", dbi, 8)
            return info[12:28], age
    except (OSError, struct.error):
        return None


def find_pdb(local, module_name):
    """(path, the file name the module records) of the PDB that describes a
    PE module, or None; and whether the module names a PDB. Looked for beside the
    module under the name it records and under its own base name, then at
    the recorded path; one of another build (other GUID or age) would name
    frames wrongly, so it is passed over, with a note."""
    reference = pdb_reference(local)
    if reference is None or not reference[2]:  # a record without a PDB (mingw --build-id)
        return None, False
    guid, age, recorded = reference
    here = os.path.dirname(local)
    name = re.split(r"[\\/]", recorded)[-1]
    candidates = [os.path.join(here, name),
                  os.path.join(here, os.path.splitext(module_name)[0] + ".pdb"),
                  os.path.join(here, local_path(recorded))]
    stale = None
    for candidate in candidates:
        if not os.path.isfile(candidate):
            continue
        if pdb_identity(candidate) == (guid, age):
            return (candidate, name), True
        stale = stale or candidate
    if stale:
        sys.stderr.write("memorydll-symbolize: %s is not the PDB of this build of %s; "
                         "its frames are not named from it\n" % (stale, module_name))
    return None, True


def elf_link_base(path, head):
    """Lowest virtual address of a loadable segment: where the module's first
    mapped byte sits in the file's own addresses."""
    wide = head[4] == 2
    order = "<" if head[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", head, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", head, 0x36)
    else:
        phoff, = struct.unpack_from(order + "I", head, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", head, 0x2A)
    with open(path, "rb") as f:
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    low = None
    for i in range(phnum):
        entry = table[i * phentsize:(i + 1) * phentsize]
        p_type, = struct.unpack_from(order + "I", entry, 0)
        if p_type != 1:  # PT_LOAD
            continue
        vaddr, = struct.unpack_from(order + ("Q" if wide else "I"), entry, 16 if wide else 8)
        low = vaddr if low is None or vaddr < low else low
    return low or 0


@functools.lru_cache(maxsize=None)
def find_tool(*names):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def run_lookup(command, count):
    """Two lines per address: function, file:line. None where unknown."""
    try:
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return [None] * count
    lines = [line for line in out.splitlines()]
    results = []
    for i in range(count):
        pair = lines[2 * i:2 * i + 2]
        if len(pair) < 2:
            results.append(None)
            continue
        function, place = pair[0].strip(), pair[1].strip()
        if function in ("??", ""):
            function = None
        if place.startswith("??") or place.endswith(":0") or place.endswith(":?"):
            place = None
        results.append((function, place) if function or place else None)
    return results


def lookup_in_pdb(llvm, module, hexes):
    """llvm-symbolizer reads the PDB it finds beside the module under the
    name the module records; links in a scratch directory put the chosen one
    there, wherever it was found."""
    pdb, name = module.pdb
    if name in ("", ".", ".."):  # a name llvm-symbolizer cannot follow either
        return [None] * len(hexes)
    with tempfile.TemporaryDirectory(prefix="memorydll-symbolize-") as scratch:
        obj = os.path.join(scratch, "module" + os.path.splitext(module.name)[1])
        try:
            os.symlink(os.path.abspath(module.local), obj)
            os.symlink(os.path.abspath(pdb), os.path.join(scratch, name))
        except OSError:
            return [None] * len(hexes)
        return run_lookup([llvm, "--obj=" + obj, "--demangle", "--no-inlines",
                           "--output-style=GNU"] + hexes, len(hexes))


def lookup(module, addresses, using):
    """Symbols for file addresses of one module."""
    if module.kind is None or not addresses:
        return [None] * len(addresses)
    hexes = ["0x%x" % a for a in addresses]
    results = [None] * len(addresses)
    llvm = find_tool("llvm-symbolizer", "llvm-symbolizer-14", "llvm-symbolizer-15",
                     "llvm-symbolizer-16")
    # Given a module that names a PDB, llvm-symbolizer reads whatever file is
    # at that name, of any build; so it is asked only with the one that matches.
    if using in ("auto", "llvm-symbolizer") and llvm and module.pdb:
        results = lookup_in_pdb(llvm, module, hexes)
    elif using in ("auto", "llvm-symbolizer") and llvm and not module.names_pdb:
        results = run_lookup([llvm, "--obj=" + module.local, "--demangle", "--no-inlines",
                              "--output-style=GNU"] + hexes, len(hexes))
    if using in ("auto", "addr2line"):
        if module.kind == "pe" and module.wide:
            tool = find_tool("x86_64-w64-mingw32-addr2line", "addr2line")
        elif module.kind == "pe":
            tool = find_tool("i686-w64-mingw32-addr2line", "x86_64-w64-mingw32-addr2line",
                             "addr2line")
        else:
            tool = find_tool("addr2line")
        missing = [i for i, r in enumerate(results) if r is None or r[1] is None]
        if tool and missing:
            found = run_lookup([tool, "-f", "-C", "-e", module.local] +
                               [hexes[i] for i in missing], len(missing))
            for i, r in zip(missing, found):
                if r is not None:
                    results[i] = r
    return results


def demangle(symbols):
    """Names that a look-up tool left mangled (as PE symbols often are)."""
    tool = find_tool("c++filt", "i686-w64-mingw32-c++filt")
    mangled = sorted({r[0] for r in symbols.values() if r and r[0] and r[0].startswith("_Z")})
    if not tool or not mangled:
        return
    try:
        out = subprocess.run([tool], input="\n".join(mangled) + "\n", check=True,
                             capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return
    readable = dict(zip(mangled, out))
    for address, found in symbols.items():
        if found and found[0] in readable:
            symbols[address] = (readable[found[0]], found[1])


def frame_text(address, modules, symbols):
    module = index_of(modules).holding(address)
    if module is None:
        return "0x%x" % address
    offset = "%s+0x%x" % (module.name, address - module.base)
    found = symbols.get(address)
    if found is None:
        return offset
    function, place = found
    if function and place:
        return "%s (%s)" % (function, place)
    if function:
        return "%s (%s)" % (function, offset)
    return "%s (%s)" % (offset, place)


def symbolize(modules, addresses, using="auto"):
    """{address: (function, place) or None} for the frames that lie in a
    module; memorydll-report names its frames through this too."""
    wanted = {}
    index = index_of(modules)
    for address in addresses:
        module = index.holding(address)
        if module is not None:
            wanted.setdefault(id(module), (module, set()))[1].add(address)
    symbols = {}
    for module, held in wanted.values():
        ordered = sorted(held)
        # Return addresses: the call is the byte before.
        found = lookup(module, [a - 1 - module.base + module.link_base for a in ordered], using)
        symbols.update(zip(ordered, found))
    demangle(symbols)
    return symbols


def read_modules(lines):
    """The Modules of a report's module dump lines."""
    found = (module_line(line) for line in lines if line.startswith("module "))
    return [Module(*m) for m in found if m is not None]
