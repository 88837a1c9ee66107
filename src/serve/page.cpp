// The page, served by the program itself: the line may be offline, so nothing
// is fetched from elsewhere. Every text from the store goes in as text
// (textContent), never as markup.

#include "web_server.h"

namespace serve {

// page.js finds every part it fills by the ids in this markup (stations, yield-plot, yield-total,
// causes, and the look-up form, inputs, status and table), so any id renamed here must be renamed
// there too. The script is deferred, so it runs after the body is parsed, when those ids exist.
// The raw string ends at the first )page" in it, so the markup must never hold that sequence. The
// stylesheet and script are named by /page.css and /page.js.
const std::string_view page_html = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>The line - brontal-station</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
<h1>The line</h1>
<p id="status" role="status">Reading the store...</p>
</header>
<main>
<section id="now" aria-labelledby="now-title">
<h2 id="now-title">Every station now</h2>
<div id="stations"><p class="empty">No station has written to the store yet.</p></div>
</section>
<section id="yield" aria-labelledby="yield-title">
<h2 id="yield-title">The yield, last 24 hours</h2>
<p id="yield-total"></p>
<figure>
<svg id="yield-plot" role="img" aria-labelledby="yield-title" viewBox="0 0 760 220"></svg>
<figcaption><span class="key key-passed" aria-hidden="true"></span> &#x2714; passed (solid)
<span class="key key-failed" aria-hidden="true"></span> &#x2718; failed (hatched), per hour (UTC)</figcaption>
</figure>
<h3>Causes of the failures, most frequent first</h3>
<ol id="causes"></ol>
</section>
<section id="lookup" aria-labelledby="lookup-title">
<h2 id="lookup-title">Look-up</h2>
<form id="lookup-form">
<label>Unit serial <input id="lookup-unit" name="unit" autocomplete="off"></label>
<label>or port <input id="lookup-port" name="port" autocomplete="off"></label>
<button type="submit">Show its history</button>
</form>
<p id="lookup-status"></p>
<table id="lookup-table" hidden>
<thead><tr><th>Started (UTC)</th><th>Station</th><th>Slot</th><th>Unit</th><th>Port</th><th>Result</th><th>Cause</th><th>Record</th></tr></thead>
<tbody></tbody>
</table>
</section>
</main>
</body>
</html>
)page";

// The state-* classes match the ones page.js builds from a row's word with every character other
// than a-z removed. For example, "end not seen" becomes state-endnotseen and "passed" becomes
// state-passed. .bar-failed fills from the #hatch pattern that draw_yield creates inside the plot
// on each redraw, and that pattern's stripe colour is a literal in page.js, so changing --fail
// here does not change the plotted hatch.
const std::string_view page_css =
    R"page(:root { --ink: #1b1b1b; --muted: #5c5c5c; --line: #c8c8c8; --pass: #1f6f3f; --fail: #a3211b; --run: #1f4f8f; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: var(--ink); background: #fafafa; }
