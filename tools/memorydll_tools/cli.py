"""The two programs' command lines: memorydll-report and
memorydll-symbolize, thin over the layers below."""

import argparse
import gc
import sys

from . import symbols
from .constants import PROGRAM
from .formats.budgets import parse_budgets
from .formats.histogram import parse_histogram
from .formats.lines import InputError
from .formats.report import site_frames
from .formats.traces import parse_traces
from .model.answer import Answer
from .model.categories import category_rows
from .model.runs import PEAK_BOUND, check_kinds, load_run, parse_span, span_range
from .outputs import budget_check, category_summary, folded_lines, run_warnings, summary, write_all
from .page.render import answer_page, no_shared_text
from .server import serve

REPORT_USAGE = """Turns a MemoryDll tracking build's report into one offline HTML page.

    memorydll-report REPORT [--timeline FRAMES] [--traces TRACES]
                     [--histogram SIZES] [--frames A-B]
                     [--base OLD [--base-timeline OLD_FRAMES]]
                     [-o PAGE.html] [--json SUMMARY.json] [--folded STACKS.txt]
    memorydll-report SNAPSHOT [--frames A-B] [--base OLD] [-o ...] [--json ...]
    memorydll-report ... [--budgets BUDGETS [--check-budgets]]
    memorydll-report --serve DIR [--port P] [--bind ADDR] [--budgets BUDGETS]

REPORT is a leak report or an allocation history (dump_active_allocations_to_file,
dump_allocations_to_file, MEMORYDLL_LEAK_REPORT). FRAMES is the per-frame
timeline (MEMORYDLL_TIMELINE); the blocks file the library writes beside it
(FRAMES.blocks: each site's live blocks by the frame that allocated them, its
allocations and temporary allocations) is read when it is there. TRACES is
the trace identifier report (memoryTraceReportToFile) and SIZES the size
histogram dump (histogramDumpToFile). The page holds the timeline chart, on
which a drag selects a span of frames (kept in the address as #frames=A-B)
that the totals, the flame graph, the sites and the block sizes then answer
for; a flame graph of live bytes, allocations, temporary allocations or peak
bytes by call stack; the sites, the block sizes, the trace identifiers and
the modules, with every frame named through memorydll-symbolize. It loads
nothing from elsewhere. --frames answers for frames A to B from the start;
--base compares with an earlier run, site by site as their stacks are named;
--json writes the same answers for scripts (docs/report-frames.md); --folded
writes the live bytes of each stack as "outer;inner;leaf bytes" lines for
other flame graph tools.

A SNAPSHOT (MEMORYDLL_SNAPSHOT_DIR) holds a report, its traces, histogram,
timeline and blocks in one file and stands in for all of them; OLD may be one
too. --serve DIR serves a live page on 127.0.0.1 that follows the snapshots
landing in DIR, and compares any two (docs/live-page.md).

--budgets BUDGETS holds the categories (FRAMES.categories beside the timeline,
or a snapshot's) to budgets, one a line: 'trace NAME LIMIT' or 'resource NAME
LIMIT', LIMIT in bytes or with KiB, MiB or GiB; --check-budgets prints each
span of frames over budget and exits with status 3 when there is one
(docs/categories.md).

Every input is read and checked in full before anything is written; bad
input is reported with its file and line, or its option, and leaves the
outputs untouched.
"""


# --check-budgets' status when a category is over its budget in the frames
# asked for (1 is bad input, 2 a bad command line).
OVER_BUDGET = 3


def load_symbolizer():
    """The module that names frames (tests stand a fake in for it)."""
    return symbols


