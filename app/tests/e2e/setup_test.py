"""A shop's first day with the application, end to end: a first run opens the setup assistant,
which finds the simulator on a pseudo-terminal (a USB adapter of a tty class the test makes,
through the test build of the driver) and saves the resident mode; the driver runs; the tray
follows it; a receipt with an invalid line, an empty paper roll with its notice on and off; the
driver killed, an X report while it is stopped (one application-server run, during which the
tray cannot start the driver), and its start from the page. Every receipt and report once."""
import json
import os
import signal
import time
import unittest

from e2e_support import WIZARD, Scenario, eventually, process_alive

RUNNING = "Morvane: driverul rulează"
STOPPED = "Morvane: driverul este oprit"
FAILED = "Morvane: driverul s-a oprit cu eroare"


def usb_adapter(root, tty):
    """A tty class with one USB serial adapter, ttyUSB0, whose device file is `tty`: the folders
    that MORVANE_TEST_TTY_CLASS and MORVANE_TEST_DEV_DIR name. The device file's path."""
    base = os.path.join(root, "tty")
    device = os.path.join(base, "devices", "ttyUSB0")
    os.makedirs(os.path.join(base, "class", "ttyUSB0"))
    os.makedirs(device)
    os.makedirs(os.path.join(base, "drivers", "ftdi_sio"))
    os.makedirs(os.path.join(base, "dev"))
    os.symlink(os.path.join(base, "drivers", "ftdi_sio"), os.path.join(device, "driver"))
    os.symlink(device, os.path.join(base, "class", "ttyUSB0", "device"))
    os.symlink(tty, os.path.join(base, "dev", "ttyUSB0"))
    os.environ["MORVANE_TEST_TTY_CLASS"] = os.path.join(base, "class")
    os.environ["MORVANE_TEST_DEV_DIR"] = os.path.join(base, "dev")
    return os.path.join(base, "dev", "ttyUSB0")


