// The page's hosts and instruments as DOM, redrawn from what Fleet.settle() reports: a host or
// instrument element is made once and afterwards only its changed texts are set. The values of
// an instrument off screen or closed are drawn when it comes into view: a fleet's tables change
// hundreds of times a second, and the screen shows a few of them.

export const NO_VALUE = '—';

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A text node's content set only when it differs: the cheapest redraw of a value.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function hostStateText(h) {
  return h.online === null ? 'no status' : h.online ? 'on line' : 'off line';
}

export class FleetView {
  constructor(root, { onSelect, onChoose }) {
    this.root = root;
    this.onSelect = onSelect; // (instrument)
    this.onChoose = onChoose; // (instrument, setKey, band)
    this.hostViews = new Map(); // Host -> view
    this.instrumentViews = new Map(); // Instrument -> view
    this.selected = null;
    this.chosen = null; // {instrument, key, band}
    this.chosenCell = null;
    this.sight = new IntersectionObserver((entries) => this.seen(entries), { rootMargin: '300px 0px' });
  }

  redraw(changes, fleet) {
    this.prune(fleet);
    const present = (h) => fleet.hosts.get(h.prefix) === h;
    for (const h of changes.hosts) if (present(h)) this.drawHost(h);
    for (const i of changes.instruments) if (present(i.host)) this.drawInstrument(i);
  }

  drawHost(h) {
    let v = this.hostViews.get(h);
    if (!v) {
      v = { section: el('section', 'host') };
      v.section.dataset.prefix = h.prefix;
      const head = el('h2');
      v.name = el('span', 'name', h.prefix);
      v.state = el('span', 'state');
      v.dropped = el('span', 'dropped');
      v.count = el('span', 'count');
      head.append(v.name, v.state, v.dropped, v.count);
      v.list = el('div', 'instruments');
      v.section.append(head, v.list);
      this.hostViews.set(h, v);
      this.placeHost(v, h.prefix);
    }
    const state = h.online === null ? 'unknown' : h.online ? 'online' : 'offline';
    v.section.classList.toggle('offline', state === 'offline');
    v.state.className = `state ${state}`;
    setText(v.state, hostStateText(h));
    setText(v.dropped, h.dropped === null ? '' : `dropped ${h.dropped}`);
    v.dropped.dataset.dropped = h.dropped ?? '';
    setText(v.count, `${h.instruments.size} instrument${h.instruments.size === 1 ? '' : 's'}`);
    for (const i of h.instruments.values()) if (!this.instrumentViews.has(i)) this.drawInstrument(i);
  }

  // Hosts in the order of their prefixes.
  placeHost(v, prefix) {
    const next = [...this.root.children].find((s) => s.dataset.prefix > prefix);
    this.root.insertBefore(v.section, next ?? null);
  }

  // Drops the elements of hosts no longer in the fleet.
  prune(fleet) {
    for (const [h, v] of this.hostViews)
      if (fleet.hosts.get(h.prefix) !== h) {
        v.section.remove();
        this.hostViews.delete(h);
        for (const i of h.instruments.values()) {
          const box = this.instrumentViews.get(i)?.box;
          if (box) this.sight.unobserve(box);
          this.instrumentViews.delete(i);
        }
      }
    if (this.selected && !this.instrumentViews.has(this.selected)) this.selected = null;
    if (this.chosen && !this.instrumentViews.has(this.chosen.instrument)) {
      this.chosen = null;
      this.chosenCell = null;
    }
  }

  instrumentView(i) {
    let v = this.instrumentViews.get(i);
    if (v) return v;
    const hostView = this.hostViews.get(i.host);
    if (!hostView) {
      this.drawHost(i.host);
      return this.instrumentViews.get(i);
    }
    v = { box: el('details', 'instrument'), sets: new Map(), dirty: true };
    v.box.open = true;
    v.box.dataset.serial = String(i.serial);
    const head = el('summary');
    const field = (label, className) => {
      const wrap = el('span', 'field');
      if (label) wrap.append(el('span', 'label', label));
      const value = el('span', className);
      wrap.append(value);
      head.append(wrap);
      return value;
    };
    v.serial = field('', 'serial');
    v.serial.textContent = String(i.serial);
    v.type = field('type', 'type');
    v.link = field('link', 'link');
    v.online = field('', 'online');
    v.time = field('last record', 'time');
    v.seq = field('seq', 'seq');
    v.staleMark = el('span', 'stale-mark', 'stale');
    v.error = el('span', 'error');
    head.append(v.staleMark, v.error);
    v.setsBox = el('div', 'sets');
    v.box.append(head, v.setsBox);
    head.addEventListener('click', (e) => {
      // A click on its fields picks the instrument for the charts; elsewhere on the line it
      // opens or closes the instrument.
      if (!e.target.closest('.field')) return;
      e.preventDefault();
      this.onSelect(i);
    });
    v.setsBox.addEventListener('click', (e) => {
      const td = e.target.closest('td[data-band]');
      if (!td) return;
      this.onChoose(i, td.closest('table').dataset.set, Number(td.dataset.band));
    });
    v.box.addEventListener('toggle', () => {
      if (v.box.open && v.dirty) this.drawValues(i, v);
    });
    const list = hostView.list;
    const next = [...list.children].find((b) => Number(b.dataset.serial) > i.serial);
    list.insertBefore(v.box, next ?? null);
    this.instrumentViews.set(i, v);
    v.instrument = i;
    v.box.instrumentView = v;
    this.sight.observe(v.box);
    return v;
  }