header { display: flex; align-items: baseline; gap: 1.5em; padding: .6em 1.2em; background: #fff; border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 1.4em; }
h2 { font-size: 1.15em; margin: 1.2em 0 .5em; }
h3 { font-size: 1em; margin: 1em 0 .4em; }
main { padding: 0 1.2em 2em; }
#status { margin: 0; color: var(--muted); }
#status.stale { color: var(--fail); font-weight: bold; }
.station { background: #fff; border: 1px solid var(--line); border-radius: 4px; margin: 0 0 1em; padding: .4em .8em .8em; }
.station h3 { margin: .3em 0 .4em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #e4e4e4; vertical-align: top; }
th { font-weight: 600; color: var(--muted); }
.state { white-space: nowrap; font-weight: 600; }
.symbol { display: inline-block; width: 1.3em; }
.state-running .state { color: var(--run); }
.state-passed .state { color: var(--pass); }
.state-failed .state, .state-abandoned .state, .state-interrupted .state { color: var(--fail); }
.state-endnotseen .state { color: var(--pass); }
.state-failed, .state-abandoned { background: #fff4f3; }
progress { width: 9em; vertical-align: middle; margin-right: .5em; }
.text { white-space: pre-wrap; overflow-wrap: break-word; }
.port, .when { white-space: nowrap; }
.empty { color: var(--muted); }
figure { margin: 0; background: #fff; border: 1px solid var(--line); border-radius: 4px; padding: .5em; max-width: 800px; }
figcaption { color: var(--muted); font-size: .9em; }
svg { width: 100%; height: auto; }
.bar-passed { fill: var(--pass); }
.bar-failed { fill: url(#hatch); stroke: var(--fail); stroke-width: 1; }
.axis { fill: var(--muted); font-size: 11px; }
.grid { stroke: #e4e4e4; }
.key { display: inline-block; width: 1.1em; height: .8em; vertical-align: middle; border: 1px solid var(--ink); }
.key-passed { background: var(--pass); }
.key-failed { background: repeating-linear-gradient(45deg, #fff 0 2px, var(--fail) 2px 4px); }
#causes li { margin: .15em 0; }
form { display: flex; flex-wrap: wrap; gap: .8em; align-items: center; }
input { font: inherit; padding: .2em .4em; }
button { font: inherit; padding: .2em .8em; }
)page";

// Two polls run forever: stations every second and the yield every 15 seconds. Each one schedules
// its next run only after its fetch has settled, so slow answers never overlap. get_json aborts
// after 5 seconds, and for a non-OK answer it throws the body's error field. Its outcome words
// differ from outcome_of: end_not_seen shows as "end not seen", and only failed and abandoned rows
// get a record link. The look-up always asks for at most 500 rows. Store text is only ever set
// through textContent or text nodes.
const std::string_view page_js = R"page('use strict';
// Polls the API and redraws; every text from the store is set as text.
const poll_ms = 1000;
const yield_ms = 15000;
const symbols = { running: '\u25B6', passed: '\u2714', failed: '\u2718', interrupted: '\u25A0', idle: '\u25CB',
                  abandoned: '\u2718', 'end not seen': '\u2714' };

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function time_text(value) {
  if (typeof value !== 'string' || value === '') return '';
  return value.replace('T', ' ').replace(/\.\d+/, '').replace(/Z$/, '') + ' UTC';
}

// How an update ended, in words: the store's result, with "done" as passed.
function outcome(update) {
  if (!update) return 'idle';
  const result = update.result;
  if (result === 'done') return 'passed';
  if (result === 'end_not_seen') return 'end not seen';
  if ((result === null || result === undefined || result === '') && !update.ended_at) return 'running';
  return String(result).replace(/_/g, ' ');
}

function failed(word) { return word === 'failed' || word === 'abandoned'; }

function cause(update) {
  if (!update) return '';
  if (update.message) return update.message;
  if (typeof update.exit_code === 'number' && update.exit_code !== 0) return 'exit code ' + update.exit_code;
  return '';
}

function state_cell(word) {
  const cell = element('td', null, 'state');
  cell.appendChild(element('span', symbols[word] || '\u2022', 'symbol')).setAttribute('aria-hidden', 'true');
  cell.appendChild(document.createTextNode(word));
  return cell;
}

function progress_cell(update, word) {
  const cell = element('td', null, 'progress text');
  if (!update) return cell;
  if (word !== 'running') {
    const files = [update.file1, update.file2, update.file3].filter(Boolean);
    cell.textContent = files.map(function (name) { return name.replace(/^.*[\\/]/, ''); }).join(', ');
    return cell;
  }
  const done = Number(update.lines);
  const total = Number(update.lines_total);
  if (total > 0 && done >= 0) {
    const bar = element('progress');
    bar.max = total;
    bar.value = Math.min(done, total);
    cell.appendChild(bar);
  }
  const parts = [];
  if (update.phase && update.phase !== 'file') parts.push(update.phase);
  const number = Number(update.current_file);
  if (Number.isInteger(number) && number >= 1 && number <= 3) {
    const name = update['file' + number];
    parts.push('file ' + number + ' of 3' + (name ? ' (' + name.replace(/^.*[\\/]/, '') + ')' : ''));
  }
  if (total > 0) parts.push(done + ' / ' + total + ' lines');
  cell.appendChild(document.createTextNode(parts.join(', ')));
  return cell;
}

function slot_row(station, slot) {
  const update = slot.update || null;
  let word = outcome(update);
  if (!update && slot.state) word = String(slot.state).replace(/_/g, ' ');
  const row = element('tr', null, 'slot state-' + word.replace(/[^a-z]/g, ''));
  row.dataset.station = station;
  row.dataset.slot = String(slot.slot);
  row.appendChild(element('td', slot.slot, 'text'));
  row.appendChild(element('td', slot.port || (update && update.port) || '', 'port text'));
  row.appendChild(state_cell(word));
  row.appendChild(element('td', update ? update.unit : '', 'unit text'));
  row.appendChild(progress_cell(update, word));
  const when = update ? (word === 'running' ? 'since ' + time_text(update.started_at) : time_text(update.ended_at))
                      : time_text(slot.changed_at);
  row.appendChild(element('td', when, 'when'));
  row.appendChild(element('td', word === 'passed' ? '' : cause(update), 'cause text'));
  return row;
}

function draw_stations(stations) {
  const holder = document.getElementById('stations');
  if (!stations.length) {
    holder.replaceChildren(element('p', 'No station has written to the store yet.', 'empty'));
    return;
  }
  const boxes = stations.map(function (station) {
    const box = element('div', null, 'station');
    box.dataset.station = station.station;
    box.appendChild(element('h3', 'Station ' + station.station, 'text'));
    const table = element('table');
    const head = element('tr');
    ['Slot', 'Port', 'State', 'Unit', 'File and progress', 'Time', 'Cause'].forEach(function (title) {
      head.appendChild(element('th', title));
    });
    table.appendChild(element('thead')).appendChild(head);
    const body = table.appendChild(element('tbody'));
    station.slots.forEach(function (slot) { body.appendChild(slot_row(station.station, slot)); });
    box.appendChild(table);
    return box;
  });
  holder.replaceChildren.apply(holder, boxes);
}

const svg_ns = 'http://www.w3.org/2000/svg';
function svg(tag, attributes, text) {
  const node = document.createElementNS(svg_ns, tag);
  Object.keys(attributes).forEach(function (name) { node.setAttribute(name, attributes[name]); });
  if (text !== undefined) node.textContent = text;
  return node;
}

function draw_yield(yield_data) {
  const plot = document.getElementById('yield-plot');
  const hours = yield_data.hours;
  const width = 760, height = 220, left = 36, bottom = 24, top = 10;
  const most = Math.max(1, ...hours.map(function (h) { return h.passed + h.failed; }));
  const scale = (height - bottom - top) / most;
  const step = (width - left) / hours.length;
  const parts = [];
  const defs = svg('defs', {});
  const hatch = svg('pattern', { id: 'hatch', width: 4, height: 4, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' });
  hatch.appendChild(svg('rect', { width: 4, height: 4, fill: '#fff' }));
  hatch.appendChild(svg('rect', { width: 2, height: 4, fill: '#a3211b' }));
  defs.appendChild(hatch);
  parts.push(defs);
  parts.push(svg('line', { x1: left, y1: height - bottom, x2: width, y2: height - bottom, class: 'grid' }));
  parts.push(svg('text', { x: left - 6, y: top + 10, 'text-anchor': 'end', class: 'axis' }, String(most)));
  parts.push(svg('text', { x: left - 6, y: height - bottom, 'text-anchor': 'end', class: 'axis' }, '0'));
  let passed = 0, failed = 0;
  hours.forEach(function (hour, i) {
    passed += hour.passed;
    failed += hour.failed;
    const x = left + i * step + 2;
    const w = Math.max(1, step - 4);
    const label = hour.hour.slice(11, 16);
    const group = svg('g', { class: 'hour' });
    group.appendChild(svg('title', {}, label + ' UTC: ' + hour.passed + ' passed, ' + hour.failed + ' failed'));
    const passed_height = hour.passed * scale;
    const failed_height = hour.failed * scale;
    group.appendChild(svg('rect', { x: x, y: height - bottom - passed_height, width: w, height: passed_height, class: 'bar-passed' }));
    group.appendChild(svg('rect', { x: x, y: height - bottom - passed_height - failed_height, width: w, height: failed_height, class: 'bar-failed' }));
    parts.push(group);
    if (i % 3 === 0) parts.push(svg('text', { x: x, y: height - 8, class: 'axis' }, label));
  });
  plot.replaceChildren.apply(plot, parts);
  const total = passed + failed;
  document.getElementById('yield-total').textContent = total === 0 ? 'No update ended in the last 24 hours.'
    : '\u2714 ' + passed + ' passed, \u2718 ' + failed + ' failed of ' + total + ' (' + Math.round(100 * passed / total) + '% passed)';
  const list = document.getElementById('causes');
  const items = yield_data.causes.map(function (c) {
    const item = element('li');
    item.appendChild(element('span', c.cause, 'text'));
    item.appendChild(document.createTextNode(' \u2014 ' + c.count + (c.count === 1 ? ' failure' : ' failures')));
    return item;
  });
  if (!items.length) items.push(element('li', 'No failure in the last 24 hours.', 'empty'));
  list.replaceChildren.apply(list, items);
}

async function get_json(url) {
  const controller = new AbortController();
  const timer = setTimeout(function () { controller.abort(); }, 5000);
  try {
    const response = await fetch(url, { signal: controller.signal, cache: 'no-store' });
    const body = await response.json();
    if (!response.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + response.status);
    return body;
  } finally {
    clearTimeout(timer);
  }
}

async function poll_stations() {
  const status = document.getElementById('status');
  try {
    const line = await get_json('/api/stations');
    draw_stations(line.stations);
    status.textContent = 'Live, as of ' + time_text(line.now);
    status.className = '';
  } catch (error) {
    // What is shown stays, marked as old: a supervisor must not take it for live.
    status.textContent = 'Not live: ' + error.message + '. What is shown may be old.';
    status.className = 'stale';
  }
  setTimeout(poll_stations, poll_ms);
}

async function poll_yield() {
  try {
    draw_yield(await get_json('/api/yield'));
  } catch (error) {
    document.getElementById('yield-total').textContent = 'The yield cannot be read: ' + error.message;
  }
  setTimeout(poll_yield, yield_ms);
}

function lookup_row(update) {
  const word = outcome(update);
  const row = element('tr', null, 'state-' + word.replace(/[^a-z]/g, ''));
  row.appendChild(element('td', time_text(update.started_at)));
  ['station', 'slot', 'unit', 'port'].forEach(function (column) { row.appendChild(element('td', update[column], 'text')); });
  row.appendChild(state_cell(word));
  row.appendChild(element('td', word === 'passed' ? '' : cause(update), 'text'));
  const cell = element('td');
  if (failed(word) && update.record) {
    const link = element('a', 'download record');
    link.href = '/api/records/' + encodeURIComponent(update.id);
    link.setAttribute('download', '');
    cell.appendChild(link);
  }
  row.appendChild(cell);
  return row;
}

async function look_up(event) {
  event.preventDefault();
  const unit = document.getElementById('lookup-unit').value.trim();
  const port = document.getElementById('lookup-port').value.trim();
  const status = document.getElementById('lookup-status');
  const table = document.getElementById('lookup-table');
  if (!unit && !port) {
    status.textContent = 'Give a unit serial or a port.';
    return;
  }
  const query = new URLSearchParams();
  if (unit) query.set('unit', unit);
  if (port) query.set('port', port);
  query.set('limit', '500');
  try {
    const rows = await get_json('/api/updates?' + query.toString());
    table.tBodies[0].replaceChildren.apply(table.tBodies[0], rows.map(lookup_row));
    table.hidden = rows.length === 0;
    status.textContent = rows.length === 0 ? 'No update in the store for this.'
      : rows.length + (rows.length === 1 ? ' update.' : ' updates, newest first.');
  } catch (error) {
    status.textContent = 'The look-up failed: ' + error.message;
  }
}

document.getElementById('lookup-form').addEventListener('submit', look_up);
poll_stations();
poll_yield();
)page";

}  // namespace serve
