// Which broker the page talks to and under which prefix: by default the broker that served
// the page, over the same kind of socket (ws from http, wss from https). A broker URL and the
// prefix filter the user gives are remembered; a user name and password never are.

const BROKER_KEY = 'zsig-fleet.broker';
const FILTER_KEY = 'zsig-fleet.filter';
export const DEFAULT_FILTER = 'zentrel';

// ws://HOST:PORT/ of the page's own origin, or '' when it was not loaded over HTTP.
export function servingBroker(location) {
  if (location.protocol === 'https:') return `wss://${location.host}/`;
  if (location.protocol === 'http:') return `ws://${location.host}/`;
  return '';
}

// The URL typed, checked: ws:// or wss:// with a host. Throws with what is wrong.
export function checkBrokerUrl(text) {
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error(`not a URL: ${text}`);
  }
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:')
    throw new Error('a broker for the browser is ws://HOST:PORT/ or wss://HOST:PORT/ (a websockets listener)');
  if (!url.hostname) throw new Error(`no host in ${text}`);
  return url.href;
}

export function recall(storage, location) {
  let broker = '';
  let filter = DEFAULT_FILTER;
  try {
    broker = storage?.getItem(BROKER_KEY) ?? '';
    filter = storage?.getItem(FILTER_KEY) ?? DEFAULT_FILTER;
  } catch {
    // storage refused (private mode, file:): the defaults do
  }
  return { broker, filter, effectiveBroker: broker || servingBroker(location) };
}

// An empty broker field means "the serving broker" and forgets a remembered one.
export function remember(storage, { broker, filter }) {
  try {
    if (broker) storage?.setItem(BROKER_KEY, broker);
    else storage?.removeItem(BROKER_KEY);
    storage?.setItem(FILTER_KEY, filter);
  } catch {
    // nothing to keep them in: they hold for this visit
  }
}
