"""The categories' part of the page: the chart of live bytes by category
over frames, with budget lines and the frames over budget marked, and the
table beside it."""

import html

from ..model.categories import columns, rest_runs
from .chart import fmt, fmt_bytes, nice_ticks

# The largest categories drawn on their own; the rest are one band.
SHOWN = 8
# Columns of the chart: each holds its frames' highest figure.
WIDTH, LEFT, RIGHT, TOP, PLOT_H, AXIS = 1200, 86, 16, 22, 260, 26
COLUMNS = WIDTH - LEFT - RIGHT


def chart_data(categories, rows, runs):
    """What the page's script draws and redraws: the shown keys and their
    colours, every category's column maxima, the rest's, the axis."""
    first, last = categories["first"], categories["last"]
    shown = [r["key"] for r in rows[:SHOWN] if (r["peak_bytes"] or 0) > 0]
    cols, starts = columns(runs, first, last, COLUMNS)
    rest = rest_runs(runs, set(shown), first)
    rest_cols = columns({"rest": rest}, first, last, COLUMNS)[0].get("rest", [])
    peaks = [r["peak_bytes"] or 0 for r in rows if r["key"] in shown]
    budgets = [r["budget"] for r in rows if r["key"] in shown and r["budget"] is not None]
    top = max(peaks + budgets + [max((v or 0) for v in rest_cols) if rest_cols else 0, 1])
    return {"first": first, "last": last, "starts": starts, "shown": shown,
            "colors": {k: i for i, k in enumerate(shown)}, "columns": cols,
            "rest": rest_cols, "top": top}


def chart_geometry():
    """Where the plot lies in the chart's box, for the script's own lines."""
    return {"left": LEFT, "width": COLUMNS, "top": TOP, "height": PLOT_H}


def x_of(frame, first, last):
    return LEFT + (frame - first) * COLUMNS / max(last - first + 1, 1)


def y_of(value, top):
    return TOP + PLOT_H - max(value, 0) * PLOT_H / top


def polyline_points(values, starts, first, last, top):
    points = []
    for c, v in enumerate(values):
        if v is None:
            continue
        x0 = x_of(starts[c], first, last)
        x1 = x_of(starts[c + 1] if c + 1 < len(starts) else last + 1, first, last)
        y = y_of(v, top)
        points.append("%.1f,%.1f %.1f,%.1f" % (x0, y, x1, y))
    return " ".join(points)


def category_marks(row, color, chart):
    """A category's line, its budget line and its spans over budget."""
    e = html.escape
    first, last, top = chart["first"], chart["last"], chart["top"]
    out = ['<polyline class="cat-line cat-c%d" data-key="%s" points="%s"/>' %
           (color, e(row["key"]), polyline_points(chart["columns"][row["key"]], chart["starts"],
                                                  first, last, top))]
    if row["budget"] is not None:
        y = y_of(row["budget"], top)
        out.append('<line class="cat-budget cat-c%d" data-key="%s" x1="%d" x2="%d" '
                   'y1="%.1f" y2="%.1f"/>' % (color, e(row["key"]), LEFT, WIDTH - RIGHT, y, y))
        for a, b in row["over_budget"]:
            x0, x1 = x_of(a, first, last), x_of(b + 1, first, last)
            out.append('<rect class="cat-over" data-key="%s" data-first="%d" data-last="%d" '
                       'x="%.1f" y="%d" width="%.1f" height="%d"/>' %
                       (e(row["key"]), a, b, x0, TOP, max(x1 - x0, 1), PLOT_H))
    return "".join(out)


