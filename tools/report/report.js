'use strict';
(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const root = document.getElementById('report');
  const SVG = 'http://www.w3.org/2000/svg';
  const palette = ['#3b6fb6', '#e0a030', '#4e9a57', '#c2504b', '#7d5fb2', '#4aa3a6',
    '#b0697f', '#8c8c3a', '#5a7d9a', '#d17a2c', '#6b8e23', '#9c6b45', '#2f8f83', '#a05195'];

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function svgEl(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    return e;
  }
  function titled(e, text) {
    const t = svgEl('title');
    t.textContent = text;
    e.appendChild(t);
    return e;
  }
  function section(id, heading) {
    const s = el('section', { id: id });
    s.appendChild(el('h2', {}, heading));
    root.appendChild(s);
    return s;
  }
  function clock(time) { return time ? time.slice(11, 19) : ''; }
  function table(parent, headings, rows) {
    const t = el('table');
    const head = el('tr');
    for (const h of headings) head.appendChild(el('th', { class: h.num ? 'num' : '' }, h.text));
    t.appendChild(head);
    for (const row of rows) {
      const tr = el('tr');
      for (const cell of row) tr.appendChild(el('td', { class: cell.cls || '' }, String(cell.text)));
      t.appendChild(tr);
    }
    parent.appendChild(t);
    return t;
  }

  function header() {
    root.appendChild(el('h1', {}, 'quorvel report'));
    root.appendChild(el('p', { class: 'meta' }, data.source));
    const span = data.events ? data.start + ' to ' + data.end : 'no events';
    root.appendChild(el('p', { class: 'meta', id: 'span' },
      data.events + ' events, ' + span));
  }

  function lossSummary() {
    const s = section('loss', 'Loss summary');
    const l = data.loss;
    const rows = [];
    const unknown = { text: 'unknown', cls: 'unknown num' };
    const n = (v, bad) => ({ text: v, cls: 'num' + (bad && v ? ' loss-bad' : '') });
    rows.push([{ text: 'registry records received' }, n(l.registry_received)]);
    if (l.has_ledger) {
      rows.push([{ text: 'registry records the drivers should have made' }, n(l.registry_expected)]);
      rows.push([{ text: 'refused by the freshness gate' }, n(l.registry_refused, true)]);
      rows.push([{ text: 'admitted, then purged' }, n(l.registry_purged, true)]);
      const lost = l.registry_expected - l.registry_received - l.registry_refused - l.registry_purged;
      rows.push([{ text: 'not accounted for' }, n(lost, true)]);
      if (l.registry_players_own) rows.push([{ text: 'of those, the player\u2019s own' }, n(l.registry_players_own)]);
    } else {
      rows.push([{ text: 'refused by the freshness gate' }, unknown]);
      rows.push([{ text: 'admitted, then purged' }, unknown]);
    }
    rows.push([{ text: 'purge warnings' }, l.has_debug_lines ? n(l.purge_warnings, true) : unknown]);
    rows.push([{ text: 'process records received' }, n(l.process_received)]);
    if (l.has_ledger) {
      rows.push([{ text: 'process records expected' }, n(l.process_expected)]);
      rows.push([{ text: 'process records missing' }, n(l.process_expected - l.process_received, true)]);
    }
    rows.push([{ text: 'polls' }, n(l.polls)]);
    rows.push([{ text: 'damaged polls or frames' }, n(l.stream_errors, true)]);
    rows.push([{ text: 'polls held up by a record too long for the buffer' }, n(l.stalls, true)]);
    if (l.untimed_events) rows.push([{ text: 'events without a readable time (not on the timeline)' }, n(l.untimed_events, true)]);
    for (const [flag, count] of Object.entries(l.flagged)) {
      rows.push([{ text: 'events flagged ' + flag }, n(count, true)]);
    }
    table(s, [{ text: 'what' }, { text: 'count', num: true }], rows);
    if (!l.has_ledger || !l.has_debug_lines) {
      s.appendChild(el('p', { class: 'unknown', id: 'unknown-note' },
        'A capture holds the polls\u2019 bytes only: the player\u2019s count of records refused ' +
        'by the gate or purged, and the drivers\u2019 debug lines that announce purges, are not ' +
        'in it. Refusals and purges are neither counted nor marked here.'));
    }
  }

  function timeline() {
    const s = section('timeline', 'Events per second, by operation');
    const ops = data.operations;
    const secs = data.seconds;
    if (!secs.length) {
      s.appendChild(el('p', {}, 'No events with a readable time.'));
      return;
    }
    const first = secs[0].epoch;
    const last = secs[secs.length - 1].epoch;
    // Long sources are drawn in buckets of several seconds, at most 600 bars.
    const bucket = Math.max(1, Math.ceil((last - first + 1) / 600));
    const columns = Math.floor((last - first) / bucket) + 1;
    const sums = [];
    for (let c = 0; c < columns; c++) sums.push({ counts: new Array(ops.length).fill(0), second: null });
    for (const sec of secs) {
      const col = sums[Math.floor((sec.epoch - first) / bucket)];
      if (col.second === null) col.second = sec.second;
      sec.counts.forEach((v, i) => { col.counts[i] += v; });
    }
    let peak = 1;
    for (const col of sums) peak = Math.max(peak, col.counts.reduce((a, b) => a + b, 0));

    const width = 1040, height = 240, left = 44, top = 10, bottom = 28;
    const plotW = width - left - 10, plotH = height - top - bottom;
    const barW = plotW / columns;
    const x = epoch => left + ((epoch - first) / bucket) * barW;
    const svg = svgEl('svg', { id: 'timeline-svg', viewBox: '0 0 ' + width + ' ' + height,
      width: '100%', role: 'img', 'data-bucket-seconds': bucket,
      'aria-label': data.events + ' events from ' + secs[0].second + ' by operation' });

    // Under the bars: the client's silences, and within them the spell in
    // which the gate refused every new record (from its first refusal to the
    // next poll).
    const band = (cls, from, to, text) => svg.appendChild(titled(svgEl('rect', { class: cls,
      x: x(from), y: top, width: Math.max(1, x(to) - x(from)), height: plotH }), text));
    let silentFrom = null, refusingFrom = null;
    for (const m of data.marks) {
      if (m.epoch === null) continue;
      if (m.kind === 'silence') silentFrom = m.epoch;
      if (m.kind === 'refusal' && refusingFrom === null) refusingFrom = m.epoch;
      if (m.kind !== 'resume') continue;
      if (silentFrom !== null) band('band-silence', silentFrom, m.epoch, 'the client was silent');
      if (refusingFrom !== null) band('band-refusal', refusingFrom, m.epoch, 'the gate refused new records');
      silentFrom = refusingFrom = null;
    }
    const end = last + 1;
    if (silentFrom !== null) band('band-silence', silentFrom, end, 'the client was silent to the end');
    if (refusingFrom !== null) band('band-refusal', refusingFrom, end, 'the gate refused new records to the end');

    const scale = plotH / peak;
    sums.forEach((col, c) => {
      let y = top + plotH;
      col.counts.forEach((v, i) => {
        if (!v) return;
        const h = v * scale;
        y -= h;
        const label = (col.second || '') + (bucket > 1 ? ' (+' + (bucket - 1) + ' s)' : '');
        svg.appendChild(titled(svgEl('rect', { class: 'bar op-' + i, x: left + c * barW + 0.5,
          y: y, width: Math.max(1, barW - 1), height: h, fill: palette[i % palette.length],
          'data-op': ops[i], 'data-count': v, 'data-second': col.second || '' }),
          label + ': ' + v + ' ' + ops[i]));
      });
    });

    // Axes: the peak and the time at a few places.
    svg.appendChild(svgEl('line', { x1: left, y1: top + plotH, x2: width - 10, y2: top + plotH, stroke: '#9aa3ad' }));
    const peakLabel = svgEl('text', { x: left - 6, y: top + 9, 'text-anchor': 'end' });
    peakLabel.textContent = String(peak);
    svg.appendChild(peakLabel);
    // Local clock times, counted on from the first second's.
    const [h0, m0, s0] = secs[0].second.slice(11, 19).split(':').map(Number);
    const two = v => String(v).padStart(2, '0');
    const localClock = offset => {
      const t = (((h0 * 3600 + m0 * 60 + s0 + offset) % 86400) + 86400) % 86400;
      return two(Math.floor(t / 3600)) + ':' + two(Math.floor(t / 60) % 60) + ':' + two(t % 60);
    };
    const ticks = Math.min(8, columns);
    for (let t = 0; t < ticks; t++) {
      const col = Math.round(t * (columns - 1) / Math.max(1, ticks - 1));
      const lastTick = t === ticks - 1 && ticks > 1;
      const label = svgEl('text', { x: lastTick ? width - 10 : left + (col + 0.5) * barW,
        y: height - 8, 'text-anchor': lastTick ? 'end' : 'middle' });
      label.textContent = localClock(col * bucket);
      svg.appendChild(label);
    }

    // Refusals, purges and other notes as lines over the bars.
    for (const m of data.marks) {
      if (m.epoch === null || m.kind === 'silence' || m.kind === 'resume') continue;
      const at = x(m.epoch);
      svg.appendChild(titled(svgEl('line', { class: 'mark mark-' + m.kind, x1: at, x2: at,
        y1: top, y2: top + plotH, 'data-kind': m.kind }), m.time + ' ' + m.text));
    }
    s.appendChild(svg);
    s.appendChild(el('p', { class: 'meta' }, 'From ' + secs[0].second + ', ' +
      (bucket > 1 ? 'one bar per ' + bucket + ' seconds' : 'one bar per second') +
      '; grey: the client silent, orange: the gate refusing new records (the line where it began), red dashed: a purge.'));

    const legend = el('div', { class: 'legend' });
    ops.forEach((op, i) => {
      const b = el('button', { type: 'button', 'data-op': op });
      const sw = el('span', { class: 'swatch' });
      sw.style.background = palette[i % palette.length];
      b.appendChild(sw);
      b.appendChild(document.createTextNode(op + ' ' + data.per_operation[op]));
      b.addEventListener('click', () => {
        b.classList.toggle('off');
        for (const r of svg.querySelectorAll('.op-' + i)) r.classList.toggle('off');
      });
      legend.appendChild(b);
    });
    s.appendChild(legend);

    if (data.marks.length) {
      s.appendChild(el('h2', {}, 'What happened to the flow'));
      table(s, [{ text: 'time' }, { text: 'what' }, { text: '' }],
        data.marks.map(m => [{ text: m.time, cls: 'time' }, { text: m.kind }, { text: m.text }])).id = 'marks';
    }
  }

  function processTree() {
    const s = section('tree', 'Processes');
    const procs = data.processes;
    const children = procs.map(() => []);
    const roots = [];
    procs.forEach((p, i) => (p.parent >= 0 ? children[p.parent] : roots).push(i));
    function node(i) {
      const p = procs[i];
      const li = el('li', { class: 'process', 'data-pid': p.pid, 'data-key': p.key,
        'data-children': children[i].length });
      const line = el('span', { class: 'line', title: p.image || '' });
      const name = p.image ? p.image.split('\\').pop() : '(image unknown)';
      line.appendChild(el('span', { class: 'image' }, name));
      const parentName = p.parent_image ? ' (' + p.parent_image.split('\\').pop() + ')' : '';
      line.appendChild(document.createTextNode(' pid ' + p.pid +
        (p.parent < 0 && p.parent_pid ? ', parent ' + p.parent_pid + parentName : '')));
      const times = (p.start ? 'started ' + clock(p.start) : 'running before') + ', ' +
        (p.exit ? 'exited ' + clock(p.exit) : 'still running') +
        (p.registry_events ? ', ' + p.registry_events + ' registry events' : '');
      line.appendChild(el('span', { class: 'times' }, times));
      if (children[i].length) {
        const d = el('details', { open: '' });
        const sum = el('summary');
        sum.appendChild(line);
        d.appendChild(sum);
        const ul = el('ul');
        for (const c of children[i]) ul.appendChild(node(c));
        d.appendChild(ul);
        li.appendChild(d);
      } else {
        line.classList.add('leaf');
        li.appendChild(line);
      }
      return li;
    }
    const ul = el('ul', { class: 'tree', id: 'process-tree' });
    for (const r of roots) ul.appendChild(node(r));
    s.appendChild(ul);
    if (!procs.length) s.appendChild(el('p', {}, 'No processes.'));
  }

  function writes() {
    const s = section('writes', 'Most written keys and values');
    const cols = [{ text: 'path' }, { text: 'writes', num: true }, { text: 'last' }];
    s.appendChild(el('h2', {}, 'Keys'));
    table(s, cols, data.top_keys.map(w => [{ text: w.path, cls: 'path' },
      { text: w.count, cls: 'num' }, { text: clock(w.last_time) }])).id = 'top-keys';
    s.appendChild(el('h2', {}, 'Values'));
    table(s, [...cols, { text: 'last data' }], data.top_values.map(w => [{ text: w.path, cls: 'path' },
      { text: w.count, cls: 'num' }, { text: clock(w.last_time) }, { text: w.last_detail }])).id = 'top-values';
  }

  header();
  timeline();
  processTree();
  writes();
  lossSummary();
  document.documentElement.setAttribute('data-rendered', 'yes');
})();
