"""Rows: the sites of one report, or two reports' sites matched by their
named stacks, with their figures; the flame graph's trie and the columns
the page's script reads."""

import operator
from array import array

from .runs import run_live

ROW_SUMS = ("live_bytes", "live_blocks", "peak_bytes", "peak_blocks", "allocations", "temporary")
SITE_FIELDS = {"live_bytes": "currentTotalSize", "live_blocks": "currentNumAllocs",
               "peak_bytes": "peakSize", "peak_blocks": "peakNumAllocs", "min": "minAllocSize",
               "max": "maxAllocSize", "peak_vf": "peakVisualFrameNumAllocs",
               "vf": "visualFrameNumAllocs", "peak_pf": "peakPhysicFrameNumAllocs",
               "pf": "physicFrameNumAllocs", "allocations": "allocations",
               "temporary": "temporary", "peak_temporary_per_frame": "peak_temporary_per_frame"}
COUNTS = ("allocations", "temporary", "peak_temporary_per_frame")
FIGURE_KEYS = tuple(SITE_FIELDS) + ("runs",)
FIGURE_INDEX = {key: i for i, key in enumerate(FIGURE_KEYS)}
FIELDS = tuple(SITE_FIELDS.values())
site_figures = operator.attrgetter(*FIELDS)
COUNTED = tuple(key in COUNTS for key in SITE_FIELDS)


class Figures(tuple):
    """One row's figures of one run, read by their names (FIGURE_KEYS): a
    tuple, a third of a dict's size for a million rows."""
    __slots__ = ()

    def __getitem__(self, key):
        return tuple.__getitem__(self, FIGURE_INDEX[key])


def figures(sites, counted=True):
    """One row's figures from its sites (several when two sites of a report
    name the same frames); None where a site does not know a figure, and for
    the counts of a run without a blocks file."""
    if len(sites) == 1:
        site = sites[0]
        # A figure below 0 is kept as it is (the site is flagged), never taken as 0.
        values = [None if v is None or count and not counted else v
                  for v, count in zip(site_figures(site), COUNTED)]
        values.append(site["runs"] if counted else None)
        return Figures(values)
    out = {}
    for key, field in SITE_FIELDS.items():
        values = [s.get(field) for s in sites]
        if key in COUNTS and not counted:
            out[key] = None
        elif not values or any(v is None for v in values):
            out[key] = None if sites else 0
        elif key in ROW_SUMS:
            out[key] = sum(values)
        else:
            out[key] = (min if key == "min" else max)(values)
    runs = [s["runs"] for s in sites]
    out["runs"] = None if not counted or any(r is None for r in runs) else \
        [value for r in runs for value in r]
    return Figures(out[key] for key in FIGURE_KEYS)


def make_rows(report, names, base=None, base_names=None):
    """[{"stack": [Frame], "new": figures, "base": figures or None}]: one per
    site, or with a base one per stack as both runs name it."""
    if base is None:
        counted = report.get("has_blocks", True)
        return [{"stack": [names[a] for a in s["frames"]], "new": figures([s], counted),
                 "base": None, "line": s["line"], "flags": s.flags} for s in report["sites"]]
    groups, order = {}, []
    for which, rep, nm in (("new", report, names), ("base", base, base_names)):
        for s in rep["sites"]:
            key = tuple(nm[a].key for a in s["frames"])
            group = groups.get(key)
            if group is None:
                group = groups[key] = {"stack": [nm[a] for a in s["frames"]], "new": [],
                                       "base": [], "line": s["line"] if which == "new" else None}
                order.append(group)
            group[which].append(s)
    for group in order:
        flags = [f for s in group["new"] if s.flags for f in s.flags] + \
            ["in the base: " + f for s in group["base"] if s.flags for f in s.flags]
        group["flags"] = flags or None
        group["new"] = figures(group["new"], report.get("has_blocks", True))
        group["base"] = figures(group["base"], base.get("has_blocks", True))
    return order


