"""The page's HTML: the parts a page of one run (or two compared) is made
of, the offline page around them and the live page's shell, with the
assets inlined and a policy that allows only their hashes."""

import base64
import functools
import itertools
import hashlib
import html
import json
import os
import re
import secrets
from array import array

from ..model.categories import category_rows
from ..model.rows import flame_trie, json_default, row_columns, timeline_rows
from ..model.runs import span_range
from ..model.sizes import SIZE_LIMITS, size_rows
from ..outputs import run_warnings
from .categories import category_chart_svg, category_table, chart_data, chart_geometry
from .chart import CHART_POINTS, chart_svg, fmt

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")
# The page's own script: its pure functions first, then what drives the page.
PAGE_SCRIPTS = ("core.js", "page.js")
# What the page says of a trace identifier whose '# peak bounded:' line names it.
TRACE_BOUND = "peak is a bound: several threads moved it at once"
# A report's note that counts peaks that are a bound (histogram, site).
BOUND_COUNT = re.compile(r"^[a-z]+ peaks bounded: [0-9]+ ")


@functools.lru_cache(maxsize=None)
def asset(name):
    with open(os.path.join(ASSETS, name), encoding="utf-8") as f:
        return f.read()


def page_script():
    return "".join(asset(name) for name in PAGE_SCRIPTS)


def source_hash(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode()


def policy(style, scripts, connect=False):
    """Nothing from elsewhere, and of what is inline only the style and the
    scripts written here, by their hashes."""
    return ("default-src 'none'; style-src %s; script-src %s; img-src data:%s" %
            (source_hash(style), " ".join(source_hash(s) for s in scripts),
             "; connect-src 'self'" if connect else ""))


def page(title, header, main, data, style, scripts, connect=False):
    """The page skeleton with its style and scripts inlined."""
    return asset("page.html").format(
        title=title, policy=policy(style, scripts, connect), style=style, header=header,
        live=asset("live-section.html") if connect else "", main=main, data=data,
        scripts="".join("<script>%s</script>" % s for s in scripts))


def script_json(data):
    """JSON that cannot end its script element or open another."""
    return "".join(script_json_pieces(data))


def escape_script(text):
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


JSON_STEP = 1 << 16


def json_pieces(value):
    """json.dumps(value) in compact form, as pieces: a dict of strings key by
    key and a long list a slice at a time, so that the text of a million
    sites is never held whole."""
    def dumps(v):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False, default=json_default)
    if isinstance(value, dict) and all(isinstance(k, str) for k in value):
        yield "{"
        for i, (key, item) in enumerate(value.items()):
            yield ("," if i else "") + dumps(key) + ":"
            yield from json_pieces(item)
        yield "}"
    elif isinstance(value, (list, array)) and len(value) > JSON_STEP:
        yield "["
        for i in range(0, len(value), JSON_STEP):
            yield ("," if i else "") + dumps(value[i:i + JSON_STEP])[1:-1]
        yield "]"
    else:
        yield dumps(value)


def script_json_pieces(data):
    # Each escape is of one character, so piece by piece is the same as whole.
    return map(escape_script, json_pieces(data))


def table(head, rows, attrs=""):
    e = html.escape
    out = ["<table%s><thead><tr>" % attrs]
    numeric = [bool(rows) and isinstance(c, int) for c in (rows[0] if rows else head)]
    out.extend('<th class="num">%s</th>' % e(h) if n else "<th>%s</th>" % e(h)
               for h, n in zip(head, numeric))
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>" + "".join(
            '<td class="num">%s</td>' % e(fmt(c)) if isinstance(c, int) else "<td>%s</td>" % e(c)
            for c in row) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def header_html(parts):
    e = html.escape
    return '<h1 id="page-title">%s</h1><div class="sub" id="page-sub">%s</div>' % (
        e(parts["title"]), e(parts["sub"]))


def build_page(new, rows, root=None, traces=None, histogram=None, base=None, span=None,
               shared=True, budgets=None):
    """The offline page: new and base are runs as load_run reads them."""
    return "".join(page_pieces(new, rows, root, traces, histogram, base, span, shared, budgets))


