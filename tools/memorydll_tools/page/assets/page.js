// The page of one report's data: the offline page runs it once; the live
// page again for every snapshot, with the view the reader chose (keep) and
// after the previous run's dispose().
window.memorydllPage = function (data, keep) {
"use strict";
var listeners = [];
// Listeners outside the page's own elements, removed on dispose.
function on(target, type, fn) { target.addEventListener(type, fn); listeners.push([target, type, fn]); }
window.memorydllPageData = data;
var svgNS = "http://www.w3.org/2000/svg";
var compare = data.mode === "compare", n = data.stacks.length;
var core = memorydllCore, fmt = core.fmt, signed = core.signed;
function el(name, text, cls) {
  var e = document.createElement(name);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
var runs = core.typedRuns(data.runs), bruns = compare ? core.typedRuns(data.bruns) : null;
// Typed arrays in place of the parsed ones: far less for the garbage
// collector to walk on a page of 10,000 sites.
delete data.runs; delete data.bruns;
data.parent = Int32Array.from(data.parent); data.nodeLabel = Int32Array.from(data.nodeLabel);
data.rowNode = Int32Array.from(data.rowNode);
[data.cols, data.bcols].forEach(function (cols) {
  for (var k in cols || {}) if (cols[k].indexOf(null) < 0) cols[k] = Float64Array.from(cols[k]);
});
var canSpan = data.hasBlocks && !!data.spanRange && (!compare || data.baseHasBlocks);

// What every view answers for: the span (or the dump) and the flame kind.
var state = {span: null, kind: "live", category: null}, answer = null, views = [], viewOf = {};
function compute() {
  var a = {};
  if (state.span) {
    var s = core.spanLive(runs, n, state.span[0], state.span[1]);
    a.live_bytes = s[0]; a.live_blocks = s[1];
    if (compare) { s = core.spanLive(bruns, n, state.span[0], state.span[1]); a.base_live_bytes = s[0]; a.base_live_blocks = s[1]; }
  } else {
    a.live_bytes = data.cols.live_bytes; a.live_blocks = data.cols.live_blocks;
    if (compare) { a.base_live_bytes = data.bcols.live_bytes; a.base_live_blocks = data.bcols.live_blocks; }
  }
  var rows = [];
  for (var i = 0; i < n; i++)
    if ((!state.span || a.live_blocks[i] || (compare && a.base_live_blocks[i])) && ofCategory(i)) rows.push(i);
  a.rows = rows;
  // The other kinds of the flame graph are the whole run's: the category
  // alone narrows them.
  a.categoryRows = null;
  if (state.category) {
    a.categoryRows = [];
    for (var j = 0; j < n; j++) if (ofCategory(j)) a.categoryRows.push(j);
  }
  a.cache = {};
  answer = a;
}
// A site is a category's when its last counted allocation was charged to
// it (the categories file's site lines).
var rowCategory = data.categories ? data.categories.rowCategory : null;
function ofCategory(i) { return !state.category || (rowCategory !== null && rowCategory[i] === state.category); }
function column(key) {
  var c = answer.cache[key];
  if (c) return c;
  if (answer[key]) c = answer[key];
  else if (key.indexOf("growth_") === 0) {
    var k = key.slice(7), ours = answer[k] || data.cols[k], theirs = answer["base_" + k] || data.bcols[k];
    c = core.minus(ours, theirs, n);
  } else if (key.indexOf("base_") === 0) c = data.bcols[key.slice(5)];
  else c = data.cols[key];
  answer.cache[key] = c;
  return c;
}
function refresh() { compute(); views.forEach(function (v) { v(); }); }

// Totals: exact bytes and blocks, as the cards show them.
views.push(function () {
  function sum(key) { var c = column(key), t = 0; answer.rows.forEach(function (i) { t += c[i] || 0; }); return t; }
  function set(id, text) { var e = document.getElementById(id); if (e) e.textContent = text; }
  var where = state.span ? " allocated in frames " + fmt(state.span[0]) + "\u2013" + fmt(state.span[1]) : "";
  if (compare) {
    var gb = sum("growth_live_bytes"), gk = sum("growth_live_blocks"), grown = 0, shrunk = 0, g = column("growth_live_bytes");
    answer.rows.forEach(function (i) { if (g[i] > 0) grown++; else if (g[i] < 0) shrunk++; });
    set("total-growth-bytes", signed(gb)); set("total-growth-blocks", signed(gk));
    set("total-live-bytes", fmt(sum("live_bytes"))); set("base-live-bytes", fmt(sum("base_live_bytes")));
    set("total-grown", fmt(grown) + " / " + fmt(shrunk));
    set("total-growth-bytes-label", "Growth in live bytes" + where);
    set("total-growth-blocks-label", "Growth in live blocks" + where);
    set("total-live-bytes-label", "Live bytes" + where);
    set("base-live-bytes-label", "Base live bytes" + where);
  } else {
    set("total-live-bytes", fmt(sum("live_bytes"))); set("total-live-blocks", fmt(sum("live_blocks")));
    set("total-sites", fmt(answer.rows.length));
    set("total-live-bytes-label", "Live bytes" + where);
    set("total-live-blocks-label", "Live blocks" + where);
    set("total-sites-label", state.span ? "Sites with blocks from those frames" : "Sites listed");
  }
});

// Timeline: the figures of the frame under the pointer, and the span.
(function () {
  var hover = document.getElementById("chart-hover"), rows = data.timeline, status = document.getElementById("span-status");
  var shade = document.getElementById("chart-span");
  views.push(function () {
    if (shade && hover) {
      if (state.span) place(state.span[0], state.span[1]); else shade.style.display = "none";
    }
    if (state.span) {
      status.className = "active";
      status.textContent = "Frames " + fmt(state.span[0]) + " to " + fmt(state.span[1]) +
        ": the totals, the flame graph's live bytes, the sites and the block sizes answer for the live blocks allocated in them. A click on the chart or Escape clears it.";
    } else if (status.className === "active") { status.className = ""; status.textContent = ""; }
  });
  if (!hover || !data.axis) return;
  var cursor = document.getElementById("chart-cursor"), readout = document.getElementById("chart-readout");
  var svg = document.getElementById("chart");
  var x0 = +hover.getAttribute("x"), w = +hover.getAttribute("width");
  var first = data.axis[0], span = Math.max(data.axis[1] - first, 1);
  function xOf(f) { return x0 + (f - first) / span * w; }
  function place(a, b) {
    var left = xOf(Math.max(a, first) - 0.5), right = xOf(Math.min(b, data.axis[1]) + 0.5);
    left = Math.max(left, x0); right = Math.min(right, x0 + w);
    // From the chart's own units to the page's pixels.
    var scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    var top = +hover.getAttribute("y"), height = +hover.getAttribute("height");
    shade.style.left = (left * scale).toFixed(1) + "px"; shade.style.width = (Math.max(right - left, 1) * scale).toFixed(1) + "px";
    shade.style.top = (top * scale).toFixed(1) + "px"; shade.style.height = (height * scale).toFixed(1) + "px";
    shade.style.display = "block";
  }
  function frameAt(evt) {
    var box = svg.getBoundingClientRect();
    var x = (evt.clientX - box.left) * svg.viewBox.baseVal.width / box.width;
    return Math.max(first, Math.min(data.axis[1], Math.round(first + (x - x0) / w * span)));
  }
  var nearest = core.nearest;
  function describe(r) {
    return "frame " + fmt(r[0]) + " at " + r[1].toFixed(3) + " s: live " +
      fmt(r[2]) + " bytes in " + fmt(r[9]) + " blocks (pooled " + fmt(r[7]) + ", heap " + fmt(r[8]) +
      "), " + fmt(r[3]) + " allocations, " + fmt(r[4]) + " releases, largest " + fmt(r[5]) +
      " bytes, " + fmt(r[6]) + " physics frames";
  }
  var drag = null;
  function show(evt) {
    var frame = frameAt(evt), r = nearest(rows, frame) || nearest(data.baseTimeline, frame);
    if (drag !== null) {
      if (Math.abs(evt.clientX - drag.x) > 3) drag.moved = true;
      if (drag.moved) place(Math.min(drag.frame, frame), Math.max(drag.frame, frame));
    }
    if (!r) return;
    var cx = xOf(r[0]);
    var scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    cursor.style.left = (cx * scale).toFixed(1) + "px";
    cursor.style.top = (+hover.getAttribute("y") * scale).toFixed(1) + "px";
    cursor.style.height = (+hover.getAttribute("height") * scale).toFixed(1) + "px";
    cursor.style.display = "block";
    var text = describe(r), b = compare ? nearest(data.baseTimeline, r[0]) : null;
    if (b && b[0] === r[0] && rows.length) text += "; base: live " + fmt(b[2]) + " bytes, " + fmt(b[3]) + " allocations";
    readout.textContent = text;
  }
  hover.addEventListener("mousemove", show);
  on(window, "resize", function () { if (state.span) place(state.span[0], state.span[1]); });
  hover.addEventListener("mouseleave", function () { cursor.style.display = "none"; });
  if (!canSpan) return;
  hover.style.cursor = "crosshair";
  hover.addEventListener("mousedown", function (evt) { evt.preventDefault(); drag = {frame: frameAt(evt), x: evt.clientX, moved: false}; });
  on(window, "mouseup", function (evt) {
    if (drag === null) return;
    var d = drag, frame = frameAt(evt);
    drag = null;
    if (d.moved || Math.abs(evt.clientX - d.x) > 3) setSpan([Math.min(d.frame, frame), Math.max(d.frame, frame)]);
    else setSpan(null);
  });
})();

// The span lives in the address as #frames=A-B.
function setSpan(span, keepAddress) {
  state.span = span;
  if (!keepAddress) {
    var url = location.href.split("#")[0] + (span ? "#frames=" + span[0] + "-" + span[1] : "");
    try { history.replaceState(null, "", url); } catch (err) { location.hash = span ? "frames=" + span[0] + "-" + span[1] : ""; }
  }
  refresh();
}
function spanFromAddress() {
  var h = decodeURIComponent(location.hash || ""), status = document.getElementById("span-status");
  if (!h || h === "#") return null;
  var m = /^#frames=(\d+)-(\d+)$/.exec(h), why = null;
  if (!m) why = "is not #frames=A-B";
  else if (!canSpan) why = "asks for a span, but this page has no blocks file to answer it";
  else if (+m[1] > +m[2]) why = "is reversed (A is after B)";
  else if (+m[1] < data.spanRange[0] || +m[2] > data.spanRange[1]) why = "lies outside the frames " + fmt(data.spanRange[0]) + " to " + fmt(data.spanRange[1]);
  if (why) { status.className = "bad"; status.textContent = "The address " + h + " " + why + ": showing every live block."; return null; }
  return [+m[1], +m[2]];
}
on(window, "hashchange", function () { var s = spanFromAddress(); if (!s || !state.span || s[0] !== state.span[0] || s[1] !== state.span[1]) setSpan(s, true); });
on(document, "keydown", function (evt) { if (evt.key === "Escape" && state.span) setSpan(null); });

// Flame graph (icicle): the root on top, each stack growing down; a click
// zooms into a box, a click on a box above it zooms back out.
(function () {
  var canvas = document.getElementById("flame"), path = document.getElementById("flame-path");
  var bar = document.getElementById("flame-kinds");
  var P = data.parent, NL = data.nodeLabel, RN = data.rowNode, nn = P.length, H = 19, minWidth = 1;
  var shape = core.trieShape(P), kids = shape.kids, maxDepth = shape.maxDepth;
  var kinds = [["live", "Live bytes", "live_bytes", "bytes", "all live bytes"],
               ["allocations", "Allocations over the run", "allocations", "allocations", "all allocations"],
               ["temporary", "Temporary allocations", "temporary", "temporary allocations", "all temporary allocations"],
               ["peak", "Peak bytes per site", "peak_bytes", "bytes at the sites' peaks", "all sites' peaks"]];
  var buttons = {};
  kinds.forEach(function (k) {
    var b = el("button", k[1]);
    b.type = "button"; b.setAttribute("data-kind", k[0]);
    var unknown = (k[0] === "allocations" || k[0] === "temporary") && (!data.hasBlocks || (compare && !data.baseHasBlocks));
    if (unknown) { b.disabled = true; b.title = "needs the blocks file beside the timeline"; }
    b.addEventListener("click", function () { state.kind = k[0]; chain = [0]; redraw(); });
    bar.appendChild(b); buttons[k[0]] = b;
  });
  var chain = [0], w = null, net = null, kind = null;
  function name(i) { return i === 0 ? kind[4] : data.labels[NL[i]]; }
  function hue(s) {
    var h = 0; for (var i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) | 0;
    return "hsl(" + (18 + Math.abs(h) % 40) + "," + (62 + Math.abs(h >> 8) % 25) + "%," + (62 + Math.abs(h >> 16) % 14) + "%)";
  }
  var hues = [];
  function colour(i) {
    if (!compare) return i === 0 ? "#c8cfdb" : hues[NL[i]] || (hues[NL[i]] = hue(name(i)));
    var f = Math.min(1, Math.abs(net[i]) / Math.max(w[i], 1));
    if (net[i] > 0) return "hsl(4,78%," + (88 - 30 * f).toFixed(0) + "%)";
    if (net[i] < 0) return "hsl(212,70%," + (88 - 30 * f).toFixed(0) + "%)";
    return "#d5d9e0";
  }
  function title(i) {
    if (!compare) return name(i) + ": " + fmt(w[i]) + " " + kind[3] + " (" + (100 * w[i] / w[0]).toFixed(1) + "%)";
    var grown = (w[i] + net[i]) / 2, shrunk = (w[i] - net[i]) / 2;
    return name(i) + ": " + signed(net[i]) + " " + kind[3] + " (grown " + fmt(grown) + ", shrunk " + fmt(shrunk) + ")";
  }
  // Drawn on a canvas: 10,000 sites make thousands of boxes, too many for
  // SVG elements to lay out quickly. The boxes drawn stay on the canvas
  // (its "boxes") for the pointer and for tests.
  var ctx = canvas.getContext("2d"), rowsAt = [], readout = document.getElementById("flame-readout");
  function draw() {
    var focus = chain[chain.length - 1], Wc = canvas.clientWidth || 1200;
    var dpr = window.devicePixelRatio || 1, height = (maxDepth + 1) * H + 2;
    canvas.width = Math.round(Wc * dpr); canvas.height = Math.round(height * dpr);
    canvas.style.height = height + "px";
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.font = "11.5px system-ui, sans-serif"; ctx.textBaseline = "alphabetic";
    rowsAt = [];
    var boxes = core.flameLayout(kids, w, chain, Wc, H, minWidth);
    for (var i = 0; i < boxes.length; i++) {
      var b = boxes[i], width = b.width;
      ctx.fillStyle = colour(b.node);
      ctx.fillRect(b.x, b.y, Math.max(width - 0.6, 0.3), H - 1);
      var chars = Math.floor((width - 6) / 6.6);
      if (chars >= 3) {
        var s = name(b.node);
        ctx.fillStyle = "#222";
        ctx.fillText(s.length > chars ? s.slice(0, chars - 1) + "\u2026" : s, b.x + 3, b.y + H - 6);
      }
      (rowsAt[b.y / H] = rowsAt[b.y / H] || []).push(b);
    }
    canvas.boxes = boxes;
    var total = compare ? signed(net[0]) : fmt(w[0]);
    path.textContent = chain.length > 1
      ? "Zoomed into " + name(focus) + ": " + (compare ? signed(net[focus]) : fmt(w[focus])) + " " + kind[3] + " (" + (100 * w[focus] / w[0]).toFixed(1) + "% of all). Click a box above to zoom out."
      : compare ? "Growth in " + kind[1].toLowerCase() + ": " + total + " " + kind[3] + " in all. Width is the change, grown and shrunk added up; red grew, blue shrank. Click a box to zoom in."
      : "All " + total + " " + kind[3] + ". Width is " + kind[1].toLowerCase() + "; a stack grows downward from its outermost frame. Click a box to zoom in.";
    canvas.setAttribute("data-boxes", boxes.length);
  }
  function boxAt(evt) {
    var r = canvas.getBoundingClientRect(), x = evt.clientX - r.left, row = rowsAt[Math.floor((evt.clientY - r.top) / H)];
    if (!row) return null;
    var lo = 0, hi = row.length - 1;
    // Boxes of a row lie left to right.
    while (lo < hi) { var mid = (lo + hi + 1) >> 1; if (row[mid].x <= x) lo = mid; else hi = mid - 1; }
    var b = row[lo];
    return b && x >= b.x && x < b.x + b.width ? b : null;
  }
  // What a box says: its name, its hover text and whether it grew.
  canvas.describe = function (b) {
    return {name: name(b.node), title: title(b.node), x: b.x, width: b.width, depth: b.y / H,
            change: compare ? net[b.node] > 0 ? "grown" : net[b.node] < 0 ? "shrunk" : "" : ""};
  };
  canvas.addEventListener("mousemove", function (evt) {
    var b = boxAt(evt), text = b ? title(b.node) : "";
    readout.textContent = text;
    canvas.title = text;
  });
  canvas.addEventListener("mouseleave", function () { readout.textContent = ""; });
  canvas.addEventListener("click", function (evt) {
    var b = boxAt(evt);
    if (!b) return;
    var trail = [];
    for (var i = b.node; i !== -1; i = P[i]) trail.unshift(i);
    chain = trail;
    draw();
  });
  var resized = 0;
  on(window, "resize", function () { clearTimeout(resized); resized = setTimeout(function () { if (w && w[0]) draw(); }, 100); });
  views.push(redraw);
  function redraw() {
    kind = kinds.filter(function (k) { return k[0] === state.kind; })[0];
    for (var k in buttons) buttons[k].className = k === state.kind ? "on" : "";
    var v = column((compare ? "growth_" : "") + kind[2]);
    // The sums are reused: a fresh pair of this size per redraw soon costs a
    // pause for the garbage collector.
    // Only live bytes answer for the span; the other kinds are the whole run's.
    var sums = core.flameWeights(v, state.kind === "live" ? answer.rows : answer.categoryRows, n, RN, P, compare, w, net);
    w = sums.w; net = sums.net;
    if (!w[0]) {
      canvas.style.display = "none"; canvas.boxes = [];
      path.textContent = compare ? "No stack changed in " + kind[1].toLowerCase() + "." :
        "No " + kind[3] + " in the listed sites" + (state.span ? " from these frames." : ".");
      return;
    }
    canvas.style.display = "";
    if (!w[chain[chain.length - 1]]) chain = [0];
    draw();
  }
})();

// Sites: sortable, filtered by a frame's text, shown a page at a time.
(function () {
  var table = document.getElementById("site-table"), body = table.tBodies[0];
  var filter = document.getElementById("site-filter"), more = document.getElementById("site-more");
  var all = document.getElementById("site-all"), count = document.getElementById("site-count");
  var counts = data.hasBlocks && (!compare || data.baseHasBlocks);
  var columns = compare ? [
    ["Growth in live bytes", "growth_live_bytes", 1], ["Growth in live blocks", "growth_live_blocks", 1]].concat(counts ? [
    ["Growth in allocations", "growth_allocations", 1], ["Growth in temporary allocations", "growth_temporary", 1]] : []).concat([
    ["Live bytes", "live_bytes"], ["Base live bytes", "base_live_bytes"],
    ["Live blocks", "live_blocks"], ["Base live blocks", "base_live_blocks"]])
  : [["Live bytes", "live_bytes"], ["Live blocks", "live_blocks"]].concat(counts ? [
    ["Allocations", "allocations"], ["Temporary allocations", "temporary"],
    ["Peak temporary per frame", "peak_temporary_per_frame"]] : []).concat([
    ["Peak bytes", "peak_bytes"], ["Peak blocks", "peak_blocks"],
    ["Smallest block", "min"], ["Largest block", "max"],
    ["Peak allocs per visual frame", "peak_vf", 0, "vf"], ["Peak allocs per physics frame", "peak_pf", 0, "pf"]]);
  columns.push(["Stack, innermost frame first", "stack"]);
  var head = table.tHead.rows[0], sortKey = columns[0][1], up = false, shown = 0, page = 50, rows = [];
  if (keep && columns.some(function (c) { return c[1] === keep.sortKey; })) { sortKey = keep.sortKey; up = keep.up; }
  if (keep && keep.filter) filter.value = keep.filter;
  viewOf.sites = function () { return {sortKey: sortKey, up: up, filter: filter.value}; };
  columns.forEach(function (c) {
    var th = el("th", c[0], "sortable" + (c[1] !== "stack" ? " num" : ""));
    th.setAttribute("data-key", c[1]);
    th.addEventListener("click", function () {
      if (sortKey === c[1]) up = !up; else { sortKey = c[1]; up = c[1] === "stack"; }
      apply();
    });
    head.appendChild(th);
  });
  function leaf(i) { var s = data.stacks[i]; return s.length ? data.texts[s[0]] : ""; }
  function apply() {
    var q = filter.value.trim().toLowerCase();
    rows = !q ? answer.rows.slice() : answer.rows.filter(function (i) {
      return data.stacks[i].some(function (t) { return data.full[t].toLowerCase().indexOf(q) >= 0; });
    });
    if (sortKey === "stack") {
      var leaves = {}; rows.forEach(function (i) { leaves[i] = leaf(i); });
      core.sortByText(rows, leaves, up);
    } else core.sortByValue(rows, column(sortKey), up);
    Array.prototype.forEach.call(head.cells, function (th, i) {
      th.className = "sortable" + (columns[i][1] !== "stack" ? " num" : "") + (columns[i][1] === sortKey ? " sorted" + (up ? " up" : "") : "");
    });
    while (body.firstChild) body.removeChild(body.firstChild);
    shown = 0; render(page);
  }
  function render(k) {
    var end = Math.min(rows.length, shown + k), frag = document.createDocumentFragment();
    var values = columns.map(function (c) { return c[1] === "stack" ? null : column(c[1]); });
    var side = columns.map(function (c) { return c[3] ? column(c[3]) : null; });
    for (var r = shown; r < end; r++) {
      var i = rows[r], tr = document.createElement("tr");
      for (var c = 0; c < columns.length - 1; c++) {
        var x = values[c][i];
        var td = el("td", x === null || x === undefined || x < 0 && !columns[c][2] ? "\u2013" : columns[c][2] ? signed(x) : fmt(x), "num");
        if (side[c] && side[c][i] !== null) td.title = "this frame: " + fmt(side[c][i]);
        tr.appendChild(td);
      }
      var s = data.stacks[i], td2 = el("td", undefined, "stack");
      if (s.length) {
        var d = el("details"), sum = el("summary", data.texts[s[0]]);
        sum.title = data.full[s[0]];
        d.appendChild(sum);
        // One text node for the outer frames keeps 10,000 rows light.
        var lines = [], long = [];
        for (var f = 1; f < s.length; f++) { lines.push("#" + f + " " + data.texts[s[f]]); long.push("#" + f + " " + data.full[s[f]]); }
        var outer = el("div", lines.join("\n"), "frames");
        if (data.root) outer.title = long.join("\n");
        d.appendChild(outer); td2.appendChild(d);
      } else td2.textContent = "(no frames)";
      tr.appendChild(td2);
      frag.appendChild(tr);
    }
    body.appendChild(frag);
    shown = end;
    count.textContent = fmt(shown) + " of " + fmt(rows.length) + " sites shown" + (rows.length < n ? " (" + fmt(n) + " in all)" : "");
    more.hidden = all.hidden = shown >= rows.length;
  }
  more.addEventListener("click", function () { render(page); });
  all.addEventListener("click", function () { render(rows.length); });
  var timer = 0;
  filter.addEventListener("input", function () { clearTimeout(timer); timer = setTimeout(apply, 150); });
  listeners.push([null, null, function () { clearTimeout(timer); }]);
  views.push(apply);
})();

// Block sizes: in a span, the live blocks from its frames at their exact sizes.
(function () {
  var table = document.getElementById("sizes"), note = document.getElementById("size-note");
  // The bars' widths come as data: the page's policy allows no style attribute.
  Array.prototype.forEach.call(document.querySelectorAll("#sizes .bar[data-width]"), function (bar) {
    bar.style.width = bar.getAttribute("data-width") + "%";
  });
  if (!table || !runs) return;
  var trs = table.tBodies[0].rows, saved = [];
  Array.prototype.forEach.call(trs, function (tr) {
    saved.push(Array.prototype.map.call(tr.cells, function (td) { return td.textContent; }).concat([tr.querySelector(".bar").style.width]));
  });
  var savedNote = note.textContent, slot = core.sizeSlots(runs.size, data.sizeLimits);
  var peakCol = table.tHead.rows[0].cells.length === 6;
  views.push(function () {
    if (!state.span) {
      Array.prototype.forEach.call(trs, function (tr, r) {
        for (var c = 2; c < tr.cells.length - 1; c++) tr.cells[c].textContent = saved[r][c];
        tr.querySelector(".bar").style.width = saved[r][saved[r].length - 1];
      });
      note.textContent = savedNote;
      return;
    }
    var a = state.span[0], b = state.span[1], sums = core.spanSizes(runs, slot, trs.length, a, b);
    var blocks = sums[0], bytes = sums[1];
    var most = Math.max.apply(null, Array.prototype.slice.call(bytes).concat([1]));
    Array.prototype.forEach.call(trs, function (tr, r) {
      tr.cells[2].textContent = fmt(blocks[r]); tr.cells[3].textContent = fmt(bytes[r]);
      if (peakCol) tr.cells[4].textContent = "\u2013";
      tr.querySelector(".bar").style.width = (100 * bytes[r] / most).toFixed(1) + "%";
    });
    note.textContent = "The live blocks allocated in frames " + fmt(a) + " to " + fmt(b) + (compare ? " in the new run" : "") + ", at their exact sizes (from the blocks file).";
  });
})();

// Categories: a click on one draws it on the chart with its budget, and
// keeps the flame graph and the sites to its allocations, with any span.
(function () {
  var cats = data.categories;
  if (!cats) return;
  var table = document.getElementById("categories"), status = document.getElementById("category-status");
  var layer = document.getElementById("cat-selected"), chart = cats.chart, g = cats.geometry;
  var byKey = {};
  cats.rows.forEach(function (r) { byKey[r.key] = r; });
  function x(frame) { return g.left + (frame - chart.first) * g.width / Math.max(chart.last - chart.first + 1, 1); }
  function y(v) { return g.top + g.height - Math.max(v, 0) * g.height / chart.top; }
  function svg(name, attrs) {
    var e = document.createElementNS(svgNS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  // The selected category drawn over the others, clipped to the plot.
  function draw(key) {
    while (layer.firstChild) layer.removeChild(layer.firstChild);
    if (!key) return;
    var r = byKey[key], values = chart.columns[key] || [], starts = chart.starts, points = [];
    for (var c = 0; c < values.length; c++) {
      var x1 = x(c + 1 < starts.length ? starts[c + 1] : chart.last + 1), yy = Math.max(y(values[c]), g.top);
      points.push(x(starts[c]).toFixed(1) + "," + yy.toFixed(1), x1.toFixed(1) + "," + yy.toFixed(1));
    }
    // A file that covers no frame has nothing to draw.
    if (!values.length) return;
    layer.appendChild(svg("polyline", {"class": "cat-line cat-selected", "data-key": key, points: points.join(" ")}));
    if (r.budget !== null && r.budget <= chart.top) {
      var by = y(r.budget).toFixed(1);
      layer.appendChild(svg("line", {"class": "cat-budget cat-selected", "data-key": key, x1: g.left, x2: g.left + g.width, y1: by, y2: by}));
    }
    r.over_budget.forEach(function (s) {
      layer.appendChild(svg("rect", {"class": "cat-over cat-selected", "data-key": key, "data-first": s[0], "data-last": s[1],
        x: x(s[0]).toFixed(1), y: g.top, width: Math.max(x(s[1] + 1) - x(s[0]), 1).toFixed(1), height: g.height}));
    });
  }
  Array.prototype.forEach.call(table.tBodies[0].rows, function (tr) {
    var key = tr.getAttribute("data-key");
    if (!key) return;
    tr.addEventListener("click", function () { state.category = state.category === key ? null : key; refresh(); });
  });
  views.push(function () {
    Array.prototype.forEach.call(table.tBodies[0].rows, function (tr) {
      tr.classList.toggle("selected", tr.getAttribute("data-key") === state.category);
    });
    draw(state.category);
    if (!state.category) { status.textContent = ""; return; }
    var r = byKey[state.category];
    status.textContent = "Showing " + r.kind + " " + r.name + " (" + state.category + "): " +
      (r.kind === "resource" ? "a resource counter counts what the host declares, and has no allocation sites." :
       fmt(answer.rows.length) + " of its sites" + (state.span ? " with blocks from frames " + fmt(state.span[0]) + "\u2013" + fmt(state.span[1]) : "") + ". Click it again to show every category.");
  });
})();

// A kept span stays while the new data's frames hold it.
var kept = keep && keep.span && canSpan && keep.span[0] >= data.spanRange[0] &&
  keep.span[1] <= data.spanRange[1] ? keep.span : null;
state.span = kept || spanFromAddress() || data.span;
state.category = keep && keep.category && data.categories &&
  data.categories.rows.some(function (r) { return r.key === keep.category; }) ? keep.category : null;
state.kind = keep && keep.kind && !(document.querySelector("#flame-kinds button[data-kind=" + keep.kind + "]") || {}).disabled ? keep.kind : "live";
refresh();
document.body.setAttribute("data-ready", "1");
return {
  view: function () {
    var v = viewOf.sites ? viewOf.sites() : {};
    v.span = state.span; v.kind = state.kind; v.category = state.category;
    return v;
  },
  dispose: function () {
    listeners.forEach(function (l) { if (l[0]) l[0].removeEventListener(l[1], l[2]); else l[2](); });
    listeners = [];
  }
};
};
(function () {
  var embedded = document.getElementById("report-data");
  if (embedded) window.memorydllPage(JSON.parse(embedded.textContent), null);
})();
