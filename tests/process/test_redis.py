"""Redis monitors in the running agent: figures reach the payload with driver
code 3, a malformed entry is logged without its password, and an unreachable
or silent server neither shows in the output nor holds up shutdown."""
import json
import os
import shutil
import signal
import socket
import threading
import time

from engine_servers import REDIS_PASSWORD as PASSWORD, RedisServer
from harness import EVENT_CEILING, ProcessTest, agent_env, free_port, messages, wait_until


class SilentListener:
    """Accepts connections on loopback and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


class RedisMonitorTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(None if shutil.which("redis-server") else "redis-server is not installed")
        self.dir = self.scratch_dir("zelvora-redis-monitors-")
        self.list_path = os.path.join(self.dir, "databases.json")

    def write_list(self, urls):
        with open(self.list_path, "w") as f:
            json.dump([{"driver": "redis", "url": u} for u in urls], f)

    def assert_no_password(self, agent, sink):
        for name, text in (("stderr", agent.stderr()), ("stdout", agent.stdout()),
                           ("requests", json.dumps(sink.requests()))):
            self.assertNotIn(PASSWORD, text, name)

    def test_figures_reach_the_payload_with_driver_code_3(self):
        server = RedisServer()
        self.addCleanup(server.stop)
        self.write_list([
            f"redis://:{PASSWORD}@127.0.0.1:{server.port}/0",
            f"redis://:{PASSWORD}@127.0.0.1:bad",
        ])
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path}, "dbmanager: loaded redis")
        self.assertEqual(messages(a.stderr()), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded redis",
            'dbmanager: redis: parse "redis://:xxxxx@127.0.0.1:bad": invalid port ":bad" after host',
            "zelvora agent shutting down",
        ])
        payload = self.one_payload(sink)
        self.assertEqual(payload["db_driver"], 3)
        self.assertGreater(payload["db_size_bytes"], 100000)
        share = payload["db_size_bytes"] / (64 * 1024 * 1024) * 100
        # Used memory moves between passes; the average share stays near the last size's.
        self.assertAlmostEqual(payload["db_conn_pct"], share, delta=share * 0.2)
        self.assertGreaterEqual(payload["db_threads_running"], 1)
        self.assertEqual(payload["db_slow_queries"], 0)
        self.assert_no_password(a, sink)

    def test_unreachable_server_loads_stays_silent_and_adds_nothing(self):
        self.write_list([f"redis://:{PASSWORD}@127.0.0.1:{free_port()}"])
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path}, "dbmanager: loaded redis")
        self.assertEqual(messages(a.stderr()), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded redis",
            "zelvora agent shutting down",
        ])
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        self.assertNotIn("db_driver", json.loads(reqs[0]["body"]))
        self.assert_no_password(a, sink)

    def test_shutdown_stays_prompt_while_a_silent_server_holds_a_pass(self):
        listener = SilentListener()
        self.addCleanup(listener.close)
        self.write_list([f"redis://127.0.0.1:{listener.port}"])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(a.wait_for_line("dbmanager: loaded redis"), a.stderr())
        # Signal while a pass waits on the silent server.
        self.assertTrue(wait_until(lambda: listener.accepted, EVENT_CEILING), "the agent never connected")
        start = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        # At most the pass's 3 s plus the final delivery's 2 s.
        self.assertLess(time.monotonic() - start, 6)
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        self.assertNotIn("db_driver", json.loads(reqs[0]["body"]))
