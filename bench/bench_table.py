#!/usr/bin/env python3
"""The benchmark table: each figure of one `make bench` run beside its reference or goal.

usage: bench_table.py RESULTS_DIR [--markdown]

RESULTS_DIR holds the JSON output of every benchmark program (--benchmark_out). Every line
says the figure, the goal and MET or NOT MET; a figure whose benchmark did not run is NOT RUN.
Exits 1 when a goal is not met or a figure is missing.
"""
import json
import pathlib
import re
import sys

LINKS = ["ftdi", "tcp", "udp", "winusb"]


def base_name(name):
    """A run's name without the settings Google Benchmark appends (iterations, repeats, time)."""
    parts = name.split("/")
    keep = [p for p in parts
            if not re.fullmatch(r"(iterations|repeats|threads|min_time):.*|manual_time|real_time", p)]
    return "/".join(keep)


def load(results_dir):
    """name -> the run to read: the median where repeated, else the single run."""
    runs = {}
    for path in sorted(pathlib.Path(results_dir).glob("*.json")):
        for b in json.loads(path.read_text()).get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            name = base_name(b.get("run_name", b["name"]))
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") != "median":
                    continue
            elif name in runs:
                continue  # a repetition; the median comes as an aggregate
            runs[name] = b
    return runs


def cpu(run):
    return run["cpu_time"]


class Line:
    def __init__(self, label, reference, value, goal, met, unit=""):
        self.label, self.reference, self.value, self.goal, self.met, self.unit = (
            label, reference, value, goal, met, unit)


def lines(runs):
    out = []

    def ratio(label, name, ref, at_most, reference_label):
        a, b = runs.get(name), runs.get(ref)
        value = cpu(a) / cpu(b) if a and b else None
        out.append(Line(label, reference_label, value, f"<= {at_most:g} x",
                        value is not None and value <= at_most, " x"))

    def counter(label, name, key, goal, test, unit, reference_label=""):
        run = runs.get(name)
        value = run.get(key) if run else None
        out.append(Line(label, reference_label, value, goal,
                        value is not None and test(value), unit))

    ratio("GetSpectrum", "BM_GetSpectrumPath", "BM_FftwSamePath", 0.7,
          "FFTW r2c, FFTW_MEASURE, same window and dB")
    ratio("step through a recorded file", "BM_StepThroughFile", "BM_ReadFileRaw", 2.0,
          "fseek and fread per record")
    # What a streaming instrument costs its host, in CPU milliseconds per second: at most 1 %
    # of a core, so that a host follows tens of instruments. Decoding the same records alone
    # is the floor beside it.
    decode = runs.get("BM_DecodeOnlyAtLineRate")
    for link, name in (("ftdi", "BM_FtdiStreamAtLineRate"), ("tcp", "BM_TcpStreamAtLineRate")):
        run = runs.get(name)
        value = run["io_cpu_ms_per_s"] if run else None
        beside = "decoding the same records alone"
        if run and decode:
            beside += f": {decode['io_cpu_ms_per_s']:.3g} ms/s, " \
                      f"{value / decode['io_cpu_ms_per_s']:.3g} x"
        out.append(Line(f"I/O CPU per {link} instrument at line rate", beside, value,
                        "<= 10 ms/s", value is not None and value <= 10.0, " ms/s"))
    for link_index, link in enumerate(LINKS):
        for rate in (10, 50, 200):
            counter(f"records delivered per sent, {link} at {rate}/s",
                    f"BM_DeliveredVsSent/link:{link_index}/rate:{rate}", "delivered_per_sent",
                    "= 1", lambda v: v >= 1.0, "", "records sent")
    # The simulated FTDI instrument makes its records as the driver polls it, so on that link
    # the lag and a flood say nothing: those lines cover the links whose instruments send on
    # their own clock.
    for link_index, link in list(enumerate(LINKS))[1:]:
        counter(f"values' lag, {link} at 50/s", f"BM_DeliveredVsSent/link:{link_index}/rate:50",
                "max_lag_ms", "<= 200 ms", lambda v: v <= 200, " ms", "records waiting x period")
    for link_index, link in list(enumerate(LINKS))[1:]:
        counter(f"fresh records after a flood, {link}", f"BM_FreshAfterFlood/link:{link_index}",
                "fresh_after_ms", "<= 1000 ms", lambda v: v <= 1000, " ms",
                "3000 records sent at once")
    # Start-up parses the description file and fills the spectrum tables, some 0.4 ms here;
    # 8 x catches that work doubling unnoticed.
    ratio("library load and unload", "BM_LoadLibrary", "BM_LoadTrivialLibrary", 8.0,
          "a library with the same imports")
    return out


def main():
    results_dir = sys.argv[1]
    markdown = "--markdown" in sys.argv[2:]
    table = lines(load(results_dir))
    rows = []
    for line in table:
        value = "not run" if line.value is None else f"{line.value:.3g}{line.unit}"
        verdict = "NOT RUN" if line.value is None else ("MET" if line.met else "NOT MET")
        rows.append((line.label, line.reference, value, line.goal, verdict))
    header = ("figure", "beside", "value", "goal", "")
    if markdown:
        print("| " + " | ".join(header[:4]) + " | |")
        print("|---|---|---:|---|---|")
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
        print()
        for r in [header] + rows:
            print("  ".join(c.ljust(widths[i]) if i != 2 else c.rjust(widths[i])
                            for i, c in enumerate(r)).rstrip())
    return 0 if all(r[4] == "MET" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
