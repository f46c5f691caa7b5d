(function () {
"use strict";
// Follows the server's snapshots: the list every 2 s, and a snapshot's page
// data when a new one is whole. Everything from the server is set as text.
var page = null, shown = null, busy = false, list = {snapshots: []};
var main = document.getElementById("page-main"), status = document.getElementById("live-status");
var follow = document.getElementById("live-follow"), note = document.getElementById("live-note");
var baseSel = document.getElementById("live-base"), newSel = document.getElementById("live-new");
// What each update cost, for the bench.
var live = window.memorydllLive = {updates: 0, applied: [], painted: [], total: [], polls: 0};
function el(name, text) { var e = document.createElement(name); if (text !== undefined && text !== null) e.textContent = text; return e; }
// Off loopback the server asks for its token on every request: the one this
// page was opened with goes on each of its own.
var token = new URLSearchParams(location.search).get("token");
function get(url) {
  if (token) url += (url.indexOf("?") < 0 ? "?" : "&") + "token=" + encodeURIComponent(token);
  return fetch(url, {cache: "no-store"}).then(function (r) {
    return r.json().then(function (j) { if (!r.ok) throw new Error(j.error || "HTTP " + r.status); return j; });
  });
}
function apply(p, key, started) {
  var t0 = performance.now(), view = page ? page.view() : null;
  if (page) page.dispose();
  page = null;
  main.innerHTML = p.main;
  document.getElementById("page-title").textContent = p.title;
  document.getElementById("page-sub").textContent = p.sub;
  document.title = p.title;
  page = window.memorydllPage(p.data, view);
  void document.body.offsetHeight;
  var t1 = performance.now();
  shown = key;
  live.updates++; live.applied.push(t1 - t0); live.total.push(t1 - started);
  requestAnimationFrame(function () { setTimeout(function () { live.painted.push(performance.now() - t0); }, 0); });
  note.textContent = p.warning || "";
  document.body.setAttribute("data-shown", key);
  document.body.setAttribute("data-updates", String(live.updates));
  renderList();
}
function show(url, key) {
  if (busy) return Promise.resolve();
  busy = true;
  var started = performance.now();
  return get(url).then(function (p) { apply(p, key, started); }, function (err) {
    note.textContent = "Not shown: " + err.message;
  }).then(function () { busy = false; });
}
function fill(select, entries, keepValue) {
  var value = select.value;
  while (select.firstChild) select.removeChild(select.firstChild);
  entries.forEach(function (e) {
    var o = el("option", "#" + e.number + (e.frame !== null ? " (frame " + e.frame + ")" : ""));
    o.value = String(e.number); select.appendChild(o);
  });
  if (value && entries.some(function (e) { return String(e.number) === value; })) select.value = value;
  else if (keepValue !== undefined && entries.length) select.value = String(entries[keepValue < 0 ? entries.length + keepValue : keepValue].number);
}
function renderList() {
  var body = document.querySelector("#live-list tbody"), frag = document.createDocumentFragment(), skipped = 0;
  list.snapshots.slice().reverse().forEach(function (e) {
    var tr = el("tr"), state = e.state === "skipped" ? "skipped: " + e.note : e.state === "read" ? "whole" : "not read yet";
    if (e.state === "skipped") { tr.className = "skipped"; skipped++; }
    if (shown === "snapshot " + e.number) tr.className += " shown";
    [e.number, e.frame, e.time_s === null ? null : e.time_s.toFixed(3), e.reason, state].forEach(function (v, i) {
      var td = el("td", v === null ? "\u2013" : String(v)); if (i < 3) td.className = "num"; tr.appendChild(td);
    });
    var td = el("td");
    if (e.state !== "skipped") {
      var b = el("button", "Show"); b.type = "button";
      b.addEventListener("click", function () { follow.checked = false; show("/snapshot/" + e.number + ".json", "snapshot " + e.number); });
      td.appendChild(b);
    }
    tr.appendChild(td); frag.appendChild(tr);
  });
  while (body.firstChild) body.removeChild(body.firstChild);
  body.appendChild(frag);
  var usable = list.snapshots.filter(function (e) { return e.state !== "skipped"; });
  fill(baseSel, usable, 0); fill(newSel, usable, -1);
  document.getElementById("live-list-summary").textContent = "Snapshots: " + list.snapshots.length +
    (skipped ? ", " + skipped + " skipped (cut off or malformed)" : "");
  var newest = list.newest === null ? null : list.snapshots.filter(function (e) { return e.number === list.newest; })[0];
  var text = list.dir_error ? "The folder cannot be read now (" + list.dir_error + "): the snapshots read before stay shown; the server keeps trying."
    : newest ? (follow.checked ? "Following " : "") + list.dir + ": newest whole snapshot #" + newest.number + " at frame " + newest.frame +
      (shown && shown !== "snapshot " + newest.number ? "; shown: " + shown : "")
    : "No whole snapshot in " + list.dir + " yet.";
  if (skipped) text += " " + skipped + " skipped: see the list.";
  status.textContent = text;
  status.className = list.dir_error ? "bad" : "";
}
function poll(again) {
  live.polls++;
  get("/snapshots.json").then(function (l) {
    list = l;
    renderList();
    if (follow.checked && l.newest !== null && shown !== "snapshot " + l.newest)
      return show("/snapshot/" + l.newest + ".json", "snapshot " + l.newest);
  }).catch(function (err) {
    status.textContent = "The server does not answer (" + err.message + "): trying again.";
    status.className = "bad";
  }).then(function () { if (again) setTimeout(function () { poll(true); }, 2000); });
}
follow.addEventListener("change", function () { if (follow.checked) { shown = null; poll(false); } });
document.getElementById("live-compare").addEventListener("click", function () {
  var a = +baseSel.value, b = +newSel.value;
  if (!baseSel.value || !newSel.value) return;
  if (a > b) { var t = a; a = b; b = t; }
  follow.checked = false;
  show("/compare/" + a + "/" + b + ".json", "compare " + a + " " + b);
});
poll(true);
})();
