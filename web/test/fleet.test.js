// The page's message handling, without a browser: topics, statuses and the last will, the
// values table of a record, staleness, and numbers kept as the text they came as.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JsonError, RawNumber, parseRaw } from '../src/rawjson.js';
import { Fleet, STALE_AFTER_MS, parseTopic, spectrumSet, subscriptionFor } from '../src/fleet.js';
import { TREND_SECONDS, Trend } from '../src/trend.js';
import { checkBrokerUrl, recall, remember, servingBroker } from '../src/settings.js';

// A values message as zsig watch --mqtt writes it, with the values' texts spliced in as given.
function record({ serial = 200705, type = 28, seq = 1, time = '2026-12-13T10:20:30.125Z', sets }) {
  const body = sets
    .map(
      (s) =>
        `{"channel":${s.channel},"band_set":${s.bandSet},"averaging":${s.averaging},` +
        `"averaging_name":${JSON.stringify(s.name)},"bands":${JSON.stringify(s.bands)},` +
        `"values":[${s.values.join(',')}]}`,
    )
    .join(',');
  return `{"serial":${serial},"type":${type},"link":"USB","seq":${seq},"time":"${time}","sets":[${body}]}`;
}

const levels = {
  channel: 0,
  bandSet: 1,
  averaging: 0,
  name: 'Fast',
  bands: ['31.5 Hz', '63 Hz', '125 Hz'],
  values: ['68.234375', 'null', '1e-200'],
};

test('numbers keep the text they were sent as', () => {
  for (const text of ['68.234375', '1e-200', '-0', '1e21', '5e-324', '1.7976931348623157e308',
    '12345678901234567891', '1.0', '0.1', '-2.5E+3', '0']) {
    const v = parseRaw(`[${text}]`)[0];
    assert.ok(v instanceof RawNumber, text);
    assert.equal(v.text, text);
    assert.equal(Number(v), Number(text));
  }
});

test('JSON structure, strings and escapes parse as JSON.parse does', () => {
  const text = '{"a":[true,false,null,{"b":"x\\"y\\\\z\\u00e9\\n\\/"}],"c":{} ,"d":[ ] , "e":"Grün"}';
  assert.deepEqual(parseRaw(text), JSON.parse(text));
});

test('malformed JSON is refused', () => {
  for (const bad of ['', '[1,]', '{"a" 1}', '01', '1.', '.5', '-', '1e', '"open', '[1] 2', 'nul',
    '{"a":1,}', '"tab\there"', '"\\x"', '"\\u12g4"', '+1', 'NaN']) {
    assert.throws(() => parseRaw(bad), JsonError, JSON.stringify(bad));
  }
});

test('topics: host status, instrument status and values, anything else ignored', () => {
  const cases = [
    ['zentrel/st1/status', { kind: 'status', prefix: 'zentrel/st1', instrumentPrefix: null, serial: null }],
    ['zentrel/st1/200705/status', { kind: 'status', prefix: 'zentrel/st1/200705', instrumentPrefix: 'zentrel/st1', serial: 200705 }],
    ['zentrel/st1/200705/values', { kind: 'values', prefix: 'zentrel/st1', serial: 200705 }],
    ['site/a/b/7/values', { kind: 'values', prefix: 'site/a/b', serial: 7 }],
    ['zentrel/st1/x7/values', null],
    ['zentrel/values', null],
    ['status', null],
    ['zentrel/st1/200705/other', null],
    ['zentrel/st1/', null],
  ];
  for (const [topic, want] of cases) assert.deepEqual(parseTopic(topic), want, topic);
});

test('the prefix filter becomes one subscription', () => {
  for (const [filter, want] of [['zentrel', 'zentrel/#'], ['zentrel/st1/', 'zentrel/st1/#'],
    [' site/+ ', 'site/+/#'], ['', '#'], ['#', '#']])
    assert.equal(subscriptionFor(filter), want, filter);
});

test('a host is on line from its retained status and off line by its last will', () => {
  const f = new Fleet();
  f.handle('zentrel/st1/status', '{"online":true,"dropped":12}', 0);
  let c = f.settle(0);
  const h = f.hosts.get('zentrel/st1');
  assert.ok(c.hosts.has(h));
  assert.equal(h.online, true);
  assert.equal(h.dropped, '12');
  f.handle('zentrel/st1/status', '{"online":false}', 10);
  c = f.settle(10);
  assert.ok(c.hosts.has(h));
  assert.equal(h.online, false);
  assert.equal(h.dropped, '12', 'the will carries no count: the last one stays');
  f.handle('zentrel/st1/status', '{"online":true,"dropped":0}', 20);
  f.settle(20);
  assert.deepEqual([h.online, h.dropped], [true, '0']);
});

