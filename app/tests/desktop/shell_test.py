"""The real window, tray and notifications of morvane-app under Xvfb with a session bus: the
window and the single instance, the tray's menu and tooltip as the driver moves, notifications,
the end of the application and of its driver."""
import json
import os
import signal
import sys
import time
import unittest

import subprocess

from desktop_support import (CONFIGURED, DesktopCase, Simulator, Tray, app_processes, close_window,
                             eventually, geometry, process_alive, screenshot, windows)

READY = ('out @mrv {"event":"ready","message":"Driverul rulează.","mode":"embedded",'
         '"http_port":8000,"model":"FP-700","serial_number":"DT100001","app_port":40123}')
MENU = ["Deschide Morvane", "Pornește driverul", "-", "Raport X", "Raport Z", "-", "Ieșire"]


def driver_starts(home):
    """The long-running driver's starts (no arguments), not the page's one-shot runs."""
    return [r for r in home.records() if "argv" in r and len(r["argv"]) == 1]


def driver_pids(home):
    return [r["pid"] for r in driver_starts(home)]


class Window(DesktopCase):
    def test_the_window_is_shown_with_its_size_and_a_screenshot_is_kept(self):
        self.start()
        w = self.window()
        g = eventually(lambda: geometry(w)["WIDTH"] >= 1100 and geometry(w), what="the size")
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (1100, 720))
        # Centred on the 1920 x 1080 screen.
        self.assertEqual((g["X"], g["Y"]), ((1920 - 1100) // 2, (1080 - 720) // 2))
        hints = subprocess.run(["xprop", "-id", str(w), "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                               capture_output=True, text=True).stdout
        self.assertIn("program specified minimum size: 860 by 560", hints)
        self.assertIn("Icon (32 x 32)", hints)
        time.sleep(4)  # the page's start sequence
        screenshot("desktop-window")

    def test_a_kept_position_off_every_monitor_gives_a_centred_window(self):
        os.makedirs(self.home.app_config, exist_ok=True)
        with open(os.path.join(self.home.app_config, ".window-state.json"), "w") as f:
            json.dump({"x": 5000, "y": 4000, "width": 900, "height": 600, "maximized": False}, f)
        self.start()
        w = self.window()
        g = eventually(lambda: geometry(w)["WIDTH"] == 900 and geometry(w), what="the kept size")
        self.assertEqual((g["X"], g["Y"], g["HEIGHT"]), ((1920 - 900) // 2, (1080 - 600) // 2, 600))

    def test_autostart_with_start_minimized_stays_in_the_tray(self):
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        self.assertEqual(tray.labels(), MENU)
        self.no_window(3)
        self.assertIsNone(app.proc.poll())

    def test_autostart_staying_in_the_tray_starts_a_configured_driver(self):
        # The page of a window never shown draws nothing: its start must not wait for a drawing.
        os.makedirs(self.home.working, exist_ok=True)
        with open(os.path.join(self.home.working, "fakedriver-config-get.script"), "w") as f:
            f.write(CONFIGURED + "\n")
        self.home.script("stop-on-eof\n" + READY + "\npause\n")
        self.start("--autostart")
        tray = Tray(self.watcher)
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", 60,
                   what="the driver started by the page")
        self.assertEqual(len(driver_pids(self.home)), 1)
        self.no_window(1)

    def test_autostart_shows_the_window_unless_the_setting_and_the_whole_argument(self):
        app = self.start("--autostart=yes", "x--autostart")
        self.window()
        app.kill()
        self.home.settings('{"start_minimized": false}')
        app = self.start("other", "--autostart")
        self.window()
        app.kill()
        self.home.settings('{"start_minimized": true, "theme": "dark"}')
        app = self.start("first", "--autostart", "last")
        Tray(self.watcher)
        self.no_window(2)

    def test_a_second_start_raises_the_first_and_ends(self):
        first = self.start("--autostart")
        Tray(self.watcher)
        self.no_window(1)
        second = self.start()
        self.assertEqual(second.wait(180), 0)
        self.window()
        self.assertIsNone(first.proc.poll())
        self.assertEqual(len(windows(visible=False)) >= 1, True)

    def test_close_then_open_keeps_the_geometry(self):
        self.start()
        w = self.window()
        subprocess.run(["xdotool", "windowsize", str(w), "1000", "650"], check=True)
        subprocess.run(["xdotool", "windowmove", str(w), "100", "80"], check=True)
        before = eventually(lambda: geometry(w)["WIDTH"] == 1000 and geometry(w)["X"] == 100 and geometry(w),
                            what="the moved window")
        close_window(w)
        eventually(lambda: windows() == [], what="the hidden window")
        Tray(self.watcher).click("Deschide Morvane")
        w2 = self.window()
        self.assertEqual(w2, w)
        after = eventually(lambda: geometry(w2) == before and geometry(w2), what="the same geometry")
        self.assertEqual(after, before)
        # The geometry is kept for the next start too.
        with open(os.path.join(self.home.app_config, ".window-state.json")) as f:
            state = json.load(f)
        self.assertEqual((state["width"], state["height"], state["x"], state["y"]), (1000, 650, 100, 80))

    def test_the_tray_opens_the_window_by_its_entry_and_its_secondary_activation(self):
        self.start("--autostart")
        tray = Tray(self.watcher)
        self.no_window(1)
        tray.secondary_activate()
        w = self.window()
        close_window(w)
        eventually(lambda: windows() == [], what="the hidden window")
        tray.click("Raport X")
        self.assertEqual(self.window(), w)

    def test_without_a_session_bus_the_lock_keeps_one_instance(self):
        # An address where no bus listens (without one GLib would look for the session's own).
        env_bus = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.home.root, "no-bus")
        try:
            first = self.start("--autostart")
            eventually(lambda: os.path.exists(os.path.join(self.home.working, "morvane-app.lock")),
                       what="the lock")
            time.sleep(1)
            second = self.start()
            self.assertEqual(second.wait(180), 0)
            self.assertIn("Morvane rulează deja.", second.output())
            self.assertIsNone(first.proc.poll())
        finally:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = env_bus

    def test_no_driver_beside_the_program_fails_before_the_data_folder(self):
        os.remove(self.home.driver)
        app = self.start()
        app.expect_failure = True
        self.assertNotEqual(app.wait(180), 0)
        self.assertIn("aplicatia Morvane nu a putut porni", app.output())
        self.assertIn("Driverul Morvane lipsește din aplicație (%s). Reinstalați aplicația." % self.home.driver,
                      app.output())
        self.assertFalse(os.path.exists(self.home.working))


class TrayAndDriver(DesktopCase):
    def test_toggle_text_and_tooltip_follow_the_driver(self):
        self.home.script("stop-on-eof\n" + READY + "\npause\n")
        self.start("--autostart")
        tray = Tray(self.watcher)
        self.assertEqual(tray.item_id(), "morvane")
        eventually(lambda: tray.tooltip() == "Morvane", what="the first tooltip")
        self.assertEqual(tray.title(), "Morvane")
        self.assertEqual(tray.labels(), MENU)
        self.assertTrue(all(e[2] for e in tray.entries()))
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", what="running")
        eventually(lambda: tray.labels()[1] == "Oprește driverul", what="the stop entry")
        self.assertEqual(len(driver_pids(self.home)), 1)
        start = driver_starts(self.home)[0]
        token = [e for e in start["env"] if e.startswith("MORVANE_APP_TOKEN=")]
        self.assertEqual(len(token), 1)
        self.assertRegex(token[0], r"^MORVANE_APP_TOKEN=[0-9a-f]{64}$")
        tray.click("Oprește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul este oprit", what="stopped")
        eventually(lambda: tray.labels()[1] == "Pornește driverul", what="the start entry")
        self.assertFalse(process_alive(driver_pids(self.home)[0]))
        # The token was never written anywhere of the application's, nor in an argument.
        secret = token[0].split("=", 1)[1]
        self.assertNotIn(secret, json.dumps(start["argv"]))
        for root, _, files in os.walk(self.home.root):
            for name in files:
                if name == "fakedriver.record":
                    continue
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(), name)

    def test_stopping_disables_the_toggle(self):
        # A driver that takes its time to stop after its input closed.
        self.home.script(READY + "\nwait-input\nsleep 3000\nexit 0\n")
        self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", what="running")
        tray.click("Oprește driverul")
        eventually(lambda: tray.entries()[1][1:] == ("Driverul se oprește...", False), what="stopping")
        self.assertEqual(tray.tooltip(), "Morvane: driverul se oprește")
        eventually(lambda: tray.entries()[1][1:] == ("Pornește driverul", True), what="stopped")

    def test_a_failed_driver_and_the_paper_event_reach_the_notification_daemon(self):
        self.home.script(READY + '\nout @mrv {"event":"paper_out","message":"Rola s-a terminat."}\n'
                         'out @mrv {"event":"paper_low","message":"   "}\n'
                         'sleep 300\nerr ERR dispozitiv pierdut\nexit 1\n')
        self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul s-a oprit cu eroare", what="failed")
        shown = eventually(lambda: len(self.notes.shown()) >= 3 and self.notes.shown(), what="notices")
        self.assertEqual(shown[0], ("Lipsă hârtie", "Rola s-a terminat."))
        self.assertEqual(shown[1], ("Hârtia se termină", "Pregătiți o rolă nouă."))
        self.assertEqual(shown[2][0], "Driverul Morvane s-a oprit")

    def test_quit_stops_the_driver_first(self):
        self.home.script("stop-on-eof\n" + READY + "\npause\n")
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", what="running")
        pid = driver_pids(self.home)[0]
        tray.click("Ieșire")
        self.assertEqual(app.wait(60), 0)
        self.assertFalse(process_alive(pid))
        self.assertTrue(any("input" in r for r in self.home.records()), "the driver saw the end of its input")

    def test_a_killed_application_leaves_a_driver_that_stops_by_itself(self):
        self.home.script("stop-on-eof\n" + READY + "\npause\n")
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", what="running")
        pid = driver_pids(self.home)[0]
        os.kill(app.proc.pid, signal.SIGKILL)
        app.proc.wait(10)
        eventually(lambda: not process_alive(pid), what="the driver's own end")


class RealDriver(DesktopCase):
    """The built driver against the device simulator, started and stopped from the tray."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def simulator(self, state):
        self.sim = Simulator(self.home, state)
        self.addCleanup(self.sim.stop)
        return self.sim.port

    def drop_receipt(self, name):
        self.home.drop_receipt(name)

    def configure(self, port):
        self.home.configure_driver(port, {"rezident": True})

    def test_the_page_starts_the_configured_driver_and_shows_it(self):
        self.configure(self.simulator({}))
        self.start()
        self.window()
        tray = Tray(self.watcher)
        # autostart_driver (on by default) and a resident configuration: the page starts it.
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", 120, what="the running driver")
        self.assertEqual(len(app_processes(self.home.driver)), 1)
        time.sleep(3)
        screenshot("desktop-real-driver")
        # The tray's X report reaches the page, which prints it through the running driver.
        tray.click("Raport X")
        eventually(lambda: any(e["op"] == "report" and e["kind"] == "X" for e in self.sim.ledger()), 60,
                   what="the X report on the device")

    def test_the_driver_runs_reports_the_paper_and_stops_with_the_application(self):
        self.home.settings('{"autostart_driver": false}')
        self.configure(self.simulator({"paper": "out"}))
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", 90, what="the running driver")
        self.assertEqual(tray.labels()[1], "Oprește driverul")
        # A receipt meets the empty roll; a new roll lets it print.
        self.drop_receipt("bon001.inp")
        eventually(lambda: ("Lipsă hârtie", "Lipsă hârtie. Schimbați rola; tipărirea continuă automat.")
                   in self.notes.shown(), 60, what="the paper notice")
        self.sim.control({"op": "set", "state": {"paper": "ok"}})
        eventually(lambda: os.listdir(os.path.join(self.home.working, "raspuns")), 60,
                   what="the receipt's answer")
        # One driver: a one-shot run of the page's (its start reads the configuration, late on a
        # loaded machine) may be there for a moment, a second long-running driver would stay.
        eventually(lambda: len(app_processes(self.home.driver)) == 1, 30, what="one driver")
        tray.click("Ieșire")
        self.assertEqual(app.wait(90), 0)
        self.assertEqual(app_processes(self.home.driver), [])

    def test_a_killed_application_leaves_a_driver_that_stops_by_itself(self):
        self.home.settings('{"autostart_driver": false}')
        self.configure(self.simulator({}))
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", 90, what="the running driver")
        os.kill(app.proc.pid, signal.SIGKILL)
        app.proc.wait(10)
        eventually(lambda: app_processes(self.home.driver) == [], 90, what="the driver's own end")


if __name__ == "__main__":
    unittest.main(verbosity=2)
