"""What the desktop tests share: a temporary home with its XDG folders, the application copied
beside a driver (the fake driver or the real one) as the package installs it, the session bus's
notification daemon (python3-dbusmock) and tray watcher, the window seen through xdotool, the
tray read and clicked over dbusmenu, and WebDriver on the application's own view.

The device simulator with its control channel, a driver configured for it, and the fake cloud
service (tests/fakes/fake_cloud.py) for the test build of the driver are here too.

The tests run under xvfb-run and dbus-run-session (see CMakeLists.txt); the programs come from
the environment: MORVANE_APP, MORVANE_DRIVER, MORVANE_CLOUDTEST, MORVANE_FAKEDRIVER,
MORVANE_DEVSIM, and MORVANE_ARTIFACTS, where screenshots are kept."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
APP_ID = os.environ.get("MORVANE_APP_ID", "ro.morvane.app")
ARTIFACTS = os.environ.get("MORVANE_ARTIFACTS", tempfile.gettempdir())
FAKES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tests", "fakes"))


# What the fake driver's -config-get answers for a configured resident driver: enough for the
# page to start it.
CONFIGURED = ('out {"ok":true,"driver_version":"2.0.1","config_exists":true,'
              '"requires_initial_setup":false,"config":{"versiune":12,'
              '"echipament":{"tipEchipament":"datecs","port":"tcp://127.0.0.1:3999"},'
              '"rulare":{"rezident":true,"embedded":false,"directorBonuri":"bonuri"},"general":{}}}')


def eventually(check, limit=60.0, step=0.1, what="condition"):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # a bus or window that is not there yet
            last = e
        time.sleep(step)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


_given_ports = set()


def free_port():
    """A loopback port nobody uses now, drawn below the system's ephemeral range: a port of that
    range can become any program's outgoing connection before the server that is given it starts.
    Drawn at random so that tests side by side seldom draw the same one, never twice here."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(1000):
        port = random.randint(max(1024, low // 2), max(1025, low - 1))
        if port in _given_ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _given_ports.add(port)
        return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def processes_running(wanted):
    """The live processes whose program's path (as /proc gives it: "<path> (deleted)" for a file
    replaced or removed since they started) `wanted` accepts."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if wanted(os.readlink("/proc/%s/exe" % entry)) and process_alive(int(entry)):
                out.append(int(entry))
        except OSError:
            pass
    return out


def app_processes(program, replaced=False):
    """The processes running this very file (a copy in a test's own folder); with `replaced`,
    also those that started it before it was replaced or removed."""
    names = {program, program + " (deleted)"} if replaced else {program}
    return processes_running(lambda path: path in names)


def processes_under(folder):
    """The processes running a file of this folder, also one replaced or removed since they
    started."""
    prefix = os.path.join(folder, "")
    return processes_running(lambda path: path.startswith(prefix))


def end_processes(find, what):
    """Kills the processes `find` gives and waits until it gives none."""
    for pid in find():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    eventually(lambda: find() == [], 30, what=what)


class Home:
    """A temporary home with its XDG folders, and the application installed in it."""

    def __init__(self, driver=None):
        self.root = tempfile.mkdtemp(prefix="morvane-desktop-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.runtime = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        self.tools = os.path.join(self.root, "tools")
        for d in (self.home, self.config, self.data, self.runtime, self.bin, self.tools):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.app = os.path.join(self.bin, "morvane-app")
        shutil.copy2(os.environ["MORVANE_APP"], self.app)
        self.driver = os.path.join(self.bin, "morvane-driver")
        shutil.copy2(driver or os.environ["MORVANE_FAKEDRIVER"], self.driver)
        # Variables the application and its driver children get besides the usual ones.
        self.extra_env = {}

    @property
    def working(self):
        return os.path.join(self.data, "Morvane")

    @property
    def app_config(self):
        return os.path.join(self.config, APP_ID)

    def env(self, path_extra=None):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "PATH": "/usr/bin:/bin",
        })
        # A folder before the usual ones, or ("=folder") the only one.
        if path_extra and path_extra.startswith("="):
            env["PATH"] = path_extra[1:]
        elif path_extra:
            env["PATH"] = path_extra + ":" + env["PATH"]
        env.pop("APPIMAGE", None)
        env.pop("MORVANE_APP_TOKEN", None)
        env.update(self.extra_env)
        return env

    def script(self, text):
        os.makedirs(self.working, exist_ok=True)
        with open(os.path.join(self.working, "fakedriver.script"), "w") as f:
            f.write(text)

    def settings(self, text):
        os.makedirs(self.app_config, exist_ok=True)
        with open(os.path.join(self.app_config, "settings.json"), "w") as f:
            f.write(text)

    def fake_opener(self):
        """An "xdg-open" on PATH that records its arguments."""
        record = os.path.join(self.root, "opened")
        path = os.path.join(self.tools, "xdg-open")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n" % record)
        os.chmod(path, 0o755)
        return record

    def config_json(self):
        with open(os.path.join(self.working, "config.json")) as f:
            return json.load(f)

    def configure_driver(self, device_port, rulare):
        """A config.json of the driver's own first content, set for the simulator on
        `device_port` over TCP (or at the address a text names), its first-run marker gone and
        `rulare` merged in."""
        env = self.env()
        env["MORVANE_APP"] = "1"
        os.makedirs(self.working, exist_ok=True)
        answer = json.loads(subprocess.run([self.driver, "-config-get"], cwd=self.working,
                                           env=env, capture_output=True, text=True, timeout=60).stdout)
        config = answer["config"]
        config.pop("initialSetup", None)
        config["echipament"]["tipEchipament"] = "datecs"
        config["echipament"]["port"] = (device_port if isinstance(device_port, str)
                                        else "tcp://127.0.0.1:%d" % device_port)
        config["echipament"]["connTimeout"] = 3
        config["rulare"].update(rulare)
        with open(os.path.join(self.working, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def drop_receipt(self, name, text=None):
        """A receipt file put whole into the scan folder "bonuri" (written aside, then renamed)."""
        folder = os.path.join(self.working, "bonuri")
        os.makedirs(folder, exist_ok=True)
        hidden = os.path.join(folder, "." + name + ".part")
        with open(hidden, "w") as f:
            f.write(text or "S,1,______,_,__;PAINE;1.00;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n")
        os.rename(hidden, os.path.join(folder, name))

    def records(self):
        try:
            with open(os.path.join(self.working, "fakedriver.record")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    """One start of the application."""

    def __init__(self, home, args=(), path_extra=None):
        self.home = home
        self.log = open(os.path.join(home.root, "app-%d.log" % time.monotonic_ns()), "w+")
        self.proc = subprocess.Popen([home.app] + list(args), env=home.env(path_extra),
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=home.root)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def wait(self, limit=30):
        return self.proc.wait(limit)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if not self.log.closed:
            self.log.close()


def windows(visible=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^Morvane$"]
    out = subprocess.run(args, capture_output=True, text=True).stdout.split()
    return [int(w) for w in out]


def windows_named(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                         capture_output=True, text=True).stdout.split()
    return [int(w) for w in out]


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def close_window(window):
    subprocess.run([PY, os.path.join(HERE, "xclose.py"), str(window)], check=True)


def screenshot(name, window=None):
    """The whole screen, or one window (its X id)."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name + ".png")
    subprocess.run(["import", "-window", str(window) if window else "root", path], check=True)
    return path


def ask_json_line(port, request, limit=30):
    """One JSON line to a loopback control port, and its one answer line."""
    with socket.create_connection(("127.0.0.1", port), limit) as c:
        c.sendall((json.dumps(request) + "\n").encode())
        return json.loads(c.makefile().readline())


class Simulator:
    """morvane-devsim on a loopback TCP port (`port`), or on a pseudo-terminal (`pty`: `tty` is
    its path), with its control channel; `baud` paces its wire. `address` is what config.json
    names. Its state starts from `state` and is kept in the home's folder, its frame log and
    ledger in `log_file`."""

    def __init__(self, home, state=None, kind="datecs", pty=False, baud=None):
        path = os.path.join(home.root, "devsim-state.json")
        with open(path, "w") as f:
            json.dump(state or {}, f)
        self.log_file = os.path.join(home.root, "devsim-log.jsonl")
        wire = ["--pty", os.path.join(home.root, "devsim-tty")] if pty else ["--tcp", "127.0.0.1:0"]
        pace = ["--baud", str(baud)] if baud else []
        self.proc = subprocess.Popen([os.environ["MORVANE_DEVSIM"], "--type", kind] + wire + pace +
                                     ["--control", "tcp:127.0.0.1:0", "--state", path, "--log", self.log_file],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     cwd=home.root)
        first = self.proc.stdout.readline().strip()
        self.control_port = int(self.proc.stdout.readline().split()[1])
        self.tty = first if pty else None
        self.port = None if pty else int(first)
        self.address = first if pty else "tcp://127.0.0.1:%d" % self.port

    def control(self, request):
        answer = ask_json_line(self.control_port, request)
        if not answer.get("ok"):
            raise AssertionError("the simulator refused %r: %r" % (request, answer))
        return answer

    def set(self, state):
        self.control({"op": "set", "state": state})

    def ledger(self):
        return self.control({"op": "ledger"})["ledger"]

    def state(self):
        return self.control({"op": "state"})["state"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
            self.proc.stdout.close()


class FakeCloud:
    """The fake cloud service (tests/fakes/fake_cloud.py) on loopback HTTPS under the signed host
    "cloud.test", with a test CA of its own. `service_file` is what the test build of the driver
    reads its cloud service from (MORVANE_TEST_CLOUD_SERVICE)."""

    HOST = "cloud.test"

    def __init__(self, root, control=None):
        self.dir = os.path.join(root, "cloud")
        os.makedirs(self.dir)
        ca, cert, key = self._pki()
        self.log = self._file("requests.jsonl")
        self.set_control(control or {})
        self.proc = subprocess.Popen(
            [PY, os.path.join(FAKES, "fake_cloud.py"), "--cert", cert, "--key", key, "--log", self.log,
             "--control", self._file("control.json"), "--key-out", self._file("key.txt"),
             "--host", self.HOST], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError("the fake cloud service did not start: %r" % line)
        port = int(line.split()[1])
        self.service_file = self._file("cloud-service.json")
        with open(self._file("key.txt")) as f:
            response_key = f.read()
        with open(self.service_file, "w") as f:
            json.dump({"baseUrl": "https://%s:%d" % (self.HOST, port), "signedHost": self.HOST,
                       "responseKey": response_key, "caFile": ca,
                       "resolve": ["%s:%d:127.0.0.1" % (self.HOST, port)]}, f)

    def _file(self, name):
        return os.path.join(self.dir, name)

    def _pki(self):
        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", self._file("ca.key"), "-out", self._file("ca.pem"),
                "-days", "2", "-subj", "/CN=morvane desktop test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(self._file("server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % self.HOST)
        openssl("req", "-new", *ec, "-keyout", self._file("server.key"), "-out", self._file("server.csr"),
                "-subj", "/CN=" + self.HOST)
        openssl("x509", "-req", "-in", self._file("server.csr"), "-CA", self._file("ca.pem"),
                "-CAkey", self._file("ca.key"), "-CAcreateserial", "-out", self._file("server.pem"),
                "-days", "2", "-extfile", self._file("server.ext"))
        return self._file("ca.pem"), self._file("server.pem"), self._file("server.key")

    def set_control(self, control):
        with open(self._file("control.json.tmp"), "w") as f:
            json.dump(control, f)
        os.rename(self._file("control.json.tmp"), self._file("control.json"))

    def requests(self):
        """[{"method", "path", "signature", "fault", "body"}] in the order they came."""
        out = []
        try:
            with open(self.log) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return out
        for line in lines[:-1]:  # the last one may still be written
            if line.strip():
                r = json.loads(line)
                body = bytes.fromhex(r["body"]).decode("utf-8", "replace")
                out.append({"method": r["method"], "path": r["path"], "signature": r["signature"],
                            "fault": r["fault"], "body": json.loads(body) if body else None})
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Watcher:
    """The tray watcher of the session bus (sni_watcher.py); a watcher started again after one
    has gone keeps its record under another name."""

    def __init__(self, root, record="items"):
        self.record = os.path.join(root, record)
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "sni_watcher.py"), self.record])
        eventually(lambda: os.path.exists(self.record + ".ready"), what="the tray watcher")

    def items(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Tray:
    """The tray item registered last, read and clicked over the bus."""

    def __init__(self, watcher, limit=180):
        bus = dbus.SessionBus()
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                "org.freedesktop.DBus")

        def running(entry):
            # An application killed a moment ago can still be the record's last entry, before
            # the one started after it registers.
            try:
                return process_alive(int(daemon.GetConnectionUnixProcessID(entry["bus"])))
            except dbus.DBusException:
                return False

        item = eventually(lambda: next((e for e in reversed(watcher.items()) if running(e)), None),
                          limit, what="the indicator's registration")
        self.bus = bus
        self.item = bus.get_object(item["bus"], item["path"])
        self.props = dbus.Interface(self.item, dbus.PROPERTIES_IFACE)
        menu_path = self.props.Get("org.kde.StatusNotifierItem", "Menu")
        self.menu = dbus.Interface(bus.get_object(item["bus"], menu_path), "com.canonical.dbusmenu")

    def title(self):
        return str(self.props.Get("org.kde.StatusNotifierItem", "Title"))

    def tooltip_whole(self):
        """(icon name, icon images, title, description) of the item's tooltip."""
        icon, images, title, text = self.props.Get("org.kde.StatusNotifierItem", "ToolTip")
        return (str(icon), list(images), str(title), str(text))

    def tooltip(self):
        """The tooltip's text (its title)."""
        return self.tooltip_whole()[2]

    def item_id(self):
        return str(self.props.Get("org.kde.StatusNotifierItem", "Id"))

    def entries(self):
        """[(id, label or "-" for a separator, enabled)] in menu order."""
        _, layout = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        out = []
        for child in layout[2]:
            cid, props, _ = child
            if str(props.get("type", "")) == "separator":
                out.append((int(cid), "-", True))
            else:
                out.append((int(cid), str(props.get("label", "")), bool(props.get("enabled", True))))
        return out

    def labels(self):
        return [e[1] for e in self.entries()]

    def entry(self, label):
        for e in self.entries():
            if e[1] == label:
                return e
        return None

    def click(self, label):
        e = eventually(lambda: self.entry(label), what="the menu entry " + label)
        self.menu.Event(dbus.Int32(e[0]), "clicked", dbus.Int32(0, variant_level=1),
                        dbus.UInt32(int(time.time())))

    def secondary_activate(self):
        dbus.Interface(self.item, "org.kde.StatusNotifierItem").SecondaryActivate(
            dbus.Int32(0), dbus.Int32(0))


class Notifications:
    """python3-dbusmock's notification daemon on the session bus."""

    def __init__(self):
        self.proc = subprocess.Popen([PY, "-m", "dbusmock", "--template", "notification_daemon"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = dbus.SessionBus()
        self.mock = eventually(lambda: dbus.Interface(
            bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
            "org.freedesktop.DBus.Mock") if bus.name_has_owner("org.freedesktop.Notifications") else None,
            what="the notification daemon")

    def shown(self):
        """[(summary, body)] of every Notify call, in order."""
        out = []
        for _, method, args in self.mock.GetCalls():
            if method == "Notify":
                out.append((str(args[3]), str(args[4])))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        bus = dbus.SessionBus()
        eventually(lambda: not bus.name_has_owner("org.freedesktop.Notifications"),
                   what="the notification daemon's end")


class WebDriver:
    """WebKitWebDriver on a loopback port, driving the application's view through --automation."""

    def __init__(self, home, path_extra=None, args=(), log=None):
        """`log`: a file that gets the output of WebKitWebDriver and of the application it starts
        (its standard error), else both are dropped."""
        from selenium import webdriver
        from selenium.webdriver.common.options import ArgOptions

        self.app = home.app
        self.port = free_port()
        out = log if log is not None else subprocess.DEVNULL
        self.proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", "--port=%d" % self.port],
                                     env=home.env(path_extra), stdout=out, stderr=out)
        eventually(lambda: socket.create_connection(("127.0.0.1", self.port), 1).close() or True,
                   what="WebKitWebDriver")
        options = ArgOptions()
        options.set_capability("webkitgtk:browserOptions", {"binary": home.app, "args": ["--automation"] + list(args)})
        self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % self.port,
                                       options=options)
        self.driver.set_script_timeout(30)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def run_async(self, script, *args):
        return self.driver.execute_async_script(script, *args)

    def invoke(self, command, args=None):
        """{"value"} or {"error"} of one command through the page's bridge."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__MORVANE__.invoke(arguments[0], arguments[1])"
            ".then(v => done({value: v}), e => done({error: String(e)}));",
            command, args or {})

    def quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        # The application WebKitWebDriver started, found by its own copy's path (also when an
        # install has replaced that file since); gone before a next start, which would otherwise
        # find it as the running instance.
        end_processes(lambda: app_processes(self.app, replaced=True), "the end of the application")

    def app_pid(self):
        pids = app_processes(self.app)
        return pids[0] if pids else None

    # The page as a person uses it: elements found by XPath (see the helpers below), shown ones
    # only; clicks and keys go through WebDriver's input, so the page sees real events.

    def element(self, xpath, limit=60, enabled=False):
        from selenium.webdriver.common.by import By

        def shown():
            for e in self.driver.find_elements(By.XPATH, xpath):
                if e.is_displayed() and (not enabled or e.is_enabled()):
                    return e
            return None
        return eventually(shown, limit, what=xpath)

    def click(self, xpath, limit=60):
        from selenium.common.exceptions import StaleElementReferenceException
        deadline = time.monotonic() + limit
        while True:
            try:
                self.element(xpath, max(1.0, deadline - time.monotonic()), enabled=True).click()
                return
            except StaleElementReferenceException:  # redrawn between finding and clicking
                if time.monotonic() > deadline:
                    raise

    def type_into(self, xpath, text):
        """Replaces the text of an input as typing would."""
        from selenium.webdriver.common.keys import Keys
        e = self.element(xpath, enabled=True)
        e.send_keys(Keys.CONTROL, "a")
        e.send_keys(Keys.BACKSPACE)
        e.send_keys(text)

    def text(self, xpath="//body"):
        """What the element shows, as the page lays it out (rows and cells on lines of their own)."""
        return self.run("return arguments[0].innerText", self.element(xpath)).strip()

    def wait_text(self, xpath, check, limit=60, what=None):
        """The text of the element once `check` (a text, or a test of the text) holds."""
        test = check if callable(check) else (lambda t: check in t)
        seen = [None]

        def shown():
            seen[0] = self.text(xpath)
            return test(seen[0]) and seen[0]
        try:
            return eventually(shown, limit, what=what or "%s in %s" % (check, xpath))
        except AssertionError as e:
            raise AssertionError("%s; shown: %r" % (e, seen[0])) from None

    def page_started(self, limit=120):
        eventually(lambda: self.run("return location.href") == "morvane://app/index.html", limit,
                   what="the page")
        eventually(lambda: self.run("return typeof window.__MORVANE__ === 'object'"), limit,
                   what="the bridge")
        eventually(lambda: "Se pornește Morvane" not in self.run("return document.body.innerText"), limit,
                   what="the end of the splash")


def literal(text):
    """An XPath string literal of `text`."""
    if "'" not in text:
        return "'%s'" % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % part for part in text.split("'"))


def button(label, within="//main"):
    """A button whose text, blanks folded, is `label`."""
    return "%s//button[normalize-space()=%s]" % (within, literal(label))


def section_entry(label):
    """A section's entry in the sidebar."""
    return button(label, "//nav[@aria-label='Secțiuni']")


def labelled(label):
    """The control a <label> of this text (blanks folded) names."""
    return "//*[@id=//label[normalize-space()=%s]/@for]" % literal(label)


DRIVER_BADGE = "//*[@data-testid='driver-badge']"


class DesktopCase(unittest.TestCase):
    """A case with its home, its tray watcher and its notification daemon."""

    driver_program = None

    def setUp(self):
        self.home = Home(self.driver_program)
        self.watcher = Watcher(self.home.root)
        self.notes = Notifications()
        self.apps = []
        self.addCleanup(self.cleanupAll)

    def cleanupAll(self):
        # Every step runs whatever the one before it did: what a case leaves would spoil the next.
        for app in self.apps:
            try:
                ended = app.proc.poll()
                if ended is not None and ended != 0 and not getattr(app, "expect_failure", False):
                    sys.stderr.write("morvane-app ended with %s:\n%s\n" % (ended, app.output()[-6000:]))
            finally:
                app.kill()
        # A driver the application left behind is a failure of its own case; here it only goes.
        for pid in [r["pid"] for r in self.home.records() if "pid" in r] + app_processes(self.home.driver):
            if process_alive(pid):
                os.kill(pid, signal.SIGKILL)
        for step in (self.watcher.stop, self.notes.stop, self.endHomePrograms, self.home.cleanup):
            try:
                step()
            except Exception as e:
                sys.stderr.write("cleanup: %r\n" % e)

    def endHomePrograms(self):
        """Whatever still runs the home's programs goes with it, also an application whose file
        an install replaced: left running, it would be the running instance of the next case."""
        end_processes(lambda: processes_under(self.home.root), "the end of the home's programs")

    def start(self, *args, path_extra=None):
        app = App(self.home, args, path_extra)
        self.apps.append(app)
        return app

    def window(self, limit=180):
        return eventually(lambda: windows() and windows()[0], limit, what="the window")

    def no_window(self, seconds=2.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertEqual(windows(), [], "a window is shown")
            time.sleep(0.1)


class PageCase(DesktopCase):
    """A case with the application started by WebDriver; `prepare` runs before that start."""

    path_extra = None

    def setUp(self):
        super().setUp()
        self.prepare()
        self.web = WebDriver(self.home, self.path_extra)
        self.addCleanup(self.web.quit)
        eventually(lambda: self.web.run("return location.href") == "morvane://app/index.html",
                   what="the page")
        eventually(lambda: self.web.run("return typeof window.__MORVANE__ === 'object'"),
                   what="the bridge")

    def prepare(self):
        pass
