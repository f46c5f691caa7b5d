// The page's pure functions: figures, spans, the flame graph's layout and the
// sort, with no document or window, so that Node's test runner loads this
// file as it is and the page's script (page.js) calls it.
var memorydllCore = (function () {
"use strict";

// toLocaleString costs too much for 10,000 rows.
function fmt(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ","); }
function signed(n) { return (n > 0 ? "+" : n < 0 ? "\u2212" : "") + fmt(Math.abs(n)); }

// A run's blocks as typed arrays: far less for the garbage collector to walk
// on a page of 10,000 sites than the parsed lists.
function typedRuns(runs) {
  if (!runs) return null;
  return {start: Int32Array.from(runs.start), first: Int32Array.from(runs.first),
          last: Int32Array.from(runs.last), size: Float64Array.from(runs.size),
          count: Float64Array.from(runs.count)};
}

// Live bytes and blocks of each of the n rows that were allocated in frames
// a to b: row i's runs are start[i] to start[i + 1].
function spanLive(r, n, a, b) {
  var bytes = new Float64Array(n), blocks = new Float64Array(n);
  var st = r.start, fi = r.first, la = r.last, sz = r.size, ct = r.count;
  for (var i = 0; i < n; i++) {
    var sb = 0, sk = 0;
    for (var j = st[i], end = st[i + 1]; j < end; j++) {
      var lo = fi[j] > a ? fi[j] : a, hi = la[j] < b ? la[j] : b;
      if (lo <= hi) { var k = ct[j] * (hi - lo + 1); sk += k; sb += k * sz[j]; }
    }
    bytes[i] = sb; blocks[i] = sk;
  }
  return [bytes, blocks];
}

// a - b row by row; null where either does not know.
function minus(a, b, n) {
  var out = new Array(n);
  for (var i = 0; i < n; i++) out[i] = a[i] === null || b[i] === null ? null : a[i] - b[i];
  return out;
}

// The row of a timeline (rows of [frame, ...], frames ascending) nearest to
// frame; the later of two as near.
function nearest(list, frame) {
  if (!list || !list.length) return null;
  var lo = 0, hi = list.length - 1;
  while (lo < hi) { var mid = (lo + hi) >> 1; if (list[mid][0] < frame) lo = mid + 1; else hi = mid; }
  if (lo > 0 && frame - list[lo - 1][0] < list[lo][0] - frame) lo--;
  return list[lo];
}

// Each trie node's children, and its depth and the deepest.
function trieShape(parent) {
  var nn = parent.length, kids = [], depth = new Int32Array(nn), maxDepth = 0;
  for (var i = 0; i < nn; i++) kids.push([]);
  for (i = 1; i < nn; i++) {
    kids[parent[i]].push(i); depth[i] = depth[parent[i]] + 1;
    if (depth[i] > maxDepth) maxDepth = depth[i];
  }
  return {kids: kids, depth: depth, maxDepth: maxDepth};
}

// The flame graph's widths: each node's sum of the values v of the rows
// listed (all n rows when list is null) at or below it. Compared, a width is
// the change grown and shrunk added up, and net the change itself; alone,
// only positive values count. w and net are reused when given.
function flameWeights(v, list, n, rowNode, parent, compare, w, net) {
  var nn = parent.length;
  w = w || new Float64Array(nn); w.fill(0);
  if (compare) { net = net || new Float64Array(nn); net.fill(0); } else net = null;
  for (var r = 0, end = list ? list.length : n; r < end; r++) {
    var i = list ? list[r] : r, x = v[i] || 0;
    if (!x) continue;
    if (compare) { w[rowNode[i]] += Math.abs(x); net[rowNode[i]] += x; } else if (x > 0) w[rowNode[i]] += x;
  }
  for (var j = nn - 1; j > 0; j--) { w[parent[j]] += w[j]; if (net) net[parent[j]] += net[j]; }
  return {w: w, net: net};
}

// The boxes of an icicle zoomed into the last node of chain: the chain's
// nodes full width on top, then each node's children, widest first, in
// proportion to its width, leaving out boxes narrower than minWidth.
function flameLayout(kids, w, chain, width, rowHeight, minWidth) {
  var boxes = [], focus = chain[chain.length - 1];
  for (var i = 0; i < chain.length; i++) boxes.push({node: chain[i], x: 0, y: i * rowHeight, width: width});
  var scale = width / w[focus];
  (function lay(node, x, y) {
    var cx = x, list = kids[node].filter(function (c) { return w[c] > 0; });
    list.sort(function (a, b) { return w[b] - w[a]; });
    for (var j = 0; j < list.length; j++) {
      var c = list[j], boxWidth = w[c] * scale;
      if (boxWidth < minWidth) break;
      boxes.push({node: c, x: cx, y: y, width: boxWidth});
      lay(c, cx, y + rowHeight);
      cx += boxWidth;
    }
  })(focus, 0, chain.length * rowHeight);
  return boxes;
}

// Row indexes sorted by a column, largest first (up: smallest first); null
// sorts as the smallest and ties keep the rows' order.
function sortByValue(rows, v, up) {
  return rows.sort(function (a, b) {
    var x = v[a], y = v[b];
    x = x === null ? -Infinity : x; y = y === null ? -Infinity : y;
    var d = y - x || a - b;
    return up ? -d : d;
  });
}

// Row indexes sorted by text, A first (up: Z first); ties keep the rows' order.
function sortByText(rows, text, up) {
  return rows.sort(function (a, b) {
    var d = text[a] < text[b] ? -1 : text[a] > text[b] ? 1 : a - b;
    return up ? -d : d;
  });
}

// The size table's row of each run's block size: the first whose limit
// holds it, the last (large blocks) past every limit.
function sizeSlots(sizes, limits) {
  var slot = new Int32Array(sizes.length);
  for (var j = 0; j < slot.length; j++) {
    var s = sizes[j], lo = 0, hi = limits.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (limits[mid] < s) lo = mid + 1; else hi = mid; }
    slot[j] = lo;
  }
  return slot;
}

// Blocks and bytes per size row of the runs' blocks allocated in frames a to b.
function spanSizes(r, slot, count, a, b) {
  var blocks = new Float64Array(count), bytes = new Float64Array(count);
  for (var j = 0; j < slot.length; j++) {
    var lo = Math.max(r.first[j], a), hi = Math.min(r.last[j], b);
    if (lo <= hi) { var k = r.count[j] * (hi - lo + 1); blocks[slot[j]] += k; bytes[slot[j]] += k * r.size[j]; }
  }
  return [blocks, bytes];
}

return {fmt: fmt, signed: signed, typedRuns: typedRuns, spanLive: spanLive, minus: minus,
        nearest: nearest, trieShape: trieShape, flameWeights: flameWeights,
        flameLayout: flameLayout, sortByValue: sortByValue, sortByText: sortByText,
        sizeSlots: sizeSlots, spanSizes: spanSizes};
})();
if (typeof module !== "undefined") module.exports = memorydllCore;