def page_pieces(new, rows, root=None, traces=None, histogram=None, base=None, span=None,
                shared=True, budgets=None):
    """The offline page as the pieces of its text: the data's text, the
    bulk of a large page, is made as it is written."""
    parts = page_parts(new, rows, root, traces, histogram, base, span, shared, budgets)
    mark = "\0data-%s\0" % secrets.token_hex(8)
    text = page(html.escape(parts["title"]), header_html(parts), parts["main"],
                '<script type="application/json" id="report-data">%s</script>' % mark,
                asset("page.css"), [page_script()])
    head, _, tail = text.partition(mark)
    return itertools.chain((head,), script_json_pieces(parts["data"]), (tail,))


def answer_page(answer, traces, histogram, span=None, parts=False, budgets=None):
    """The offline page of an Answer, or with parts the pieces the live page
    sets in place."""
    return (page_parts if parts else page_pieces)(answer.new, answer.rows, answer.root, traces,
                                                 histogram, answer.base, span, answer.shared,
                                                 budgets)


def shell_page(directory):
    """The live page before its first snapshot, and its policy: the page's
    own script, the list of snapshots and the script that follows them."""
    e = html.escape
    title = "MemoryDll live: %s" % directory
    style, scripts = asset("page.css") + asset("live.css"), [page_script(), asset("live.js")]
    text = page(e(title), header_html({"title": title, "sub": "waiting for the first whole snapshot"}),
                '<p class="muted" id="live-waiting">No snapshot read yet from %s.</p>' % e(directory),
                "", style, scripts, connect=True)
    return text, policy(style, scripts, connect=True)


def no_shared_text(new_path, base_path):
    return ("the base %s shares no symbolized frame with %s: every site is counted as new or "
            "gone (is it a report of another host, or were its modules not found?)" %
            (base_path, new_path))


def signed(n):
    return ("+" if n > 0 else "−" if n < 0 else "") + fmt(abs(n))


def category_parts(new, budgets):
    """The categories' section and the data its script reads, or ("", None)
    without a categories file."""
    categories = new.get("categories")
    if categories is None:
        return "", None
    rows, absent, runs = category_rows(categories, budgets or [])
    chart = chart_data(categories, rows, runs)
    by_frames = {tuple(int(f, 16) for f in text.split("<-")) if text else (): key
                 for text, key in categories["sites"].items()}
    data = {"chart": chart, "geometry": chart_geometry(),
            "rows": [{k: r[k] for k in ("key", "name", "kind", "budget", "over_budget")}
                     for r in rows],
            "rowCategory": [by_frames.get(tuple(s["frames"])) for s in new["report"]["sites"]]}
    section = ('<section id="category-section"><h2>Memory by category</h2>%s'
               '<div id="category-status" class="note"></div>%s<p class="note">Live bytes and '
               'blocks of each trace identifier (heap blocks charged to it) and resource counter '
               '(what the host counted) at the end of each visual frame, frames %s to %s. Click '
               'a category to draw it and to keep the flame graph and the sites to its '
               'allocations (a resource counter has none); click it again to show all.</p>'
               '</section>' % (category_chart_svg(rows, chart), category_table(rows, absent, chart),
                               fmt(categories["first"]), fmt(categories["last"])))
    return section, data



def flagged_site(row):
    """A flagged site as a host developer finds it: its innermost frame, and
    its line in the report."""
    frame = row["stack"][0].shown if row["stack"] else "without frames"
    where = " (line %d of the report)" % row["line"] if row["line"] else ""
    return "site %s%s" % (frame, where)

