"""The TLS server the HTTPS loopback fakes listen with."""

import http.server
import ssl


class TlsLoopbackServer(http.server.ThreadingHTTPServer):
    """An HTTPS server on a free loopback port; a connection is held at most `hold_seconds`."""

    daemon_threads = True

    def __init__(self, handler, context, hold_seconds):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context
        self.hold_seconds = hold_seconds

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(self.hold_seconds)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            sock.close()
            raise

    def handle_error(self, request, client_address):  # a client that left is no failure
        pass