def main(argv=None):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=REPORT_USAGE.splitlines()[0])
    parser.add_argument("report", nargs="?", help="leak report, allocation history or snapshot")
    parser.add_argument("--timeline", metavar="FRAMES", help="per-frame timeline (MEMORYDLL_TIMELINE);"
                        " FRAMES.blocks beside it is read when it is there")
    parser.add_argument("--traces", metavar="TRACES", help="trace identifier report")
    parser.add_argument("--histogram", metavar="SIZES", help="size histogram dump")
    parser.add_argument("--frames", metavar="A-B", help="answer for the live blocks allocated in "
                        "frames A to B (needs the blocks file)")
    parser.add_argument("--base", metavar="OLD", help="compare with this earlier report")
    parser.add_argument("--base-timeline", metavar="OLD_FRAMES", help="the base run's timeline")
    parser.add_argument("--budgets", metavar="BUDGETS", help="budgets per category, one a line: "
                        "'trace NAME LIMIT' or 'resource NAME LIMIT' (needs the categories file "
                        "FRAMES.categories, or a snapshot)")
    parser.add_argument("--check-budgets", action="store_true", help="print one line per span of "
                        "frames a category is over its budget in, and exit with status %d when "
                        "there is any" % OVER_BUDGET)
    parser.add_argument("-o", "--output", metavar="PAGE", help="the HTML page to write")
    parser.add_argument("--json", metavar="FILE", help="the summary for scripts ('-': stdout)")
    parser.add_argument("--folded", metavar="STACKS", help="folded stacks to write ('-': stdout)")
    parser.add_argument("--serve", metavar="DIR", help="serve the live page of the snapshots "
                        "in DIR (MEMORYDLL_SNAPSHOT_DIR)")
    parser.add_argument("--port", type=int, default=8765, help="--serve's port (default 8765; "
                        "0: any free one)")
    parser.add_argument("--bind", metavar="ADDR", default="127.0.0.1",
                        help="--serve's address (default 127.0.0.1, this machine only)")
    parser.add_argument("--using", choices=("auto", "addr2line", "llvm-symbolizer"),
                        default="auto", help="the symbol look-up tool (default: every one found)")
    args = parser.parse_args(argv)
    if args.serve is not None:
        return serve(args)
    if args.report is None:
        parser.error("give a REPORT or a snapshot, or --serve DIR")
    if args.check_budgets and not args.budgets:
        parser.error("--check-budgets needs --budgets BUDGETS")
    if not args.output and not args.folded and not args.json and not args.check_budgets:
        parser.error("nothing to write: give -o PAGE.html, --json FILE and/or --folded STACKS")
    if args.base_timeline and not args.base:
        parser.error("--base-timeline needs --base")
    # Millions of records and no cycles among them: the collector's passes
    # over them would cost a third of the run and free nothing.
    gc.disable()
    try:
        new = load_run(args.report, args.timeline)
        base = load_run(args.base, args.base_timeline) if args.base else None
        check_kinds(new, base)
        if args.frames is not None and new["timeline"] is None:
            raise InputError("--frames", 0, "needs --timeline (and the blocks file beside it)")
        span = None
        if args.frames is not None:
            for run, option in ((new, "--timeline"), (base, "--base-timeline")):
                if run is not None and run["blocks"] is None:
                    raise InputError("--frames", 0, "needs the blocks file %s.blocks beside the "
                                     "timeline, which is not there" % run["timeline_path"]
                                     if run["timeline_path"] else
                                     "with --base needs %s and its blocks file" % option)
            span = parse_span(args.frames, span_range(new, base))
        budgets = parse_budgets(args.budgets) if args.budgets else None
        if budgets is not None and new["categories"] is None:
            raise InputError("--budgets", 0, "needs the categories file %s.categories beside the "
                             "timeline, which is not there" % args.timeline if args.timeline else
                             "needs --timeline (and the categories file beside it) or a snapshot")
        extra = None
        if new["categories"] is not None:
            category, absent, _ = category_rows(new["categories"], budgets or [], span)
            extra = category_summary(category, absent)
            if budgets is None:
                del extra["absent_budgets"]
        traces = parse_traces(args.traces) if args.traces else new["traces"]
        histogram = parse_histogram(args.histogram) if args.histogram else new["histogram"]
        if args.histogram:
            histogram["path"] = args.histogram
        answer = Answer(new, base, symbols, args.using)
        page = answer_page(answer, traces, histogram, span, budgets=budgets) \
            if args.output else None
        summary_text = summary(answer, span, chunks=True, extra=extra) if args.json else None
        folded = folded_lines(new["report"]["sites"], answer.names) if args.folded else None
        write_all([(path, text) for path, text in ((args.output, page), (args.json, summary_text),
                                                   (args.folded, folded)) if text is not None])
        if not answer.shared:
            sys.stderr.write("%s: warning: %s\n" % (PROGRAM, no_shared_text(args.report, args.base)))
        for warning in run_warnings(new["report"], base and base["report"]):
            sys.stderr.write("%s: warning: %s\n" % (PROGRAM, warning))
        bounds = (PEAK_BOUND, "in the base: " + PEAK_BOUND)
        flagged = sum(1 for row in answer.rows
                      if any(f not in bounds for f in row.get("flags") or ()))
        bounded = sum(1 for row in answer.rows if any(f in bounds for f in row.get("flags") or ()))
        for count, what in ((flagged, "with figures the report wrapped at 32 bits or gave "
                             "negative"), (bounded, "whose peaks are a bound (several threads "
                                           "moved them at once)")):
            if count:
                sys.stderr.write("%s: warning: %d site%s %s: see \"flags\" in the summary and "
                                 "the page\n" % (PROGRAM, count, "" if count == 1 else "s", what))
        if args.check_budgets:
            lines, over = budget_check(category, absent, args.budgets)
            sys.stdout.write("".join(line + "\n" for line in lines))
            if over:
                return OVER_BUDGET
        elif budgets is not None:
            for b in absent:
                sys.stderr.write("%s: %s:%d: %s %s: no identifier of this name in the run\n" %
                                 (PROGRAM, args.budgets, b["line"], b["kind"], b["name"]))
    except InputError as error:
        sys.stderr.write("%s: %s\n" % (PROGRAM, error))
        return 1
    except OSError as error:
        sys.stderr.write("%s: %s\n" % (PROGRAM, error))
        return 1
    return 0


