"""The page's views in the real window, driven through WebDriver as a person would use them,
with the built driver (or its test build) against the device simulator: the X report of the
operations view printed once, the VAT rates read and programmed, the cloud enrolment against
the fake cloud service, and the application's own settings kept across a restart; one
operation at a time for the whole page with a slow device (a deposit and an X report in flight
across a change of view, the tray's "x" meanwhile), the tray's refused start during an
operation, the radios, date fields and the smallest window in both themes, the saved notice and
the ANAF card's failed read, a driver killed by a signal and a data folder that is read-only."""
import json
import os
import signal
import subprocess
import time
import unittest

from desktop_support import (DRIVER_BADGE, FakeCloud, PageCase, Simulator, Tray, WebDriver, app_processes, button,
                             eventually, free_port, labelled, literal, process_alive, screenshot, section_entry,
                             windows)

RUNNING = "Driverul rulează"
STOPPED = "Driver oprit"
RESULT = "//*[@data-testid='result']"
NOTICE = "//*[@data-testid='start-error']"
WAITING = "Așteptați terminarea operației în curs."
SETTINGS_OFF = json.dumps({"theme": "system", "start_minimized": True, "autostart_driver": False,
                           "notifications": {"paper": True, "receipts": True, "device": True}})


def action(label):
    """A quick action of the home view by its label (its hint beneath it)."""
    return "//main//button[contains(@class, 'action')][.//strong[normalize-space()=%s]]" % literal(label)


class DriverPageCase(PageCase):
    """The application started by WebDriver on a driver configured for the simulator, embedded,
    with an HTTP port of its own (cases run side by side)."""

    def prepare(self):
        self.sim = Simulator(self.home)
        self.addCleanup(self.sim.stop)
        self.home.configure_driver(self.sim.port, {"rezident": False, "embedded": True, "httpPort": free_port()})

    def badge(self):
        return self.web.text(DRIVER_BADGE)

    def wait_badge(self, label, limit=150):
        self.web.wait_text(DRIVER_BADGE, lambda t: t == label, limit, what="the header's " + label)

    def open_section(self, label, *parents):
        for entry in parents + (label,):
            self.web.click(section_entry(entry))
        self.web.wait_text("//main//h1", lambda t: t == label, what="the view " + label)

    def window_shot(self, name):
        time.sleep(0.5)  # the last redraw
        screenshot(name, eventually(lambda: windows() and windows()[0], what="the window"))

    def reports(self, kind):
        return [e for e in self.sim.ledger() if e["op"] == "report" and e.get("kind") == kind]

    def cash_in(self, amount):
        return [e for e in self.sim.ledger() if e["op"] == "cash_in" and e.get("amount") == amount]

    def theme(self, theme):
        """The window's theme, which the page's "system" choice follows."""
        self.web.run_async("const done = arguments[arguments.length - 1];"
                           "window.__MORVANE__.setTheme(arguments[0]).then(() => done(true));", theme)
        eventually(lambda: self.web.run("return document.getElementById('app').dataset.theme") == theme,
                   what="the %s theme" % theme)

    def enabled(self, xpath):
        return self.web.element(xpath).is_enabled()


class OperationsWithTheDriver(DriverPageCase):
    driver_program = os.environ.get("MORVANE_DRIVER")

    def test_the_x_report_of_the_operations_view_prints_once(self):
        self.web.page_started()
        # autostart_driver is on by default and the mode is embedded: the page starts the driver.
        self.wait_badge(RUNNING)
        header = self.web.text("//header[contains(@class, 'header')]")
        self.assertIn("seria DT100001", header)
        self.assertIn("· embedded", header)
        self.open_section("Operațiuni")
        self.assertEqual(self.reports("X"), [])
        self.web.click(button("Raport X"))
        result = self.web.wait_text("//*[@data-testid='result']", "gata.", 90)
        self.assertEqual(result, "Raport X: gata.")
        self.assertEqual(len(self.reports("X")), 1, self.sim.ledger())
        self.window_shot("desktop-operations-x-report")
        # Nothing was sent twice, and the driver still runs.
        time.sleep(1)
        self.assertEqual(len(self.reports("X")), 1)
        self.assertEqual(self.badge(), RUNNING)