class FirstDay(Scenario):
    driver_program = os.environ.get("MORVANE_CLOUDTEST")

    def setUp(self):
        super().setUp()
        self.sim = self.simulator(pty=True)
        self.port = usb_adapter(self.home.root, self.sim.tty)
        self.addCleanup(lambda: [os.environ.pop(k, None) for k in ("MORVANE_TEST_TTY_CLASS", "MORVANE_TEST_DEV_DIR")])

    def config(self):
        with open(os.path.join(self.home.working, "config.json")) as f:
            return json.load(f)

    def wizard_step(self, page, heading, name):
        eventually(lambda: page.text(WIZARD + " h2").strip() == heading, 90, what="the step " + heading)
        self.both_themes(page, name)

    def test_a_first_day(self):
        page = self.open_app()
        tray = self.tray()
        states = self.record_tray(tray)

        # Setup: the first run opens the assistant and starts nothing.
        self.wizard_step(page, "Bun venit la Morvane", "assistant-1-welcome")
        self.assertEqual(self.driver_pids(), [])
        page.click("Continuă", WIZARD)
        self.wizard_step(page, "Conexiunea cu casa", "assistant-2-connection")
        page.click("Detectează automat", WIZARD)
        page.wait_text("Casa a fost găsită", 120, WIZARD)
        self.assertIn(self.port, page.text(WIZARD))
        self.both_themes(page, "assistant-2-found")
        page.click("Continuă", WIZARD)
        self.wizard_step(page, "Cum va fi folosit Morvane?", "assistant-3-mode")
        self.assertEqual(page.run("return document.querySelector(arguments[0] + ' input[type=text]').value", WIZARD),
                         "bonuri")
        page.click("Salvează și continuă", WIZARD)
        self.wizard_step(page, "Morvane este configurat", "assistant-4-done")
        config = self.config()
        self.assertEqual((config["echipament"]["port"], config["echipament"]["tipEchipament"]), (self.port, "datecs"))
        self.assertEqual((config["rulare"]["rezident"], config["rulare"]["embedded"], config["rulare"]["directorBonuri"]),
                         (True, False, "bonuri"))
        page.click("Pornește Morvane", WIZARD)
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the running driver")
        self.assertEqual(tray.labels()[1], "Oprește driverul")
        eventually(lambda: page.badge() == "Driverul rulează", what="the header")
        self.assertEqual(len(self.driver_pids()), 1)
        self.drop("bon001.inp")
        self.response_of("bon001.inp")

        # The tray's toggle stops the driver and starts it again.
        tray.click("Oprește driverul")
        eventually(lambda: tray.tooltip() == STOPPED, 90, what="the stopped driver")
        eventually(lambda: page.badge() == "Driver oprit", what="the header")
        # The entry reads "Driverul se oprește..." and cannot be clicked between the two.
        eventually(lambda: states.states()[-1] == (STOPPED, "Pornește driverul", True), 10, what="the recorded end")
        toggles = [s[1:] for s in states.states()]
        running = len(toggles) - 1 - toggles[::-1].index(("Oprește driverul", True))
        after = toggles[running + 1:]
        self.assertIn(("Driverul se oprește...", False), after)
        self.assertEqual({label for label, _ in after}, {"Driverul se oprește...", "Pornește driverul"}, after)
        self.assertEqual(self.driver_pids(), [])
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the driver started again")
        self.assertEqual(tray.labels()[1], "Oprește driverul")

        # A receipt with an invalid line: one notice, whose body is the driver's message and the
        # receipt, and a danger event on the home view; nothing reaches the device.
        self.drop("bon002.inp", lines=2, bad=True)
        failed = eventually(lambda: [e for e in page.seen("driver://event") if e["event"] == "receipt_failed"],
                            90, what="the failed receipt")
        self.assertEqual(len(failed), 1)
        body = "%s (%s)" % (failed[0]["message"], failed[0]["fields"]["receipt"])
        self.assertEqual(failed[0]["fields"]["receipt"], "bon002.inp")
        eventually(lambda: ("Bon netipărit", body) in self.notes.shown(), what="the notice")
        self.assertEqual([n for n in self.notes.shown() if n[0] == "Bon netipărit"], [("Bon netipărit", body)])
        danger = eventually(lambda: page.run(
            "return [...document.querySelectorAll('.events li')].filter(li => li.querySelector('.dot.tone-danger'))"
            ".map(li => li.innerText)"), what="the danger event")
        self.assertIn(failed[0]["message"], danger[0])
        self.response_of("bon002.inp")

        # The paper roll runs out: the notice; a new roll and the receipt prints.
        self.sim.set({"paper": "out"})
        self.drop("bon003.inp")
        eventually(lambda: [n for n in self.notes.shown() if n[0] == "Lipsă hârtie"], 90, what="the paper notice")
        self.sim.set({"paper": "ok"})
        self.response_of("bon003.inp")

        # With the paper notices off nothing is shown, but the event is listed.
        page.navigate("Aplicație")
        toggle = eventually(lambda: page.run(
            "const t = [...document.querySelectorAll('.toggle')].find(t => t.innerText.trim().startsWith('Hârtia'));"
            "return t ? t.querySelector('input') : null;"), what="the paper switch")
        self.assertTrue(toggle.is_selected())
        toggle.click()
        settings = os.path.join(self.home.app_config, "settings.json")
        eventually(lambda: json.load(open(settings))["notifications"]["paper"] is False, what="the saved switch")
        page.navigate("Acasă")
        notices = len(self.notes.shown())
        events = len([e for e in page.seen("driver://event") if e["event"] == "paper_out"])
        self.sim.set({"paper": "out"})
        self.drop("bon004.inp")
        listed = eventually(lambda: [e for e in page.seen("driver://event") if e["event"] == "paper_out"][events:],
                            90, what="the second paper event")
        eventually(lambda: listed[0]["message"] in page.text(".events"), what="the listed event")
        self.sim.set({"paper": "ok"})
        self.response_of("bon004.inp")
        time.sleep(1)
        self.assertEqual(len(self.notes.shown()), notices, self.notes.shown()[notices:])

        # The driver killed: its notice with the reason, the tooltip, the failure in the header.
        pid = self.driver_pids()[0]
        os.kill(pid, signal.SIGKILL)
        eventually(lambda: tray.tooltip() == FAILED, 60, what="the failed driver")
        state = eventually(lambda: [s for s in page.seen("driver://state") if s["state"] == "stopped"
                                    and s["reason"] and s["reason"]["kind"] == "failed"], 30, what="the page's state")[-1]
        self.assertEqual(state["reason"]["kind"], "failed")
        reason = state["reason"]["message"]
        self.assertEqual(reason, "Driverul a fost oprit de semnalul 9 (SIGKILL).")
        eventually(lambda: ("Driverul Morvane s-a oprit", reason) in self.notes.shown(), what="the driver's notice")
        eventually(lambda: page.badge() == "Driverul s-a oprit cu eroare", what="the header's badge")
        self.assertEqual(page.text("header .failure").strip(), reason.strip())
        self.assertEqual(tray.labels()[1], "Pornește driverul")

        # An X report with the driver stopped: asked first, then one application-server run
        # while the supervised driver stays stopped; the tray cannot start it meanwhile.
        self.sim.set({"commandTimeMs": {"69": 6000}})
        states_before = len(page.seen("driver://state"))
        page.click("Raport X", ".home")
        dialog = page.wait_text("Driverul e oprit. Pornești driverul pentru această operațiune?", 30)
        self.assertTrue(dialog)
        self.both_themes(page, "dialog-stopped-driver")
        page.click("Pornește pentru operațiune")
        self.reports += 1
        run = eventually(lambda: self.driver_pids(), 60, what="the application-server run")
        with open("/proc/%d/cmdline" % run[0]) as f:
            self.assertEqual(f.read().split("\0")[1:2], ["-app-server"])
        tray.click("Pornește driverul")
        refused = eventually(lambda: page.seen("driver://error"), 30, what="the refused start")
        self.assertEqual(refused, ["O operație folosește casa. Driverul poate porni după ce se termină."])
        eventually(lambda: not any(process_alive(p) for p in run), 120, what="the run's end")
        eventually(lambda: [e for e in self.sim.ledger() if e["op"] == "report"], what="the X report")
        eventually(lambda: page.text(".home [data-testid=result]").strip() == "Raport X: gata.", 60, what="the result")
        # The tray's refused start is shown until the operation that refused it has ended.
        eventually(lambda: page.text('[data-testid="start-error"]').strip() == "", 30, what="the refusal's end")
        self.assertEqual(page.seen("driver://state")[states_before:], [])
        self.assertEqual(tray.tooltip(), FAILED)
        self.sim.set({"commandTimeMs": {}})

        # Started from the page it runs again.
        page.click("Pornește", "header")
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the driver started from the page")
        eventually(lambda: page.badge() == "Driverul rulează", what="the header")
        self.drop("bon005.inp")
        self.response_of("bon005.inp")

        self.window_shot()
        self.section_shots(page)
        self.expect_printed_once(self.sim)


if __name__ == "__main__":
    unittest.main(verbosity=2)
