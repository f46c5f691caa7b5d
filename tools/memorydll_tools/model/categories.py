"""Categories over frames: each identifier's figures as runs of frames,
their peaks, the spans over a budget, the budgets matched to identifiers,
and the chart's columns."""

from ..formats.budgets import fold


def segments(categories):
    """{key: [(first frame, bytes, blocks)]}: each identifier's figures hold
    from a frame to the next one's, over the frames the file covers."""
    first = categories["first"]
    out = {}
    for key in categories["identifiers"]:
        b, n = categories["start"].get(key, (0, 0))
        out[key] = [(first, b, n)]
    for frame, groups in categories["changes"]:
        for key, b, n in groups:
            runs = out[key]
            if runs[-1][0] == frame:
                runs[-1] = (frame, b, n)
            else:
                runs.append((frame, b, n))
    return out


def clipped(runs, last, lo, hi):
    """(from, to, bytes) of the runs inside frames lo..hi (and the file's last)."""
    for i, (frame, b, _) in enumerate(runs):
        end = runs[i + 1][0] - 1 if i + 1 < len(runs) else last
        a, z = max(frame, lo), min(end, hi)
        if a <= z:
            yield a, z, b


def peak(runs, last, lo, hi):
    """(bytes, frame) of the highest figure in lo..hi, its first frame; None
    when no frame is covered."""
    best = None
    for a, _, b in clipped(runs, last, lo, hi):
        if best is None or b > best[0]:
            best = (b, a)
    return best


def over_spans(runs, last, lo, hi, limit):
    """[[A, B]]: the frames in lo..hi whose live bytes exceed limit, as
    spans of consecutive frames."""
    spans = []
    for a, z, b in clipped(runs, last, lo, hi):
        if b <= limit:
            continue
        if spans and spans[-1][1] + 1 == a:
            spans[-1][1] = z
        else:
            spans.append([a, z])
    return spans


def match_budgets(categories, budgets):
    """({key: budget}, [budgets naming no identifier of the run]). Names
    are matched without regard to ASCII letter case, as the registry
    matches them."""
    by_name = {}
    for key, ident in categories["identifiers"].items():
        by_name.setdefault((ident["kind"], fold(ident["name"])), key)
    matched, absent = {}, []
    for budget in budgets:
        key = by_name.get((budget["kind"], fold(budget["name"])))
        if key is None:
            absent.append(budget)
        else:
            matched[key] = budget
    return matched, absent


def category_rows(categories, budgets, span=None):
    """One row per identifier: its figures now, its peak and the spans over
    its budget in the frames covered (or in span, A to B, where it meets
    them), largest peak first; and the absent budgets."""
    runs = segments(categories)
    first, last = categories["first"], categories["last"]
    lo, hi = (first, last) if span is None else (max(first, span[0]), min(last, span[1]))
    matched, absent = match_budgets(categories, budgets)
    rows = []
    for key, ident in categories["identifiers"].items():
        top = peak(runs[key], last, lo, hi)
        budget = matched.get(key)
        now = categories["now"].get(key, (0, 0))
        spans = over_spans(runs[key], last, lo, hi, budget["limit"]) if budget else []
        rows.append({"key": key, "kind": ident["kind"], "index": ident["index"],
                     "name": ident["name"], "live_bytes": now[0], "live_blocks": now[1],
                     "peak_bytes": top[0] if top else None, "peak_frame": top[1] if top else None,
                     "budget": budget["limit"] if budget else None,
                     "budget_line": budget["line"] if budget else None,
                     "over_budget": spans,
                     "over_peaks": [peak(runs[key], last, a, b) for a, b in spans]})
    rows.sort(key=lambda r: (-(r["peak_bytes"] or 0), r["kind"], r["index"]))
    return rows, absent, runs


def columns(runs, first, last, width):
    """Each identifier's highest bytes in each of width columns of frames
    first..last: {key: [bytes]} and the columns' first frames."""
    frames = last - first + 1
    if frames <= 0:
        return {}, []
    width = min(width, frames)
    starts = [first + (c * frames) // width for c in range(width)]
    out = {}
    for key, key_runs in runs.items():
        values = [None] * width
        column = 0
        for a, z, b in clipped(key_runs, last, first, last):
            while column + 1 < width and starts[column + 1] <= a:
                column += 1
            c = column
            while c < width and starts[c] <= z:
                if values[c] is None or b > values[c]:
                    values[c] = b
                c += 1
        out[key] = values
    return out, starts


def rest_runs(runs, shown, first):
    """The summed bytes of every identifier not shown, as runs of frames."""
    events = {}
    total = 0
    for key, key_runs in runs.items():
        if key in shown:
            continue
        previous = 0
        for frame, b, _ in key_runs:
            if frame == first:
                total += b
            else:
                events[frame] = events.get(frame, 0) + b - previous
            previous = b
    out = [(first, total, 0)]
    for frame in sorted(events):
        total += events[frame]
        out.append((frame, total, 0))
    return out
