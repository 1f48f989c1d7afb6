"""The end of the application while the driver works, end to end: "Ieșire" while a long receipt
prints (the simulator at 9600 baud) lets the receipt close and both end within the grace; the
application killed while a receipt prints leaves a driver that finishes it and ends by itself
while the next application says so and waits, then starts its own driver and prints the next
receipt; a driver that ignores the end of its input is
killed at 75 s and the application ends within 80 s."""
import json
import os
import signal
import subprocess
import time
import unittest

from e2e_support import Scenario, eventually, process_alive, product

RUNNING = "Morvane: driverul rulează"
READY = ('out @mrv {"event":"ready","message":"Driverul rulează.","mode":"rezident","model":"FP-700",'
         '"serial_number":"DT100001","app_port":1}')
LONG = 150  # sales of a long receipt: about 20 s of wire at 9600 baud
LONGER = 250  # time enough for another application to start while it prints


def lock_holders(path):
    """The processes that hold a lock on the file `path` (from /proc/locks)."""
    inode = os.stat(path).st_ino
    holders = set()
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "->":
                continue
            if int(fields[5].split(":")[2]) == inode:
                holders.add(int(fields[4]))
    return holders


class PrintingCase(Scenario):
    def start_printing(self):
        """A resident driver on the simulator at 9600 baud, started by the page; the
        screenshots while it runs."""
        sim = self.simulator(baud=9600)
        self.home.configure_driver(sim.port, {"rezident": True})
        page = self.open_app()
        tray = self.tray()
        eventually(lambda: tray.tooltip() == RUNNING, 180, what="the running driver")
        self.window_shot()
        self.section_shots(page)
        return sim, page, tray

    def printing(self, sim, name):
        """Waits until the device has the first sale of the receipt `name`."""
        eventually(lambda: any(e["op"] == "sale" and e["name"].startswith(product(name) + "-")
                               for e in sim.ledger()), 90, what="the first sale of " + name)
        self.assertEqual(self.closed_receipts(sim).get(product(name), 0), 0, "the receipt is not yet closed")


class QuitWhilePrinting(PrintingCase):
    def test_quit_lets_the_receipt_close_and_ends_within_the_grace(self):
        sim, page, tray = self.start_printing()
        driver = self.driver_pids()
        self.assertEqual(len(driver), 1)
        self.drop("bon201.inp", lines=LONG)
        self.printing(sim, "bon201.inp")
        tray.click("Ieșire")
        quit_at = time.monotonic()
        eventually(lambda: self.app_gone() and not process_alive(driver[0]), 85, step=0.2,
                   what="the end of the application and its driver")
        self.assertLess(time.monotonic() - quit_at, 80)
        self.assertEqual(self.closed_receipts(sim).get("BON201"), 1)
        self.response_of("bon201.inp", 5)
        self.expect_printed_once(sim)


class KilledWhilePrinting(PrintingCase):
    def test_the_driver_of_a_killed_application_finishes_the_receipt_before_another_starts(self):
        sim, page, tray = self.start_printing()
        self.drop("bon301.inp")
        self.response_of("bon301.inp")
        driver = self.driver_pids()
        self.assertEqual(len(driver), 1)
        self.drop("bon302.inp", lines=LONGER)
        self.printing(sim, "bon302.inp")
        os.kill(self.webs[-1].app_pid(), signal.SIGKILL)
        eventually(self.app_gone, 10, what="the killed application's end")

        # The next application at once: while the driver of the killed one finishes its receipt
        # and ends by itself, the header says so in one state, no driver of the new one can be
        # started, from the page or from the tray, and no refusal is shown.
        page = self.open_app()
        tray = self.tray()
        finishing = "Driverul pornit anterior își termină lucrul..."
        eventually(lambda: page.badge() == finishing, 60, what="the earlier driver's state")
        self.assertFalse(page.button("Pornește", "header", enabled=False).is_enabled())
        self.assertEqual(page.text('[data-testid="start-error"]'), "")
        eventually(lambda: tray.tooltip() == "Morvane: driverul pornit anterior își termină lucrul", 30,
                   what="the tray's state")
        self.assertEqual(tray.entry("Pornește driverul")[2], False)
        self.both_themes(page, "earlier-driver-finishing")
        self.assertTrue(process_alive(driver[0]), "the old driver still prints")
        self.assertEqual(self.driver_pids(), driver)
        eventually(lambda: not process_alive(driver[0]), 90, step=0.2, what="the old driver's own end")
        self.assertEqual(self.closed_receipts(sim).get("BON302"), 1)
        self.response_of("bon302.inp", 5)

        # Once it has ended the new application takes the lock and, as its start would have,
        # starts its driver by itself (autostart_driver on, mode "rezident").
        eventually(lambda: lock_holders(os.path.join(self.home.working, "morvane-driver.lock")) ==
                   {self.webs[-1].app_pid()} or tray.tooltip() == RUNNING, 10, what="the new application's lock")
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the new application's driver")
        eventually(lambda: page.badge() == "Driverul rulează", 30, what="the header")
        self.assertEqual(page.seen("driver://error"), [])
        self.drop("bon303.inp")
        self.response_of("bon303.inp")
        self.expect_printed_once(sim)


class DriverIgnoringItsInput(Scenario):
    """The fake driver: it announces "ready" and then ignores the end of its input."""

    driver_program = os.environ.get("MORVANE_FAKEDRIVER")

    def setUp(self):
        super().setUp()
        # The configuration commands answer as the driver would for a resident shop, so that
        # the page starts the driver and shows every section.
        scratch = os.path.join(self.home.root, "scratch")
        os.makedirs(scratch)
        env = self.home.env()
        env["MORVANE_APP"] = "1"
        run = lambda *args: json.loads(subprocess.run([os.environ["MORVANE_DRIVER"]] + list(args), cwd=scratch,
                                                      env=env, capture_output=True, text=True, timeout=60).stdout)
        config = run("-config-get")
        config["config"].pop("initialSetup", None)
        config["config"]["rulare"]["rezident"] = True
        config["config"]["echipament"]["port"] = "tcp://127.0.0.1:3999"
        config["requires_initial_setup"] = False
        ports = run("-ports", "-json")
        os.makedirs(self.home.working, exist_ok=True)
        for name, answer in (("-config-get", config), ("-ports", ports)):
            with open(os.path.join(self.home.working, "fakedriver%s.script" % name), "w") as f:
                f.write("out %s\n" % json.dumps(answer, ensure_ascii=False).replace("\\", "\\\\"))
        self.home.script(READY + "\npause\n")

    def test_the_driver_is_killed_at_the_grace_and_the_application_ends(self):
        page = self.open_app()
        tray = self.tray()
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the running driver")
        self.window_shot()
        self.section_shots(page)
        starts = [r for r in self.home.records() if "argv" in r and len(r["argv"]) == 1]
        self.assertEqual(len(starts), 1)
        pid = starts[0]["pid"]
        tray.click("Ieșire")
        quit_at = time.monotonic()
        eventually(lambda: not process_alive(pid), 85, step=0.1, what="the driver's end")
        killed_after = time.monotonic() - quit_at
        eventually(self.app_gone, 85 - killed_after, step=0.1, what="the application's end")
        ended_after = time.monotonic() - quit_at
        self.assertGreaterEqual(killed_after, 74.5)
        self.assertLess(killed_after, 80)
        self.assertLess(ended_after, 80)
        self.assertFalse(any("input" in r for r in self.home.records()), "the driver read no end of input")


if __name__ == "__main__":
    unittest.main(verbosity=2)
