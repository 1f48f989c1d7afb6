"""The desktop application's benchmark (run by bench/app/run under xvfb-run and a session bus of
its own). Each figure comes with a baseline measured in the same run; nothing passes or fails on
a time.

- Start: from the program's start to its window shown (mapped on the X display) and to the
  driver's "ready" reaching the page, median and worst of 10 starts; the baseline is a bare GTK
  window with a WebKit view loading an empty page (app_bench_probe bare): its window shown and
  its page loaded. The driver is morvane-fakedriver, which announces its application API at
  once; the page shows that it has the "ready" by asking the driver's application API for the
  last ANAF transmission (GET /status/lastsync), whose arrival the fake driver stamps.
- Memory: proportional set size (PSS) of the application and its WebKit processes together (the
  driver not counted), idle with the page loaded and after 10,000 driver log lines; against the
  bare window's.
- Events: from a driver event line (the fake driver stamps each line with the monotonic clock)
  to the page's listener (a listener put in through WebDriver, which reads the page's clock: the
  page's clock has a resolution of 1 ms), p50 and p99 over 1,000 events; against the same lines
  read straight from the fake driver's pipe here.
- Commands: a command's round trip from the page (driver_status) while the driver writes 5,000
  log lines a second, p50 and p99; against the same round trip with a quiet driver.

Arguments: the build folder (build/bench). MORVANE_BENCH_APP_STARTS sets the number of starts.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "app", "tests", "desktop"))

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
os.environ.setdefault("MORVANE_APP", os.path.join(BUILD, "app", "morvane-app"))
os.environ.setdefault("MORVANE_FAKEDRIVER", os.path.join(BUILD, "app", "tests", "morvane-fakedriver"))
PROBE = os.path.join(BUILD, "bench", "app", "app_bench_probe")
DRIVER = os.path.join(BUILD, "driver", "morvane")
STARTS = int(os.environ.get("MORVANE_BENCH_APP_STARTS", "10"))

import desktop_support as ds  # noqa: E402  (after the environment it reads)

ENVELOPE = '{"success":true,"content":{"lastSyncDate":"2026-03-14T21:05:09Z","lastSyncZNum":412,' \
           '"lastSyncState":"TRIMIS","lastSyncErrorCode":""}}'
READY = ('out @mrv {"event":"ready","message":"Driverul rulează.","mode":"rezident",'
         '"model":"FP-700","serial_number":"DT100001","app_port":$PORT}')


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def ms(ns):
    return ns / 1e6


def driver_script(after_ready=""):
    """The long-running fake driver: the application API first, then "ready", then the rest."""
    return "serve 200 0 %s\nstop-on-eof\n%s\n%spause\n" % (ENVELOPE, READY, after_ready)


def configured_answer(home):
    """What the real driver's -config-get answers in a configured folder, as the fake driver's
    script for that command, so the page finds a configured driver and starts it."""
    folder = os.path.join(home.root, "config-source")
    os.makedirs(folder, exist_ok=True)
    subprocess.run([DRIVER], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    path = os.path.join(folder, "config.json")
    cfg = json.load(open(path))
    cfg.pop("initialSetup", None)
    cfg["echipament"]["port"] = "tcp://127.0.0.1:3999"
    cfg["rulare"]["rezident"] = True
    cfg["rulare"]["embedded"] = False
    json.dump(cfg, open(path, "w"), indent=2)
    env = dict(os.environ, MORVANE_APP="1")
    answer = subprocess.run([DRIVER, "-config-get"], cwd=folder, capture_output=True, text=True,
                            env=env, stdin=subprocess.DEVNULL).stdout
    lines = ["out " + line.replace("\\", "\\\\") for line in answer.splitlines() if line.strip()]
    return "\n".join(lines) + "\n"


class Bench:
    def __init__(self):
        self.homes = []

    def home(self, script):
        home = ds.Home()
        self.homes.append(home)
        home.script(script)
        with open(os.path.join(home.working, "fakedriver-config-get.script"), "w") as f:
            f.write(configured_answer(home))
        return home

    def cleanup(self):
        for home in self.homes:
            for pid in [r["pid"] for r in home.records() if "pid" in r]:
                if ds.process_alive(pid):
                    os.kill(pid, 9)
            home.cleanup()

    # --- processes ---------------------------------------------------------------------------

    @staticmethod
    def descendants(pid):
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
        out, todo = [], [pid]
        while todo:
            p = todo.pop()
            for c in children.get(p, []):
                out.append(c)
                todo.append(c)
        return out

    @staticmethod
    def pss_kib(pid):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    @staticmethod
    def exe(pid):
        try:
            return os.readlink("/proc/%d/exe" % pid)
        except OSError:
            return ""

    def pss_of_window(self, pid, driver_exe):
        """PSS in KiB of the program `pid` and its descendants but the driver (and what it
        started): (the program, its WebKit processes)."""
        own = self.pss_kib(pid)
        web = 0
        skip = set()
        for d in self.descendants(pid):
            if self.exe(d) == driver_exe:
                skip.add(d)
                skip.update(self.descendants(d))
        for d in self.descendants(pid):
            if d not in skip:
                web += self.pss_kib(d)
        return own, web

    @staticmethod
    def wait_map(title):
        probe = subprocess.Popen([PROBE, "wait-map", title, "120000"], stdout=subprocess.PIPE,
                                 text=True)
        assert probe.stdout.readline().strip() == "watching"
        return probe

    @staticmethod
    def mapped_at(probe):
        line = probe.stdout.readline().split()
        probe.wait(10)
        return int(line[1]) if len(line) == 2 and line[0] == "mapped" else None

    @staticmethod
    def request_at(home, target, limit=120):
        def found():
            for r in home.records():
                if "request" in r and r["request"]["target"] == target:
                    return r["t"]
            return None
        return ds.eventually(found, limit, step=0.01, what="the page's request " + target)

    @staticmethod
    def drivers_ended(home):
        """Waits until every driver the application started has ended (it sees the end of its
        input when the application is gone; the next start takes the driver lock after it)."""
        drivers = [r["pid"] for r in home.records() if "pid" in r]
        ds.eventually(lambda: not any(ds.process_alive(p) for p in drivers), 30,
                      what="the driver's end")

    def end_app(self, app, home):
        pids = [app.proc.pid] + self.descendants(app.proc.pid)
        app.kill()
        self.drivers_ended(home)
        ds.eventually(lambda: not any(ds.process_alive(p) for p in pids), 30,
                      what="the end of the application's processes")

    # --- start ---------------------------------------------------------------------------------

    def app_start(self, home):
        probe = self.wait_map("Morvane")
        with open(os.path.join(home.working, "fakedriver.record"), "w"):
            pass
        begun = time.monotonic_ns()
        app = ds.App(home)
        mapped = self.mapped_at(probe)
        ready = self.request_at(home, "/status/lastsync")
        self.end_app(app, home)
        return mapped - begun, ready - begun

    def bare_start(self):
        probe = self.wait_map("Morvane bare")
        begun = time.monotonic_ns()
        bare = subprocess.Popen([PROBE, "bare"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ, NO_AT_BRIDGE="1",
                                                    LIBGL_ALWAYS_SOFTWARE="1",
                                                    WEBKIT_DISABLE_DMABUF_RENDERER="1"))
        mapped = self.mapped_at(probe)
        line = bare.stdout.readline().split()
        loaded = int(line[1])
        bare.stdin.close()
        bare.wait(30)
        return mapped - begun, loaded - begun

    def starts(self):
        home = self.home(driver_script())
        self.app_start(home)  # the first start fills the caches; not counted
        self.bare_start()
        app = [self.app_start(home) for _ in range(STARTS)]
        bare = [self.bare_start() for _ in range(STARTS)]
        rows = []
        for name, values in (("application: start to window shown", [a[0] for a in app]),
                             ("bare window: start to window shown", [b[0] for b in bare]),
                             ("application: start to the driver's ready at the page", [a[1] for a in app]),
                             ("bare window: start to its empty page loaded", [b[1] for b in bare])):
            rows.append((name, "%.0f ms" % ms(statistics.median(values)), "%.0f ms" % ms(max(values))))
        med = lambda values: statistics.median(values)  # noqa: E731
        ratios = ("ratio application / bare: window %.2f, ready at the page against the empty page "
                  "loaded %.2f (medians)" % (med([a[0] for a in app]) / med([b[0] for b in bare]),
                                             med([a[1] for a in app]) / med([b[1] for b in bare])))
        return rows, ratios

    # --- memory --------------------------------------------------------------------------------

    def memory(self):
        home = self.home(driver_script("wait-file flood\npaced err 10000 5000\nnote flooded\n"))
        app = ds.App(home)
        self.request_at(home, "/status/lastsync")
        time.sleep(5)
        driver_exe = home.driver
        idle = self.pss_of_window(app.proc.pid, driver_exe)
        open(os.path.join(home.working, "flood"), "w").close()
        ds.eventually(lambda: any(r.get("note") == "flooded" for r in home.records()), 60,
                      what="10,000 log lines")
        time.sleep(3)
        flooded = self.pss_of_window(app.proc.pid, driver_exe)
        self.end_app(app, home)

        bare = subprocess.Popen([PROBE, "bare"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ, NO_AT_BRIDGE="1",
                                                    LIBGL_ALWAYS_SOFTWARE="1",
                                                    WEBKIT_DISABLE_DMABUF_RENDERER="1"))
        bare.stdout.readline()
        time.sleep(5)
        base = self.pss_of_window(bare.pid, "")
        bare.stdin.close()
        bare.wait(30)

        def row(name, pair):
            return (name, "%.1f MiB" % ((pair[0] + pair[1]) / 1024.0),
                    "program %.1f MiB + WebKit %.1f MiB" % (pair[0] / 1024.0, pair[1] / 1024.0))
        rows = [row("application, idle, page loaded", idle),
                row("application after 10,000 log lines", flooded),
                row("bare window, empty page loaded", base)]
        ratio = "ratio application / bare: idle %.2f, after the log lines %.2f" % (
            sum(idle) / sum(base), sum(flooded) / sum(base))
        return rows, ratio

    # --- events and commands through the page --------------------------------------------------

    def floor_events(self):
        """The fake driver's stamped lines read straight from its pipe here."""
        home = self.home("timed 1000 2000\n")
        driver = subprocess.Popen([home.driver], cwd=home.working, stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        latencies = []
        for raw in driver.stdout:
            now = time.monotonic_ns()
            event = json.loads(raw[5:])
            latencies.append(ms(now - event["t"]))
        driver.wait(10)
        return latencies

    def page(self):
        home = self.home(driver_script("wait-file events\ntimed 1000 2000\nnote events\n"
                                       "wait-file flood\npaced err 150000 5000\n"))
        wd = ds.WebDriver(home)
        try:
            ds.eventually(lambda: wd.run("return !!window.__MORVANE__"), 120, what="the page")
            ds.eventually(lambda: (wd.invoke("driver_status").get("value") or {}).get("state")
                          == "running", 120, what="the running driver")
            wd.run("window.__ticks = []; window.__logs = 0;"
                   "window.__MORVANE__.listen('driver://event', (e) => {"
                   "  if (e && e.event === 'tick')"
                   "    window.__ticks.push([e.fields.t, performance.timeOrigin + performance.now()]);"
                   "});"
                   "window.__MORVANE__.listen('driver://log', () => { window.__logs++; });")
            # The page's clock is the wall clock; the stamps are the monotonic clock.
            offsets = []
            for _ in range(5):
                a = time.monotonic_ns()
                w = time.time_ns()
                b = time.monotonic_ns()
                offsets.append(w - (a + b) // 2)
            offset = statistics.median(offsets)
            open(os.path.join(home.working, "events"), "w").close()
            ds.eventually(lambda: wd.run("return window.__ticks.length") >= 1000, 120,
                          what="1,000 events at the page")
            ticks = wd.run("return window.__ticks")
            events = [page_ms - (stamp + offset) / 1e6 for stamp, page_ms in ticks]

            trips = ("const done = arguments[arguments.length - 1]; (async () => {"
                     " const out = [];"
                     " for (let i = 0; i < arguments[0]; i++) {"
                     "  const t = performance.now();"
                     "  await window.__MORVANE__.invoke('driver_status');"
                     "  out.push(performance.now() - t); }"
                     " done(out); })();")
            wd.driver.set_script_timeout(600)
            quiet = wd.run_async(trips, 1000)
            open(os.path.join(home.working, "flood"), "w").close()
            time.sleep(1)
            logs_before = wd.run("return window.__logs")
            begun = time.monotonic()
            flooded = wd.run_async(trips, 1000)
            rate = (wd.run("return window.__logs") - logs_before) / (time.monotonic() - begun)
        finally:
            wd.quit()
            self.drivers_ended(home)
        return events, quiet, flooded, rate

    def run(self):
        out = []
        rows, ratio = self.starts()
        out.append(("Start, %d starts" % STARTS, ("measure", "median", "worst"), rows, ratio))
        rows, ratio = self.memory()
        out.append(("Memory (PSS)", ("measure", "total", "parts"), rows, ratio))
        floor = self.floor_events()
        events, quiet, flooded, rate = self.page()
        rows = [("driver event line to the page's listener", "%.1f ms" % percentile(events, 50),
                 "%.1f ms" % percentile(events, 99)),
                ("the same lines read from the driver's pipe (floor)", "%.2f ms" % percentile(floor, 50),
                 "%.2f ms" % percentile(floor, 99))]
        out.append(("Events, %d" % len(events), ("measure", "p50", "p99"), rows, None))
        rows = [("driver_status round trip, driver writing 5,000 log lines/s",
                 "%.0f ms" % percentile(flooded, 50), "%.0f ms" % percentile(flooded, 99)),
                ("driver_status round trip, quiet driver", "%.0f ms" % percentile(quiet, 50),
                 "%.0f ms" % percentile(quiet, 99))]
        out.append(("Commands, %d round trips each (page clock: 1 ms)" % len(quiet),
                    ("measure", "p50", "p99"), rows,
                    "log lines that reached the page meanwhile: %.0f a second" % rate))
        for title, head, rows, note in out:
            print("\napp_bench: " + title)
            width = max(len(r[0]) for r in rows + [head])
            print("  %-*s  %12s  %s" % (width, head[0], head[1], head[2]))
            for r in rows:
                print("  %-*s  %12s  %s" % (width, r[0], r[1], r[2]))
            if note:
                print("  " + note)


def main():
    print("app_bench: the desktop application of %s (load average %s)"
          % (BUILD, " ".join(open("/proc/loadavg").read().split()[:3])))
    watcher = ds.Watcher(ds.tempfile.mkdtemp(prefix="morvane-bench-tray-"))
    notes = ds.Notifications()
    bench = Bench()
    try:
        bench.run()
    finally:
        bench.cleanup()
        watcher.stop()
        notes.stop()


if __name__ == "__main__":
    main()
