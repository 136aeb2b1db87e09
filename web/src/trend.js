// The history of one chosen value (an instrument's channel, band set, averaging and band) over
// the last minutes, for the line chart. It starts when the value is chosen: keeping every
// value's history for a whole fleet would take more memory than a page should.
export const TREND_SECONDS = 300;

export class Trend {
  constructor(instrument, key, band) {
    this.instrument = instrument;
    this.key = key;
    this.band = band;
    this.times = []; // seconds since 1970, the station's arrival time of each record
    this.values = [];
    this.label = '';
    this.lastSeq = null;
    this.changed = true;
  }

  // Takes the chosen value from the instrument's newest record, once per record.
  add(i, nowSeconds) {
    if (i !== this.instrument || i.seq === this.lastSeq) return;
    const s = i.sets.find((x) => x.key === this.key);
    if (!s) return;
    this.lastSeq = i.seq;
    const text = s.values[this.band] ?? null;
    const parsed = i.time ? Date.parse(i.time) / 1000 : NaN;
    const t = Number.isFinite(parsed) ? parsed : nowSeconds;
    // A restarted station's clock may step back: the chart's times must rise.
    if (this.times.length > 0 && t < this.times[this.times.length - 1]) this.clearPoints();
    this.times.push(t);
    this.values.push(text === null ? null : Number(text));
    this.label = `${i.host.prefix} · ${i.serial} · channel ${s.channel} · band set ${s.bandSet} · ${
      s.averagingName || `averaging ${s.averaging}`
    } · ${s.bands[this.band] ?? this.band}`;
    let drop = 0;
    while (drop < this.times.length && this.times[drop] < t - TREND_SECONDS) ++drop;
    if (drop > 0) {
      this.times.splice(0, drop);
      this.values.splice(0, drop);
    }
    this.changed = true;
  }

  clearPoints() {
    this.times = [];
    this.values = [];
  }
}
