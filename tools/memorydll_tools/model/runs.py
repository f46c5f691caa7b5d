"""A run: a report with its timeline and blocks file, or a snapshot holding
them all, read and checked; the blocks joined to their sites; spans."""

import re

from ..formats.blocks import blocks_path, parse_blocks
from ..formats.categories import categories_path, parse_categories
from ..formats.histogram import parse_histogram
from ..formats.lines import InputError
from ..formats.report import KIND_NAMES, Site, parse_report
from ..formats.snapshot import is_snapshot, parse_snapshot, read_section
from ..formats.timeline import parse_timeline
from ..formats.traces import parse_traces

SPAN = re.compile(r"^([0-9]+)-([0-9]+)$")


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


def attach_blocks(report, blocks):
    """Joins each blocks site to its alloc line by stack; a site that only
    the blocks file lists (nothing live, but allocations counted) joins the
    report's sites with its other figures unknown."""
    report["has_blocks"] = blocks is not None
    for site in report["sites"]:
        site.update(allocations=None, temporary=None, peak_temporary_per_frame=None, runs=None)
    if blocks is None:
        return
    waiting = {}
    for site in report["sites"]:
        waiting.setdefault(tuple(site["frames"]), []).append(site)
    for b in blocks["sites"]:
        matches = waiting.get(tuple(b["frames"]))
        if matches:
            site = matches.pop(0)
        else:
            live_bytes, live_blocks = run_live(b["runs"])
            site = Site((len(b["frames"]), None, None, live_blocks, live_bytes) + (None,) * 6,
                        b["frames"], None)
            report["sites"].append(site)
        site["allocations"] = b["allocations"]
        site["temporary"] = b["temporary"]
        site["peak_temporary_per_frame"] = b["peak_temporary_per_frame"]
        site["runs"] = b["runs"]
    # Sites the blocks file leaves out allocated nothing since the last reset.
    for site in report["sites"]:
        if site["runs"] is None:
            site.update(allocations=0, temporary=0, peak_temporary_per_frame=0, runs=())
    # Joined: a million sites' lines are not kept twice.
    blocks["sites"] = []


def load_snapshot(path):
    head, sections = parse_snapshot(path)
    report = read_section(path, sections, "report", parse_report)
    timeline = read_section(path, sections, "timeline", parse_timeline)
    blocks = read_section(path, sections, "blocks", parse_blocks)
    traces = read_section(path, sections, "traces", parse_traces)
    histogram = read_section(path, sections, "histogram", parse_histogram) \
        if sections["histogram"][1] else None
    if histogram is not None:
        histogram["path"] = path
    attach_blocks(report, blocks)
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
    attach_blocks(report, blocks)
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
