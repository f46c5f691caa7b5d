"""The timeline chart, drawn as inline SVG on the server side, and the
number forms the page shows."""

import html

# Above this many frames the chart keeps each pixel column's lowest and
# highest value instead of every frame.
CHART_POINTS = 50000


def fmt(n):
    return "{:,}".format(n)


def fmt_bytes(n):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(n) >= scale:
            return "%.3g %s" % (n / scale, unit)
    return "%d B" % n


def nice_ticks(low, high, count):
    """Whole numbers, 1, 2 or 5 times a power of ten apart."""
    if high <= low:
        return [low]
    raw = (high - low) / count
    magnitude = 10 ** (len(str(int(raw))) - 1) if raw >= 1 else 1
    step = next(m * magnitude for m in (1, 2, 5, 10) if (high - low) / (m * magnitude) <= count + 2)
    first = -(-int(low) // step) * step
    return list(range(first, int(high) + 1, step))


def chart_svg(rows, base_rows=None):
    """Live bytes and allocations against the frame number, as inline SVG;
    a base run's on the same axis, drawn behind. rows and base_rows are
    Timelines (or empty)."""
    width, left, right = 1200, 86, 16
    top_h, bottom_h, gap, axis = 230, 120, 40, 26
    plot_w = width - left - right
    height = 22 + top_h + gap + bottom_h + axis
    out = ['<svg id="chart" viewBox="0 0 %d %d" width="100%%" role="img" '
           'aria-label="live bytes and allocations per frame">' % (width, height)]
    if not rows and not base_rows:
        out.append('<text x="%d" y="40" class="muted">the timeline holds no frames</text></svg>'
                   % left)
        return "".join(out)
    both = [t for t in (rows, base_rows) if t]
    first, last = min(t.frames[0] for t in both), max(t.frames[-1] for t in both)
    span = max(last - first, 1)
    live = {id(t): t.live_bytes() for t in both}
    live_max = max(max(max(v) for v in live.values()), 1)
    alloc_max = max(max(max(t.column("allocations")) for t in both), 1)

    def x_of(frame):
        return left + (frame - first) * plot_w / span

    def series(rows, values, y0, h, vmax):
        frames = rows.frames
        if len(rows) > CHART_POINTS:
            # Each pixel column keeps its lowest and highest value, in frame order.
            columns = {}
            for f, v in zip(frames, values):
                c = int((f - first) * plot_w / span)
                lo, hi = columns.setdefault(c, [(f, v), (f, v)])
                if v < lo[1]:
                    columns[c][0] = (f, v)
                if v > hi[1]:
                    columns[c][1] = (f, v)
            points = []
            for c in sorted(columns):
                points.extend(sorted(set(columns[c])))
        else:
            points = list(zip(frames, values))
        return " ".join("%.1f,%.1f" % (x_of(f), y0 + h - v * h / vmax) for f, v in points)

    def y_axis(y0, h, vmax, label):
        parts = []
        # Byte ticks fall on round numbers of the unit they are shown in.
        scale = next((1 << s for s in (30, 20, 10) if label is fmt_bytes and vmax >= 1 << s), 1)
        for tick in [t * scale for t in nice_ticks(0, vmax / scale, 4)]:
            y = y0 + h - tick * h / vmax
            parts.append('<line class="grid" x1="%d" x2="%d" y1="%.1f" y2="%.1f"/>' %
                         (left, width - right, y, y))
            parts.append('<text class="tick" x="%d" y="%.1f" text-anchor="end">%s</text>' %
                         (left - 6, y + 4, html.escape(label(tick))))
        return "".join(parts)

    top_y, bottom_y = 22, 22 + top_h + gap
    out.append(y_axis(top_y, top_h, live_max, fmt_bytes))
    out.append(y_axis(bottom_y, bottom_h, alloc_max, fmt))
    if base_rows:
        out.append('<polyline id="chart-base-live-bytes" class="base" points="%s"/>' %
                   series(base_rows, live[id(base_rows)], top_y, top_h, live_max))
        out.append('<polyline id="chart-base-allocations" class="base" points="%s"/>' %
                   series(base_rows, base_rows.column("allocations"), bottom_y, bottom_h,
                          alloc_max))
    if rows:
        live_points = series(rows, live[id(rows)], top_y, top_h, live_max)
        out.append('<polygon class="area" points="%.1f,%d %s %.1f,%d"/>' %
                   (x_of(rows[0][0]), top_y + top_h, live_points, x_of(rows[-1][0]), top_y + top_h))
        out.append('<polyline id="chart-live-bytes" class="live" points="%s"/>' % live_points)
        out.append('<polyline id="chart-allocations" class="allocs" points="%s"/>' %
                   series(rows, rows.column("allocations"), bottom_y, bottom_h, alloc_max))
    against = " (grey: the base run)" if base_rows else ""
    out.append('<text class="label live-label" x="%d" y="%d">Live bytes (pooled + heap) at the '
               'end of each visual frame%s</text>' % (left, top_y - 8, against))
    out.append('<text class="label allocs-label" x="%d" y="%d">Allocations during each '
               'frame%s</text>' % (left, bottom_y - 8, against))
    axis_y = bottom_y + bottom_h
    for tick in nice_ticks(first, last, 10):
        x = x_of(tick)
        out.append('<line class="grid" x1="%.1f" x2="%.1f" y1="%d" y2="%d"/>' %
                   (x, x, axis_y, axis_y + 5))
        out.append('<text class="tick" x="%.1f" y="%d" text-anchor="middle">%s</text>' %
                   (x, axis_y + 18, fmt(tick)))
    out.append('<rect class="frame" x="%d" y="%d" width="%d" height="%d"/>' %
               (left, top_y, plot_w, top_h))
    out.append('<rect class="frame" x="%d" y="%d" width="%d" height="%d"/>' %
               (left, bottom_y, plot_w, bottom_h))
    out.append('<rect id="chart-hover" x="%d" y="%d" width="%d" height="%d" fill="transparent"/>'
               % (left, top_y, plot_w, axis_y - top_y))
    out.append("</svg>")
    return "".join(out)
