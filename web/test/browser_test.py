#!/usr/bin/env python3
"""The fleet page in a headless Chromium, served by a real Mosquitto on loopback (a websockets
listener with http_dir on the built page, an MQTT listener for the stations), with two
`zsig watch --mqtt` on simulated instruments under different prefixes. A subscriber of our own
reads what the broker passes on; the page must show both hosts and their instruments, with the
values of a message as its text, mark a killed station off line within the keep-alive and on
line again when it is back, and log no error. Screenshots are left in --artifacts."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PATIENCE = 20  # seconds any condition is waited for
KEEP_ALIVE = 10  # zsig's MQTT keep-alive; the broker gives up on a client after 1.5 times it
NO_VALUE = "\u2014"  # what the page shows where a record wrote no value

# Station alpha: a tagged and a sync instrument; beta: another tagged one.
ALPHA = ("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31001,records=10;"
         "SY000004B|QRNT|family=sync,rate=230400,streams,type=38,vin=0x31004")
BETA = "TG000002A|Brevane DOUT20|family=tagged,rate=2304000,vin=0x31002,records=10"
HOSTS = {"fleettest/alpha": (ALPHA, {200705: "28", 200708: "38"}),
         "fleettest/beta": (BETA, {200706: "28"})}
FILTER = "fleettest"
USER, PASSWORD = "viewer", "pass-9f2c"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(condition, what, patience=PATIENCE):
    end = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"not within {patience} s: {what}")
        time.sleep(0.1)


class Subscriber:
    """Every message under the test's prefix, values parsed with each number as its text."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.values = {}  # topic -> [record]
        self.last = {}  # topic -> payload
        self.subscribed = threading.Event()
        args = (mqtt.CallbackAPIVersion.VERSION1,) if hasattr(mqtt, "CallbackAPIVersion") else ()
        self.client = mqtt.Client(*args, client_id=f"fleet-test-{os.getpid()}", clean_session=True)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(f"{FILTER}/#", qos=1)
        self.client.on_subscribe = lambda c, u, mid, q: self.subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def on_message(self, client, userdata, m):
        text = m.payload.decode()
        with self.lock:
            self.last[m.topic] = text
            if m.topic.endswith("/values"):
                record = json.loads(text, parse_float=str, parse_int=str)
                self.values.setdefault(m.topic, []).append(record)

    def records(self, topic):
        with self.lock:
            return list(self.values.get(topic, []))

    def status(self, topic):
        with self.lock:
            return self.last.get(topic)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def page_view(record):
    """What the page should show of a record: its seq, time and every set's texts."""
    return {
        "seq": record["seq"],
        "time": record["time"],
        "type": record["type"],
        "link": record["link"],
        "sets": [{"key": f'{s["channel"]}/{s["band_set"]}/{s["averaging"]}',
                  "bands": s["bands"],
                  "values": [NO_VALUE if v is None else v for v in s["values"]]}
                 for s in record["sets"]],
    }


# One instrument as shown, read in one go so no record arrives in between. The page draws the
# values of instruments in sight only: it is brought into sight for the next look.
READ_INSTRUMENT = """
const host = [...document.querySelectorAll('#hosts section.host')]
  .find((s) => s.dataset.prefix === arguments[0]);
const box = host && host.querySelector(`details.instrument[data-serial="${arguments[1]}"]`);
if (!box) return null;
box.scrollIntoView({block: 'nearest'});
const text = (sel) => box.querySelector(sel).textContent;
return {
  seq: text('.seq'), time: text('.time'), type: text('.type'), link: text('.link'),
  stale: box.classList.contains('stale'),
  sets: [...box.querySelectorAll('table.set')].map((t) => ({
    key: t.dataset.set,
    bands: [...t.querySelectorAll('tr.bands th')].map((th) => th.textContent),
    values: [...t.querySelectorAll('tr.values td')].map((td) => td.textContent),
  })),
};
"""

