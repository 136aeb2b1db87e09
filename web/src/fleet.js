// What the page knows of the fleet, built from the messages of `zsig watch --mqtt`:
//   PREFIX/status          {"online":true,"dropped":N}, retained; {"online":false} by the will
//   PREFIX/SERIAL/status   {"serial":S,"type":T,"link":L,"online":B}, retained
//   PREFIX/SERIAL/values   one record: serial, type, link, seq, time, record_time?, sets[]
// No DOM here: the view reads the state and the changes each settle() reports.
import { parseRaw, RawNumber } from './rawjson.js';

export const STALE_AFTER_MS = 3000;

// A topic's place in the scheme, or null. PREFIX/123/status may be a host whose prefix ends in
// a number or instrument 123's status: `instrumentPrefix` is set when it can be the latter, and
// the payload decides (an instrument's status names its serial).
export function parseTopic(topic) {
  const cut = topic.lastIndexOf('/');
  if (cut <= 0) return null;
  const last = topic.slice(cut + 1);
  const rest = topic.slice(0, cut);
  const mid = rest.lastIndexOf('/');
  const serialText = mid > 0 ? rest.slice(mid + 1) : '';
  const serial = /^\d+$/.test(serialText) ? Number(serialText) : null;
  if (last === 'values') {
    if (serial === null) return null;
    return { kind: 'values', prefix: rest.slice(0, mid), serial };
  }
  if (last !== 'status') return null;
  return {
    kind: 'status',
    prefix: rest,
    instrumentPrefix: serial === null ? null : rest.slice(0, mid),
    serial,
  };
}

// The subscription for a prefix filter typed by the user: "" is everything.
export function subscriptionFor(filter) {
  const f = filter.trim().replace(/\/+$/, '');
  return f === '' || f === '#' ? '#' : `${f}/#`;
}

const text = (v) => (v instanceof RawNumber ? v.text : v === null || v === undefined ? null : String(v));
const integer = (v) => (v instanceof RawNumber ? Number(v.text) : null);

// A record's sets with every value as the text it came as (null where none was written).
export function setsOf(record) {
  const out = [];
  for (const s of Array.isArray(record.sets) ? record.sets : []) {
    const bands = Array.isArray(s.bands) ? s.bands.map((b) => String(b)) : [];
    const values = Array.isArray(s.values) ? s.values.map(text) : [];
    const channel = integer(s.channel);
    const bandSet = integer(s.band_set);
    const averaging = integer(s.averaging);
    out.push({
      key: `${channel}/${bandSet}/${averaging}`,
      channel,
      bandSet,
      averaging,
      averagingName: typeof s.averaging_name === 'string' ? s.averaging_name : '',
      bands,
      values,
    });
  }
  return out;
}

// Spectrum-like: many bands, at least most of them numbers. The newest record's longest such
// set is the one the bar chart shows.
export const SPECTRUM_MIN_BANDS = 8;
export function spectrumSet(sets) {
  let best = null;
  for (const s of sets) {
    if (s.values.length < SPECTRUM_MIN_BANDS) continue;
    const written = s.values.reduce((k, v) => k + (v !== null), 0);
    if (written * 2 < s.values.length) continue;
    if (!best || s.values.length > best.values.length) best = s;
  }
  return best;
}

class Instrument {
  constructor(host, serial, now) {
    this.host = host;
    this.serial = serial;
    this.type = null;
    this.link = null;
    this.online = null; // from its status topic; null: not seen
    this.seq = null;
    this.time = null; // the record's arrival time at the station, as sent
    this.recordTime = null; // the instrument's own time, when the record had one
    this.sets = [];
    this.lastHeard = null; // local clock of the newest values message
    this.since = now; // silence counts from here until the first record
    this.stale = false;
    this.pending = null; // the newest values payload not yet parsed
    this.pendingCount = 0;
    this.records = 0;
    this.error = null; // why the newest payload could not be read
  }
}

class Host {
  constructor(prefix) {
    this.prefix = prefix;
    this.online = null; // null: no status seen
    this.dropped = null; // as sent
    this.instruments = new Map(); // serial -> Instrument
  }
}

