"""What is written besides the page: the JSON summary for scripts, folded
stacks for other flame graph tools, and the writer that puts every output in
place whole or none."""

import json
import os
import sys
import tempfile

from .formats.lines import InputError
from .model.rows import live_in


SITE_KEYS = ("stack", "live_bytes", "live_blocks", "allocations", "temporary",
             "peak_temporary_per_frame", "peak_bytes")
BASE_KEYS = ("base_live_bytes", "base_live_blocks", "growth_bytes", "growth_blocks",
             "growth_allocations", "growth_temporary")
encode_text = json.encoder.encode_basestring_ascii


def scalar(value):
    """A value as json.dumps writes it."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if type(value) is int:
        return int.__repr__(value)
    if type(value) is str:
        return encode_text(value)
    return json.dumps(value)


def indented(value, depth):
    """json.dumps(value, indent=1) of a value at depth, for the few that are
    not sites."""
    pad, inner = "\n" + " " * depth, "\n" + " " * (depth + 1)
    if isinstance(value, dict) and value:
        return "{" + ",".join(inner + encode_text(k) + ": " + indented(v, depth + 1)
                              for k, v in value.items()) + pad + "}"
    if isinstance(value, (list, tuple)) and value:
        return "[" + ",".join(inner + indented(v, depth + 1) for v in value) + pad + "]"
    return "{}" if isinstance(value, dict) else "[]" if isinstance(value, (list, tuple)) \
        else scalar(value)


def site_text(values, keys, frames):
    """One site of the list, as json.dumps(..., indent=1) writes it there;
    frames holds each frame's text encoded, by its text."""
    stack = values[0]
    parts = ['  {\n   "stack": ']
    if stack:
        encoded = []
        for text in stack:
            e = frames.get(text)
            if e is None:
                e = frames[text] = encode_text(text)
            encoded.append(e)
        parts.append("[\n    " + ",\n    ".join(encoded) + "\n   ]")
    else:
        parts.append("[]")
    for key, value in zip(keys[1:], values[1:]):
        parts.append(',\n   "%s": %s' % (key, indented(value, 3) if type(value) is list
                                          else scalar(value)))
    parts.append("\n  }")
    return "".join(parts)


def site_values(row, span, compare):
    """A site's figures in the order of its keys, and the figure it is
    listed by; None for a site a span leaves out."""
    new, old = row["new"], row["base"]
    live_bytes, live_blocks = live_in(new, span)
    values = [[f.full for f in row["stack"]], live_bytes, live_blocks, new["allocations"],
              new["temporary"], new["peak_temporary_per_frame"], new["peak_bytes"]]
    if not compare:
        return (None if span is not None and not live_blocks else values), live_bytes
    base_bytes, base_blocks = live_in(old, span)
    if span is not None and not (live_blocks or base_blocks):
        return None, 0
    values += [base_bytes, base_blocks, live_bytes - base_bytes, live_blocks - base_blocks,
               None if None in (new["allocations"], old["allocations"])
               else new["allocations"] - old["allocations"],
               None if None in (new["temporary"], old["temporary"])
               else new["temporary"] - old["temporary"]]
    return values, live_bytes - base_bytes


def listed_order(rows, span, compare, totals):
    """The indexes of the rows listed, largest figure first and then by
    stack, as the summary lists its sites; totals gets their sums."""
    order = []
    for i, row in enumerate(rows):
        values, figure = site_values(row, span, compare)
        if values is None:
            continue
        for t, v in enumerate(values[1:3] + (values[7:9] if compare else [])):
            totals[t] += v
        order.append((-figure, i))
    order.sort()
    # Equal figures go by their stacks' texts, as compared lists; the texts
    # are made for those rows only, while they are sorted.
    out, at = [], 0
    while at < len(order):
        end = at + 1
        while end < len(order) and order[end][0] == order[at][0]:
            end += 1
        group = [i for _, i in order[at:end]]
        if len(group) > 1:
            group.sort(key=lambda i: [f.full for f in rows[i]["stack"]])
        out.extend(group)
        at = end
    return out


def summary_chunks(report, rows, span, base=None, shared=True, root=None, extra=None):
    """The summary for scripts (docs/report-frames.md keeps its keys stable),
    as the pieces of its text: the same bytes as json.dumps(..., indent=1)
    of it, made a site at a time."""
    compare = base is not None
    keys = SITE_KEYS + (BASE_KEYS if compare else ())
    totals = [0, 0, 0, 0]
    listed = listed_order(rows, span, compare, totals)
    out = {"report": report["path"], "kind": report["kind"],
           "frames": list(span) if span else None, "source_root": root,
           "live_bytes": totals[0], "live_blocks": totals[1],
           "sampled_bytes": report["sampled_bytes"]}
    # What makes the answer less than whole, and sites whose figures the
    # report wrapped or gave negative; keys present only when there are some.
    warnings = run_warnings(report, base)
    if warnings:
        out["warnings"] = warnings
    flagged = sum(1 for i in listed if rows[i].get("flags"))
    if flagged:
        out["flagged_sites"] = flagged
    if compare:
        out.update(base=base["path"], base_live_bytes=totals[2], base_live_blocks=totals[3],
                   shares_symbolized_frames=shared)
        out["growth_bytes"] = out["live_bytes"] - out["base_live_bytes"]
        out["growth_blocks"] = out["live_blocks"] - out["base_live_blocks"]
    out.update(extra or {})
    yield "{" + "".join("\n %s: %s," % (encode_text(k), indented(v, 1)) for k, v in out.items())
    if not listed:
        yield '\n "sites": []\n}\n'
        return
    yield '\n "sites": [\n'
    frames = {}
    for n, i in enumerate(listed):
        values = site_values(rows[i], span, compare)[0]
        flags = rows[i].get("flags")
        text = site_text(values + [flags], keys + ("flags",), frames) if flags else \
            site_text(values, keys, frames)
        yield text + (",\n" if n + 1 < len(listed) else "\n")
    yield " ]\n}\n"


