"""Saving the driver's settings around a running driver, end to end: in embedded mode a new HTTP
port saved from "Rulare" stops the driver, writes config.json keeping what another program
changed on disk meanwhile, and starts it again on the new port; a shop's program that posts a
receipt meanwhile gets it printed once, by the restarted driver."""
import json
import os
import subprocess
import threading
import unittest

from e2e_support import Scenario, eventually, free_port

RUNNING = "Morvane: driverul rulează"


class SaveAroundTheDriver(Scenario):
    def test_a_new_http_port_saved_while_the_driver_runs(self):
        sim = self.simulator()
        first, second = free_port(), free_port()
        self.home.configure_driver(sim.port, {"rezident": False, "embedded": True, "httpPort": first})
        page = self.open_app()
        tray = self.tray()
        eventually(lambda: tray.tooltip() == RUNNING, 120, what="the running driver")
        running = [s for s in page.seen("driver://state") if s["state"] == "running"]
        self.assertEqual((running[-1]["mode"], running[-1]["http_port"]), ("embedded", first))
        self.window_shot()
        self.section_shots(page)

        page.navigate("Rulare")
        field = page.run("const l = [...document.querySelectorAll('main label')].find(l => l.innerText.trim() === 'Port');"
                         "return l && document.getElementById(l.htmlFor);")
        self.assertEqual(field.get_attribute("value"), str(first))
        field.clear()
        field.send_keys(str(second))
        page.wait_text("Aveți modificări nesalvate în Setări.")
        page.wait_text("Driverul repornește după salvare.")
        self.shot(page, "save-bar-unsaved")

        # Another program changes the configuration on disk after the page has read it: the
        # save keeps that change beside the page's own.
        with open(os.path.join(self.home.working, "config.json")) as f:
            on_disk = json.load(f)
        on_disk["rulare"]["logLevel"] = "debug"
        env = self.home.env()
        env["MORVANE_APP"] = "1"
        changed = subprocess.run([self.home.driver, "-config-set"], input=json.dumps(on_disk),
                                 cwd=self.home.working, env=env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(json.loads(changed.stdout), {"ok": True}, changed.stdout + changed.stderr)

        before = len(page.seen("driver://state"))
        answers = []
        poster = threading.Thread(target=lambda: answers.append(self.post_receipt(second, "json001.inp")))
        page.click("Salvează")
        poster.start()
        page.wait_text("Configurația a fost salvată", 180)
        eventually(lambda: [s for s in page.seen("driver://state")[before:] if s["state"] == "running"], 120,
                   what="the restarted driver")
        poster.join(180)
        self.assertFalse(poster.is_alive(), "the receipt's answer")
        self.shot(page, "save-bar-saved")

        states = page.seen("driver://state")[before:]
        self.assertEqual([s["state"] for s in states], ["stopping", "stopped", "starting", "running"], states)
        self.assertEqual(states[1]["reason"], {"kind": "requested"})
        self.assertEqual((states[3]["mode"], states[3]["http_port"]), ("embedded", second))
        with open(os.path.join(self.home.working, "config.json")) as f:
            saved = json.load(f)["rulare"]
        self.assertEqual((saved["httpPort"], saved["logLevel"]), (second, "debug"))
        self.assertEqual(answers[0]["success"], True, answers)
        self.assertGreater(self.refused_posts, 0, "the receipt came while the driver restarted")
        self.assertEqual(tray.tooltip(), RUNNING)
        self.assertEqual(len(self.responses()), 1, self.responses())
        self.expect_printed_once(sim)


if __name__ == "__main__":
    unittest.main(verbosity=2)
