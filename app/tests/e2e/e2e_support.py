"""What the whole-application scenarios share, on top of the desktop tests' harness
(../desktop/desktop_support.py: the temporary home, the tray watcher, the notification daemon,
WebDriver on the application's view, the simulator): the page driven as a user drives it, a
recorder of the tray's tooltip and toggle entry, the shop's receipts with the check that each was
printed once, and the artefacts of a scenario (a WebDriver screenshot of every section and of
every assistant step, light and dark; one screenshot of the window; the application's standard
error; the simulator's ledger), kept under MORVANE_ARTIFACTS/<scenario>.

Programs come from the environment as for the desktop tests, and MORVANE_CLOUDTEST (the test
build of the driver, whose serial ports come from MORVANE_TEST_TTY_CLASS)."""
import faulthandler
import json
import os
import signal
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))

from desktop_support import (ARTIFACTS, PY, DesktopCase, Simulator, Tray, Watcher, WebDriver,  # noqa: E402
                             app_processes, eventually, free_port, process_alive, windows)

# `kill -USR1` on a scenario that seems stuck prints where each of its threads is.
faulthandler.register(signal.SIGUSR1)

# The twelve sections of the page in the order of its navigation (id, heading).
SECTIONS = [("acasa", "Acasă"), ("operatiuni", "Operațiuni"), ("jurnale", "Jurnale"), ("setari", "Setări"),
            ("echipament", "Echipament"), ("rulare", "Rulare"), ("general", "General"), ("plati", "Plăți"),
            ("tva", "Cote TVA"), ("raport-z", "Raport Z și XML"), ("cloud", "Cloud"),
            ("aplicatie", "Aplicație")]

RECORD_EVENTS = """
window.__seen = window.__seen || [];
for (const name of arguments[0])
  window.__MORVANE__.listen(name, (p) => window.__seen.push([name, p]));
"""

FIND_BUTTON = """
const [text, scope] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return null;
// The whole text, or its first line (a button with a hint beneath its label).
const named = (b) => b.innerText.replace(/\\s+/g, ' ').trim() === text ||
  b.innerText.split('\\n').map((l) => l.trim()).filter(Boolean)[0] === text;
return [...root.querySelectorAll('button')].find((b) => named(b) && b.offsetParent !== null) || null;
"""

PAINT_TICKER = """
const d = document.createElement('div');
d.id = 'paint-ticker';
d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.body.append(d);
let on = false;
window.__paintTicker = setInterval(() => { on = !on; d.style.background = on ? 'rgba(0,0,0,0.004)' : 'transparent'; }, 50);
"""

# Views whose content is wider than they are (a horizontal scroll bar), with what sticks out.
OVERFLOW = """
const out = [];
for (const c of document.querySelectorAll('main.content, .wizard .body, nav.sidebar, .modal .body')) {
  if (c.scrollWidth <= c.clientWidth + 1) continue;
  const right = c.getBoundingClientRect().right;
  const wide = [];
  const walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(t);
    if (range.getBoundingClientRect().right > right + 1)
      wide.push(t.parentElement.tagName + '.' + t.parentElement.className + ' ' + t.textContent.slice(0, 80));
  }
  for (const e of c.querySelectorAll('*'))
    if (e.getBoundingClientRect().right > right + 1) wide.push(e.tagName + '.' + e.className);
  out.push({view: c.className, scroll: c.scrollWidth, client: c.clientWidth, wide: wide.slice(0, 4)});
}
return out;
"""

WIZARD = '[role="dialog"][aria-label="Configurarea Morvane"]'


def receipt_text(name, lines=1, bad=False):
    """A receipt file with `lines` sales whose products are named after the receipt, so the
    ledger tells which receipt each sale belongs to; `bad` makes its last sale invalid (a price
    that is no number), so nothing of it may reach the device."""
    out = []
    for i in range(lines):
        price = "UNU" if bad and i == lines - 1 else "1.00"
        out.append("S,1,______,_,__;%s-%03d;%s;1;1;1;1;0;0;;" % (product(name), i + 1, price))
    out.append("T,1,______,_,__;")
    return "\r\n".join(out) + "\r\n"


def product(name):
    return name.split(".")[0].upper()


def sale_receipt(name):
    """A JSON sale receipt of one product named after `name`."""
    return json.dumps({"products": [{"name": product(name) + "-001", "quantity": 1, "price": 2.5, "vat": "1",
                                     "unit": "BUC"}], "payments": [{"paymentType": "Cash"}]})


class TrayRecorder(Watcher):
    """Every change of the tray item's tooltip and of its toggle entry (tooltip, label, enabled),
    recorded by tray_recorder.py from the item's signals, so short states such as Stopping are
    seen."""

    def __init__(self, tray, root):
        self.record = os.path.join(root, "tray-states-%d" % time.monotonic_ns())
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "tray_recorder.py"), tray.item.bus_name,
                                      tray.item.object_path, self.record])
        eventually(lambda: self.states(), what="the tray recorder")

    def states(self):
        return [tuple(s) for s in self.items()]


