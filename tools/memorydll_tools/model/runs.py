"""A run: a report with its timeline and blocks file, or a snapshot holding
them all, read and checked; the blocks joined to their sites; spans."""

import re

from ..constants import END_MARK
from ..formats.blocks import blocks_path, parse_blocks
from ..formats.categories import categories_path, parse_categories
from ..formats.histogram import parse_histogram
from ..formats.lines import InputError
from ..formats.report import KIND_NAMES, Site, parse_report
from ..formats.snapshot import is_snapshot, parse_snapshot, read_section
from ..formats.timeline import parse_timeline
from ..formats.traces import parse_traces

SPAN = re.compile(r"^([0-9]+)-([0-9]+)$")
# The report's %d figures are 32-bit: a site's bytes past 2 GiB wrap.
WRAP = 1 << 32


def quads(runs):
    """The (first, last, size, count) of each of a site's flat runs."""
    it = iter(runs)
    return zip(it, it, it, it)


def run_live(runs, span=None):
    """(bytes, blocks) of the flat runs, or of their part inside span (A, B)."""
    size_sum = blocks = 0
    if span is None:
        for first, last, size, count in quads(runs):
            k = count * (last - first + 1)
            blocks += k
            size_sum += size * k
        return size_sum, blocks
    a, b = span
    for first, last, size, count in quads(runs):
        first, last = max(first, a), min(last, b)
        if first <= last:
            k = count * (last - first + 1)
            blocks += k
            size_sum += size * k
    return size_sum, blocks


def flag(site, text):
    if site.flags is None:
        site.flags = []
    site.flags.append(text)


def apply_full_figures(report):
    """The figures the library gives in full beside a site whose 32-bit
    ones wrapped take their place, the site flagged with what its line said."""
    if not report["full_figures"]:
        return
    by_stack = {}
    for site in report["sites"]:
        by_stack.setdefault(tuple(site.frames), []).append(site)
    for live, peak, frames, number in report["full_figures"]:
        sites = by_stack.get(tuple(frames))
        if not sites:
            raise InputError(report["path"], number, "full figures for a stack that no site "
                             "line has")
        site = sites.pop(0)
        for key, value in (("currentTotalSize", live), ("peakSize", peak)):
            if site[key] != value:
                if (value - site[key]) % WRAP:
                    raise InputError(report["path"], number, "the full %s=%d is not what the "
                                     "site's line (line %d) gives, %d, wrapped at 32 bits" %
                                     (key, value, site.line, site[key]))
                flag(site, "%s=%d wrapped at 32 bits: %d in full, as the report gives it" %
                     (key, site[key], value))
                site[key] = value


# What a site's '# peak bounded:' line says of it.
PEAK_BOUND = "peak is a bound: several threads moved the site at once"


def bounded_sites(report):
    """The sites whose '# peak bounded:' lines say their peaks are a bound,
    matched by stack as full figures are: one line per site of the report."""
    if not report["bounded_peaks"]:
        return []
    by_stack, out = {}, []
    for site in report["sites"]:
        by_stack.setdefault(tuple(site.frames), []).append(site)
    for frames, number in report["bounded_peaks"]:
        sites = by_stack.get(tuple(frames))
        if not sites:
            raise InputError(report["path"], number, "a bounded peak for a stack that no site "
                             "line has")
        out.append(sites.pop(0))
    return out


def flag_figures(report):
    """Figures still negative once the full ones are in: a count below 0 is
    said as it is; bytes below 0 with blocks live wrapped, and are shown as
    the least they can be."""
    for site in report["sites"]:
        for key in ("currentNumAllocs", "peakNumAllocs"):
            value = site[key]
            if value is not None and value < 0:
                flag(site, "%s=%d is negative: more releases than allocations were counted "
                     "at the site" % (key, value))
        for key in ("currentTotalSize", "peakSize"):
            value = site[key]
            if value is not None and value < 0:
                if site.currentNumAllocs is not None and site.currentNumAllocs < 0 and \
                        key == "currentTotalSize":
                    flag(site, "%s=%d is negative: more bytes released than allocated were "
                         "counted at the site" % (key, value))
                    continue
                flag(site, "%s=%d wrapped at 32 bits: shown as %d, the least it can be (the "
                     "report gives no full figure)" % (key, value, value % WRAP))
                site[key] = value % WRAP