// Changes since the last settle(): what the view redraws.
class Changes {
  constructor() {
    this.hosts = new Set(); // host whose own status or instrument list changed
    this.instruments = new Set(); // instrument whose status, values or staleness changed
  }
  get empty() {
    return this.hosts.size === 0 && this.instruments.size === 0;
  }
}

export class Fleet {
  constructor() {
    this.hosts = new Map(); // prefix -> Host
    this.changes = new Changes();
    this.messages = 0;
    this.rejected = 0; // payloads that were not what the scheme says
    this.onValues = null; // (instrument) after each record is applied, for histories
    this.watched = null; // an instrument whose every record is parsed on arrival (the charts')
  }

  host(prefix) {
    let h = this.hosts.get(prefix);
    if (!h) {
      h = new Host(prefix);
      this.hosts.set(prefix, h);
      this.changes.hosts.add(h);
    }
    return h;
  }

  instrument(prefix, serial, now) {
    const h = this.host(prefix);
    let i = h.instruments.get(serial);
    if (!i) {
      i = new Instrument(h, serial, now);
      h.instruments.set(serial, i);
      this.changes.hosts.add(h);
    }
    return i;
  }

  // One message. Values payloads are only kept here (the newest per instrument) and parsed in
  // settle(), so a burst costs one parse per instrument and frame, not one per message; only the
  // watched instrument's are parsed at once, so that its history misses none.
  handle(topic, payload, now) {
    const t = parseTopic(topic);
    if (!t) return false;
    ++this.messages;
    if (t.kind === 'values') {
      const i = this.instrument(t.prefix, t.serial, now);
      i.pending = payload;
      ++i.pendingCount;
      i.lastHeard = now;
      this.changes.instruments.add(i);
      if (i === this.watched) this.apply(i);
      return true;
    }
    if (payload === '') return false; // a retained status cleared
    let status;
    try {
      status = parseRaw(payload);
    } catch {
      ++this.rejected;
      return false;
    }
    if (status === null || typeof status !== 'object' || typeof status.online !== 'boolean') {
      ++this.rejected;
      return false;
    }
    if (t.serial !== null && status.serial instanceof RawNumber && Number(status.serial.text) === t.serial) {
      const i = this.instrument(t.instrumentPrefix, t.serial, now);
      i.online = status.online;
      if (status.type instanceof RawNumber) i.type = status.type.text;
      if (typeof status.link === 'string') i.link = status.link;
      this.changes.instruments.add(i);
      return true;
    }
    const h = this.host(t.prefix);
    h.online = status.online;
    // The will carries no count: the last one known stays.
    if (status.dropped instanceof RawNumber) h.dropped = status.dropped.text;
    this.changes.hosts.add(h);
    return true;
  }

  // Parses what waits, marks silent instruments stale and hands over the changes.
  settle(now) {
    for (const i of this.changes.instruments) if (i.pending !== null) this.apply(i);
    for (const h of this.hosts.values())
      for (const i of h.instruments.values()) {
        const stale = now - (i.lastHeard ?? i.since) > STALE_AFTER_MS;
        if (stale !== i.stale) {
          i.stale = stale;
          this.changes.instruments.add(i);
        }
      }
    const out = this.changes;
    this.changes = new Changes();
    return out;
  }

  apply(i) {
    const payload = i.pending;
    i.records += i.pendingCount;
    i.pending = null;
    i.pendingCount = 0;
    let r;
    try {
      r = parseRaw(payload);
      if (r === null || typeof r !== 'object' || !Array.isArray(r.sets)) throw new Error('no sets');
    } catch (e) {
      ++this.rejected;
      i.error = `unreadable record: ${e.message}`;
      return;
    }
    i.error = null;
    if (r.type instanceof RawNumber) i.type = r.type.text;
    if (typeof r.link === 'string') i.link = r.link;
    i.seq = r.seq instanceof RawNumber ? r.seq.text : null;
    i.time = typeof r.time === 'string' ? r.time : null;
    i.recordTime = typeof r.record_time === 'string' ? r.record_time : null;
    i.sets = setsOf(r);
    if (this.onValues) this.onValues(i);
  }

  // Forgets everything, as on a new connection or filter.
  clear() {
    for (const h of this.hosts.values()) this.changes.hosts.add(h);
    this.hosts.clear();
    this.changes.instruments.clear();
  }
}