class OneOperationAtATime(DriverPageCase):
    """One runner for the whole page, with a device whose cash and report commands take 15 s: the
    operation in flight is shown by every view shown again, then its result; nothing else is sent
    meanwhile, from any view or from the tray."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def prepare(self):
        super().prepare()
        # The driver waits for the device's answer as long as a shop's would.
        config = self.home.config_json()
        config["echipament"]["connTimeout"] = 30
        with open(os.path.join(self.home.working, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def test_a_deposit_and_an_x_report_in_flight_across_views_and_the_tray_meanwhile(self):
        self.web.page_started()
        self.wait_badge(RUNNING)
        tray = Tray(self.watcher)
        self.sim.set({"commandTimeMs": {"70": 15000, "69": 15000}})
        with self.subTest("deposit"):
            self.web.click(action("Depunere numerar"))
            dialog = "//*[@role='dialog']"
            self.web.type_into(dialog + "//input", "10")
            self.web.click(button("Depune", dialog))
            self.web.element(action("Se trimite..."))
            self.open_section("Operațiuni")
            for label in ("Raport X", "Deschide sertarul", "Citește de pe casă"):
                self.assertFalse(self.enabled(button(label)), label)
            self.window_shot("desktop-one-runner-deposit-operations")
            self.open_section("Acasă")
            self.assertFalse(self.enabled(action("Se trimite...")))
            for label in ("Raport X", "Raport Z", "Retragere numerar", "Deschide sertarul"):
                self.assertFalse(self.enabled(action(label)), label)
            # The tray's "x" while it runs: refused with the waiting text, nothing sent.
            tray.click("Raport X")
            self.assertEqual(self.web.wait_text(RESULT, WAITING, 30), "Raport X: " + WAITING)
            self.window_shot("desktop-one-runner-deposit-tray-x-refused")
            self.assertEqual(self.web.wait_text(RESULT, lambda t: WAITING not in t, 90, what="the deposit's end"),
                             "Depunere 10 lei: gata.", self.sim.ledger())
            self.assertTrue(self.enabled(action("Depunere numerar")))
            self.window_shot("desktop-one-runner-deposit-done")
            self.assertEqual(len(self.cash_in("10.00")), 1, self.sim.ledger())
            self.assertEqual(self.reports("X"), [])
        with self.subTest("X report"):
            self.open_section("Operațiuni")
            self.web.click(button("Raport X"))
            self.web.element(button("Se tipărește..."))
            self.open_section("Acasă")
            self.assertFalse(self.enabled(action("Se trimite...")))
            self.assertFalse(self.enabled(action("Depunere numerar")))
            tray.click("Raport X")
            self.assertEqual(self.web.wait_text(RESULT, WAITING, 30), "Raport X: " + WAITING)
            self.window_shot("desktop-one-runner-x-tray-x-refused")
            self.assertEqual(self.web.wait_text(RESULT, lambda t: WAITING not in t, 90, what="the X report's end"),
                             "Raport X: gata.", self.sim.ledger())
            self.open_section("Operațiuni")
            self.assertEqual(self.web.wait_text(RESULT, "gata."), "Raport X: gata.")
        time.sleep(2)
        self.assertEqual(len(self.reports("X")), 1, self.sim.ledger())
        self.assertEqual(len(self.cash_in("10.00")), 1, self.sim.ledger())
        self.assertEqual(self.badge(), RUNNING)


class RefusedTrayStart(DriverPageCase):
    """The driver stopped by hand (its setting off): an X report runs through one
    application-server run; the tray's start meanwhile is refused, and its notice goes once the
    report has ended."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def prepare(self):
        super().prepare()
        self.home.settings(SETTINGS_OFF)

    def test_the_notice_of_a_refused_tray_start_ends_with_the_operation(self):
        self.web.page_started()
        self.wait_badge(STOPPED)
        tray = Tray(self.watcher)
        self.sim.set({"commandTimeMs": {"69": 8000}})
        self.web.click(action("Raport X"))
        self.web.click(button("Pornește pentru operațiune", "//*[@role='dialog']"))
        self.web.element(action("Se trimite..."))
        eventually(lambda: app_processes(self.home.driver), 60, what="the application-server run")
        tray.click("Pornește driverul")
        busy = "O operație folosește casa. Driverul poate porni după ce se termină."
        self.assertEqual(self.web.wait_text(NOTICE, busy, 30), busy)
        self.window_shot("desktop-tray-start-refused")
        self.assertEqual(self.web.wait_text(RESULT, "gata.", 90), "Raport X: gata.")
        eventually(lambda: self.web.driver.find_elements("xpath", NOTICE) == [], 10, what="the notice's end")
        self.window_shot("desktop-tray-start-refused-ended")
        self.assertEqual(self.badge(), STOPPED)
        self.assertEqual(len(self.reports("X")), 1, self.sim.ledger())


