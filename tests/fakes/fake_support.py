"""Shared by the loopback fakes: a fake never outlives the test that started it. (The TLS server
of the HTTPS fakes is in fake_tls, so that the fakes without one do not load the HTTP and TLS
modules at start.)"""

import os
import threading
import time


def exit_with_parent():
    """Ends this process once the test that started it is gone, however that test ended.

    A fake left behind keeps the test's output pipe open, and the test runner waits on that pipe
    for ever."""

    def watch():
        parent = os.getppid()
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
