#!/usr/bin/env python3
"""The PDB host's leak report, symbolized on this machine: its frames are
named with their source lines from the PDB at the path the host records, or
beside the host under either name; with no PDB, or one of another build, they
stay module+offset. The host is copied into a directory of each case, with
its recorded directory or its GUID changed where the case needs it, and the
report is pointed at the copy. The report page's folded stacks end in the
leaking function too."""

import argparse
import os
import re
import shutil
import subprocess
import sys

parser = argparse.ArgumentParser()
for option in ("symbolizer", "report-tool", "report", "host", "pdb", "source", "scratch"):
    parser.add_argument("--" + option, required=True)
args = parser.parse_args()

with open(args.source, encoding="utf-8") as f:
    marked = {m.group(1): n for n, line in enumerate(f, 1)
              for m in [re.search(r"// line: (\w+)", line)] if m}
with open(args.report, encoding="utf-8") as f:
    report = f.read()
with open(args.host, "rb") as f:
    host = f.read()
host_name = os.path.basename(args.host)
recorded_dir = os.path.basename(os.path.dirname(args.pdb)).encode()
record = host.find(b"RSDS")
if record < 0 or recorded_dir not in host[record:record + 24 + 4096]:
    sys.exit("FAIL: %s records no PDB in %s" % (host_name, recorded_dir.decode()))


def moved(data):
    """The host recording a directory of the same length that does not exist."""
    at = data.index(recorded_dir, record)
    return data[:at] + b"x" * len(recorded_dir) + data[at + len(recorded_dir):]


def other_build(data):
    """The host of another build: its GUID differs from the PDB's."""
    return data[:record + 4] + bytes([data[record + 4] ^ 0xFF]) + data[record + 5:]


def same(data):
    return data


base_pdb = os.path.splitext(host_name)[0] + ".pdb"
recorded_pdb = os.path.basename(args.pdb)
# (case, the host's bytes, the PDB's name beside it or None, named?)
cases = [
    ("at the path it records", same, None, True),
    ("beside it, under its own base name", moved, base_pdb, True),
    ("beside it, under the name it records", moved, recorded_pdb, True),
    ("nowhere", moved, None, False),
    ("of another build, beside it and at its path", other_build, base_pdb, False),
]

named = [
    re.compile(r"#0 level::leakFromMsvcHost\(unsigned int\) \(\S*pdb_host\.cpp:%d\)$"
               % marked["leak"], re.M),
    re.compile(r"#1 pdbHostEntry \(\S*pdb_host\.cpp:%d\)$" % marked["caller"], re.M),
]
unnamed = re.compile(r"#0 %s\+0x[0-9a-f]+$" % re.escape(host_name), re.M)

fail = 0
shutil.rmtree(args.scratch, ignore_errors=True)
for i, (case, bytes_of, beside, expect_named) in enumerate(cases):
    place = os.path.join(args.scratch, str(i))
    os.makedirs(place)
    copy = os.path.join(place, host_name)
    with open(copy, "wb") as f:
        f.write(bytes_of(host))
    if beside:
        shutil.copy(args.pdb, os.path.join(place, beside))
    wine_path = "Z:" + copy.replace("/", "\\")
    text = re.sub(r"(?m)^(module .* path=).*\\" + re.escape(host_name) + "$",
                  lambda m: m.group(1) + wine_path, report)
    with open(os.path.join(place, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    run = subprocess.run([sys.executable, args.symbolizer, os.path.join(place, "report.txt")],
                         capture_output=True, text=True)
    out = run.stdout
    print("--- PDB %s\n%s%s" % (case, out, run.stderr))
    if run.returncode != 0:
        print("FAIL: the symbolizer failed (%s)" % case)
        fail = 1
    elif expect_named and not all(p.search(out) for p in named):
        print("FAIL: the host's frames are not named with their lines (%s)" % case)
        fail = 1
    elif not expect_named and (not unnamed.search(out) or "leakFromMsvcHost" in out):
        print("FAIL: the host's frames are named without their PDB (%s)" % case)
        fail = 1

folded = subprocess.run([sys.executable, args.report_tool, args.report, "--folded", "-"],
                        capture_output=True, text=True).stdout
print(folded)
if not re.search(r"(?m);level::leakFromMsvcHost\(unsigned int\) \d+$", folded):
    print("FAIL: no folded stack ends in the host's leaking function")
    fail = 1
sys.exit(fail)