test('instrument statuses land under their host, also when the host prefix ends in a number', () => {
  const f = new Fleet();
  f.handle('site/42/status', '{"online":true,"dropped":0}', 0);
  f.handle('site/42/200705/status', '{"serial":200705,"type":28,"link":"USB","online":true}', 0);
  f.handle('site/42/200708/status', '{"serial":200708,"type":38,"link":"Wi-Fi","online":false}', 0);
  f.settle(0);
  assert.deepEqual([...f.hosts.keys()], ['site/42']);
  const h = f.hosts.get('site/42');
  assert.equal(h.online, true);
  const a = h.instruments.get(200705);
  const b = h.instruments.get(200708);
  assert.deepEqual([a.type, a.link, a.online], ['28', 'USB', true]);
  assert.deepEqual([b.type, b.link, b.online], ['38', 'Wi-Fi', false]);
});

test('statuses that are not what zsig sends change nothing', () => {
  const f = new Fleet();
  for (const payload of ['', 'not json', '[]', 'null', '{"online":"yes"}', '{"dropped":1}'])
    f.handle('zentrel/st1/status', payload, 0);
  f.settle(0);
  assert.equal(f.hosts.size, 0);
  assert.equal(f.rejected, 5, 'an empty retained message only clears');
});

test('a record becomes the values table of its instrument, every value as sent', () => {
  const f = new Fleet();
  const octaves = { channel: 1, bandSet: 2, averaging: 3, name: 'Leq', bands: ['a', 'b'], values: ['-0', '1e21'] };
  f.handle('zentrel/st1/200705/values', record({ seq: 17, sets: [levels, octaves] }), 100);
  const c = f.settle(100);
  const i = f.hosts.get('zentrel/st1').instruments.get(200705);
  assert.ok(c.instruments.has(i));
  assert.deepEqual([i.type, i.link, i.seq, i.time], ['28', 'USB', '17', '2026-12-13T10:20:30.125Z']);
  assert.deepEqual(i.sets, [
    { key: '0/1/0', channel: 0, bandSet: 1, averaging: 0, averagingName: 'Fast', bands: levels.bands, values: ['68.234375', null, '1e-200'] },
    { key: '1/2/3', channel: 1, bandSet: 2, averaging: 3, averagingName: 'Leq', bands: ['a', 'b'], values: ['-0', '1e21'] },
  ]);
  assert.equal(f.hosts.get('zentrel/st1').online, null, 'no host status seen yet');
});

test('records arriving between two frames: the newest is shown, all are counted', () => {
  const f = new Fleet();
  for (let seq = 1; seq <= 3; ++seq)
    f.handle('zentrel/st1/200705/values', record({ seq, sets: [{ ...levels, values: [`${seq}.5`, 'null', 'null'] }] }), seq);
  f.settle(3);
  const i = f.hosts.get('zentrel/st1').instruments.get(200705);
  assert.deepEqual([i.seq, i.records, i.sets[0].values[0]], ['3', 3, '3.5']);
  assert.equal(f.settle(4).instruments.size, 0, 'nothing new: nothing to redraw');
  // The watched instrument's records are each read as they come.
  const seen = [];
  f.onValues = (x) => seen.push(x.seq);
  f.watched = i;
  for (let seq = 4; seq <= 6; ++seq)
    f.handle('zentrel/st1/200705/values', record({ seq, sets: [levels] }), seq);
  f.settle(6);
  assert.deepEqual(seen, ['4', '5', '6']);
  assert.equal(i.records, 6);
});

test('an unreadable record is reported and the last good values stay', () => {
  const f = new Fleet();
  f.handle('zentrel/st1/200705/values', record({ sets: [levels] }), 0);
  f.settle(0);
  f.handle('zentrel/st1/200705/values', '{"serial":200705,"sets":[{"values":[1,', 10);
  f.settle(10);
  const i = f.hosts.get('zentrel/st1').instruments.get(200705);
  assert.match(i.error, /unreadable record/);
  assert.equal(i.sets[0].values[0], '68.234375');
  f.handle('zentrel/st1/200705/values', record({ seq: 2, sets: [levels] }), 20);
  f.settle(20);
  assert.equal(i.error, null);
});

