// The page's pure functions (core.js) on small fixtures, under Node's own
// test runner: no browser, no page.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const core = require(process.env.MEMORYDLL_PAGE_CORE ||
  path.join(__dirname, "..", "..", "tools", "memorydll_tools", "page", "assets", "core.js"));

// Four sites dumped at frame 60. A: 23 blocks of 24 bytes from frames 3,
// 7-8 (one each) and 20-29 (two each); B: two of 100 bytes from frame 12 and
// one each from 40-44; C: one of 5000 bytes from frame 25; D: nothing live.
const RUNS = core.typedRuns({
  start: [0, 3, 5, 6, 6],
  first: [3, 7, 20, 12, 40, 25], last: [3, 8, 29, 12, 44, 25],
  size: [24, 24, 24, 100, 100, 5000], count: [1, 1, 2, 2, 1, 1],
});

test("a span counts each run's blocks from the frames inside it", () => {
  const cases = [
    [[0, 60], [23, 7, 1, 0]],
    [[8, 25], [1 + 6 * 2, 2, 1, 0]],
    [[29, 29], [2, 0, 0, 0]],
    [[30, 39], [0, 0, 0, 0]],
    [[44, 60], [0, 1, 0, 0]],
  ];
  for (const [[a, b], blocks] of cases) {
    const [bytesOut, blocksOut] = core.spanLive(RUNS, 4, a, b);
    assert.deepEqual(Array.from(blocksOut), blocks, `blocks of frames ${a}-${b}`);
    assert.deepEqual(Array.from(bytesOut), blocks.map((k, i) => k * [24, 100, 5000, 0][i]),
                     `bytes of frames ${a}-${b}`);
  }
});

test("a span's blocks land in the size rows of their sizes", () => {
  const slot = core.sizeSlots(RUNS.size, [4, 24, 84, 9999]);
  assert.deepEqual(Array.from(slot), [1, 1, 1, 3, 3, 3]);
  assert.deepEqual(Array.from(core.sizeSlots([1, 4, 5, 84, 85, 9999, 10000], [4, 8, 84, 9999])),
                   [0, 0, 1, 2, 3, 3, 4]);
  const [blocks, bytes] = core.spanSizes(RUNS, slot, 5, 8, 25);
  assert.deepEqual(Array.from(blocks), [0, 13, 0, 3, 0]);
  assert.deepEqual(Array.from(bytes), [0, 13 * 24, 0, 200 + 5000, 0]);
});

// A trie: the root (0) holds 1, 2 and 3; 1 holds 4 and 5.
const PARENT = Int32Array.from([-1, 0, 0, 0, 1, 1]);

test("the flame graph's widths sum the rows below each node", () => {
  const v = [5, -3, 0, 2], rowNode = [4, 5, 2, 4];
  let sums = core.flameWeights(v, null, 4, rowNode, PARENT, false);
  assert.deepEqual(Array.from(sums.w), [7, 7, 0, 0, 7, 0], "alone, only growth counts");
  assert.equal(sums.net, null);
  sums = core.flameWeights(v, null, 4, rowNode, PARENT, true);
  assert.deepEqual(Array.from(sums.w), [10, 10, 0, 0, 7, 3], "compared: grown and shrunk added");
  assert.deepEqual(Array.from(sums.net), [4, 4, 0, 0, 7, -3]);
  // Only the rows listed (a span's), into the arrays handed in.
  const w = new Float64Array(6).fill(99);
  sums = core.flameWeights(v, [1, 3], 4, rowNode, PARENT, true, w, null);
  assert.equal(sums.w, w);
  assert.deepEqual(Array.from(sums.w), [5, 5, 0, 0, 2, 3]);
  assert.deepEqual(Array.from(sums.net), [-1, -1, 0, 0, 2, -3]);
});

test("the flame graph lays children widest first, in proportion, and drops slivers", () => {
  const kids = core.trieShape(PARENT).kids, w = [10, 6, 3, 1, 4, 2];
  const round = (boxes) => boxes.map((b) => [b.node, +b.x.toFixed(2), b.y, +b.width.toFixed(2)]);
  assert.deepEqual(round(core.flameLayout(kids, w, [0], 100, 19, 1)), [
    [0, 0, 0, 100], [1, 0, 19, 60], [4, 0, 38, 40], [5, 40, 38, 20], [2, 60, 19, 30], [3, 90, 19, 10]]);
  // Zoomed into 1: the chain on top, full width; 1's children fill it.
  assert.deepEqual(round(core.flameLayout(kids, w, [0, 1], 100, 19, 1)), [
    [0, 0, 0, 100], [1, 0, 19, 100], [4, 0, 38, 66.67], [5, 66.67, 38, 33.33]]);
  // Narrower than the least width: left out, and the narrower ones after it.
  assert.deepEqual(round(core.flameLayout(kids, [10, 9.5, 0.05, 0.01, 0, 9.5], [0], 100, 19, 1)), [
    [0, 0, 0, 100], [1, 0, 19, 95], [5, 0, 38, 95]]);
  assert.equal(core.trieShape(PARENT).maxDepth, 2);
});

test("sorts put the largest first, unknown last, and keep ties in row order", () => {
  const v = [3, null, 7, 3];
  assert.deepEqual(core.sortByValue([0, 1, 2, 3], v, false), [2, 0, 3, 1]);
  assert.deepEqual(core.sortByValue([0, 1, 2, 3], v, true), [1, 3, 0, 2]);
  assert.deepEqual(core.sortByValue([3, 1], v, false), [3, 1], "a filtered list");
  const text = {0: "b", 1: "a", 2: "b"};
  assert.deepEqual(core.sortByText([0, 1, 2], text, false), [1, 0, 2]);
  assert.deepEqual(core.sortByText([0, 1, 2], text, true), [2, 0, 1]);
});

test("the chart reads out the frame nearest the pointer", () => {
  const rows = [[10], [20], [30]];
  for (const [frame, found] of [[0, 10], [14, 10], [15, 20], [16, 20], [35, 30]])
    assert.equal(core.nearest(rows, frame)[0], found, `frame ${frame}`);
  assert.equal(core.nearest([], 5), null);
  assert.equal(core.nearest(null, 5), null);
});

test("numbers are grouped by thousands, growth signed", () => {
  assert.equal(core.fmt(1234567), "1,234,567");
  assert.equal(core.fmt(999), "999");
  assert.equal(core.signed(-1234), "\u22121,234");
  assert.equal(core.signed(5), "+5");
  assert.equal(core.signed(0), "0");
  assert.deepEqual(core.minus([5, null, 2], [1, 1, null], 3), [4, null, null]);
});