class LooksInBothThemes(DriverPageCase):
    """What a shop owner sees in both themes: radios whose choice shows, date fields that look
    empty when they are and take day.month.year, the smallest window with its support link,
    the saved notice that goes by itself and covers nothing, and the ANAF card after a failed
    read."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    RADIOS = """
        return [...document.querySelectorAll('main input[type=radio]')].map((r) => {
          const s = getComputedStyle(r);
          return [r.checked, s.backgroundColor, s.borderTopColor, s.boxShadow];
        });"""

    def radios_differ(self, where):
        drawn = self.web.run(self.RADIOS)
        chosen = {tuple(d[1:]) for d in drawn if d[0]}
        others = {tuple(d[1:]) for d in drawn if not d[0]}
        self.assertEqual(len(chosen), 1, (where, drawn))
        self.assertEqual(len(others), 1, (where, drawn))
        self.assertNotEqual(chosen, others, where)

    def test_radios_dates_the_smallest_window_the_saved_notice_and_a_failed_anaf_read(self):
        self.web.page_started()
        self.wait_badge(RUNNING)
        with self.subTest("radios"):
            for theme in ("light", "dark"):
                self.theme(theme)
                for label, parents in (("Rulare", ("Setări",)), ("Echipament", ()), ("Aplicație", ())):
                    self.open_section(label, *parents)
                    self.web.element("//main//input[@type='radio']")
                    self.radios_differ("%s %s" % (label, theme))
                    self.window_shot("desktop-radios-%s-%s" % (label.lower().replace("ț", "t").replace("ă", "a"), theme))
        with self.subTest("dates"):
            self.open_section("Operațiuni")
            interval = "(//main//select[@id='periodic-by'])"
            from selenium.webdriver.support.ui import Select
            Select(self.web.element(interval)).select_by_value("date")
            start, end = self.web.element(labelled("De la")), "//input[@id='periodic-to']"
            self.assertEqual(start.get_attribute("value"), "")
            self.assertEqual(start.get_attribute("placeholder"), "zz.ll.aaaa")
            self.assertFalse(self.enabled(button("Tipărește raportul")))
            for theme in ("light", "dark"):
                self.theme(theme)
                self.window_shot("desktop-dates-empty-%s" % theme)
            self.web.type_into("//input[@id='periodic-from']", "1.3.2026")
            self.web.type_into(end, "15.03.2026")
            eventually(lambda: self.enabled(button("Tipărește raportul")), 10, what="the enabled print")
            for theme in ("light", "dark"):
                self.theme(theme)
                self.window_shot("desktop-dates-filled-%s" % theme)
        with self.subTest("the smallest window"):
            window = eventually(lambda: windows() and windows()[0], what="the window")
            subprocess.run(["xdotool", "windowsize", str(window), "860", "560"], check=True)
            eventually(lambda: self.web.run("return [innerWidth, innerHeight]") == [860, 560], 10,
                       what="the smallest size")
            # Also with the settings' group open, its eight sections listed.
            for label, parents in (("Acasă", ()), ("Aplicație", ("Setări",))):
                self.open_section(label, *parents)
                for theme in ("light", "dark"):
                    self.theme(theme)
                    link = self.web.run("""
                        const a = document.querySelector('nav a.support'), nav = a.closest('nav');
                        const r = a.getBoundingClientRect(), n = nav.getBoundingClientRect();
                        return [r.top >= n.top, r.bottom <= Math.min(n.bottom, innerHeight), r.right <= n.right,
                                a.scrollWidth <= a.clientWidth + 1];""")
                    self.assertEqual(link, [True, True, True, True], (label, theme))
                    apart = self.web.run("""
                        const s = document.querySelector('header .state').getBoundingClientRect();
                        return s.right <= document.querySelector('header .toggle').getBoundingClientRect().left;""")
                    self.assertTrue(apart, ("the header's line under its button", label, theme))
                    self.window_shot("desktop-smallest-%s-%s" % ("acasa" if label == "Acasă" else "aplicatie", theme))
            subprocess.run(["xdotool", "windowsize", str(window), "1100", "760"], check=True)
        with self.subTest("the saved notice"):
            self.open_section("Rulare", "Setări")
            self.web.click("//main//label[.//strong[normalize-space()='Rezident']]")
            bar = "//*[@aria-label='Salvarea configurației']"
            self.web.click(button("Salvează", bar))
            self.web.wait_text(bar, "Configurația a fost salvată", 150)
            self.open_section("Acasă")
            covered = self.web.run("""
                const bar = document.querySelector('.savebar'), content = document.querySelector('main.content');
                return bar ? content.getBoundingClientRect().bottom - bar.getBoundingClientRect().top : null;""")
            self.assertTrue(covered is None or covered <= 0.5, covered)
            self.window_shot("desktop-saved-notice")
            eventually(lambda: self.web.driver.find_elements("xpath", "//*[contains(@class, 'savebar')]") == [], 15,
                       what="the saved notice's own end")
            self.wait_badge(RUNNING)
        with self.subTest("a failed ANAF read"):
            self.sim.control({"op": "fault", "fault": {"kind": "silence", "cmd": 255, "count": 1000}})
            self.open_section("Operațiuni")
            self.open_section("Acasă")
            card = "//*[@data-testid='card-anaf']"
            self.web.wait_text(card, "Citirea nu a reușit.", 120)
            self.window_shot("desktop-anaf-read-failed")
            self.sim.control({"op": "clear_faults"})
            # The driver dials the device again only some seconds after it dropped the link: until
            # then a read fails again, and the card offers it again.
            again = button("Citește din nou", card)

            def read_again():
                if self.web.driver.find_elements("xpath", again):
                    self.web.click(again)
                text = self.web.text(card)
                return "Ultimul Z" in text and text

            eventually(read_again, 90, step=2, what="the card read again")
            self.window_shot("desktop-anaf-read-again")
        self.assertEqual(self.badge(), RUNNING)


class DriverEnds(DriverPageCase):
    """A driver killed with SIGKILL is told as killed by that signal (header, notice, tray)."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def test_a_driver_killed_by_a_signal(self):
        self.web.page_started()
        self.wait_badge(RUNNING)
        tray = Tray(self.watcher)
        pid = app_processes(self.home.driver)[0]
        os.kill(pid, signal.SIGKILL)
        self.wait_badge("Driverul s-a oprit cu eroare", 60)
        text = "Driverul a fost oprit de semnalul 9 (SIGKILL)."
        self.assertEqual(self.web.text("//header//*[contains(@class, 'failure')]"), text)
        eventually(lambda: ("Driverul Morvane s-a oprit", text) in self.notes.shown(), 30, what="the notice")
        eventually(lambda: tray.tooltip() == "Morvane: driverul s-a oprit cu eroare", 30, what="the tray")
        for theme in ("light", "dark"):
            self.theme(theme)
            self.window_shot("desktop-driver-killed-%s" % theme)