class Page:
    """The application's view through WebDriver, used as a person uses it."""

    def __init__(self, web):
        self.web = web
        self.d = web.driver

    def run(self, script, *args):
        return self.d.execute_script(script, *args)

    def text(self, selector="body"):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';",
                        selector)

    def wait_text(self, text, limit=60, selector="body"):
        return eventually(lambda: text in self.text(selector), limit, what="the text %r" % text)

    def button(self, text, scope=None, limit=60, enabled=True):
        def find():
            b = self.run(FIND_BUTTON, text, scope)
            return b if b is not None and (not enabled or b.is_enabled()) else None
        return eventually(find, limit, what="the button %r" % text)

    def click(self, text, scope=None, limit=60):
        self.run("arguments[0].scrollIntoView({block: 'center'});", self.button(text, scope, limit))
        self.button(text, scope, limit).click()

    def badge(self):
        return self.text('[data-testid="driver-badge"]').strip()

    def heading(self):
        return self.text("main h1").strip()

    def navigate(self, label):
        nav = 'nav[aria-label="Secțiuni"]'
        if self.run(FIND_BUTTON, label, nav) is None:
            self.click("Setări", nav)
        self.click(label, nav)
        eventually(lambda: self.heading() == label, what="the section " + label)

    def listen(self, *events):
        self.run(RECORD_EVENTS, list(events))

    def seen(self, event):
        return [p for n, p in self.run("return window.__seen || []") if n == event]

    def theme(self, theme):
        """The window's theme ("light" or "dark"), which the page's "system" choice follows."""
        def applied():
            self.web.run_async("const done = arguments[arguments.length - 1];"
                               "window.__MORVANE__.setTheme(arguments[0]).then(() => done(true));", theme)
            time.sleep(0.2)
            return self.run("return document.getElementById('app').dataset.theme") == theme
        eventually(applied, what="the %s theme" % theme)

    def reset_theme(self):
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "window.__MORVANE__.setTheme(null).then(() => done(true));")

    def settled(self):
        """The page has drawn what it shows: no splash, fonts loaded, two frames passed."""
        eventually(lambda: "Se pornește Morvane" not in self.text(), what="the end of the splash")
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(1))));")