def category_chart_svg(rows, chart):
    first, last, top = chart["first"], chart["last"], chart["top"]
    height = TOP + PLOT_H + AXIS
    out = ['<svg id="category-chart" viewBox="0 0 %d %d" width="100%%" role="img" '
           'aria-label="live bytes by category over frames">' % (WIDTH, height)]
    if last < first:
        out.append('<text x="%d" y="40" class="muted">the categories file covers no frame</text>'
                   '<g id="cat-selected"></g></svg>' % LEFT)
        return "".join(out)
    scale = next((1 << s for s in (30, 20, 10) if top >= 1 << s), 1)
    for tick in [t * scale for t in nice_ticks(0, top / scale, 4)]:
        y = y_of(tick, top)
        out.append('<line class="grid" x1="%d" x2="%d" y1="%.1f" y2="%.1f"/>' %
                   (LEFT, WIDTH - RIGHT, y, y))
        out.append('<text class="tick" x="%d" y="%.1f" text-anchor="end">%s</text>' %
                   (LEFT - 6, y + 4, html.escape(fmt_bytes(tick))))
    if chart["rest"]:
        band = polyline_points(chart["rest"], chart["starts"], first, last, top)
        if band:
            out.append('<polygon id="cat-rest" class="cat-rest" points="%.1f,%d %s %.1f,%d"/>' %
                       (x_of(first, first, last), TOP + PLOT_H, band,
                        x_of(last + 1, first, last), TOP + PLOT_H))
    by_key = {r["key"]: r for r in rows}
    for key in chart["shown"]:
        out.append(category_marks(by_key[key], chart["colors"][key], chart))
    out.append('<g id="cat-selected"></g>')
    axis_y = TOP + PLOT_H
    for tick in nice_ticks(first, last, 10):
        x = x_of(tick, first, last)
        out.append('<line class="grid" x1="%.1f" x2="%.1f" y1="%d" y2="%d"/>' %
                   (x, x, axis_y, axis_y + 5))
        out.append('<text class="tick" x="%.1f" y="%d" text-anchor="middle">%s</text>' %
                   (x, axis_y + 18, fmt(tick)))
    out.append('<text class="label" x="%d" y="%d">Live bytes by category at the end of each '
               'visual frame: the %d largest, the rest as one grey band; dashed: budgets; red: '
               'frames over budget</text>' % (LEFT, TOP - 8, len(chart["shown"])))
    out.append('<rect class="frame" x="%d" y="%d" width="%d" height="%d"/>' %
               (LEFT, TOP, COLUMNS, PLOT_H))
    out.append("</svg>")
    return "".join(out)


def spans_text(spans):
    return ", ".join("%s" % fmt(a) if a == b else "%s–%s" % (fmt(a), fmt(b)) for a, b in spans)


def category_table(rows, absent, chart):
    e = html.escape
    out = ['<table id="categories"><thead><tr><th></th><th>Category</th><th>Kind</th>'
           '<th class="num">Live bytes</th><th class="num">Live blocks</th>'
           '<th class="num">Peak bytes</th><th class="num">Peak frame</th>'
           '<th class="num">Budget</th><th>Frames over budget</th></tr></thead><tbody>']
    for r in rows:
        color = chart["colors"].get(r["key"])
        swatch = '<span class="swatch cat-c%d"></span>' % color if color is not None else ""
        over = ' class="over"' if r["over_budget"] else ""
        out.append('<tr data-key="%s"%s><td>%s</td><td class="cat-name">%s</td><td>%s</td>'
                   '<td class="num">%s</td><td class="num">%s</td><td class="num">%s</td>'
                   '<td class="num">%s</td><td class="num">%s</td><td class="cat-spans">%s</td>'
                   '</tr>' % (e(r["key"]), over, swatch, e(r["name"]), e(r["kind"]),
                              fmt(r["live_bytes"]), fmt(r["live_blocks"]),
                              fmt(r["peak_bytes"]) if r["peak_bytes"] is not None else "",
                              fmt(r["peak_frame"]) if r["peak_frame"] is not None else "",
                              fmt(r["budget"]) if r["budget"] is not None else "",
                              e(spans_text(r["over_budget"]))))
    for b in absent:
        out.append('<tr class="absent"><td></td><td class="cat-name">%s</td><td>%s</td>'
                   '<td colspan="4" class="muted">absent: no identifier of this name in the run'
                   '</td><td class="num">%s</td><td></td></tr>' %
                   (e(b["name"]), e(b["kind"]), fmt(b["limit"])))
    out.append("</tbody></table>")
    return "".join(out)
