// The fleet page: one MQTT-over-WebSockets connection, every message into the Fleet, and the
// screen redrawn once per animation frame from what changed since the last one.
import mqtt from 'mqtt';
import { Fleet, spectrumSet, subscriptionFor } from './fleet.js';
import { FleetView } from './view.js';
import { Charts } from './charts.js';
import { Trend } from './trend.js';
import { checkBrokerUrl, recall, remember, servingBroker } from './settings.js';

const $ = (id) => document.getElementById(id);
const form = $('connect');
const brokerInput = $('broker');
const userInput = $('username');
const passwordInput = $('password');
const filterInput = $('filter');
const connectionText = $('connection');
const spectrumTitle = $('spectrum-title');
const trendTitle = $('trend-title');

const fleet = new Fleet();
const charts = new Charts($('spectrum'), $('trend'));
let trend = null;
let spectrumShown = null; // the instrument and record the bar chart shows
const view = new FleetView($('hosts'), {
  onSelect: (i) => select(i),
  onChoose: (i, key, band) => choose(i, key, band),
});

function select(i) {
  view.select(i);
  fleet.watched = i;
  spectrumShown = null;
  const first = i?.sets[0];
  if (i && (!trend || trend.instrument !== i)) {
    if (first) choose(i, first.key, 0);
    else trend = null;
  }
  frame.request();
}

function choose(i, key, band) {
  if (view.selected !== i) view.select(i);
  fleet.watched = i;
  trend = new Trend(i, key, band);
  trend.add(i, Date.now() / 1000);
  view.choose({ instrument: i, key, band });
  frame.request();
}

// Every record of the watched instrument goes into the trend, also when frames are late.
fleet.onValues = (i) => {
  if (trend && i === trend.instrument) trend.add(i, Date.now() / 1000);
};

function drawCharts() {
  const i = view.selected;
  if (i && spectrumShown?.instrument !== i) spectrumShown = null;
  if (i && spectrumShown?.seq !== i.seq) {
    const s = spectrumSet(i.sets);
    charts.showSpectrum(s);
    spectrumTitle.textContent = s
      ? `${i.host.prefix} · ${i.serial} · channel ${s.channel} · band set ${s.bandSet} · ${s.averagingName || `averaging ${s.averaging}`}`
      : `${i.host.prefix} · ${i.serial}: no spectrum in its newest record`;
    spectrumShown = { instrument: i, seq: i.seq };
  } else if (!i && spectrumShown !== false) {
    charts.showSpectrum(null);
    spectrumTitle.textContent = 'click an instrument';
    spectrumShown = false;
  }
  if (trend?.changed) {
    trend.changed = false;
    charts.showTrend(trend);
    trendTitle.textContent = trend.label || 'waiting for a record';
  } else if (!trend && trendTitle.dataset.empty !== '1') {
    charts.showTrend(null);
    trendTitle.textContent = 'click a value';
  }
  trendTitle.dataset.empty = trend ? '' : '1';
}

const frame = {
  pending: false,
  request() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      draw();
    });
  },
};

function draw() {
  const changes = fleet.settle(performance.now());
  if (!changes.empty) {
    view.redraw(changes, fleet);
    // The first instrument with values is shown in the charts until the user picks one.
    if (!view.selected) {
      const first = [...fleet.hosts.values()]
        .sort((a, b) => (a.prefix < b.prefix ? -1 : 1))
        .flatMap((h) => [...h.instruments.values()].sort((a, b) => a.serial - b.serial))
        .find((i) => i.sets.length > 0);
      if (first) select(first);
    }
  }
  drawCharts();
}

// Staleness needs a look also when nothing arrives.
setInterval(() => frame.request(), 500);

let client = null;
let connectedTo = null; // {url, username, password}
let subscribed = null;
const decoder = new TextDecoder();

function say(text, state) {
  connectionText.textContent = text;
  connectionText.dataset.state = state;
}

function subscribe(filter) {
  const topic = subscriptionFor(filter);
  if (subscribed === topic) return;
  if (subscribed) client.unsubscribe(subscribed);
  subscribed = topic;
  fleet.clear();
  trend = null;
  fleet.watched = null;
  view.select(null);
  frame.request();
  // QoS 1 although a lost record would not matter here: Mosquitto's websockets listener passes
  // a large message in pieces as its loop wakes, and the page's acknowledgements wake it (at
  // QoS 0 it passed a third of two stations' records); what it cannot pass waits in a queue
  // that max_queued_messages bounds.
  client.subscribe(topic, { qos: 1 }, (err) => {
    if (err) say(`cannot subscribe to ${topic}: ${err.message}`, 'error');
    else if (client.connected) say(`connected to ${connectedTo.url}, ${topic}`, 'connected');
  });
}

function start() {
  const brokerText = brokerInput.value.trim();
  let url;
  try {
    url = brokerText ? checkBrokerUrl(brokerText) : servingBroker(window.location);
  } catch (e) {
    say(e.message, 'error');
    return;
  }
  if (!url) {
    say('give the broker: ws://HOST:PORT/ of its websockets listener', 'error');
    return;
  }
  const filter = filterInput.value.trim();
  remember(window.localStorage, { broker: brokerText, filter });
  const wanted = { url, username: userInput.value, password: passwordInput.value };
  if (
    client &&
    connectedTo.url === wanted.url &&
    connectedTo.username === wanted.username &&
    connectedTo.password === wanted.password
  ) {
    if (client.connected) subscribe(filter);
    else subscribed = null;
    return;
  }
  if (client) client.end(true);
  subscribed = null;
  connectedTo = wanted;
  say(`connecting to ${url}`, 'connecting');
  const c = mqtt.connect(url, {
    clientId: `zsig-fleet-${Math.random().toString(16).slice(2, 10)}`,
    username: wanted.username || undefined,
    password: wanted.password || undefined,
    protocolVersion: 4,
    clean: true,
    keepalive: 30,
    reconnectPeriod: 2000,
    connectTimeout: 10000,
  });
  client = c;
  c.on('connect', () => {
    if (c !== client) return;
    subscribed = null;
    subscribe(filterInput.value.trim());
  });
  c.on('reconnect', () => c === client && say(`connecting again to ${url}`, 'connecting'));
  c.on('offline', () => c === client && say(`no connection to ${url}; trying again`, 'error'));
  c.on('error', (e) => c === client && say(`${url}: ${e.message}`, 'error'));
  c.on('message', (topic, payload) => {
    if (c !== client) return;
    if (fleet.handle(topic, decoder.decode(payload), performance.now())) frame.request();
  });
}

form.addEventListener('submit', (e) => {
  e.preventDefault();
  start();
});

const kept = recall(window.localStorage, window.location);
brokerInput.value = kept.broker;
brokerInput.placeholder = servingBroker(window.location) || 'ws://HOST:PORT/';
filterInput.value = kept.filter;
start();
