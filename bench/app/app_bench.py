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
  driver not counted), idle with the page loaded, and 3 s and 20 s after 10,000 driver log lines;
  against the bare window's.
- Events (100 and 500 a second): from a driver event line (the fake driver stamps each line with
  the monotonic clock) to the page's listener (a listener put in through WebDriver as soon as the
  page has its bridge, which reads the page's clock: the page's clock has a resolution of 1 ms),
  p50, p99 and the worst over 1,000 events that begin as soon as the driver is "ready" at a new
  start: the first 50 (while the page draws itself for the first time) apart from the other 950;
  the same at 500 a second with "ready" a second after the start (the page's start long drawn,
  as with a real driver that first reaches its device); then, the page warm, 1,000 more at 500 a
  second; against the same lines read straight from the fake driver's pipe here, at both rates.
- Commands: a command's round trip from the page (driver_status) while the driver writes 5,000
  log lines a second, p50 and p99; against the same round trip with a quiet driver.
- The driver's one-shot "-config-get" (the page's start waits for its answer): the whole run of
  the built driver in a configured folder, wall time and processor time, median and worst of 20;
  against the same driver asked only for its version ("-v", the same program started and ended)
  and a program that does nothing (/bin/true).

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


def driver_script(after_ready="", ready_after_ms=0):
    """The long-running fake driver: the application API first, then "ready" (at once, or
    `ready_after_ms` later, as a real driver that first reaches its device), then the rest."""
    wait = "sleep %d\n" % ready_after_ms if ready_after_ms else ""
    return "serve 200 0 %s\nstop-on-eof\n%s%s\n%spause\n" % (ENVELOPE, wait, READY, after_ready)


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

    def bare(self):
        """The baseline window, in a home of its own with the application's environment."""
        if not getattr(self, "bare_home", None):
            self.bare_home = ds.Home()
            self.homes.append(self.bare_home)
        return subprocess.Popen([PROBE, "bare"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=self.bare_home.env())

    def bare_start(self):
        probe = self.wait_map("Morvane bare")
        begun = time.monotonic_ns()
        bare = self.bare()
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
        ended = time.monotonic()
        time.sleep(3)
        flooded = self.pss_of_window(app.proc.pid, driver_exe)
        # What the lines leave for good: the web process gives back its collected script heap
        # some seconds after the flood.
        time.sleep(max(0.0, ended + 20 - time.monotonic()))
        settled = self.pss_of_window(app.proc.pid, driver_exe)
        self.end_app(app, home)

        bare = self.bare()
        bare.stdout.readline()
        time.sleep(5)
        base = self.pss_of_window(bare.pid, "")
        bare.stdin.close()
        bare.wait(30)

        def row(name, pair):
            return (name, "%.1f MiB" % ((pair[0] + pair[1]) / 1024.0),
                    "program %.1f MiB + WebKit %.1f MiB" % (pair[0] / 1024.0, pair[1] / 1024.0))
        rows = [row("application, idle, page loaded", idle),
                row("application 3 s after 10,000 log lines", flooded),
                row("application 20 s after them", settled),
                row("bare window, empty page loaded", base)]
        ratio = ("ratio application / bare: idle %.2f, after the log lines %.2f; the lines added "
                 "%.1f MiB 3 s after, %.1f MiB 20 s after"
                 % (sum(idle) / sum(base), sum(flooded) / sum(base),
                    (sum(flooded) - sum(idle)) / 1024.0, (sum(settled) - sum(idle)) / 1024.0))
        return rows, ratio

    # --- events and commands through the page --------------------------------------------------

    def floor_events(self, interval_us):
        """The fake driver's stamped lines read straight from its pipe here."""
        home = self.home("timed 1000 %d\n" % interval_us)
        driver = subprocess.Popen([home.driver], cwd=home.working, stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        latencies = []
        for raw in driver.stdout:
            now = time.monotonic_ns()
            event = json.loads(raw[5:])
            latencies.append(ms(now - event["t"]))
        driver.wait(10)
        return latencies

    LISTEN = ("window.__ticks = []; window.__logs = 0;"
              "window.__MORVANE__.listen('driver://event', (e) => {"
              "  if (e && e.event === 'tick')"
              "    window.__ticks.push([e.fields.t, performance.timeOrigin + performance.now()]);"
              "});"
              "window.__MORVANE__.listen('driver://log', () => { window.__logs++; });")

    @staticmethod
    def clock_offset():
        """The page's clock is the wall clock; the stamps are the monotonic clock."""
        offsets = []
        for _ in range(5):
            a = time.monotonic_ns()
            w = time.time_ns()
            b = time.monotonic_ns()
            offsets.append(w - (a + b) // 2)
        return statistics.median(offsets)

    def from_start(self, after_ready, ready_after_ms=0):
        """A new start whose driver writes its ticks as soon as it is "ready" (and the page's
        listener is in, which it is as soon as the page has its bridge, long before): a WebDriver
        session on it, the listener in, and the latencies of its first 1,000 ticks."""
        home = self.home(driver_script("wait-file listening\n" + after_ready, ready_after_ms))
        wd = ds.WebDriver(home)
        ds.eventually(lambda: wd.run("return !!window.__MORVANE__"), 120, step=0.005,
                      what="the page's bridge")
        wd.run(self.LISTEN)
        listening = time.monotonic_ns()
        open(os.path.join(home.working, "listening"), "w").close()
        offset = self.clock_offset()
        ready = self.request_at(home, "/status/lastsync")
        ds.eventually(lambda: wd.run("return window.__ticks.length") >= 1000, 120,
                      what="1,000 events at the page")
        ticks = wd.run("return window.__ticks")
        # The ticks began at "ready" only when the listener was in before it.
        late = max(0.0, ms(listening - ready))
        return wd, home, offset, [page - (stamp + offset) / 1e6 for stamp, page in ticks], late

    def page(self):
        wd, home, offset, first, late = self.from_start(
            "timed 1000 10000\nwait-file burst\ntimed 1000 2000\n"
            "wait-file flood\npaced err 150000 5000\n")
        try:
            wd.run("window.__ticks = [];")
            open(os.path.join(home.working, "burst"), "w").close()
            ds.eventually(lambda: wd.run("return window.__ticks.length") >= 1000, 120,
                          what="1,000 events at the page")
            warm = [page - (stamp + offset) / 1e6 for stamp, page in wd.run("return window.__ticks")]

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
        wd, home, _, fast, late_fast = self.from_start("timed 1000 2000\n")
        wd.quit()
        self.drivers_ended(home)
        # The same with "ready" a second after the start: the page has long drawn its start.
        wd, home, _, later, _ = self.from_start("timed 1000 2000\n", ready_after_ms=1000)
        wd.quit()
        self.drivers_ended(home)
        return first, warm, fast, later, quiet, flooded, rate, max(late, late_fast)

    # --- the driver's one-shot -config-get -----------------------------------------------------

    @staticmethod
    def timed_run(argv, cwd, env):
        """Wall time and processor time (user and system) of one run, in ms."""
        begun = time.monotonic_ns()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        wall = ms(time.monotonic_ns() - begun)
        proc.returncode = 0
        return wall, (usage.ru_utime + usage.ru_stime) * 1000.0

    def config_get(self):
        home = self.home("")
        folder = os.path.join(home.root, "config-source")
        env = dict(os.environ, MORVANE_APP="1")
        rows = []
        for name, argv in (("driver -config-get, configured folder", [DRIVER, "-config-get"]),
                           ("driver -v (started and ended)", [DRIVER, "-v"]),
                           ("/bin/true", ["/bin/true"])):
            self.timed_run(argv, folder, env)  # the first run fills the caches; not counted
            runs = [self.timed_run(argv, folder, env) for _ in range(20)]
            walls = [r[0] for r in runs]
            cpus = [r[1] for r in runs]
            rows.append((name, "%.1f ms" % statistics.median(walls),
                         "worst %.1f ms; processor %.1f ms (worst %.1f ms)"
                         % (max(walls), statistics.median(cpus), max(cpus))))
        return rows

    def run(self):
        out = []
        rows, ratio = self.starts()
        out.append(("Start, %d starts" % STARTS, ("measure", "median", "worst"), rows, ratio))
        rows, ratio = self.memory()
        out.append(("Memory (PSS)", ("measure", "total", "parts"), rows, ratio))
        floor = self.floor_events(10000)
        floor_fast = self.floor_events(2000)
        first, warm, fast, later, quiet, flooded, rate, late = self.page()

        def events_row(name, values):
            return (name, "%.1f ms" % percentile(values, 50),
                    "%.1f ms (worst %.1f ms)" % (percentile(values, 99), max(values)))
        rows = [events_row("100 events/s from the start: the first 50", first[:50]),
                events_row("100 events/s from the start: the other 950", first[50:]),
                events_row("500 events/s from the start: the first 50", fast[:50]),
                events_row("500 events/s from the start: the other 950", fast[50:]),
                events_row("500 events/s, ready 1 s after the start: the first 50", later[:50]),
                events_row("500 events/s, ready 1 s after the start: the other 950", later[50:]),
                events_row("500 events/s, the page warm", warm),
                events_row("the driver's pipe read directly, 100 events/s (floor)", floor),
                events_row("the driver's pipe read directly, 500 events/s (floor)", floor_fast)]
        out.append(("Driver event line to the page's listener, 1,000 events each",
                    ("measure", "p50", "p99"), rows,
                    "the listener was in %.0f ms after the driver's ready reached the page (0: before it)"
                    % late))
        rows = [("driver_status round trip, driver writing 5,000 log lines/s",
                 "%.0f ms" % percentile(flooded, 50), "%.0f ms" % percentile(flooded, 99)),
                ("driver_status round trip, quiet driver", "%.0f ms" % percentile(quiet, 50),
                 "%.0f ms" % percentile(quiet, 99))]
        out.append(("Commands, %d round trips each (page clock: 1 ms)" % len(quiet),
                    ("measure", "p50", "p99"), rows,
                    "log lines that reached the page meanwhile: %.0f a second" % rate))
        out.append(("The driver's one-shot run, median of 20", ("measure", "wall", "more"),
                    self.config_get(), None))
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
