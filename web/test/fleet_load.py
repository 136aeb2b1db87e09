#!/usr/bin/env python3
"""How the fleet page keeps up with a large fleet, run on demand (not by `make test`): HOSTS
stations of INSTRUMENTS instruments each publish records of the size zsig sends (three sets:
3, 36 and 400 values) at RATE records a second to a Mosquitto on loopback, and a headless
Chromium shows them. Prints the page's frame intervals (median, 95th percentile, longest) and
its long tasks over 200 frames, how old the records on screen are, and the publishing rate.

  python3 web/test/fleet_load.py --page build/native/bin/web [--hosts 20 --instruments 4 --rate 10]
"""
import argparse
import os
import random
import shutil
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from selenium.webdriver.common.by import By

from browser_test import Fleet, browser, eventually

FRAMES = """
const done = arguments[0];
const gaps = [];
let last = performance.now(), long = 0, longMs = 0;
new PerformanceObserver((l) => {
  for (const e of l.getEntries()) { long += 1; longMs += e.duration; }
}).observe({type: 'longtask'});
function frame(t) {
  gaps.push(t - last);
  last = t;
  if (gaps.length < 200) { requestAnimationFrame(frame); return; }
  gaps.sort((a, b) => a - b);
  // How far behind the records shown are (the instruments in sight have their times drawn).
  const lags = [...document.querySelectorAll('.time')]
    .map((t) => Date.now() - Date.parse(t.textContent)).filter((x) => x >= 0);
  done({median: gaps[100], p95: gaps[190], longest: gaps[199], long, longMs,
        cells: document.querySelectorAll('td').length, lag: Math.max(...lags)});
}
requestAnimationFrame(frame);
"""


def record(serial, seq):
    def values(n):
        return ",".join(repr(random.uniform(20, 90)) for _ in range(n))

    def bands(n, step):
        return ",".join(f'"{k * step:g}"' for k in range(n))

    sets = [(1, 0, "Fast", '"LAF","LCF","LZF"', values(3)),
            (2, 1, "Leq", bands(36, 1), values(36)),
            (3, 0, "Spectrum", bands(400, 12.5), values(400))]
    body = ",".join(f'{{"channel":0,"band_set":{s},"averaging":{a},"averaging_name":"{n}",'
                    f'"bands":[{b}],"values":[{v}]}}' for s, a, n, b, v in sets)
    return (f'{{"serial":{serial},"type":28,"link":"USB","seq":{seq},"time":"TIME",'
            f'"sets":[{body}]}}')


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--page", required=True)
    parser.add_argument("--hosts", type=int, default=20)
    parser.add_argument("--instruments", type=int, default=4)
    parser.add_argument("--rate", type=float, default=10)
    args = parser.parse_args()
    args.zsig = None
    work = tempfile.mkdtemp(prefix="zsig-fleet-load-")
    fleet = Fleet(args, work)
    stop = threading.Event()
    sent = [0]

    def station(h):
        c = mqtt.Client(client_id=f"load-{h}")
        c.connect("127.0.0.1", fleet.mqtt_port, 30)
        c.loop_start()
        prefix = f"load/station{h:02d}"
        c.publish(f"{prefix}/status", '{"online":true,"dropped":0}', qos=1, retain=True)
        # A few records made ahead: making them is not what is measured.
        made = {i: [record(200700 + i, 0) for _ in range(4)] for i in range(args.instruments)}
        seq, due = 0, time.monotonic()
        while not stop.is_set():
            seq += 1
            for i in range(args.instruments):
                now = time.time()
                stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now))
                payload = made[i][seq % 4].replace('"seq":0,', f'"seq":{seq},', 1).replace(
                    "TIME", f"{stamp}.{int(now * 1000) % 1000:03d}Z", 1)
                c.publish(f"{prefix}/{200700 + i}/values", payload)
                sent[0] += 1
            due += 1 / args.rate
            time.sleep(max(0.0, due - time.monotonic()))
        c.loop_stop()

    threads = [threading.Thread(target=station, args=(h,)) for h in range(args.hosts)]
    page = None
    try:
        for t in threads:
            t.start()
        page = browser(work)
        page.set_script_timeout(300)
        page.get(f"http://127.0.0.1:{fleet.ws_port}/")
        field = page.find_element(By.ID, "filter")
        field.clear()
        field.send_keys("load")
        page.find_element(By.CSS_SELECTOR, "#connect button[type=submit]").click()
        eventually(lambda: len(page.find_elements(By.CSS_SELECTOR, "section.host")) == args.hosts,
                   "every station shown", patience=60)
        time.sleep(3)  # the page settles with the whole fleet
        before, started = sent[0], time.monotonic()
        r = page.execute_async_script(FRAMES)
        rate = (sent[0] - before) / (time.monotonic() - started)
        print(f"{args.hosts} stations x {args.instruments} instruments, {rate:.0f} records/s "
              f"published, {r['cells']} value cells: frame interval median {r['median']:.1f} ms, "
              f"95% {r['p95']:.1f} ms, longest {r['longest']:.1f} ms; {r['long']} long tasks, "
              f"{r['longMs']:.0f} ms in all; records shown up to {r['lag']} ms after they were "
              f"sent")
    finally:
        stop.set()
        for t in threads:
            t.join()
        if page:
            page.quit()
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