  drawInstrument(i) {
    const v = this.instrumentView(i);
    setText(v.type, i.type ?? '?');
    setText(v.link, i.link ?? '?');
    setText(v.online, i.online === null ? '' : i.online ? 'on line' : 'off line');
    v.online.className = `online ${i.online === null ? 'unknown' : i.online ? 'yes' : 'no'}`;
    setText(v.error, i.error ?? '');
    v.box.classList.toggle('stale', i.stale);
    v.box.classList.toggle('offline', i.online === false);
    v.box.classList.toggle('selected', i === this.selected);
    v.dirty = true;
    if (v.box.open && v.visible) this.drawValues(i, v);
  }

  seen(entries) {
    for (const e of entries) {
      const v = e.target.instrumentView;
      v.visible = e.isIntersecting;
      if (v.visible && v.dirty && v.box.open) this.drawValues(v.instrument, v);
    }
  }

  // The values with the seq and time of the record they are from.
  drawValues(i, v) {
    v.dirty = false;
    setText(v.time, i.time ?? 'none yet');
    v.time.title = i.recordTime ? `instrument time ${i.recordTime}` : '';
    setText(v.seq, i.seq ?? '');
    const seen = new Set();
    let before = v.setsBox.firstChild;
    for (const s of i.sets) {
      seen.add(s.key);
      let t = v.sets.get(s.key);
      if (!t || t.bands.length !== s.bands.length || t.bands.some((b, k) => b !== s.bands[k])) {
        const fresh = this.setTable(s);
        if (t) t.table.replaceWith(fresh.table);
        t = fresh;
        v.sets.set(s.key, t);
      }
      if (t.table !== before) v.setsBox.insertBefore(t.table, before);
      before = t.table.nextSibling;
      setText(t.name, s.averagingName);
      for (let k = 0; k < t.cells.length; ++k) {
        const value = s.values[k] ?? null;
        if (value === t.shown[k]) continue;
        const cell = t.cells[k];
        if (value === null || t.shown[k] === null) cell.classList.toggle('none', value === null);
        cell.firstChild.data = value === null ? NO_VALUE : value;
        t.shown[k] = value;
      }
    }
    // Sets the newest record did not write keep no stale numbers on screen.
    for (const [key, t] of v.sets)
      if (!seen.has(key)) {
        t.table.remove();
        v.sets.delete(key);
      }
    this.markChosen();
  }

  setTable(s) {
    const table = el('table', 'set');
    table.dataset.set = s.key;
    const caption = el('caption');
    caption.append(`channel ${s.channel} · band set ${s.bandSet} · averaging ${s.averaging} `);
    const name = el('span', 'averaging-name', s.averagingName);
    caption.append(name);
    const labels = el('tr', 'bands');
    const values = el('tr', 'values');
    const cells = [];
    s.bands.forEach((b, k) => {
      labels.append(el('th', '', b));
      const td = el('td', 'none', NO_VALUE);
      td.dataset.band = String(k);
      values.append(td);
      cells.push(td);
    });
    // Values without labels still show, under their column number.
    for (let k = s.bands.length; k < s.values.length; ++k) {
      labels.append(el('th', '', String(k)));
      const td = el('td', 'none', NO_VALUE);
      td.dataset.band = String(k);
      values.append(td);
      cells.push(td);
    }
    table.append(caption, labels, values);
    return { table, name, cells, bands: [...s.bands], shown: cells.map(() => null) };
  }

  select(i) {
    const old = this.selected;
    this.selected = i;
    if (old) this.instrumentViews.get(old)?.box.classList.remove('selected');
    if (i) this.instrumentViews.get(i)?.box.classList.add('selected');
  }

  choose(chosen) {
    this.chosen = chosen;
    this.markChosen();
  }

  markChosen() {
    const c = this.chosen;
    const cell = c ? this.instrumentViews.get(c.instrument)?.sets.get(c.key)?.cells[c.band] : null;
    if (cell === this.chosenCell) return;
    this.chosenCell?.classList.remove('chosen');
    cell?.classList.add('chosen');
    this.chosenCell = cell ?? null;
  }
}