READ_HOSTS = """
return [...document.querySelectorAll('#hosts section.host')].map((s) => ({
  prefix: s.dataset.prefix,
  state: s.querySelector('.state').textContent,
  dropped: s.querySelector('.dropped').dataset.dropped,
  serials: [...s.querySelectorAll('details.instrument')].map((d) => Number(d.dataset.serial)),
}));
"""


class Fleet:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.processes = []
        self.mqtt_port = free_port()
        self.ws_port = free_port()
        self.auth_port = free_port()  # websockets again, with a password
        path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
        mosquitto = shutil.which("mosquitto", path=path)
        if not mosquitto:
            raise RuntimeError("no mosquitto (scripts/install-deps.sh installs it)")
        passwords = os.path.join(work, "passwd")
        subprocess.run([shutil.which("mosquitto_passwd", path=path) or "mosquitto_passwd", "-c",
                        "-b", passwords, USER, PASSWORD], check=True, capture_output=True)
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"per_listener_settings true\nlog_dest stderr\n"
                    f"listener {self.mqtt_port} 127.0.0.1\nallow_anonymous true\n"
                    f"listener {self.ws_port} 127.0.0.1\nprotocol websockets\n"
                    f"http_dir {os.path.abspath(args.page)}\nallow_anonymous true\n"
                    f"listener {self.auth_port} 127.0.0.1\nprotocol websockets\n"
                    f"allow_anonymous false\npassword_file {passwords}\n")
            if os.getuid() == 0:
                f.write("user root\n")  # else it could not read our files
        self.broker = self.start([mosquitto, "-c", conf], "broker")
        eventually(lambda: self.answers(self.mqtt_port) and self.answers(self.ws_port),
                   "mosquitto listens")
        self.zsig = {}

    @staticmethod
    def answers(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    def start(self, argv, name, env=None):
        out = open(os.path.join(self.work, f"{name}.log"), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        out.close()
        self.processes.append(p)
        return p

    def start_station(self, prefix):
        plugged, _ = HOSTS[prefix]
        env = dict(os.environ, ZS_SIM_D2XX=plugged)
        self.zsig[prefix] = self.start(
            [self.args.zsig, "watch", "--mqtt", f"mqtt://127.0.0.1:{self.mqtt_port}",
             "--topic", prefix], prefix.replace("/", "-"), env)

    def log(self, name):
        try:
            with open(os.path.join(self.work, f"{name}.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.kill()
                p.wait()


def browser(work):
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={os.path.join(work, 'chromium')}", "--window-size=1400,1100"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


def snapshot(page, path):
    """The whole page from its top, as tall as it is (within reason)."""
    size = page.get_window_size()
    height = page.execute_script("return document.documentElement.scrollHeight")
    page.execute_script("window.scrollTo(0, 0)")
    page.set_window_size(size["width"], min(max(height + 150, size["height"]), 4000))
    page.save_screenshot(path)
    page.set_window_size(size["width"], size["height"])


def check(args, fleet, sub, page):
    def hosts():
        return {h["prefix"]: h for h in page.execute_script(READ_HOSTS)}

    def shown(prefix, serial):
        return page.execute_script(READ_INSTRUMENT, prefix, serial)

    def topic(prefix, serial):
        return f"{prefix}/{serial}/values"

    def matches_a_record(prefix, serial):
        """The page's values are those of the message with the seq it shows, as text."""
        view = shown(prefix, serial)
        if not view or not view["seq"]:
            return False
        sent = [r for r in sub.records(topic(prefix, serial)) if r["seq"] == view["seq"]]
        if not sent:
            return False  # our subscriber has not got it yet
        want = page_view(sent[-1])
        got = {k: view[k] for k in ("seq", "time", "type", "link", "sets")}
        assert got == want, f"{prefix} {serial}: shown {got}\nsent {want}"
        return True

    def all_on_line():
        h = hosts()
        return all(p in h and h[p]["state"] == "on line" and
                   sorted(h[p]["serials"]) == sorted(HOSTS[p][1]) for p in HOSTS) and h

    page.get(f"http://127.0.0.1:{fleet.ws_port}/")
    connection = page.find_element(By.ID, "connection")
    eventually(lambda: connection.text.startswith(f"connected to ws://127.0.0.1:{fleet.ws_port}/"),
               "the page connects to the broker that served it")
    field = page.find_element(By.ID, "filter")
    field.clear()
    field.send_keys(FILTER)
    page.find_element(By.CSS_SELECTOR, "#connect button[type=submit]").click()
    eventually(lambda: connection.text.endswith(f"{FILTER}/#"), "subscribed to the prefix typed")

    # Both hosts, each with its instruments, and every instrument's values as a record sent them.
    shown_hosts = eventually(all_on_line, "both hosts on line with their instruments")
    assert set(shown_hosts) == set(HOSTS), shown_hosts
    for prefix, (_, serials) in HOSTS.items():
        assert shown_hosts[prefix]["dropped"] == "0", shown_hosts[prefix]
        for serial, device_type in serials.items():
            eventually(lambda: matches_a_record(prefix, serial), f"{prefix} {serial} values")
            assert shown(prefix, serial)["type"] == device_type
            assert not shown(prefix, serial)["stale"]
    # A click on one of beta's values: the charts follow that instrument and that value.
    cell = page.find_element(
        By.CSS_SELECTOR, 'section.host[data-prefix="fleettest/beta"] table.set tr.values td')
    label = cell.find_element(By.XPATH, "ancestor::table//tr[@class='bands']/th[1]").text
    cell.click()
    eventually(lambda: page.find_element(By.ID, "trend-title").text.startswith(
        "fleettest/beta · 200706 · channel") and
        page.find_element(By.ID, "trend-title").text.endswith(f"· {label}"),
        "the line chart follows the value clicked")
    eventually(lambda: page.find_element(By.ID, "spectrum-title").text.startswith(
        "fleettest/beta · 200706"), "the bar chart follows the instrument clicked")
    snapshot(page, os.path.join(args.artifacts, "fleet-page.png"))

    # Killed without a word: the broker's last will turns the host off line.
    killed = time.monotonic()
    fleet.zsig["fleettest/alpha"].send_signal(signal.SIGKILL)
    fleet.zsig["fleettest/alpha"].wait()
    eventually(lambda: hosts()["fleettest/alpha"]["state"] == "off line",
               "the killed station off line", patience=KEEP_ALIVE * 1.5)
    print(f"killed station shown off line after {time.monotonic() - killed:.1f} s")
    assert hosts()["fleettest/beta"]["state"] == "on line"
    # The will comes after the station's last record: ours has them all once it has the will.
    eventually(lambda: sub.status("fleettest/alpha/status") == '{"online":false}',
               "the test's subscriber got the will")
    # Its instruments keep the values of the last message they sent, and fall stale.
    for serial in HOSTS["fleettest/alpha"][1]:
        last = page_view(sub.records(topic("fleettest/alpha", serial))[-1])

        def last_shown_stale(serial=serial, seq=last["seq"]):
            view = shown("fleettest/alpha", serial)
            return view["stale"] and view["seq"] == seq and view
        view = eventually(last_shown_stale, f"alpha {serial} stale with its last record")
        got = {k: view[k] for k in ("seq", "time", "type", "link", "sets")}
        assert got == last, f"alpha {serial}: shown {got}\nlast sent {last}"
    for serial in HOSTS["fleettest/beta"][1]:
        assert not shown("fleettest/beta", serial)["stale"]
    snapshot(page, os.path.join(args.artifacts, "fleet-page-offline.png"))

    # Back again: on line, fresh records, nothing stale.
    for serial in HOSTS["fleettest/alpha"][1]:
        with sub.lock:
            sub.values.pop(topic("fleettest/alpha", serial), None)  # seq starts again at 1
    fleet.start_station("fleettest/alpha")
    eventually(lambda: hosts()["fleettest/alpha"]["state"] == "on line", "alpha on line again")
    for serial in HOSTS["fleettest/alpha"][1]:
        eventually(lambda: not shown("fleettest/alpha", serial)["stale"], f"alpha {serial} fresh")
        eventually(lambda: matches_a_record("fleettest/alpha", serial), f"alpha {serial} values")

    # A clean stop says off line itself, with its count of dropped records.
    fleet.zsig["fleettest/beta"].send_signal(signal.SIGINT)
    assert fleet.zsig["fleettest/beta"].wait(timeout=PATIENCE) == 0, fleet.log("fleettest-beta")
    eventually(lambda: hosts()["fleettest/beta"]["state"] == "off line"
               and hosts()["fleettest/beta"]["dropped"] == "0", "beta stopped off line")
    assert sub.status("fleettest/beta/status") == '{"online":false,"dropped":0}'

    # Another broker, given by its URL, with a user name and password: the URL and the prefix
    # are remembered, the credentials are not.
    other = f"ws://127.0.0.1:{fleet.auth_port}/"
    for field_id, text in (("broker", other), ("username", USER), ("password", PASSWORD)):
        field = page.find_element(By.ID, field_id)
        field.clear()
        field.send_keys(text)
    page.find_element(By.CSS_SELECTOR, "#connect button[type=submit]").click()
    eventually(lambda: connection.text == f"connected to {other}, {FILTER}/#",
               "connected to the broker given, with the credentials")
    eventually(lambda: hosts().get("fleettest/alpha", {}).get("state") == "on line"
               and hosts().get("fleettest/beta", {}).get("state") == "off line",
               "the fleet again through the other listener")
    stored = page.execute_script("return JSON.stringify(Object.assign({}, localStorage))")
    assert other in stored and FILTER in stored, stored
    assert PASSWORD not in stored and USER not in stored, stored

    errors = [e for e in page.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert not errors, f"the browser console has errors: {errors}"

    # Loaded again: the broker given is back, the credentials are not, and the broker says no.
    page.refresh()
    value = lambda field_id: page.find_element(By.ID, field_id).get_attribute("value")
    eventually(lambda: value("broker") == other and value("filter") == FILTER,
               "the broker and prefix remembered")
    assert value("username") == "" and value("password") == ""
    connection = page.find_element(By.ID, "connection")
    eventually(lambda: "authori" in connection.text.lower(), "refused without the password")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--zsig", required=True)
    parser.add_argument("--page", required=True, help="the built page (bin/web)")
    parser.add_argument("--artifacts", required=True, help="where the screenshots go")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.page, "index.html")):
        sys.exit(f"no built page in {args.page}")
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zsig-fleet-page-")
    fleet = page = sub = None
    try:
        fleet = Fleet(args, work)
        sub = Subscriber(fleet.mqtt_port)
        if not sub.subscribed.wait(PATIENCE):
            raise AssertionError("the test's subscriber is not subscribed")
        for prefix in HOSTS:
            fleet.start_station(prefix)
        page = browser(work)
        check(args, fleet, sub, page)
        print("fleet page: ok; screenshots in", args.artifacts)
        return 0
    except Exception:
        if page:
            page.save_screenshot(os.path.join(args.artifacts, "fleet-page-failure.png"))
            for e in page.get_log("browser"):
                print("browser console:", e, file=sys.stderr)
        if fleet:
            for name in ("broker", "fleettest-alpha", "fleettest-beta"):
                print(f"--- {name}.log\n{fleet.log(name)}", file=sys.stderr)
        raise
    finally:
        if page:
            page.quit()
        if sub:
            sub.close()
        if fleet:
            fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