class Scenario(DesktopCase):
    """One scenario: its home with the application beside the driver under test, its simulator,
    its receipts, and its artefacts."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def setUp(self):
        super().setUp()
        self.artifacts = os.path.join(ARTIFACTS, type(self).__name__)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.sims = []
        self.receipts = []      # receipt files dropped: (name, expected to print)
        self.posted = []        # JSON receipts answered by the driver
        self.reports = 0        # X reports asked for
        self.refused_posts = 0  # tries of a JSON receipt that found nothing listening
        self.app_logs = []
        self.webs = []
        self.addCleanup(self.keep_artifacts)

    # --- the parts of a scenario

    def simulator(self, state=None, pty=False, baud=None):
        sim = Simulator(self.home, state, pty=pty, baud=baud)
        self.sims.append(sim)  # stopped once its ledger is kept
        return sim

    def open_app(self, limit=180):
        """The application started by WebKitWebDriver (its standard error kept), its page
        loaded and listened to."""
        log = open(os.path.join(self.artifacts, "app-stderr-%d.log" % (len(self.app_logs) + 1)), "w")
        self.app_logs.append(log)
        web = WebDriver(self.home, log=log)
        self.webs.append(web)
        self.addCleanup(web.quit)
        eventually(lambda: web.run("return location.href").startswith("morvane://app/index.html"), limit,
                   what="the page")
        eventually(lambda: web.run("return typeof window.__MORVANE__ === 'object'"), what="the bridge")
        page = Page(web)
        page.listen("driver://state", "driver://event", "driver://error", "tray://action")
        return page

    def tray(self):
        return Tray(self.watcher)

    def record_tray(self, tray):
        recorder = TrayRecorder(tray, self.home.root)
        self.addCleanup(recorder.stop)
        return recorder

    def drop(self, name, lines=1, bad=False):
        self.home.drop_receipt(name, receipt_text(name, lines, bad))
        self.receipts.append((name, not bad))

    def post_receipt(self, port, name, limit=120):
        """A shop's program posting one JSON receipt: it tries again while nothing listens on
        the port (the driver is restarting), never after an answer. The answer's envelope."""
        body = sale_receipt(name).encode()
        deadline = time.monotonic() + limit
        while True:
            try:
                request = urllib.request.Request("http://127.0.0.1:%d/receipts" % port, body,
                                                 {"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=120) as reply:
                    answer = json.loads(reply.read())
                self.posted.append((name, answer))
                return answer
            except urllib.error.URLError as e:
                if not isinstance(e.reason, ConnectionRefusedError) or time.monotonic() > deadline:
                    raise
                self.refused_posts += 1
                time.sleep(0.1)

    def responses(self):
        folder = os.path.join(self.home.working, "raspuns")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def response_files(self, name):
        """The response files of a receipt file ("<name>_<stamp>.txt"; its ".nrb" file aside)."""
        return [r for r in self.responses() if r.startswith(name + "_") and r.endswith(".txt")]

    def response_of(self, name, limit=90):
        return eventually(lambda: self.response_files(name), limit, what="the response file of " + name)

    def driver_pids(self):
        return app_processes(self.home.driver)

    def app_gone(self):
        return app_processes(self.home.app) == []

    # --- checks

    def closed_receipts(self, sim):
        """{product: number of closed receipts that sold it} from the simulator's ledger."""
        ledger = sim.ledger()
        closed = {e["receipt"] for e in ledger if e["op"] == "receipt_close"}
        counts = {}
        for e in ledger:
            if e["op"] == "sale" and e["receipt"] in closed:
                counts.setdefault(e["name"].split("-")[0], set()).add(e["receipt"])
        return {k: len(v) for k, v in counts.items()}

    def expect_printed_once(self, sim=None):
        """Each receipt of the scenario in one closed receipt of the ledger (and an invalid one
        in none), each requested X report once, and one response file for each receipt file."""
        sim = sim or self.sims[0]
        counts = self.closed_receipts(sim)
        for name, prints in self.receipts:
            self.assertEqual(counts.get(product(name), 0), 1 if prints else 0, name)
            self.assertEqual(len(self.response_files(name)), 1, self.responses())
        for name, _ in self.posted:
            self.assertEqual(counts.get(product(name), 0), 1, name)
        reports = [e for e in sim.ledger() if e["op"] == "report" and e["kind"] == "X"]
        self.assertEqual(len(reports), self.reports)
        sales = [e for e in sim.ledger() if e["op"] == "sale"]
        self.assertEqual(len(sales), len({(e["receipt"], e["name"]) for e in sales}), "a sale sent twice")

    # --- artefacts

    def shot(self, page, name):
        page.settled()
        # WebKitGTK answers a screenshot after the view's next rendering update, which an idle
        # page under Xvfb never has: a pixel in a corner flickers below what shows while it is
        # taken.
        overflow = page.run(OVERFLOW)
        self.assertEqual(overflow, [], "%s: content wider than its view" % name)
        page.run(PAINT_TICKER)
        try:
            page.d.save_screenshot(os.path.join(self.artifacts, name + ".png"))
        finally:
            page.run("clearInterval(window.__paintTicker); document.getElementById('paint-ticker')?.remove();")

    def both_themes(self, page, name):
        for theme in ("light", "dark"):
            page.theme(theme)
            self.shot(page, "%s-%s" % (name, theme))
        page.reset_theme()

    def section_shots(self, page):
        """Every section, light and dark. The group "Setări" has no entry of its own: the page
        is opened again at its address, last, after the other sections."""
        for theme in ("light", "dark"):
            page.theme(theme)
            for i, (sid, label) in enumerate(SECTIONS):
                if sid == "setari":
                    continue
                page.navigate(label)
                if sid == "echipament":
                    eventually(lambda: "Se încarcă" not in page.text("main"), what="the port list")
                self.shot(page, "section-%02d-%s-%s" % (i + 1, sid, theme))
        page.navigate("Acasă")
        page.d.get("morvane://app/index.html#setari")
        page.d.refresh()
        eventually(lambda: page.heading() == "Setări", what="the group's own view")
        for theme in ("light", "dark"):
            page.theme(theme)
            self.shot(page, "section-04-setari-%s" % theme)
        page.reset_theme()
        page.listen("driver://state", "driver://event", "driver://error", "tray://action")

    def window_shot(self):
        w = eventually(lambda: windows() and windows()[0], what="the window")
        subprocess.run(["import", "-window", str(w), os.path.join(self.artifacts, "window.png")], check=True)

    def keep_artifacts(self):
        for log in self.app_logs:
            if not log.closed:
                log.close()
        for i, sim in enumerate(self.sims):
            try:
                with open(os.path.join(self.artifacts, "ledger-%d.json" % (i + 1)), "w") as f:
                    json.dump(sim.ledger(), f, indent=1, ensure_ascii=False)
            except Exception as e:  # a simulator already stopped: its log file has the ledger
                sys.stderr.write("ledger: %r\n" % e)
            sim.stop()
            if os.path.exists(sim.log_file):
                shutil.copy(sim.log_file, os.path.join(self.artifacts, "devsim-log-%d.jsonl" % (i + 1)))


__all__ = ["SECTIONS", "WIZARD", "Page", "Scenario", "TrayRecorder", "app_processes", "eventually",
           "free_port", "process_alive", "receipt_text", "product", "windows"]
