"""The desktop application's delivery from end to end: scripts/dist-app (what `make dist-app`
runs) packs the test build's application and driver, the package and its feed are signed with a
key of the test's own as the script's opening comment says and served by the fake release server
of tests/fakes; an older installed copy (the test build taking itself for 2.0.0) is offered the
package by update_check and installs it with update_install; the new version then starts in its
place and supervises its driver against morvane-devsim. The package's first-install script
copies it into a home of its own and starts it there."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

from desktop_support import (ARTIFACTS, DesktopCase, Simulator, WebDriver, app_processes,
                             eventually, process_alive, screenshot)
from update_test import HOST, ReleaseServer, tool

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
VERSION = "2.0.1"
PACKAGE = "morvane-app_%s_linux-x86_64.zip" % VERSION
LISTING = [
    ("morvane-app", 0o755), ("morvane-driver", 0o755), ("instaleaza.sh", 0o755),
    ("icons/32x32.png", 0o644), ("icons/128x128.png", 0o644), ("icons/128x128@2x.png", 0o644),
    ("icons/icon.ico", 0o644), ("icons/icon.icns", 0o644),
]
READY_LINE = "API-ul aplicatiei Morvane pornit pe 127.0.0.1:"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def children_running(parent, program):
    """The processes of `program` whose parent is `parent`."""
    out = []
    for pid in app_processes(program):
        with open("/proc/%d/stat" % pid) as f:
            if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                out.append(pid)
    return out


class DistApp(DesktopCase):
    driver_program = os.environ.get("MORVANE_DRIVER")

    def setUp(self):
        super().setUp()
        self.release = ReleaseServer(self.home.root)
        self.addCleanup(self.release.stop)

    def dist(self):
        """scripts/dist-app on the test build's application folder; the output folder."""
        out = os.path.join(self.home.root, "dist")
        env = dict(os.environ, MORVANE_APP_PACKAGE_BASE_URL="https://%s/downloads" % HOST,
                   MORVANE_APP_NOTES="Versiune de test", SOURCE_DATE_EPOCH="1767323046",
                   ASAN_OPTIONS="detect_leaks=0")
        made = subprocess.run(["/bin/bash", os.path.join(SOURCE, "scripts", "dist-app"),
                               os.path.dirname(os.environ["MORVANE_APP"]), out],
                              env=env, capture_output=True, text=True, timeout=900)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("dist-app: Morvane %s (linux-x86_64) in %s" % (VERSION, out), made.stdout)
        return out

    def check_package(self, out):
        self.assertEqual(sorted(os.listdir(out)), sorted(["latest.json", PACKAGE, PACKAGE + ".sha256"]))
        package = os.path.join(out, PACKAGE)
        with open(package + ".sha256") as f:
            self.assertEqual(f.read(), digest(package) + "\n")
        with zipfile.ZipFile(package) as z:
            entries = z.infolist()
            listing = [(e.filename, (e.external_attr >> 16) & 0o7777) for e in entries]
            self.assertEqual(listing, LISTING)
            ico, icns = z.read("icons/icon.ico"), z.read("icons/icon.icns")
            self.assertEqual(z.read("instaleaza.sh"),
                             open(os.path.join(SOURCE, "app", "delivery", "instaleaza.sh"), "rb").read())
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "dist-app-listing.txt"), "w") as f:
            for e in entries:
                f.write("%o %10d %s\n" % ((e.external_attr >> 16) & 0o7777, e.file_size, e.filename))
        # The ICO holds the three sizes; the ICNS is its header and the four PNG elements.
        self.assertEqual(ico[:4], b"\0\0\1\0")
        self.assertEqual(int.from_bytes(ico[4:6], "little"), 3)
        self.assertEqual(icns[:4], b"icns")
        self.assertEqual(int.from_bytes(icns[4:8], "big"), len(icns))
        kinds, at = [], 8
        while at < len(icns):
            kinds.append(icns[at:at + 4].decode())
            self.assertEqual(icns[at + 8:at + 16], b"\x89PNG\r\n\x1a\n")
            at += int.from_bytes(icns[at + 4:at + 8], "big")
        self.assertEqual(kinds, ["icp5", "ic07", "ic13", "ic08"])
        with open(os.path.join(out, "latest.json")) as f:
            feed = json.load(f)
        self.assertEqual(feed, {
            "version": VERSION, "notes": "Versiune de test", "pub_date": "2026-01-02T03:04:06Z",
            "platforms": {"linux-x86_64": {"url": "https://%s/downloads/%s" % (HOST, PACKAGE),
                                           "signature": ""}}})

    def sign_and_publish(self, out):
        """The maker's steps of the script's opening comment, with the test's key."""
        package = os.path.join(out, PACKAGE)
        tool("sign", "--secret", self.release.secret, "--file", package, "--out", package + ".minisig")
        subprocess.run(["/bin/bash", "-c",
                        'sig=$(base64 -w0 < "$1.minisig")\n'
                        'sed -i "s|\\"signature\\": \\"\\"|\\"signature\\": \\"$sig\\"|" "$2"',
                        "-", package, os.path.join(out, "latest.json")], check=True)
        feed = os.path.join(out, "latest.json")
        with open(feed) as f, open(package + ".minisig", "rb") as s:
            self.assertEqual(json.load(f)["platforms"]["linux-x86_64"]["signature"],
                             base64.b64encode(s.read()).decode())
        tool("sign", "--secret", self.release.secret, "--file", feed, "--out", feed + ".minisig",
             "--trusted", "version:" + VERSION)
        downloads = os.path.join(self.release.files, "downloads")
        os.makedirs(downloads, exist_ok=True)
        for name in (PACKAGE, "latest.json", "latest.json.minisig"):
            shutil.copy(os.path.join(out, name), downloads)

    def ready_lines(self):
        try:
            with open(os.path.join(self.home.working, "morvane.log"), errors="replace") as f:
                return f.read().count(READY_LINE)
        except FileNotFoundError:
            return 0

    def test_the_package_is_offered_installed_and_its_new_version_runs_its_driver(self):
        out = self.dist()
        self.check_package(out)
        self.sign_and_publish(out)

        # The installed copy is the test build, which takes itself for 2.0.0.
        env = dict(self.release.env(), MORVANE_TEST_APP_UPDATE_INSTALLED_VERSION="2.0.0")
        for k, v in env.items():
            os.environ[k] = v
        self.addCleanup(lambda: [os.environ.pop(k, None) for k in env])
        sim = Simulator(self.home)
        self.addCleanup(sim.stop)
        self.home.configure_driver(sim.port, {"rezident": True})
        self.home.settings('{"start_minimized": false, "autostart_driver": true}')
        web = WebDriver(self.home)
        self.addCleanup(web.quit)
        web.driver.set_script_timeout(300)
        eventually(lambda: web.invoke("driver_status")["value"]["state"] == "running", 120,
                   what="the installed copy's driver")
        app_pid = web.app_pid()
        old_driver = children_running(app_pid, self.home.driver)
        self.assertEqual(len(old_driver), 1)
        self.assertEqual(web.invoke("update_check")["value"],
                         {"current_version": "2.0.0", "available": True, "version": VERSION,
                          "notes": "Versiune de test", "date": "2026-01-02"})
        installed_inode = os.stat(self.home.app).st_ino
        web.run("window.__MORVANE__.invoke('update_install').then("
                "v => window.__update = {value: v}, e => window.__update = {error: String(e)});")

        # The same process goes on as the installed program: it runs the file now at the
        # application's place, no longer the one that was there.
        def restarted():
            self.assertTrue(process_alive(app_pid), "the application ended without a restart")
            running = os.stat("/proc/%d/exe" % app_pid).st_ino
            return running != installed_inode and running == os.stat(self.home.app).st_ino
        try:
            eventually(restarted, 300, step=0.2, what="the restart into the installed version")
        except AssertionError:
            self.fail("no restart; update_install: %r" % web.run("return window.__update"))
        self.assertFalse(process_alive(old_driver[0]))
        with zipfile.ZipFile(os.path.join(out, PACKAGE)) as z:
            for name, mode in LISTING:
                path = os.path.join(self.home.bin, name)
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode, name)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(),
                                     hashlib.sha256(z.read(name)).digest(), name)
        listed = sorted(os.path.relpath(os.path.join(d, n), self.home.bin)
                        for d, _, names in os.walk(self.home.bin) for n in names)
        self.assertEqual(listed, sorted(name for name, _ in LISTING))

        # The new version starts its driver (its page does, as autostart_driver asks) and the
        # driver runs for it.
        eventually(lambda: len(children_running(app_pid, self.home.driver)) == 1 and
                   self.ready_lines() == 2, 180, what="the new version's driver")
        time.sleep(2)
        self.assertEqual(len(children_running(app_pid, self.home.driver)), 1)
        self.assertEqual(len(app_processes(self.home.driver)), 1)
        screenshot("desktop-dist-app-new-version")
        # The session WebKitWebDriver opened belonged to the program before the restart.
        os.kill(app_pid, 9)

    def test_the_first_install_copies_the_package_into_the_home_and_starts_it(self):
        out = self.dist()
        unpacked = os.path.join(self.home.root, "descarcari", "morvane")
        with zipfile.ZipFile(os.path.join(out, PACKAGE)) as z:
            z.extractall(unpacked)
            for e in z.infolist():
                os.chmod(os.path.join(unpacked, e.filename), (e.external_attr >> 16) & 0o7777)
        # The script writes nothing outside the home (the application it starts has its
        # runtime folder, "run").
        def outside_home():
            return sorted(os.path.join(d, n) for d, dirs, names in os.walk(self.home.root)
                          for n in names + dirs
                          if not os.path.join(d, n).startswith((self.home.home, self.home.runtime))
                          and not n.startswith("app-"))
        before = outside_home()
        self.home.settings('{"start_minimized": false, "autostart_driver": false}')
        env = self.home.env()
        done = subprocess.run([os.path.join(unpacked, "instaleaza.sh")], cwd=self.home.root,
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        installed = os.path.join(self.home.home, ".local", "share", "morvane-app")
        self.assertIn("Morvane este instalat in %s." % installed, done.stdout)
        self.assertEqual(outside_home(), before)
        listed = sorted(os.path.relpath(os.path.join(d, n), installed)
                        for d, _, names in os.walk(installed) for n in names)
        self.assertEqual(listed, sorted(name for name, _ in LISTING))
        for name, mode in LISTING:
            self.assertEqual(os.stat(os.path.join(installed, name)).st_mode & 0o7777, mode, name)
            self.assertEqual(digest(os.path.join(installed, name)),
                             digest(os.path.join(unpacked, name)), name)
        program = os.path.join(installed, "morvane-app")
        pids = eventually(lambda: app_processes(program), 60, what="the installed application")
        self.addCleanup(lambda: [os.kill(p, 9) for p in app_processes(program)])
        self.window()
        # Its page drawn (a screen of one colour is a small file).
        eventually(lambda: os.path.getsize(screenshot("desktop-dist-app-first-install")) > 20000,
                   120, step=1, what="the installed application's page")
        # Run again while it runs: refused, nothing replaced under it.
        again = subprocess.run([os.path.join(unpacked, "instaleaza.sh")], env=env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 1)
        self.assertIn("Aplicatia Morvane ruleaza din %s" % installed, again.stderr)
        self.assertEqual(app_processes(program), pids)


if __name__ == "__main__":
    unittest.main()
