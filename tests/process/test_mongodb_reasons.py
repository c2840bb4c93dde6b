"""`zelvora check` with "mongodb" monitors whose servers cannot be used as the
string asks: a closed port (refused, and told at once rather than after the
whole selection time), TLS asked of a plain server, and a hello in the clear
sent to a TLS one. Each reason names what happened and the server, and no
password of the strings reaches the output."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from engine_servers import FakeMongo, bson_python_missing
from harness import BIN, TOKEN, ProcessTest, clean_env, free_port

PASSWORD = "Mongo-pw-41c"
# A pass whose every server refused ends at once; a sanitizer's build is
# several times slower at everything.
REFUSED_MS = 1500 if os.environ.get("ZELVORA_SANITIZE") else 500
RUN_CEILING = 30.0


class TLSListener:
    """A TLS server on 127.0.0.1 with a throwaway certificate, made with the
    openssl command line: it completes the handshake of whoever offers one and
    hangs up on anything else, which is how a server that requires TLS treats
    a client speaking in the clear."""

    def __init__(self, directory):
        cert, key = os.path.join(directory, "server.crt"), os.path.join(directory, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(32)
        self.port = self.sock.getsockname()[1]
        self._closed = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(5)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self._closed = True
        self.sock.close()


class MongoReasonsTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.d = tempfile.mkdtemp(prefix="zelvora-mongo-reasons-")
        self.addCleanup(shutil.rmtree, self.d, True)

    def check(self, urls):
        """The --json report of one check run over `urls`, its output
        searched for the password first."""
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump([{"driver": "mongodb", "url": u} for u in urls], f)
        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="agent-1", ZELVORA_API_TOKEN=TOKEN)
        proc = subprocess.run([BIN, "check", "-db-config", path, "--json"], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=RUN_CEILING)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        for secret in (PASSWORD, TOKEN):
            self.assertNotIn(secret, proc.stdout + proc.stderr)
        monitors = json.loads(proc.stdout)["monitors"]
        self.assertEqual(len(monitors), len(urls))
        return monitors

    def test_a_closed_port_is_refused_at_once_and_named(self):
        closed, other = free_port(), free_port()
        cases = [
            ("plain", f"mongodb://u:{PASSWORD}@127.0.0.1:{closed}/", [f"127.0.0.1:{closed}"]),
            ("TLS asked for", f"mongodb://u:{PASSWORD}@127.0.0.1:{closed}/?tls=true", [f"127.0.0.1:{closed}"]),
            ("two seeds, both closed", f"mongodb://u:{PASSWORD}@127.0.0.1:{closed},127.0.0.1:{other}/",
             [f"127.0.0.1:{closed}", f"127.0.0.1:{other}"]),
        ]
        monitors = self.check([url for _, url, _ in cases])
        for m, (name, _, hosts) in zip(monitors, cases):
            with self.subTest(name):
                self.assertFalse(m["ok"], m)
                for host in hosts:
                    self.assertIn(f"connecting to {host}: connection refused", m["error"])
                # Building the monitor and its whole pass.
                self.assertLess(m["took_ms"], REFUSED_MS, m)

    def test_tls_mismatches_say_which_side_speaks_tls(self):
        self.require(bson_python_missing())
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        plain = FakeMongo({})
        self.addCleanup(plain.stop)
        tls = TLSListener(self.d)
        self.addCleanup(tls.close)
        cases = [
            ("TLS asked of a plain server",
             f"mongodb://u:{PASSWORD}@127.0.0.1:{plain.port}/?tls=true&tlsAllowInvalidCertificates=true",
             f"TLS handshake with 127.0.0.1:{plain.port}: the server does not speak TLS"),
            ("TLS asked of a plain server, by name",
             f"mongodb://u:{PASSWORD}@localhost:{plain.port}/?tls=true",
             f"TLS handshake with localhost:{plain.port}: the server does not speak TLS"),
            ("a hello in the clear to a TLS server", f"mongodb://u:{PASSWORD}@127.0.0.1:{tls.port}/",
             f"hello to 127.0.0.1:{tls.port}: the server expects TLS: use tls=true"),
        ]
        monitors = self.check([url for _, url, _ in cases])
        for m, (name, _, want) in zip(monitors, cases):
            with self.subTest(name):
                self.assertFalse(m["ok"], m)
                self.assertIn(want, m["error"])
                self.assertNotIn("\n", m["error"])


if __name__ == "__main__":
    unittest.main()
