"""The MySQL client library's plugin variables never make it load a shared
object: LIBMYSQL_PLUGINS (plugins loaded at its set-up) and
MARIADB_PLUGIN_DIR (where every plugin is loaded from), given in the agent's
environment or in the file `check --env-file` reads, point at a directory
holding a planted object whose constructor leaves a marker file. Building a
MySQL monitor, and a login where the server asks for a plugin, must leave no
marker, and the plugin the server asked for still comes from the packaged
directory."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

from harness import BIN, TICK_WAIT, TOKEN, ProcessTest, agent_env, clean_env, find

PLANTED = r"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
  int fd = open(MARKER, O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
}
"""
CHECK_CEILING = 30.0
PROTOCOL_41, SECURE_CONNECTION, PLUGIN_AUTH, LONG_PASSWORD = 0x200, 0x8000, 0x80000, 0x1


class SwitchingServer:
    """Greets every client as a MySQL server offering mysql_native_password,
    then switches its login to client_ed25519, a plugin the library loads
    from its plugin directory; records whether the client answered the
    switch (which it can only do with the plugin loaded)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.switch_answered = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def packet(seq, payload):
        return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

    @staticmethod
    def read_packet(conn):
        head = b""
        while len(head) < 4:
            more = conn.recv(4 - len(head))
            if not more:
                return None
            head += more
        size = int.from_bytes(head[:3], "little")
        body = b""
        while len(body) < size:
            more = conn.recv(size - len(body))
            if not more:
                return None
            body += more
        return body

    def greet(self, conn):
        caps = LONG_PASSWORD | PROTOCOL_41 | SECURE_CONNECTION | PLUGIN_AUTH
        salt = b"abcdefghijklmnopqrst"
        greeting = (b"\x0a" + b"8.0.36-fake\x00" + struct.pack("<I", 7) + salt[:8] + b"\x00" +
                    struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
                    struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + salt[8:] + b"\x00" +
                    b"mysql_native_password\x00")
        conn.sendall(self.packet(0, greeting))
        if self.read_packet(conn) is None:
            return
        conn.sendall(self.packet(2, b"\xfe" + b"client_ed25519\x00" + b"s" * 32))
        answer = self.read_packet(conn)
        if answer is not None and len(answer) == 64:  # an Ed25519 signature
            self.switch_answered.set()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    self.greet(conn)
                except OSError:
                    pass

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


class PluginVariablesTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(None if find("cc") else "cc (to build the planted object) not found")
        self.dir = self.scratch_dir("zelvora-plugins-")
        self.marker = os.path.join(self.dir, "marker")
        self.plugins = os.path.join(self.dir, "plugins")
        os.makedirs(self.plugins)
        source = os.path.join(self.dir, "planted.c")
        with open(source, "w", encoding="utf-8") as f:
            f.write(PLANTED)
        planted = os.path.join(self.plugins, "planted.so")
        subprocess.run(["cc", "-shared", "-fPIC", f'-DMARKER="{self.marker}"', "-o", planted, source],
                       check=True, timeout=60)
        # Under the name of the plugin the server asks for, too.
        shutil.copy(planted, os.path.join(self.plugins, "client_ed25519.so"))
        self.server = SwitchingServer()
        self.addCleanup(self.server.stop)
        self.list_path = os.path.join(self.dir, "databases.json")
        with open(self.list_path, "w", encoding="utf-8") as f:
            f.write(f'[{{"driver": "mysql", "url": "mon:Plugin-pw1@tcp(127.0.0.1:{self.server.port})/"}}]')
        # LIBMYSQL_PLUGINS acts when the library is set up (at the first
        # MySQL build); MARIADB_PLUGIN_DIR alone when the login asks for a
        # plugin.
        self.cases = [
            ("both", {"LIBMYSQL_PLUGINS": "planted", "MARIADB_PLUGIN_DIR": self.plugins}),
            ("plugin directory alone", {"MARIADB_PLUGIN_DIR": self.plugins}),
        ]

    def reset(self):
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        self.server.switch_answered.clear()

    def assert_nothing_planted_ran(self, output):
        self.assertFalse(os.path.exists(self.marker), "the planted object was loaded\n" + output)
        self.assertTrue(self.server.switch_answered.is_set(),
                        "the login never answered the switch to client_ed25519\n" + output)

    def test_agent(self):
        for name, variables in self.cases:
            with self.subTest(name):
                self.reset()
                sink = self.sink()
                a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path, **variables))
                self.assertTrue(a.wait_for_line("dbmanager: loaded mysql"), a.stderr())
                deadline = time.monotonic() + TICK_WAIT * 2
                while not self.server.switch_answered.is_set() and time.monotonic() < deadline:
                    time.sleep(0.1)
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0, a.stderr())
                self.assert_nothing_planted_ran(a.stderr())

    def test_check_env_file(self):
        for name, variables in self.cases:
            with self.subTest(name):
                self.reset()
                env_file = os.path.join(self.dir, "agent.env")
                with open(env_file, "w", encoding="utf-8") as f:
                    f.write("ZELVORA_ENDPOINT=http://127.0.0.1:9\nZELVORA_AGENT_ID=agent-1\n"
                            f"ZELVORA_API_TOKEN={TOKEN}\n")
                    for var, value in variables.items():
                        f.write(f"{var}={value}\n")
                os.chmod(env_file, 0o600)
                proc = subprocess.run([BIN, "check", "--env-file", env_file, "-db-config", self.list_path],
                                      env=clean_env(), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=CHECK_CEILING)
                self.assertIn("mysql", proc.stdout, proc.stdout + proc.stderr)
                self.assertNotIn("build failed", proc.stdout)
                self.assert_nothing_planted_ran(proc.stdout + proc.stderr)
