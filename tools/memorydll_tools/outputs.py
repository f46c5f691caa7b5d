"""What is written besides the page: the JSON summary for scripts, folded
stacks for other flame graph tools, and the writer that puts every output in
place whole or none."""

import json
import os
import sys
import tempfile

from .formats.lines import InputError
from .model.rows import live_in


def summary_json(report, rows, span, base=None, shared=True, root=None):
    """The summary for scripts (docs/report-frames.md keeps its keys stable)."""
    sites = []
    for row in rows:
        new, old = row["new"], row["base"]
        live_bytes, live_blocks = live_in(new, span)
        site = {"stack": [f.full for f in row["stack"]], "live_bytes": live_bytes,
                "live_blocks": live_blocks, "allocations": new["allocations"],
                "temporary": new["temporary"],
                "peak_temporary_per_frame": new["peak_temporary_per_frame"],
                "peak_bytes": new["peak_bytes"]}
        if old is not None:
            base_bytes, base_blocks = live_in(old, span)
            site.update(base_live_bytes=base_bytes, base_live_blocks=base_blocks,
                        growth_bytes=live_bytes - base_bytes, growth_blocks=live_blocks - base_blocks,
                        growth_allocations=None if None in (new["allocations"], old["allocations"])
                        else new["allocations"] - old["allocations"],
                        growth_temporary=None if None in (new["temporary"], old["temporary"])
                        else new["temporary"] - old["temporary"])
            if span is not None and not (live_blocks or base_blocks):
                continue
        elif span is not None and not live_blocks:
            continue
        sites.append(site)
    key = "growth_bytes" if base is not None else "live_bytes"
    sites.sort(key=lambda s: (-s[key], s["stack"]))
    out = {"report": report["path"], "kind": report["kind"],
           "frames": list(span) if span else None, "source_root": root,
           "live_bytes": sum(s["live_bytes"] for s in sites),
           "live_blocks": sum(s["live_blocks"] for s in sites),
           "sampled_bytes": report["sampled_bytes"]}
    if base is not None:
        out.update(base=base["path"], base_live_bytes=sum(s["base_live_bytes"] for s in sites),
                   base_live_blocks=sum(s["base_live_blocks"] for s in sites),
                   shares_symbolized_frames=shared)
        out["growth_bytes"] = out["live_bytes"] - out["base_live_bytes"]
        out["growth_blocks"] = out["live_blocks"] - out["base_live_blocks"]
    out["sites"] = sites
    return json.dumps(out, indent=1) + "\n"


def summary(answer, span=None):
    base = answer.base and answer.base["report"]
    return summary_json(answer.new["report"], answer.rows, span, base, answer.shared, answer.root)


def folded_lines(sites, names):
    stacks = {}
    for site in sites:
        if site["currentTotalSize"] <= 0:
            continue
        key = ";".join(names[a].short.replace(";", ":") for a in reversed(site["frames"])) or "(no frames)"
        stacks[key] = stacks.get(key, 0) + site["currentTotalSize"]
    return "".join("%s %d\n" % (k, v) for k, v in sorted(stacks.items()))


def write_all(outputs):
    """Every output whole or, on any failure, none: each goes to a temporary
    file beside its place first, and all are moved in only when all are
    written."""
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
                    f.write(text)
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
                f.write(text)
        except OSError as error:
            raise InputError(path, 0, "cannot be written: %s" % (error.strerror or error))
    for path, text in outputs:
        if path == "-":
            sys.stdout.write(text)