def run_warnings(report, base=None):
    """The run-level warnings of a report and of its base."""
    theirs = base.get("warnings") or () if base is not None else ()
    return list(report.get("warnings") or ()) + ["in the base: " + w for w in theirs]


def summary_json(report, rows, span, base=None, shared=True, root=None, extra=None):
    return "".join(summary_chunks(report, rows, span, base, shared, root, extra))


def summary(answer, span=None, chunks=False, extra=None):
    """The summary of an Answer: its text, or with chunks its pieces; extra
    keys (the categories) go before the sites."""
    base = answer.base and answer.base["report"]
    return (summary_chunks if chunks else summary_json)(
        answer.new["report"], answer.rows, span, base, answer.shared, answer.root, extra)


CATEGORY_KEYS = ("name", "kind", "index", "live_bytes", "live_blocks", "peak_bytes",
                 "peak_frame", "budget", "over_budget")


def category_summary(rows, absent):
    """The summary's categories, largest peak first, and the budgets that
    name no identifier of the run."""
    return {"categories": [{k: r[k] for k in CATEGORY_KEYS} for r in rows],
            "absent_budgets": [{"kind": b["kind"], "name": b["name"], "budget": b["limit"],
                                "line": b["line"]} for b in absent]}


def budget_check(rows, absent, path):
    """--check-budgets: one line per span of frames a category is over its
    budget in, and one per budget naming nothing; whether any was over."""
    lines, over = [], False
    for r in rows:
        for (a, b), (peak, frame) in zip(r["over_budget"], r["over_peaks"]):
            over = True
            lines.append("over budget: %s %s in frames %d-%d: peak %s bytes in frame %d, budget "
                         "%s bytes" % (r["kind"], r["name"], a, b, "{:,}".format(peak), frame,
                                       "{:,}".format(r["budget"])))
    for b in absent:
        lines.append("absent: %s %s (%s:%d): no identifier of this name in the run" %
                     (b["kind"], b["name"], path, b["line"]))
    if not over:
        lines.append("within budget: %d categories, %d of them with a budget" %
                     (len(rows), len([r for r in rows if r["budget"] is not None])))
    return lines, over


def folded_lines(sites, names):
    stacks = {}
    for site in sites:
        if site["currentTotalSize"] <= 0:
            continue
        key = ";".join(names[a].short.replace(";", ":") for a in reversed(site["frames"])) or "(no frames)"
        stacks[key] = stacks.get(key, 0) + site["currentTotalSize"]
    return "".join("%s %d\n" % (k, v) for k, v in sorted(stacks.items()))


def write_text(f, text):
    """A text, or the pieces of one."""
    if isinstance(text, str):
        f.write(text)
    else:
        for piece in text:
            f.write(piece)


def write_all(outputs):
    """Every output whole or, on any failure, none: each goes to a temporary
    file beside its place first, and all are moved in only when all are
    written. An output's text may come as its pieces, written as they come."""
    staged, direct = [], []
    try:
        for path, text in outputs:
            if path == "-":
                continue
            if os.path.exists(path) and not os.path.isfile(path):
                # A device or a pipe (/dev/null, /dev/stdout) is written to,
                # never replaced by a file of its name.
                direct.append((path, text))
                continue
            try:
                directory = os.path.dirname(os.path.abspath(path))
                handle, temporary = tempfile.mkstemp(prefix=".memorydll-report-", dir=directory)
                staged.append((temporary, path))
                with os.fdopen(handle, "w", encoding="utf-8") as f:
                    write_text(f, text)
                os.chmod(temporary, 0o644)
            except OSError as error:
                raise InputError(path, 0, "cannot be written: %s" % (error.strerror or error))
        for temporary, path in staged:
            os.replace(temporary, path)
        staged = []
    finally:
        for temporary, _ in staged:
            try:
                os.unlink(temporary)
            except OSError:
                pass
    for path, text in direct:
        try:
            with open(path, "w", encoding="utf-8") as f:
                write_text(f, text)
        except OSError as error:
            raise InputError(path, 0, "cannot be written: %s" % (error.strerror or error))
    for path, text in outputs:
        if path == "-":
            write_text(sys.stdout, text)