class ReadOnlyDataFolder(DriverPageCase):
    """The data folder mounted read-only: the driver lock's file cannot be made. Its own text, with
    the folder and the system's reason, in the header, the notice, the notification and the tray;
    no driver starts and "Pornește" cannot be pressed."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def prepare(self):
        super().prepare()
        folder = self.home.working
        mounted = subprocess.run(["mount", "--bind", folder, folder], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no bind mount here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(lambda: subprocess.run(["umount", "-l", folder]))
        subprocess.run(["mount", "-o", "remount,bind,ro", folder, folder], check=True)

    def test_a_lock_file_that_cannot_be_opened(self):
        self.web.page_started()
        text = ("Driverul nu poate porni: fișierul morvane-driver.lock din directorul %s nu poate fi "
                "deschis: Read-only file system" % self.home.working)
        self.assertEqual(self.web.wait_text(NOTICE, "morvane-driver.lock", 60), text)
        self.assertEqual(self.web.text("//header//*[contains(@class, 'failure')]"), text)
        self.assertFalse(self.enabled(button("Pornește", "//header")))
        eventually(lambda: ("Driverul Morvane nu poate porni", text) in self.notes.shown(), 30, what="the notice")
        tray = Tray(self.watcher)
        eventually(lambda: tray.tooltip() == "Morvane: d" + text[1:], 30, what="the tray's state")
        self.assertFalse(tray.entry("Pornește driverul")[2])
        for theme in ("light", "dark"):
            self.theme(theme)
            self.window_shot("desktop-read-only-folder-%s" % theme)
        self.assertEqual(app_processes(self.home.driver), [])


class SettingsWithTheDriver(DriverPageCase):
    """One start of the application serves the VAT rates, the enrolment and the application
    settings; the settings are then read again by a second start."""

    driver_program = os.environ.get("MORVANE_CLOUDTEST")
    UUID = "6f1c2d3e-4b5a-4c7d-9e8f-0a1b2c3d4e5f"

    def prepare(self):
        self.cloud = FakeCloud(self.home.root, {"enrollUuid": self.UUID})
        self.addCleanup(self.cloud.stop)
        self.home.extra_env["MORVANE_TEST_CLOUD_SERVICE"] = self.cloud.service_file
        super().prepare()

    def test_vat_rates_enrolment_and_the_settings_across_a_restart(self):
        self.web.page_started()
        self.wait_badge(RUNNING)
        with self.subTest("VAT rates"):
            self.vat_rates_read_and_programmed()
        with self.subTest("cloud enrolment"):
            self.enrolment_writes_the_uuid()
        with self.subTest("application settings"):
            self.application_settings_survive_a_restart()

    def rate_input(self, group):
        return "//main//input[@aria-label='Cota nouă pentru grupa %s']" % group

    def rates(self):
        return [self.web.run("return arguments[0].value", self.web.element(self.rate_input(g))) for g in "ABCDE"]

    @staticmethod
    def table(text):
        """The rows under the table's head, each as its cells that show a text."""
        rows = text.split("\n")
        return [[cell.strip() for cell in row.split("\t") if cell.strip()] for row in rows[1:] if row.strip()]

    def vat_rates_read_and_programmed(self):
        before = self.sim.state()
        self.open_section("Cote TVA", "Setări")
        self.web.text("//main//*[normalize-space()='Citiți cotele de pe casă ca să le vedeți sau să le modificați.']")
        self.web.click(button("Citește de pe casă"))
        table = self.table(self.web.wait_text("//main//table", "Cota actuală", 90))
        # The simulator's rates: 21, 11 and 0 %, the others inactive; F and G cannot be programmed.
        self.assertEqual(table, [["A", "21%"], ["B", "11%"], ["C", "0%"], ["D", "Inactivă"], ["E", "Inactivă"],
                                 ["F", "Inactivă", "fixă"], ["G", "Inactivă", "fixă"]])
        self.assertEqual(self.rates(), ["21", "11", "0", "", ""])
        left = before["vatChangesLeft"]
        self.assertIn("Programări rămase: %d" % left, self.web.text("//main"))
        program = button("Programează cotele noi")
        # Unchanged rates cannot be programmed; neither can a rate of three digits.
        self.assertFalse(self.web.element(program).is_enabled())
        self.web.type_into(self.rate_input("A"), "100")
        eventually(lambda: self.web.element(self.rate_input("A")).get_attribute("aria-invalid") == "true",
                   what="the invalid rate marked")
        self.assertFalse(self.web.element(program).is_enabled())
        self.web.type_into(self.rate_input("A"), "19")
        self.web.type_into(self.rate_input("B"), "9.00")
        self.web.type_into(self.rate_input("E"), "5")
        self.web.click(program)
        dialog = self.web.text("//*[@role='dialog']")
        self.assertIn("Programarea cotelor TVA", dialog)
        self.assertIn("nu se poate anula", dialog)
        self.window_shot("desktop-vat-confirmation")
        self.web.click(button("Programează", "//*[@role='dialog']"))
        self.web.wait_text("//*[@data-testid='vat-written']", "Cotele au fost programate", 90)
        after = self.sim.state()
        self.assertEqual(after["vats"][:5], ["19.00", "9.00", "0.00", "100.02", "5.00"], after["vats"])
        self.assertEqual(after["vats"][5:], before["vats"][5:])
        self.assertEqual(after["vatChangesLeft"], left - 1)
        programmed = [e for e in self.sim.ledger() if e["op"] == "vat_set"]
        self.assertEqual(len(programmed), 1, programmed)
        # The view shows what the device now holds.
        table = self.table(self.web.wait_text("//main//table", "19%"))
        self.assertEqual([row[1] for row in table], ["19%", "9%", "0%", "Inactivă", "5%", "Inactivă", "Inactivă"])
        self.assertEqual(self.rates(), ["19", "9", "0", "", "5"])
        self.assertIn("Programări rămase: %d" % (left - 1), self.web.text("//main"))
        self.assertFalse(self.web.element(program).is_enabled())
        self.window_shot("desktop-vat-programmed")

    def enrolment_writes_the_uuid(self):
        self.assertEqual(self.home.config_json()["cloud"].get("enrollmentUUID", ""), "")
        self.open_section("Cloud")
        conditions = self.web.text("//main//ul[contains(@class, 'conditions')]")
        self.assertEqual(conditions.split(), "Casă Datecs Mod rezident sau embedded".split())
        self.assertEqual(len(self.web.driver.find_elements("xpath", "//main//li[@data-met='true']")), 2)
        enrol = button("Înrolează")
        self.assertFalse(self.web.element(enrol).is_enabled())
        running = app_processes(self.home.driver)
        self.assertEqual(len(running), 1)
        self.web.type_into(labelled("Codul temporar"), " ENROLL-OK ")
        self.web.click(enrol)
        result = self.web.wait_text("//*[@data-testid='enrol-result']", "Echipamentul", 150)
        self.assertTrue(result.startswith("Echipamentul a fost înrolat în Morvane Cloud."), result)
        cloud = self.home.config_json()["cloud"]
        self.assertEqual(cloud["enrollmentUUID"], self.UUID)
        self.assertEqual(cloud["active"], True)
        enrolments = [r for r in self.cloud.requests() if r["path"].endswith("/enrollments")]
        self.assertEqual(len(enrolments), 1, enrolments)
        self.assertEqual(enrolments[0]["signature"], "valid")
        self.assertEqual(enrolments[0]["body"]["code"], "ENROLL-OK")
        # The view reads the configuration again, and the driver stopped for the enrolment runs again.
        self.web.wait_text("//main", "Echipamentul este înrolat: " + self.UUID)
        self.assertTrue(self.web.element(labelled("Morvane Cloud activ")).is_selected())
        self.assertEqual(self.web.element(labelled("Codul temporar")).get_attribute("value"), "")
        self.wait_badge(RUNNING)
        # The driver stopped for the enrolment's use of the cash register: another one runs now.
        self.assertFalse(process_alive(running[0]))
        self.assertEqual(len(app_processes(self.home.driver)), 1)
        self.window_shot("desktop-cloud-enrolled")

    def application_settings_survive_a_restart(self):
        settings = os.path.join(self.home.app_config, "settings.json")
        entry = os.path.join(self.home.config, "autostart", "morvane.desktop")
        self.open_section("Aplicație", "Setări")
        autostart = labelled("Pornește Morvane odată cu sistemul")
        minimized = labelled("La pornirea cu sistemul, rămâne în tray")
        driver = labelled("Pornește driverul la deschiderea aplicației")
        paper = labelled("Hârtia")
        self.assertFalse(self.web.element(autostart).is_selected())
        self.assertFalse(self.web.element(minimized).is_enabled())
        self.web.click("//main//label[normalize-space()='Întunecat']")
        eventually(lambda: self.web.run("return document.getElementById('app').dataset.theme") == "dark",
                   what="the dark theme")
        self.web.click(autostart)
        eventually(lambda: os.path.exists(entry), what="the autostart entry")
        self.web.click(minimized)
        self.web.click(driver)
        self.web.click(paper)

        def stored():
            with open(settings) as f:
                s = json.load(f)
            return (s["theme"], s["start_minimized"], s["autostart_driver"], s["notifications"]["paper"],
                    s["notifications"]["receipts"], s["notifications"]["device"])
        eventually(lambda: stored() == ("dark", False, False, False, True, True), what="the stored settings")
        with open(settings) as f:
            kept = f.read()
        self.window_shot("desktop-app-settings")

        # The driver stopped by hand first: the next start must not find it.
        self.web.click(button("Oprește", "//header[contains(@class, 'header')]"))
        self.wait_badge(STOPPED, 120)
        self.web.quit()
        self.web = WebDriver(self.home)
        self.addCleanup(self.web.quit)
        self.web.page_started()
        self.assertEqual(self.web.run("return document.getElementById('app').dataset.theme"), "dark")
        self.open_section("Aplicație", "Setări")
        # The theme's card is as high as what it holds, laid out once as the view opens.
        below = self.web.run("""
            const fieldset = arguments[0], card = fieldset.closest('section'), style = getComputedStyle(card);
            return Math.round(card.getBoundingClientRect().bottom - fieldset.getBoundingClientRect().bottom
                              - parseFloat(style.paddingBottom) - parseFloat(style.borderBottomWidth));""",
                             self.web.element("//main//fieldset[legend[normalize-space()='Tema']]"))
        self.assertEqual(below, 0)
        self.assertTrue(self.web.element("//main//label[normalize-space()='Întunecat']/input").is_selected())
        self.assertTrue(self.web.element(autostart).is_selected())
        self.assertTrue(self.web.element(minimized).is_enabled())
        self.assertFalse(self.web.element(minimized).is_selected())
        self.assertFalse(self.web.element(driver).is_selected())
        self.assertFalse(self.web.element(paper).is_selected())
        self.assertTrue(self.web.element(labelled("Bonuri netipărite")).is_selected())
        self.assertTrue(self.web.element(labelled("Casa și driverul")).is_selected())
        # The driver is not started with its setting off, and the file is as it was.
        time.sleep(3)
        self.assertEqual(self.badge(), STOPPED)
        with open(settings) as f:
            self.assertEqual(f.read(), kept)
        self.window_shot("desktop-app-settings-restarted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
