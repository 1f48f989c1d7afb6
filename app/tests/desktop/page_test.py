"""The application's own view driven by WebDriver (WebKitWebDriver, "--automation" of a test
build): the page's bridge and its origin, refused navigation, the security policy, the scheme's
404s, tray requests and refusals reaching the page, notifications and links from the page."""
import http.server

import dbus
import os
import stat
import subprocess
import threading
import time
import unittest

from desktop_support import (CONFIGURED, HERE, PY, PageCase, Tray, WebDriver, close_window, eventually,
                             screenshot, section_entry, windows_named)

READY = ('out @mrv {"event":"ready","message":"Driverul rulează.","mode":"embedded",'
         '"http_port":8000,"model":"FP-700","serial_number":"DT100001","app_port":40123}')

RECORD_EVENTS = """
window.__seen = window.__seen || [];
for (const name of arguments[0])
  window.__MORVANE__.listen(name, (p) => window.__seen.push([name, p]));
"""



LAST_SEEN = """
const view = arguments[0].getBoundingClientRect();
return [...arguments[0].querySelectorAll(arguments[1])]
  .filter((e) => { const b = e.getBoundingClientRect(); return b.bottom > view.top + 1 && b.top < view.bottom - 1; })
  .map((e) => e.textContent);
"""


class HitServer:
    """A loopback server that counts every request it gets."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class Bridge(PageCase):
    def test_commands_answers_and_refusals(self):
        self.assertEqual(self.web.invoke("app_version"), {"value": "2.0.1"})
        self.assertEqual(self.web.invoke("driver_status"), {"value": {"state": "stopped", "reason": None}})
        self.assertEqual(self.web.invoke("driver_logs"), {"value": []})
        self.assertEqual(self.web.invoke("driver_working_directory"), {"value": self.home.working})
        self.assertIn("nu există", self.web.invoke("Settings_get")["error"])
        self.assertIn("nu există", self.web.invoke("settings_get ")["error"])
        self.assertEqual(self.web.invoke("autostart_set", {"enabled": "da"}),
                         {"error": "Comanda autostart_set: argumentul enabled trebuie să fie true sau false."})
        got = self.web.invoke("settings_set", {"settings": {"theme": "blue", "start_minimized": False}})
        self.assertEqual(got["value"]["theme"], "system")
        with open(os.path.join(self.home.app_config, "settings.json")) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "theme": "system",\n  "start_minimized": false,'))
        self.assertTrue(text.endswith("}"))
        self.assertEqual(self.web.invoke("autostart_set", {"enabled": True}), {"value": True})
        entry = os.path.join(self.home.config, "autostart", "morvane.desktop")
        with open(entry) as f:
            self.assertIn('Exec="%s" --autostart\n' % self.home.app, f.read())
        self.assertEqual(self.web.invoke("settings_get")["value"]["autostart"], True)
        # This build names no update server: both commands fail with the update's prefix.
        for name in ("update_check", "update_install"):
            self.assertTrue(self.web.invoke(name)["error"].startswith("Actualizarea nu a reușit: "))

    def test_the_page_origin_and_its_one_bridge(self):
        self.assertEqual(self.web.run("return [location.protocol, location.host, location.pathname]"),
                         ["morvane:", "app", "/index.html"])
        # The bridge cannot be replaced by a script of the page.
        self.web.run("try { window.__MORVANE__ = {invoke: () => Promise.resolve('forged')}; } catch (e) {}")
        self.assertEqual(self.web.invoke("app_version"), {"value": "2.0.1"})
        # A message that is not a command is refused, not run.
        answer = self.web.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.morvane.postMessage('{\"kind\":\"other\"}').then(done, e => done(String(e)));")
        self.assertEqual(answer, '{"ok":false,"error":"Mesajul paginii nu poate fi citit."}')

    def test_events_are_text_never_script(self):
        self.home.script(READY + '\nerr ERR ");alert(1);//</script><img src=x onerror=alert(2)>\n'
                         'stop-on-eof\npause\n')
        self.web.run(RECORD_EVENTS, ["driver://log", "driver://state"])
        self.assertEqual(self.web.invoke("driver_start"), {"value": None})
        logs = eventually(lambda: [p for n, p in self.web.run("return window.__seen") if n == "driver://log"],
                          what="the log line")
        self.assertEqual(logs[0], 'ERR ");alert(1);//</script><img src=x onerror=alert(2)>')
        states = [p["state"] for n, p in self.web.run("return window.__seen") if n == "driver://state"]
        self.assertIn("running", states)
        self.assertEqual(self.web.invoke("driver_stop"), {"value": None})

    def test_navigation_out_of_the_page_is_refused(self):
        hits = HitServer()
        self.addCleanup(hits.stop)
        url = "http://127.0.0.1:%d/away" % hits.port
        for script in ("location.href = arguments[0];",
                       "const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click();",
                       "const f = document.createElement('form'); f.action = arguments[0]; f.method = 'get';"
                       "document.body.append(f); f.submit();",
                       "window.open(arguments[0]);",
                       "location.href = 'data:text/html,<p>x</p>';",
                       "location.href = 'file:///etc/hostname';"):
            self.web.run(script, url)
            time.sleep(0.7)
            self.assertEqual(self.web.run("return location.href"), "morvane://app/index.html", script)
        self.assertEqual(len(self.web.driver.window_handles), 1)
        self.assertEqual(hits.hits, [])
        # The bridge still answers on the page's own address.
        self.assertEqual(self.web.invoke("app_version"), {"value": "2.0.1"})

    def test_the_policy_refuses_other_origins(self):
        hits = HitServer()
        self.addCleanup(hits.stop)
        base = "http://127.0.0.1:%d/" % hits.port
        self.web.run("""
            const base = arguments[0];
            const img = document.createElement('img'); img.src = base + 'img.png'; document.body.append(img);
            const s = document.createElement('script'); s.src = base + 'x.js'; document.body.append(s);
            const fr = document.createElement('iframe'); fr.src = base + 'frame'; document.body.append(fr);
            fetch(base + 'fetch').catch(() => {});
            const ok = document.createElement('img'); ok.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw='; document.body.append(ok);
            const inline = document.createElement('script'); inline.textContent = 'window.__inline = 1'; document.body.append(inline);
        """, base)
        time.sleep(2)
        self.assertEqual(hits.hits, [])
        self.assertIsNone(self.web.run("return window.__inline === undefined ? null : window.__inline"))

    def test_the_scheme_serves_only_its_files(self):
        statuses = self.web.run_async("""
            const done = arguments[arguments.length - 1];
            const paths = arguments[0];
            Promise.all(paths.map(p => fetch(p).then(r => [p, r.status, r.headers.get('content-type'),
                r.headers.get('x-content-type-options'), r.headers.get('content-security-policy')],
                e => [p, String(e)]))).then(done);
        """, ["morvane://app/index.html", "morvane://app/nope.js", "morvane://app/assets/..%2findex.html",
              "morvane://app/assets%2Findex.html", "morvane://app/assets%2F..%2F..%2Findex.html",
              "morvane://app/index.html%00", "morvane://app/", "morvane://other/index.html"])
        by_path = {s[0]: s for s in statuses}
        ok = by_path["morvane://app/index.html"]
        self.assertEqual(ok[1:4], [200, "text/html; charset=utf-8", "nosniff"])
        self.assertIn("connect-src 'self'", ok[4])
        self.assertIn("script-src 'self'", ok[4])
        for path, entry in by_path.items():
            if path == "morvane://other/index.html":
                # Another host is another origin: the policy stops the request, or the scheme
                # answers 404.
                self.assertNotEqual(entry[1], 200, path)
            elif path != "morvane://app/index.html":
                self.assertEqual(entry[1], 404, path)
        post = self.web.run_async("""
            const done = arguments[arguments.length - 1];
            fetch('morvane://app/index.html', {method: 'POST', body: 'x'}).then(r => done(r.status), e => done(String(e)));
        """)
        self.assertNotEqual(post, 200)

    def test_the_window_theme_and_the_kept_local_storage(self):
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"

        def set_theme(theme):
            self.web.run_async("const done = arguments[arguments.length - 1];"
                               "window.__MORVANE__.setTheme('%s').then(() => done(true));" % theme)

        # The page applies the settings' theme once it has read them, which on a loaded machine
        # can come after the first call here: each try sets the theme again before it looks.
        def became(theme):
            set_theme(theme)
            time.sleep(0.2)
            return self.web.run(dark) == (theme == "dark")

        eventually(lambda: became("dark"), what="the dark preference")
        eventually(lambda: became("light"), what="the light preference")
        # "system" follows the settings portal, which this session does not have: light.
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "window.__MORVANE__.setTheme(null).then(() => done(true));")
        time.sleep(0.5)
        self.assertFalse(self.web.run(dark))
        self.web.run("localStorage.setItem('morvane.kept', 'da');")
        # The settings' theme is what the page takes at its start.
        self.assertEqual(self.web.invoke("settings_set", {"settings": {"theme": "dark"}})["value"]["theme"], "dark")
        self.web.quit()
        self.web = WebDriver(self.home)
        self.addCleanup(self.web.quit)
        eventually(lambda: self.web.run("return location.href") == "morvane://app/index.html",
                   what="the page again")
        self.assertEqual(self.web.run("return localStorage.getItem('morvane.kept')"), "da")
        eventually(lambda: "Se pornește Morvane" not in self.web.run("return document.body.innerText"),
                   what="the end of the splash")
        time.sleep(0.5)
        self.assertEqual(self.web.run("return document.getElementById('app').dataset.theme"), "dark")
        self.assertTrue(self.web.run(dark))
        screenshot("desktop-window-dark")

    def test_the_folder_chooser_opens_while_the_command_waits_and_a_close_answers_null(self):
        self.web.run("window.__picked = undefined;"
                     "window.__MORVANE__.invoke('pick_directory', {start: '  '})"
                     ".then(v => window.__picked = {value: v}, e => window.__picked = {error: String(e)});")
        chooser = eventually(lambda: windows_named("Alegeți directorul"), what="the chooser")[0]
        # The page and the other commands go on while it is open.
        self.assertEqual(self.web.invoke("app_version"), {"value": "2.0.1"})
        self.assertIsNone(self.web.run("return window.__picked === undefined ? null : window.__picked"))
        screenshot("desktop-folder-chooser")
        close_window(chooser)
        self.assertEqual(eventually(lambda: self.web.run("return window.__picked"), what="the answer"),
                         {"value": None})
        # Opened in a folder of the data folder named with blanks around it, and chosen as it is.
        os.makedirs(os.path.join(self.home.working, "bonuri"))
        self.web.run("window.__picked = undefined;"
                     "window.__MORVANE__.invoke('pick_directory', {start: ' bonuri '})"
                     ".then(v => window.__picked = {value: v}, e => window.__picked = {error: String(e)});")
        chooser = eventually(lambda: windows_named("Alegeți directorul"), what="the chooser")[0]
        time.sleep(1)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(chooser)], check=False)
        subprocess.run(["xdotool", "key", "--window", str(chooser), "--clearmodifiers", "alt+o"], check=True)
        self.assertEqual(eventually(lambda: self.web.run("return window.__picked"), what="the choice"),
                         {"value": os.path.join(self.home.working, "bonuri")})

    def test_notification_test_reaches_the_daemon_and_fails_without_it(self):
        self.assertEqual(self.web.invoke("notification_test"), {"value": None})
        eventually(lambda: ("Morvane", "Notificările Morvane funcționează.") in self.notes.shown(),
                   what="the notice")
        self.notes.stop()
        got = self.web.invoke("notification_test")
        self.assertTrue(got.get("error", "").startswith("Notificarea nu a putut fi afișată: "), got)


class SystemTheme(PageCase):
    def prepare(self):
        self.portal = subprocess.Popen([PY, os.path.join(HERE, "fake_portal.py"), "1"])
        self.addCleanup(lambda: (self.portal.terminate(), self.portal.wait(10)))
        bus = dbus.SessionBus()
        eventually(lambda: bus.name_has_owner("org.freedesktop.portal.Desktop"), what="the portal")

    def test_system_follows_the_portal_colour_scheme(self):
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
        # The page applies the settings' theme at the end of its start: wait for it, or that
        # theme, arriving late on a loaded machine, would overwrite the ones set here.
        eventually(lambda: self.web.run("return document.querySelector('.splash') === null"),
                   what="the end of the page's start")
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "window.__MORVANE__.setTheme(null).then(() => done(true));")
        eventually(lambda: self.web.run(dark), what="the portal's dark scheme")
        portal = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.portal.Desktop",
                                                             "/org/freedesktop/portal/desktop"),
                                "org.morvane.Test")
        portal.SetScheme(dbus.UInt32(2))
        eventually(lambda: not self.web.run(dark), what="the portal's light scheme")
        # A chosen theme no longer follows the portal.
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "window.__MORVANE__.setTheme('dark').then(() => done(true));")
        eventually(lambda: self.web.run(dark), what="the chosen dark theme")
        portal.SetScheme(dbus.UInt32(2))
        time.sleep(0.5)
        self.assertTrue(self.web.run(dark))


class TrayToPage(PageCase):
    def test_report_x_reaches_the_page_and_a_refused_toggle_gives_driver_error(self):
        tray = Tray(self.watcher)
        self.web.run(RECORD_EVENTS, ["tray://action", "driver://error"])
        tray.click("Raport X")
        eventually(lambda: ["tray://action", "x"] in self.web.run("return window.__seen"), what="x")
        tray.click("Raport Z")
        eventually(lambda: ["tray://action", "z"] in self.web.run("return window.__seen"), what="z")
        screenshot("desktop-report-request")
        # A driver program that cannot run: the toggle's start is refused.
        os.chmod(self.home.driver, stat.S_IRUSR | stat.S_IWUSR)
        tray.click("Pornește driverul")
        seen = eventually(lambda: [p for n, p in self.web.run("return window.__seen") if n == "driver://error"],
                          what="driver://error")
        self.assertTrue(seen[0].startswith("Driverul nu a putut porni: "), seen)


class Links(PageCase):
    def prepare(self):
        self.record = self.home.fake_opener()
        self.path_extra = self.home.tools

    def test_links_go_to_xdg_open(self):
        self.assertEqual(self.web.invoke("open_support_email"), {"value": None})
        self.assertEqual(self.web.invoke("open_cloud_new_device"), {"value": None})
        lines = eventually(lambda: os.path.exists(self.record) and len(open(self.record).read().split("\n")) > 2
                           and open(self.record).read().split("\n"), what="the opener's record")
        self.assertEqual(lines[0], "mailto:suport@morvane.invalid")
        self.assertEqual(lines[1], "https://cloud.morvane.invalid/cloud/devices/new")


class NoOpener(PageCase):
    def prepare(self):
        empty = os.path.join(self.home.root, "empty")
        os.makedirs(empty)
        self.path_extra = "=" + empty

    def test_without_xdg_open_both_texts(self):
        # The search path of the application has no xdg-open at all.
        mail = self.web.invoke("open_support_email")
        cloud = self.web.invoke("open_cloud_new_device")
        self.assertRegex(mail["error"], r"^Clientul de e-mail nu a putut fi deschis: .+\. Scrie-ne la suport@morvane\.invalid\.$")
        self.assertRegex(cloud["error"], r"^Browserul nu a putut fi deschis: .+\. Deschideți https://cloud\.morvane\.invalid/cloud/devices/new\.$")


class Flood(PageCase):
    """The home and logs views while the driver writes 500 events and 500 log lines a second."""

    COUNT = 3000

    def prepare(self):
        os.makedirs(self.home.working, exist_ok=True)
        with open(os.path.join(self.home.working, "fakedriver-config-get.script"), "w") as f:
            f.write(CONFIGURED + "\n")
        flood = []
        for n in range(1, self.COUNT + 1):
            flood.append('out @mrv {"event":"%s","message":"Eveniment %d","time":"2026-03-15T10:%02d:%02dZ",'
                         '"receipt":"bon_%d.inp"}' % ("paper_ok" if n % 2 else "device_ok", n,
                                                      n // 60 % 60, n % 60, n))
            flood.append("err 2026-03-15T10:00:00 INF linia %d" % n)
            flood.append("sleep 2")
        self.home.script(READY + "\nstop-on-eof\nwait-file flood\n" + "\n".join(flood)
                         + "\nnote flooded\npause\n")

    def numbers(self, texts, word):
        return [int(t.split(word)[1].split()[0]) for t in texts if word in t]

    def test_newest_first_every_frame_and_nothing_missing_when_scrolled(self):
        self.web.page_started()
        self.web.wait_text("//header", "Driverul rulează")
        open(os.path.join(self.home.working, "flood"), "w").close()
        # Home: the five newest, newest first, each time it is looked at.
        events = "//section[.//h2[normalize-space()='Ultimele evenimente']]"
        for shot in range(3):
            time.sleep(1)
            shown = self.web.run("return [...arguments[0].querySelectorAll('li strong')].map((e) => e.textContent)",
                                 self.web.element(events))
            screenshot("desktop-flood-home-%d" % shot)
            got = self.numbers(shown, "Eveniment ")
            self.assertEqual(len(got), 5, shown)
            self.assertEqual(got, list(range(got[0], got[0] - 5, -1)), shown)
        self.web.click(section_entry("Jurnale"))
        # The events: newest first, one after the other, also after scrolling into the list.
        panel = self.web.element("//*[@role='tabpanel']")
        time.sleep(0.5)
        scroller = self.web.element("//*[contains(@class, 'events-scroll')]")
        for shot in range(2):
            got = self.numbers(self.web.run(LAST_SEEN, scroller, "li strong"), "Eveniment ")
            screenshot("desktop-flood-events-%d" % shot)
            self.assertGreater(len(got), 5)
            self.assertEqual(got, list(range(got[0], got[0] - len(got), -1)))
            self.web.run("arguments[0].scrollTop += 900", scroller)
            time.sleep(0.5)
        self.assertIn("Evenimente 200", self.web.text("//*[@role='tablist']").replace("\n", " "))
        # The lines, followed: the newest at the end of the view, one after the other.
        self.web.click("//*[@role='tab'][normalize-space()='Jurnalul driverului']")
        lines = self.web.element("//*[@data-testid='log-lines']")
        for shot in range(2):
            time.sleep(0.7)
            got = self.numbers(self.web.run(LAST_SEEN, lines, ".line"), "linia ")
            screenshot("desktop-flood-log-%d" % shot)
            self.assertGreater(len(got), 5)
            self.assertEqual(got, list(range(got[0], got[0] + len(got))))
        self.assertTrue(self.web.run("const e = arguments[0]; return e.scrollHeight - e.clientHeight - e.scrollTop < 2", lines))
        eventually(lambda: any(r.get("note") == "flooded" for r in self.home.records()), 120, what="the end of the flood")
        time.sleep(0.5)
        # After it: the newest 1,000 lines, every one of them there when scrolled through.
        seen = []
        self.web.run("arguments[0].scrollTop = 0", lines)
        for step in range(400):
            time.sleep(0.05)
            for n in self.numbers(self.web.run(LAST_SEEN, lines, ".line"), "linia "):
                if not seen or n > seen[-1]:
                    seen.append(n)
            if step in (0, 40):
                screenshot("desktop-flood-log-scrolled-%d" % step)
            if self.web.run("const e = arguments[0]; return e.scrollHeight - e.clientHeight - e.scrollTop < 2", lines):
                break
            self.web.run("arguments[0].scrollTop += arguments[0].clientHeight - 40", lines)
        self.assertEqual(seen, list(range(self.COUNT - 999, self.COUNT + 1)))
        screenshot("desktop-flood-log-end")


if __name__ == "__main__":
    unittest.main(verbosity=2)
