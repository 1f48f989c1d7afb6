"""The application's update in the real window: the test build reads its update server from the
environment (the fake release server of tests/fakes on loopback, a CA made here, a key pair made
by release_tool.py), the installed application is a copy of morvane-app beside the built driver
as morvane-driver, running against morvane-devsim. update_install stops the driver before any
file changes, installs the package (the built driver and a stand-in morvane-app that records how
it was started) and starts the stand-in with the original arguments less "--autostart"."""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from desktop_support import (DesktopCase, WebDriver, app_processes, eventually, process_alive,
                             screenshot)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tests", "fakes"))
PY = "/usr/bin/python3"
HOST, DOMAIN = "releases.morvane.test", "morvane.test"

RECORD_EVENTS = """
window.__seen = window.__seen || [];
for (const name of arguments[0])
  window.__MORVANE__.listen(name, (p) => window.__seen.push([name, p]));
"""


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def tool(*args):
    return subprocess.run([PY, os.path.join(FAKES, "release_tool.py")] + list(args), check=True,
                          capture_output=True, text=True).stdout


class ReleaseServer:
    """fake_release.py with a certificate for the test release names from a CA made here."""

    def __init__(self, root):
        self.dir = os.path.join(root, "release")
        self.files = os.path.join(self.dir, "root")
        os.makedirs(self.files)
        d = self.dir
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
             "/CN=morvane desktop test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        with open(d + "/server.ext", "w") as f:
            f.write("subjectAltName=DNS:%s,DNS:%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % (HOST, DOMAIN))
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + HOST])
        run(["openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
             d + "/server.ext"])
        self.ca = d + "/ca.pem"
        self.faults = d + "/faults.json"
        with open(self.faults, "w") as f:
            f.write("{}")
        self.proc = subprocess.Popen(
            [PY, os.path.join(FAKES, "fake_release.py"), "--cert", d + "/server.pem", "--key",
             d + "/server.key", "--root", self.files, "--log", d + "/requests.jsonl", "--faults",
             self.faults], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.secret = d + "/secret.json"
        tool("keygen", "--secret", self.secret, "--public-file", d + "/key.pub")
        with open(d + "/key.pub", "rb") as f:
            self.key = base64.b64encode(f.read()).decode()

    def other_key(self):
        secret = self.dir + "/other-secret.json"
        if not os.path.exists(secret):
            tool("keygen", "--secret", secret)
        return secret

    def publish(self, version, app_text, driver_path, package_secret=None):
        downloads = os.path.join(self.files, "downloads")
        os.makedirs(downloads, exist_ok=True)
        spec = os.path.join(self.dir, "spec.json")
        with open(spec, "w") as f:
            json.dump({"entries": [
                {"name": "morvane-app", "data": app_text, "mode": 0o100755, "method": "store"},
                {"name": "morvane-driver", "file": driver_path, "mode": 0o100755, "method": "store"},
            ]}, f)
        package = os.path.join(downloads, "morvane-app.zip")
        tool("zip", "--spec", spec, "--out", package)
        tool("sign", "--secret", package_secret or self.secret, "--file", package, "--out",
             package + ".minisig")
        with open(package + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        feed = {"version": version, "notes": "Versiune de test", "pub_date": "2026-12-01T10:00:00+02:00",
                "platforms": {"linux-x86_64": {"url": "https://%s/downloads/morvane-app.zip" % HOST,
                                               "signature": signature}}}
        path = os.path.join(downloads, "latest.json")
        with open(path, "w") as f:
            json.dump(feed, f)
        tool("sign", "--secret", self.secret, "--file", path, "--out", path + ".minisig",
             "--trusted", "timestamp:1767323046\tversion:" + version)

    def env(self):
        return {"MORVANE_TEST_APP_UPDATE_PORT": str(self.port),
                "MORVANE_TEST_APP_UPDATE_CA": self.ca,
                "MORVANE_TEST_APP_UPDATE_KEY": self.key}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class DriverWatch(threading.Thread):
    """Notes the wall-clock time at which a process is first seen gone (or a zombie)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.gone_at = None
        self.start()

    def run(self):
        while process_alive(self.pid):
            time.sleep(0.002)
        self.gone_at = time.time()


class Update(DesktopCase):
    """update_install in the real application, with the built driver running."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def setUp(self):
        super().setUp()
        self.release = ReleaseServer(self.home.root)
        self.addCleanup(self.release.stop)
        for k, v in self.release.env().items():
            os.environ[k] = v
        self.addCleanup(lambda: [os.environ.pop(k, None) for k in self.release.env()])
        self.record = os.path.join(self.home.root, "stand-in.record")
        self.stand_in = ("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s.tmp\nmv %s.tmp %s\nexec sleep 60\n"
                         % (self.record, self.record, self.record))

    def simulator(self):
        state = os.path.join(self.home.root, "devsim-state.json")
        with open(state, "w") as f:
            f.write("{}")
        sim = subprocess.Popen([os.environ["MORVANE_DEVSIM"], "--type", "datecs", "--tcp",
                                "127.0.0.1:0", "--state", state], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, cwd=self.home.root)
        self.addCleanup(lambda: (sim.kill(), sim.wait(10)))
        return int(sim.stdout.readline())

    def configure(self, port):
        os.makedirs(self.home.working, exist_ok=True)
        env = self.home.env()
        env["MORVANE_APP"] = "1"
        answer = json.loads(subprocess.run([self.home.driver, "-config-get"], cwd=self.home.working,
                                           env=env, capture_output=True, text=True, timeout=120).stdout)
        config = answer["config"]
        config.pop("initialSetup", None)
        config["echipament"]["tipEchipament"] = "datecs"
        config["echipament"]["port"] = "tcp://127.0.0.1:%d" % port
        config["echipament"]["connTimeout"] = 3
        config["rulare"]["rezident"] = True
        with open(os.path.join(self.home.working, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def running_application(self, *args):
        """The application started through WebDriver, its driver running; (web, driver pid)."""
        self.configure(self.simulator())
        self.home.settings('{"start_minimized": false, "autostart_driver": false}')
        web = WebDriver(self.home, args=list(args))
        self.addCleanup(web.quit)
        web.driver.set_script_timeout(240)  # a download, its checks and an install of 171 MB
        web.run(RECORD_EVENTS, ["driver://state"])
        self.assertEqual(web.invoke("driver_start"), {"value": None})
        eventually(lambda: web.invoke("driver_status")["value"]["state"] == "running", 120,
                   what="the running driver")
        pids = app_processes(self.home.driver)
        self.assertEqual(len(pids), 1)
        return web, pids[0]

    def digest(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_the_driver_stops_before_the_files_change_and_the_new_application_starts(self):
        self.release.publish("2.0.2", self.stand_in, self.home.driver)
        old_app = self.digest(self.home.app)
        web, driver_pid = self.running_application("--autostart", "--stay")
        watch = DriverWatch(driver_pid)
        app_pid = web.app_pid()
        self.addCleanup(lambda: process_alive(app_pid) and os.kill(app_pid, signal.SIGKILL))
        check = web.invoke("update_check")["value"]
        self.assertEqual(check, {"current_version": "2.0.1", "available": True, "version": "2.0.2",
                                 "notes": "Versiune de test", "date": "2026-12-01"})
        screenshot("desktop-update-before-install")
        web.run("window.__MORVANE__.invoke('update_install').then("
                "v => window.__update = {value: v}, e => window.__update = {error: String(e)});")
        seen = []
        while not os.path.exists(self.record):
            try:
                seen = web.run("return window.__seen") or seen
                failure = web.run("return window.__update")
                if failure:
                    self.fail("update_install answered %r" % failure)
            except Exception:
                pass  # the application has made way for the new one
            self.assertTrue(process_alive(app_pid), "the application ended without a restart")
            time.sleep(0.05)
        eventually(lambda: watch.gone_at, 10, what="the driver's end")
        states = [p for n, p in seen if n == "driver://state"]
        self.assertIn({"state": "stopping"}, states)
        self.assertEqual(states[-1], {"state": "stopped", "reason": {"kind": "requested"}})
        self.assertLess(states.index({"state": "stopping"}), len(states) - 1)
        # The driver had ended before either file changed.
        for name in ("morvane-driver", "morvane-app"):
            changed = os.stat(os.path.join(self.home.bin, name)).st_ctime
            self.assertLess(watch.gone_at, changed, name)
        with open(self.home.app, "rb") as f:
            self.assertEqual(f.read().decode(), self.stand_in)
        self.assertNotEqual(old_app, self.digest(self.home.app))
        self.assertEqual(os.path.getsize(self.home.driver), os.path.getsize(os.environ["MORVANE_DRIVER"]))
        self.assertEqual(sorted(os.listdir(self.home.bin)), ["morvane-app", "morvane-driver"])
        # The stand-in runs in the application's place with its arguments, "--autostart" left out.
        with open(self.record) as f:
            args = f.read().split("\n")[:-1]
        self.assertIn("--automation", args)
        self.assertEqual(args[-1], "--stay")
        self.assertNotIn("--autostart", args)
        self.assertTrue(process_alive(app_pid))
        self.assertEqual(app_processes(self.home.app), [])
        self.assertEqual(app_processes(self.home.driver), [])

    def test_a_refused_package_and_a_failed_rename_leave_both_files_and_the_driver_as_they_were(self):
        os.environ["MORVANE_TEST_APP_UPDATE_FAIL_RENAME"] = "2"
        self.addCleanup(lambda: os.environ.pop("MORVANE_TEST_APP_UPDATE_FAIL_RENAME", None))
        before = {n: self.digest(os.path.join(self.home.bin, n)) for n in ("morvane-app", "morvane-driver")}
        self.release.publish("2.0.2", self.stand_in, self.home.driver,
                             package_secret=self.release.other_key())
        web, driver_pid = self.running_application()
        got = web.invoke("update_install")
        self.assertEqual(got, {"error": "Actualizarea nu a reușit: semnatura pachetului a fost facuta "
                                        "cu alta cheie decat cheia actualizarilor"})
        self.assertTrue(process_alive(driver_pid))
        self.assertEqual(web.invoke("driver_status")["value"]["state"], "running")
        self.assertEqual(sorted(os.listdir(self.home.bin)), ["morvane-app", "morvane-driver"])
        # A signed package whose second rename (the application's) fails. The check replaces
        # what the background check may have kept from the feed before.
        self.release.publish("2.0.2", self.stand_in, self.home.driver)
        self.assertEqual(web.invoke("update_check")["value"]["version"], "2.0.2")
        got = web.invoke("update_install")
        self.assertTrue(got["error"].startswith(
            'Actualizarea nu a reușit: instalare "morvane-app": rename '), got)
        after = {n: self.digest(os.path.join(self.home.bin, n)) for n in ("morvane-app", "morvane-driver")}
        self.assertEqual(after, before)
        self.assertEqual(sorted(os.listdir(self.home.bin)), ["morvane-app", "morvane-driver"])
        self.assertFalse(process_alive(driver_pid))
        # It had been running: it is started again.
        eventually(lambda: web.invoke("driver_status")["value"]["state"] == "running", 120,
                   what="the driver started again")
        self.assertEqual(len(app_processes(self.home.driver)), 1)
        self.assertFalse(os.path.exists(self.record))
        screenshot("desktop-update-failed-rename")

    def test_an_install_killed_after_the_driver_was_replaced_is_undone_at_the_next_start(self):
        # The package's driver differs from the installed one by a few bytes after its end.
        changed = os.path.join(self.home.root, "changed-driver")
        shutil.copy2(self.home.driver, changed)
        with open(changed, "ab") as f:
            f.write(b"\0" * 64)
        self.release.publish("2.0.2", self.stand_in, changed)
        before = {n: self.digest(os.path.join(self.home.bin, n)) for n in ("morvane-app", "morvane-driver")}
        os.environ["MORVANE_TEST_APP_UPDATE_KILL_AT"] = "replaced morvane-driver"
        web, driver_pid = self.running_application()
        os.environ.pop("MORVANE_TEST_APP_UPDATE_KILL_AT")
        app_pid = web.app_pid()
        web.run("window.__MORVANE__.invoke('update_install');")
        eventually(lambda: not process_alive(app_pid), 300, what="the application's end at the step")
        web.quit()
        self.assertFalse(process_alive(driver_pid))
        # Ended there: the package's driver beside the installed application, and the stage.
        self.assertEqual(self.digest(self.home.driver), self.digest(changed))
        self.assertEqual(self.digest(self.home.app), before["morvane-app"])
        stages = [n for n in os.listdir(self.home.bin) if n.startswith(".morvane-update-app-")]
        self.assertEqual(len(stages), 1)
        # The next start puts the installed version's driver back before anything else, and runs it.
        web = WebDriver(self.home)
        self.addCleanup(web.quit)
        after = {n: self.digest(os.path.join(self.home.bin, n)) for n in ("morvane-app", "morvane-driver")}
        self.assertEqual(after, before)
        self.assertEqual(sorted(os.listdir(self.home.bin)), ["morvane-app", "morvane-driver"])
        self.assertEqual(web.invoke("driver_start"), {"value": None})
        eventually(lambda: web.invoke("driver_status")["value"]["state"] == "running", 120,
                   what="the driver after the start")
        self.assertEqual(len(app_processes(self.home.driver)), 1)

    def test_the_background_check_tells_the_page_20_seconds_after_the_start(self):
        self.release.publish("2.0.2", self.stand_in, self.home.driver)
        self.home.settings('{"start_minimized": false, "autostart_driver": false}')
        started = time.monotonic()
        web = WebDriver(self.home)
        self.addCleanup(web.quit)
        # The page listens from its start and shows the version offered.
        eventually(lambda: "Versiune nouă: v2.0.2" in web.run("return document.body.innerText"), 120,
                   what="the offered version on the page")
        self.assertGreaterEqual(time.monotonic() - started, 20)
        feeds = [json.loads(line)["path"] for line in open(self.release.dir + "/requests.jsonl")]
        self.assertEqual(feeds, ["/downloads/latest.json", "/downloads/latest.json.minisig"])
        eventually(lambda: "Se pornește Morvane" not in web.run("return document.body.innerText"), 120,
                   what="the page past its start")
        time.sleep(1)
        screenshot("desktop-update-available")


if __name__ == "__main__":
    unittest.main()
