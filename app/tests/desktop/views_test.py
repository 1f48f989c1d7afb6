"""The page's views in the real window, driven through WebDriver as a person would use them,
with the built driver (or its test build) against the device simulator: the X report of the
operations view printed once, the VAT rates read and programmed, the cloud enrolment against
the fake cloud service, and the application's own settings kept across a restart."""
import json
import os
import time
import unittest

from desktop_support import (DRIVER_BADGE, FakeCloud, PageCase, Simulator, WebDriver, app_processes, button,
                             eventually, free_port, labelled, process_alive, screenshot, section_entry,
                             windows)

RUNNING = "Driverul rulează"
STOPPED = "Driver oprit"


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