def live_in(fig, span):
    """Live (bytes, blocks) of a row's figures: at the dump, or the blocks
    allocated during span."""
    if span is None:
        return fig["live_bytes"] or 0, fig["live_blocks"] or 0
    return run_live(fig["runs"] or [], span)


def flame_trie(rows):
    """The rows' stacks merged by frame name from the outermost frame in:
    each node's label and parent (parents come first, numbered as a walk of
    the rows in order meets them), and each row's node; flat arrays."""
    labels, label_index, keys = [], {}, []
    for row in rows:
        key = []
        for frame in reversed(row["stack"]):
            index = label_index.get(frame.short)
            if index is None:
                index = label_index[frame.short] = len(labels)
                labels.append(frame.short)
            key.append(index)
        keys.append(tuple(key))
    del label_index
    # Sorted by their labels, stacks that share a prefix lie side by side, so
    # the trie grows along one path with no table of every node's children:
    # such a table of millions of nodes costs more than the trie itself.
    order = sorted(range(len(keys)), key=keys.__getitem__)
    t_parent, t_label, t_first = array("i", [-1]), array("i", [-1]), array("i", [-1])
    row_temp = array("i", bytes(4 * len(keys)))
    path, prev = [0], ()
    for r in order:
        key = keys[r]
        shared, most = 0, min(len(key), len(prev))
        while shared < most and key[shared] == prev[shared]:
            shared += 1
        del path[shared + 1:]
        for node in path[1:]:
            if t_first[node] > r:
                t_first[node] = r
        for index in key[shared:]:
            path.append(len(t_parent))
            t_parent.append(path[-2])
            t_label.append(index)
            t_first.append(r)
        row_temp[r] = path[-1]
        prev = key
    del order, keys, path, prev
    # A row in order meets as new the nodes it reaches first: the end of its
    # path whose first row is itself, outermost first.
    count = len(t_parent)
    number = array("i", bytes(4 * count))
    parent, node_label = array("i", [-1]) * count, array("i", [-1]) * count
    row_node, taken, chain = array("i", bytes(4 * len(row_temp))), 1, []
    for r, node in enumerate(row_temp):
        end = node
        while node > 0 and t_first[node] == r:
            chain.append(node)
            node = t_parent[node]
        for node in reversed(chain):
            number[node] = taken
            parent[taken] = number[t_parent[node]]
            node_label[taken] = t_label[node]
            taken += 1
        chain.clear()
        row_node[r] = number[end]
    return labels, parent, node_label, row_node


def json_default(value):
    """The flat arrays as the lists JSON writes, one at a time."""
    if isinstance(value, array):
        return value.tolist()
    raise TypeError("%r is not JSON serializable" % type(value).__name__)


def row_columns(rows, side):
    """The rows' figures of one run, a list per figure, and their blocks runs
    flattened: row i's runs are start[i] to start[i + 1]."""
    figures_of = [row[side] for row in rows]
    cols = {key: list(column) for key, column in zip(SITE_FIELDS, zip(*figures_of))} \
        if figures_of else {key: [] for key in SITE_FIELDS}
    runs = {"start": array("q", [0]), "first": [], "last": [], "size": [], "count": []}
    first, last, size, count, start = (runs[k] for k in ("first", "last", "size", "count", "start"))
    for figures_of_row in figures_of:
        flat = figures_of_row["runs"]
        if flat:
            first.extend(flat[0::4])
            last.extend(flat[1::4])
            size.extend(flat[2::4])
            count.extend(flat[3::4])
        start.append(len(first))
    return cols, runs


def timeline_rows(timeline):
    """The timeline as the page's script reads it: frame, time, live bytes,
    allocations, releases, largest, physics frames, pooled and heap bytes,
    live blocks."""
    if not timeline:
        return []
    c = timeline.columns
    return list(map(list, zip(c[0], c[1], timeline.live_bytes(), c[6], c[7], c[8], c[9], c[2],
                              c[4], map(operator.add, c[3], c[5]))))