def page_parts(new, rows, root=None, traces=None, histogram=None, base=None, span=None,
               shared=True, budgets=None):
    """What a page of new (against base) shows: its title and subtitle as
    text, the body of its main element as HTML and the data its script reads;
    the offline page and the live page's every update are made of these."""
    e = html.escape
    report, timeline = new["report"], new["timeline"]
    compare = base is not None
    shown, full, text_index = [], [], {}

    def text_id(frame):
        i = text_index.get(frame.full)
        if i is None:
            i = text_index[frame.full] = len(full)
            full.append(frame.full)
            shown.append(frame.shown)
        return i

    labels, parent, node_label, row_node = flame_trie(rows)
    cols, runs = row_columns(rows, "new")
    data = {"mode": "compare" if compare else "single", "root": root,
            "texts": shown, "full": full, "stacks": [array("i", map(text_id, r["stack"])) for r in rows],
            "lines": [r["line"] for r in rows],
            "labels": labels, "parent": parent, "nodeLabel": node_label, "rowNode": row_node,
            "cols": cols, "runs": runs, "hasBlocks": new["blocks"] is not None,
            "timeline": timeline_rows(timeline), "span": list(span) if span else None,
            "spanRange": span_range(new, base),
            "sizeLimits": list(SIZE_LIMITS)}
    if compare:
        data["bcols"], data["bruns"] = row_columns(rows, "base")
        data["baseHasBlocks"] = base["blocks"] is not None
        data["baseTimeline"] = timeline_rows(base["timeline"])
    frames = [f for t in (timeline, base and base["timeline"]) if t
              for f in (t.frames[0], t.frames[-1])]
    data["axis"] = [min(frames), max(frames)] if frames else None

    # The live totals, of the dump or of a span, are the script's to fill:
    # it sums the same columns for every view.
    if compare:
        cards = [("Growth in live bytes", "", "total-growth-bytes"),
                 ("Growth in live blocks", "", "total-growth-blocks"),
                 ("Live bytes", "", "total-live-bytes"),
                 ("Base live bytes", "", "base-live-bytes"),
                 ("Stacks grown / shrunk", "", "total-grown")]
    else:
        cards = [("Live bytes", "", "total-live-bytes"),
                 ("Live blocks", "", "total-live-blocks"),
                 ("Sites listed", fmt(len(rows)), "total-sites")]
    if timeline and not compare:
        peak = max(timeline.live_bytes())
        cards.append(("Frames recorded", fmt(len(timeline)), "total-frames"))
        cards.append(("Peak live bytes in the timeline", fmt(peak), "timeline-peak"))
        cards.append(("Allocations in the timeline", fmt(sum(timeline.column("allocations"))),
                      "timeline-allocations"))
    if traces is not None:
        cards.append(("Trace identifiers' bytes", fmt(traces["total"]), "total-trace-bytes"))
    card_html = "".join('<div class="card"><div class="card-label" id="%s-label">%s</div>'
                        '<div class="card-value" id="%s">%s</div></div>' % (c, e(a), c, e(b))
                        for a, b, c in cards)

    base_timeline = base["timeline"] if compare else None
    if timeline or base_timeline:
        chart = chart_svg(timeline or [], base_timeline)
        shown_rows = timeline or base_timeline
        chart_note = ("%s frames, %s to %s, %.3g s. Move the pointer over the chart for a "
                      "frame's figures." % (fmt(len(shown_rows)), fmt(shown_rows[0][0]),
                                            fmt(shown_rows[-1][0]),
                                            shown_rows[-1][1] - shown_rows[0][1]))
        if new["blocks"] is not None:
            chart_note += (" Drag across it to ask what frames A to B allocated that is still "
                           "live; a click or Escape clears the span.")
        else:
            chart_note += (" No blocks file (%s.blocks) beside the timeline: a span of frames "
                           "cannot be asked." % os.path.basename(new["timeline_path"] or ""))
        if len(shown_rows) > CHART_POINTS:
            chart_note += " Each pixel column shows its frames' lowest and highest values."
    else:
        chart = ""
        chart_note = ("No timeline given. Run the host with MEMORYDLL_TIMELINE=frames.tsv and "
                      "pass --timeline frames.tsv.")

    size_table = size_rows(report, histogram)
    size_max = max([r[4] for r in size_table] + [1])
    size_html = ['<table id="sizes"><thead><tr><th>Served by</th><th>Sizes</th>'
                 '<th class="num">Live blocks</th><th class="num">Live bytes</th>%s<th class="bar-col"></th>'
                 '</tr></thead><tbody>' % ('<th class="num" title="the peaks of its sizes, '
                                           'summed">Peak blocks</th>' if histogram else "")]
    for label, caller, kind, blocks, size_sum, peak in size_table:
        size_html.append('<tr class="%s"><td>%s</td><td>%s</td><td class="num">%s</td>'
                         '<td class="num">%s</td>%s<td class="bar-col"><div class="bar %s" '
                         'data-width="%.1f"></div></td></tr>' %
                         (kind, e(label), e(caller), fmt(blocks), fmt(size_sum),
                          '<td class="num">%s</td>' % fmt(peak) if histogram else "", kind,
                          100.0 * max(size_sum, 0) / size_max))
    size_html.append("</tbody></table>")
    size_note = ("From the size histogram dump %s: every live block at its size. Blocks of up "
                 "to 84 bytes from the main thread come from the pool classes." % e(
                     os.path.basename(histogram["path"])) if histogram else
                 "From the sites: each site's live blocks at its mean block size (pass "
                 "--histogram with a histogramDumpToFile dump for exact sizes). Blocks of up to "
                 "84 bytes from the main thread come from the pool classes.")
    if compare:
        size_note = "The new run's. " + size_note

    if traces is None:
        trace_html = ('<p class="muted">No trace identifier report given (write one with '
                      'memoryTraceReportToFile and pass --traces).</p>')
    elif not traces["rows"]:
        trace_html = '<p class="muted">No trace identifier holds blocks.</p>'
    else:
        # A column for the peaks that are a bound, only when there are some.
        bounded = any(t["peakBounded"] for t in traces["rows"])
        trace_html = table(("Identifier", "Index", "Bytes", "Peak bytes", "Smallest block",
                            "Largest block", "Blocks", "Peak blocks") + ("Peaks",) * bounded,
                           [(t["name"], t["index"], t["bytes"], t["peakBytes"], t["minBlock"],
                             t["maxBlock"], t["allocs"], t["peakAllocs"]) +
                            ("a bound" if t["peakBounded"] else "",) * bounded
                            for t in traces["rows"]], ' id="traces"')

    module_html = table(("Base", "Size", "Path"),
                        [("0x%x" % b, fmt(s), p) for b, s, p in report["modules"]],
                        ' id="modules"') if report["modules"] else \
        '<p class="muted">The report lists no modules.</p>'
    summary = report["summary"]
    source = new["path"]
    if compare:
        title = "MemoryDll compare: %s against %s" % (os.path.basename(source),
                                                      os.path.basename(base["path"]))
        subtitle = "%s against the base %s" % (source, base["path"])
    else:
        title = "MemoryDll report: %s" % os.path.basename(source)
        subtitle = source
    # The counts of peaks that are a bound are no shortfall: they go with the flags.
    bound_counts = [n for n in report["notes"] if BOUND_COUNT.match(n)]
    shortfall = [n for n in report["notes"] if not BOUND_COUNT.match(n)]
    notes = ('<section id="shortfall"><h2>Not everything was kept</h2><p>The tracking build ran '
             'short of memory for its own tables, so the figures below leave out:</p><ul>%s</ul>'
             '</section>' % "".join("<li>%s</li>" % e(n) for n in shortfall) if shortfall else "")
    flagged = ["%s: %s" % (flagged_site(row), f) for row in rows if row.get("flags")
               for f in row["flags"]]
    flagged += ["trace identifier %s [%d]: %s" % (t["name"], t["index"], TRACE_BOUND)
                for t in (traces or {"rows": ()})["rows"] if t["peakBounded"]]
    warnings = run_warnings(report, base and base["report"]) + bound_counts
    if warnings or flagged:
        notes += ('<section id="flagged"><h2>Figures to read with care</h2><ul>%s</ul></section>'
                  % "".join("<li>%s</li>" % e(w) for w in warnings + flagged))
    if report["sampled_bytes"]:
        notes += ('<section id="sampled"><h2>Sampled</h2><p>One allocation per %s bytes was '
                  'recorded with its stack: the site figures are estimates. The totals, the '
                  'timeline and the histogram are exact.</p></section>'
                  % e(fmt(report["sampled_bytes"])))
    if compare and not shared:
        notes += ('<section id="no-shared-frames"><h2>Nothing in common</h2><p>%s</p></section>'
                  % e(no_shared_text(source, base["path"])))
    if root:
        notes += '<p class="note" id="source-root">Source files are shown below %s.</p>' % e(root)

    kind = ("every allocation site" if report["kind"] == "all allocations" else
            "the sites with blocks outstanding")
    categories_html, data["categories"] = category_parts(new, budgets) if not compare \
        else ("", None)
    main = asset("main.html").format(
        notes=notes, cards=card_html, chart=chart, categories=categories_html,
        chart_note=e(chart_note), sizes="".join(size_html), size_note=size_note,
        traces=trace_html, modules=module_html,
        flame_title="Growth by call stack" if compare else "Live bytes by call stack",
        summary=e("hash table: %s buckets, %s populated, %s elements, longest chain %s" %
                  (fmt(summary["hashSize"]), fmt(summary["populated"]),
                   fmt(summary["totalElements"]), fmt(summary["longestChain"]))))
    return {"title": title, "sub": "%s · %s" % (subtitle, kind), "main": main, "data": data}
