"""The running agent's own health, as operators see it without its log: the
status file and `zelvora status` with a refusing collector and a refused
monitor, the service manager's notifications, and the opt-in change lines.
Most of these run the short-period build (ticks of 1 s, windows of 10 s)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from engine_servers import RedisServer
from harness import (BIN, EVENT_CEILING, ProcessTest, agent_env, clean_env, free_port, messages,
                     read_status, wait_until, write_monitor_list)

STEPS_BIN = os.environ.get("ZELVORA_STEPS_BIN", "")
WINDOW = 10.0  # the short-period build's window
# Sanitizer builds with several agents side by side run many times slower;
# every bound below is a number of windows plus this.
SLACK = 15.0


def run_status(path, *args):
    return subprocess.run([BIN, "status", "--status-file", path, *args], env=clean_env(), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=30)


class StatusTestCase(ProcessTest):
    def setUp(self):
        super().setUp()
        if not STEPS_BIN or not os.path.exists(STEPS_BIN):
            self.fail("ZELVORA_STEPS_BIN does not name the short-period build")
        self.dir = self.scratch_dir("zelvora-status-")
        self.status_path = os.path.join(self.dir, "status.json")
        self.list_path = os.path.join(self.dir, "databases.json")
        self.mode_path = os.path.join(self.dir, "sink-mode")
        self.sqlite_path = os.path.join(self.dir, "app.db")
        with open(self.sqlite_path, "wb") as f:
            f.write(b"\0" * 4096)

    def set_sink(self, mode):
        with open(self.mode_path + ".new", "w") as f:
            f.write(mode)
        os.replace(self.mode_path + ".new", self.mode_path)

    def mode_sink(self, mode):
        self.set_sink(mode)
        return self.sink(mode_file=self.mode_path)


class StatusFileTest(StatusTestCase):
    def test_a_refused_delivery_and_a_refused_monitor_show_and_clear(self):
        self.require(None if shutil.which("redis-server") else "redis-server is not installed")
        redis_port = free_port()  # nothing listens there yet
        write_monitor_list(self.list_path, [("redis", f"redis://127.0.0.1:{redis_port}/0"),
                                            ("sqlite", self.sqlite_path)])
        sink = self.mode_sink("status:401")
        agent = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path, ZELVORA_STATUS_FILE=self.status_path),
                           binary=STEPS_BIN)

        def failing_as_set_up():
            doc = read_status(self.status_path)
            if not doc or doc["delivery"]["state"] != "failing" or len(doc["monitors"]) != 2:
                return False
            redis, sqlite = doc["monitors"]
            return (doc["delivery"]["http_status"] == 401 and doc["delivery"]["consecutive_failures"] >= 1
                    and redis["state"] == "failing" and "connection refused" in (redis["error"] or "")
                    and sqlite["state"] == "ok")

        started = time.monotonic()
        self.assertTrue(wait_until(failing_as_set_up, 2 * WINDOW + SLACK),
                        f"{read_status(self.status_path)}\n{agent.stderr()}")
        self.assertLess(time.monotonic() - started, 2 * WINDOW + SLACK)
        self.assertEqual(os.stat(self.status_path).st_mode & 0o777, 0o640)

        p = run_status(self.status_path)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        first = p.stdout.split("\n")[0]
        self.assertTrue(first.startswith("CRITICAL:"), p.stdout)
        for text in ("401", "redis", "connection refused", "sqlite"):
            self.assertIn(text, p.stdout, text)
        shown = json.loads(run_status(self.status_path, "--json").stdout)
        self.assertEqual((shown["verdict"], shown["exit"]), ("CRITICAL", 2))

        redis = RedisServer(password=None, port=redis_port)
        self.addCleanup(redis.stop)
        self.set_sink("status:204")
        healed = time.monotonic()
        self.assertTrue(wait_until(lambda: run_status(self.status_path).returncode == 0, WINDOW + SLACK),
                        f"{run_status(self.status_path).stdout}\n{agent.stderr()}")
        self.assertLess(time.monotonic() - healed, WINDOW + SLACK)
        doc = read_status(self.status_path)
        self.assertEqual(doc["delivery"]["http_status"], 204)
        self.assertEqual([m["state"] for m in doc["monitors"]], ["ok", "ok"])

        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        # Without the opt-in the log holds only the lines it always held.
        for line in messages(agent.stderr()):
            self.assertTrue(line.startswith(("zelvora agent ", "db config: ", "dbmanager: loaded ", "soak: ")), line)
        # The last document says the agent stopped, and `status` says so.
        self.assertFalse(read_status(self.status_path)["running"])
        p = run_status(self.status_path)
        self.assertEqual(p.returncode, 3, p.stdout)
        self.assertTrue(p.stdout.startswith("UNKNOWN:"), p.stdout)

    def test_the_bare_agent_writes_no_status_file(self):
        sink = self.sink()
        env = agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path)
        agent = self.agent(env, binary=STEPS_BIN)
        self.assertTrue(agent.wait_for_line("soak: delivery took", EVENT_CEILING), agent.stderr())
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(len(sink.wait_requests(2, 5)), 2)
        self.assertEqual(os.listdir(self.dir), ["app.db"])


class ChangeLinesTest(StatusTestCase):
    KINDS = ("delivery failing: HTTP 401", "delivery ok again after ", "monitor 1 (sqlite): failing: ",
             "monitor 1 (sqlite): ok again after ")

    def test_one_line_per_transition_across_two_failures_and_recoveries(self):
        # Both start failing: the first delivery is refused and the file is
        # not there at the first pass.
        write_monitor_list(self.list_path, [("sqlite", self.sqlite_path)])
        os.rename(self.sqlite_path, self.sqlite_path + ".away")
        sink = self.mode_sink("status:401")
        agent = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path, ZELVORA_LOG_CHANGES="1"),
                           binary=STEPS_BIN)

        def count(kind):
            return sum(1 for m in messages(agent.stderr(), complete_only=True) if m.startswith(kind))

        for round_ in (1, 2):
            with self.subTest(round=round_, phase="failing"):
                if round_ > 1:
                    self.set_sink("status:401")
                    os.rename(self.sqlite_path, self.sqlite_path + ".away")
                self.assertTrue(wait_until(lambda: count(self.KINDS[0]) == round_ and count(self.KINDS[2]) == round_,
                                           2 * WINDOW + SLACK), agent.stderr())
            with self.subTest(round=round_, phase="recovered"):
                self.set_sink("status:204")
                os.rename(self.sqlite_path + ".away", self.sqlite_path)
                self.assertTrue(wait_until(lambda: count(self.KINDS[1]) == round_ and count(self.KINDS[3]) == round_,
                                           2 * WINDOW + SLACK), agent.stderr())
        # A few more ticks of health bring no line.
        time.sleep(3)
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        lines = [m for m in messages(agent.stderr()) if not m.startswith("soak: ")]
        changes = [m for m in lines if m.startswith(("delivery ", "monitor "))]
        self.assertEqual([sum(1 for m in changes if m.startswith(k)) for k in self.KINDS], [2, 2, 2, 2], changes)
        self.assertEqual(len(changes), 8, changes)
        for m in changes:
            if " failing: " in m and m.startswith("monitor"):
                self.assertIn("No such file or directory", m)
            if "ok again after " in m:
                self.assertRegex(m, r"ok again after \d+ failures?$")


class NotifyTest(ProcessTest):
    """The executable itself (ticks of 5 s) against a datagram socket of the
    test's own, as the service manager's."""

    def test_ready_status_watchdog_and_stopping(self):
        d = self.scratch_dir("zelvora-notify-")
        path = os.path.join(d, "notify.sock")
        rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(path)
        rx.settimeout(0.2)
        got = []  # (seconds since start, message)
        stop = threading.Event()

        def receive():
            while not stop.is_set():
                try:
                    data = rx.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                got.append((time.monotonic(), data.decode("utf-8", "replace")))

        t = threading.Thread(target=receive, daemon=True)
        t.start()
        sink = self.sink()
        agent = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=os.path.join(d, "none.json"),
                                     NOTIFY_SOCKET=path))
        wait_until(lambda: sum(1 for _, m in got if m == "WATCHDOG=1") >= 3, EVENT_CEILING)
        stopped_at = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        wait_until(lambda: any(m == "STOPPING=1" for _, m in got), 5)
        stop.set()
        t.join()

        kinds = [m.split("=", 1)[0] for _, m in got]
        self.assertIn("READY", kinds, got)
        self.assertEqual(kinds.count("READY"), 1, got)
        self.assertLess(kinds.index("READY"), kinds.index("WATCHDOG"), "ready before the first tick")
        beats = [at for at, m in got if m == "WATCHDOG=1"]
        self.assertGreaterEqual(len(beats), 3, got)
        for a, b in zip(beats, beats[1:]):
            self.assertGreater(b - a, 3.0, got)
            self.assertLess(b - a, 8.0, got)
        statuses = [m for _, m in got if m.startswith("STATUS=")]
        self.assertGreaterEqual(len(statuses), 1, got)
        for a, b in zip(statuses, statuses[1:]):
            self.assertNotEqual(a, b, "a status line is sent only when it changed")
        for s in statuses:
            self.assertNotIn("\n", s)
        stopping_at = [at for at, m in got if m == "STOPPING=1"]
        self.assertEqual(len(stopping_at), 1, got)
        self.assertGreaterEqual(stopping_at[0], stopped_at)
        self.assertFalse(any(at > stopping_at[0] for at, m in got if m == "WATCHDOG=1"), got)