test('an instrument silent for more than 3 s is stale until it sends again', () => {
  const f = new Fleet();
  f.handle('zentrel/st1/200708/status', '{"serial":200708,"type":38,"link":"USB","online":true}', 1000);
  f.handle('zentrel/st1/200705/values', record({ sets: [levels] }), 1000);
  f.settle(1000);
  const h = f.hosts.get('zentrel/st1');
  const talking = h.instruments.get(200705);
  const quiet = h.instruments.get(200708);
  const staleAt = (t) => {
    const c = f.settle(t);
    return { talking: talking.stale, quiet: quiet.stale, redraw: c.instruments.size };
  };
  assert.deepEqual(staleAt(1000 + STALE_AFTER_MS), { talking: false, quiet: false, redraw: 0 });
  assert.deepEqual(staleAt(1001 + STALE_AFTER_MS), { talking: true, quiet: true, redraw: 2 });
  assert.deepEqual(staleAt(9000), { talking: true, quiet: true, redraw: 0 });
  f.handle('zentrel/st1/200705/values', record({ seq: 2, sets: [levels] }), 9500);
  assert.deepEqual(staleAt(9500), { talking: false, quiet: true, redraw: 1 });
});

test('the bar chart takes the longest set that is mostly written', () => {
  const set = (key, n, written) => ({ key, values: Array.from({ length: n }, (_, k) => (k < written ? '1' : null)) });
  assert.equal(spectrumSet([set('a', 3, 3)]), null, 'too few bands');
  assert.equal(spectrumSet([set('a', 10, 4)]), null, 'mostly empty');
  assert.equal(spectrumSet([set('a', 10, 10), set('b', 30, 20), set('c', 12, 12)]).key, 'b');
});

test('a chosen value keeps one point per record over the last minutes', () => {
  const f = new Fleet();
  const send = (seq, seconds, value) => {
    const time = new Date(Date.UTC(2026, 11, 13, 10, 0, 0) + seconds * 1000).toISOString();
    f.handle('zentrel/st1/200705/values', record({ seq, time, sets: [{ ...levels, values: ['0', value, '0'] }] }), seconds * 1000);
    f.settle(seconds * 1000);
  };
  send(1, 0, '1.25');
  const i = f.hosts.get('zentrel/st1').instruments.get(200705);
  const trend = new Trend(i, '0/1/0', 1);
  f.onValues = (x) => trend.add(x, 0);
  trend.add(i, 0);
  trend.add(i, 0);
  assert.deepEqual(trend.values, [1.25], 'one point per record');
  send(2, 1, 'null');
  send(3, TREND_SECONDS + 0.5, '3');
  assert.deepEqual(trend.values, [null, 3], 'older than the window: dropped');
  send(1, 2, '4'); // the station restarted with its clock behind
  assert.deepEqual(trend.values, [4]);
  assert.match(trend.label, /zentrel\/st1 · 200705 · channel 0 · band set 1 · Fast · 63 Hz/);
});

test('the default broker is the one that served the page', () => {
  assert.equal(servingBroker({ protocol: 'http:', host: 'broker.site:9001' }), 'ws://broker.site:9001/');
  assert.equal(servingBroker({ protocol: 'https:', host: 'broker.site' }), 'wss://broker.site/');
  assert.equal(servingBroker({ protocol: 'file:', host: '' }), '');
  assert.equal(checkBrokerUrl(' wss://b.site:8081/mqtt '), 'wss://b.site:8081/mqtt');
  for (const bad of ['mqtt://b.site:1883', 'b.site', 'ws://'])
    assert.throws(() => checkBrokerUrl(bad), Error, bad);
});

test('a given broker and filter are remembered, an empty broker field forgets it', () => {
  const kept = new Map();
  const storage = {
    getItem: (k) => (kept.has(k) ? kept.get(k) : null),
    setItem: (k, v) => kept.set(k, String(v)),
    removeItem: (k) => kept.delete(k),
  };
  const page = { protocol: 'http:', host: '127.0.0.1:9001' };
  assert.deepEqual(recall(storage, page), { broker: '', filter: 'zentrel', effectiveBroker: 'ws://127.0.0.1:9001/' });
  remember(storage, { broker: 'wss://other:8081/', filter: 'site' });
  assert.deepEqual(recall(storage, page), { broker: 'wss://other:8081/', filter: 'site', effectiveBroker: 'wss://other:8081/' });
  remember(storage, { broker: '', filter: 'site' });
  assert.equal(recall(storage, page).effectiveBroker, 'ws://127.0.0.1:9001/');
  const refusing = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); }, removeItem() {} };
  assert.equal(recall(refusing, page).filter, 'zentrel');
  remember(refusing, { broker: 'x', filter: 'y' });
});