def disagree(report, blocks, site, b, what):
    report_at = "%s:%d" % (report["path"], site.line) if site.line else report["path"]
    blocks_at = "%s:%d" % (blocks["path"], b["line"]) if b is not None else blocks["path"]
    if report["path"] == blocks["path"]:
        report_at, blocks_at = "its report section", "its blocks section"
    raise InputError(report["path"], 0, "%s and %s disagree: %s; they are not of one moment "
                     "(is one of them left from an earlier run?)" % (report_at, blocks_at, what))


def attach_blocks(report, blocks):
    """Joins each blocks site to its alloc line by stack; a site that only
    the blocks file lists (nothing live, but allocations counted) joins the
    report's sites with its other figures unknown. Written at one moment,
    the two agree: a blocks file lists every site that holds blocks, with at
    least the blocks its line counts (more only for a site whose counters
    were reset while it held blocks); one that does not is refused."""
    report["has_blocks"] = blocks is not None
    apply_full_figures(report)
    # Only the report's own lines, before the blocks file adds sites; said last.
    bounded = bounded_sites(report)
    for site in report["sites"]:
        site.update(allocations=None, temporary=None, peak_temporary_per_frame=None, runs=None)
    if blocks is not None:
        join_blocks(report, blocks)
    flag_figures(report)
    for site in bounded:
        flag(site, PEAK_BOUND)


def join_blocks(report, blocks):
    """Each blocks site onto its alloc line, as attach_blocks says."""
    # A sampled run's lines are weighted estimates of its raw sampled blocks.
    exact = report["sampled_bytes"] is None
    waiting = {}
    for site in report["sites"]:
        waiting.setdefault(tuple(site["frames"]), []).append(site)
    for b in blocks["sites"]:
        matches = waiting.get(tuple(b["frames"]))
        if matches:
            site = matches.pop(0)
            if exact:
                live_bytes, live_blocks = run_live(b["runs"])
                line_bytes = site.currentTotalSize
                if live_blocks == site.currentNumAllocs and live_bytes != line_bytes and \
                        (live_bytes - line_bytes) % WRAP == 0:
                    flag(site, "currentTotalSize=%d wrapped at 32 bits: %d in full, from the "
                         "blocks file" % (line_bytes, live_bytes))
                    site.currentTotalSize = line_bytes = live_bytes
                if live_blocks < site.currentNumAllocs or line_bytes >= 0 and \
                        live_bytes < line_bytes:
                    disagree(report, blocks, site, b, "the site holds %d blocks of %d bytes "
                             "in the report, %d blocks of %d bytes in the blocks file" %
                             (site.currentNumAllocs, line_bytes, live_blocks, live_bytes))
        else:
            live_bytes, live_blocks = run_live(b["runs"])
            site = Site((len(b["frames"]), None, None, live_blocks, live_bytes) + (None,) * 6,
                        b["frames"], None)
            report["sites"].append(site)
        site["allocations"] = b["allocations"]
        site["temporary"] = b["temporary"]
        site["peak_temporary_per_frame"] = b["peak_temporary_per_frame"]
        site["runs"] = b["runs"]
    # Sites the blocks file leaves out allocated nothing since the last
    # reset, and hold nothing.
    for site in report["sites"]:
        if site["runs"] is None:
            if site.currentNumAllocs > 0:
                disagree(report, blocks, site, None, "the report's site holds %d blocks, and "
                         "the blocks file lists no site of its stack" % site.currentNumAllocs)
            site.update(allocations=0, temporary=0, peak_temporary_per_frame=0, runs=())
    # Joined: a million sites' lines are not kept twice.
    blocks["sites"] = []


def end_warnings(timeline, timeline_path, blocks):
    """What the end marks say of a timeline and its blocks file, written
    together by one library: one with the mark beside one without means the
    other was cut, and is refused; neither with it (a library from before
    end marks, or both cut at a line end) is read, and said."""
    timeline_ended = timeline is not None and timeline.ended is not None
    blocks_ended = blocks is not None and blocks["ended"] is not None
    if blocks is not None and timeline_ended != blocks_ended:
        cut, last, whole = (blocks["path"], blocks["lines"], timeline_path) if timeline_ended \
            else (timeline_path, len(timeline) + 1, blocks["path"])
        raise InputError(cut, last, "the file ends without the end mark %r that %s, written "
                         "with it, has: it is cut off" % (END_MARK, whole))
    unmarked = [path for path, ended in ((timeline_path, timeline_ended),
                                         (blocks and blocks["path"], blocks_ended))
                if path and not ended]
    if not unmarked:
        return []
    return ["%s %s without the end mark %r: written by a library from before end marks, or "
            "cut off at a line end, so not known to be whole" %
            (" and ".join(unmarked), "end" if len(unmarked) > 1 else "ends", END_MARK)]