SYMBOLIZE_USAGE = """Prints a MemoryDll leak report with every frame symbolized.

    memorydll-symbolize [--using auto|addr2line|llvm-symbolizer] REPORT

The report's module dump says where each module was loaded; a frame is turned
into an address inside its module's file and looked up there, as
"function (file:line)", or given as "module+0xoffset" where no symbol is found.
ELF files and mingw PE files are read with addr2line from binutils
(i686-w64-mingw32-addr2line for 32-bit PE files, x86_64-w64-mingw32-addr2line
for PE32+ files); llvm-symbolizer is used
first where it is installed. A PE module built with MSVC keeps its symbols in
a PDB: the one beside the module (under the name the module records, or the
module's own base name) or at the path the module records, when its GUID and
age are the module's; llvm-symbolizer reads it. Paths of a report written
under Wine (Z:\\...) are taken as paths of this machine.
"""


def symbolize_main(argv=None):
    parser = argparse.ArgumentParser(prog="memorydll-symbolize",
                                     description=SYMBOLIZE_USAGE.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--using", choices=("auto", "addr2line", "llvm-symbolizer"),
                        default="auto", help="the look-up tool (default: every one found)")
    args = parser.parse_args(argv)
    try:
        with open(args.report, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as error:
        sys.exit("memorydll-symbolize: %s" % error)

    modules = symbols.ModuleIndex(symbols.read_modules(lines))
    addresses = set()
    for line in lines:
        if line.startswith("alloc "):
            addresses.update(site_frames(line)[1])
    found = symbols.symbolize(modules, addresses, args.using)

    out = []
    for line in lines:
        if not line.startswith("alloc "):
            out.append(line)
            continue
        head, frames = site_frames(line)
        out.append(head.rstrip())
        for i, address in enumerate(frames):
            out.append("    #%d %s" % (i, symbols.frame_text(address, modules, found)))
    sys.stdout.write("\n".join(out) + "\n")


    return 0