def load_snapshot(path, lines=None):
    head, sections = parse_snapshot(path, lines)
    report = read_section(path, sections, "report", parse_report)
    timeline = read_section(path, sections, "timeline", parse_timeline)
    blocks = read_section(path, sections, "blocks", parse_blocks)
    traces = read_section(path, sections, "traces", parse_traces)
    histogram = read_section(path, sections, "histogram", parse_histogram) \
        if sections["histogram"][1] else None
    if histogram is not None:
        histogram["path"] = path
    try:
        attach_blocks(report, blocks)
    except InputError as error:
        # A line of the report's own (full figures, a bounded peak) is said at
        # the snapshot's line, as read_section says the section's errors.
        if not error.line:
            raise
        raise InputError(path, sections["report"][0] + error.line,
                         "in the report section: %s" % error.message) from None
    # Whole by its own end line, with or without its sections' end marks.
    report["warnings"] = []
    # Snapshots of a library from before the categories have no such section.
    categories = read_section(path, sections, "categories", parse_categories) \
        if "categories" in sections else None
    return {"path": path, "report": report, "timeline": timeline, "blocks": blocks,
            "timeline_path": None, "traces": traces, "histogram": histogram, "snapshot": head,
            "categories": categories, "categories_path": path}


def load_run(report_path, timeline_path):
    """A report with its timeline and the blocks file beside it, or a
    snapshot holding all of them, checked."""
    if is_snapshot(report_path):
        if timeline_path:
            raise InputError(timeline_path, 0, "%s is a snapshot, which holds its own timeline"
                             % report_path)
        return load_snapshot(report_path)
    known = {}
    report = parse_report(report_path, known=known)
    timeline = parse_timeline(timeline_path) if timeline_path else None
    found = blocks_path(timeline_path) if timeline_path else None
    blocks = parse_blocks(found, known=known) if found else None
    warnings = end_warnings(timeline, timeline_path, blocks)
    attach_blocks(report, blocks)
    report["warnings"] = warnings
    categories_file = categories_path(timeline_path) if timeline_path else None
    categories = parse_categories(categories_file) if categories_file else None
    return {"path": report_path, "report": report, "timeline": timeline, "blocks": blocks,
            "timeline_path": timeline_path, "traces": None, "histogram": None, "snapshot": None,
            "categories": categories, "categories_path": categories_file}


def check_kinds(new, base):
    if base is not None and base["report"]["kind"] != new["report"]["kind"]:
        raise InputError(base["path"], base["report"]["kind_line"],
                         "the base is %s (%s) but %s is %s (%s): compare reports of one kind"
                         % (KIND_NAMES[base["report"]["kind"]], base["report"]["kind"],
                            new["path"], KIND_NAMES[new["report"]["kind"]],
                            new["report"]["kind"]))


def span_range(*runs):
    """The frames a span may cover: those of the timelines and the frames of
    the blocks files' dumps."""
    frames = [f for run in runs if run and run["timeline"] for f in
              (run["timeline"].frames[0], run["timeline"].frames[-1])]
    frames += [run["blocks"]["frame"] for run in runs if run and run["blocks"]]
    return [min(frames), max(frames)] if frames else None


def parse_span(text, allowed, option="--frames"):
    m = SPAN.match(text)
    if not m:
        raise InputError(option, 0, "%r is not A-B (the first and last frame, e.g. 1200-1500)"
                         % text)
    span = (int(m.group(1)), int(m.group(2)))
    if span[0] > span[1]:
        raise InputError(option, 0, "%s is reversed: the first frame comes after the last" % text)
    if span[0] < allowed[0] or span[1] > allowed[1]:
        raise InputError(option, 0, "%s lies outside the frames %d-%d that the timeline and "
                         "the blocks file cover" % (text, allowed[0], allowed[1]))
    return span
