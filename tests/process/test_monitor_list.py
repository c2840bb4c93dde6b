"""The running agent follows its monitor list: SQLite sizes reach the payload."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import BIN, TICK_WAIT, ProcessTest, agent_env, clean_env, messages



class MonitorListTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-monitors-")
        self.list_path = os.path.join(self.dir, "databases.json")

    def db(self, *args):
        p = subprocess.run([BIN, "db", "--db-config", self.list_path, *args], env=clean_env(),
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_sqlite_size_reaches_the_payload_with_driver_code_5(self):
        db_file = os.path.join(self.dir, "app.db")
        with open(db_file, "wb") as f:
            f.write(b"\0" * 4096)
        self.db("add", "sqlite", db_file)
        self.db("add", "foo", "x")  # refused by the agent, logged, skipped
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path}, "dbmanager: loaded sqlite")
        self.assertEqual(messages(a.stderr()), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded sqlite",
            'dbmanager: foo: unknown driver "foo" (supported: mysql, mariadb, postgres, redis, mongodb, sqlite)',
            "zelvora agent shutting down",
        ])
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        pairs = json.loads(reqs[0]["body"], object_pairs_hook=list)
        self.assertEqual([k for k, _ in pairs][-5:],
                         ["db_driver", "db_conn_pct", "db_threads_running", "db_slow_queries", "db_size_bytes"])
        payload = dict(pairs)
        self.assertEqual(payload["db_driver"], 5)
        self.assertEqual(payload["db_size_bytes"], 4096)
        self.assertEqual(payload["db_conn_pct"], 0)
        self.assertEqual(payload["db_threads_running"], 0)
        self.assertEqual(payload["db_slow_queries"], 0)

    def test_missing_sqlite_path_loads_but_adds_no_database_fields(self):
        self.db("add", "sqlite", os.path.join(self.dir, "missing.db"))
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path}, "dbmanager: loaded sqlite")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        self.assertNotIn("db_driver", json.loads(reqs[0]["body"]))

    def test_shutdown_while_the_watcher_is_loading_exits_cleanly(self):
        for i in range(20):
            self.db("add", f"sqlite{i}", "x")  # unknown drivers: twenty log lines on load
        self.db("add", "sqlite", os.path.join(self.dir, "x.db"))
        sink = self.sink()
        for _ in range(3):
            a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
            self.assertTrue(a.wait_for_line("db config:"), a.stderr())
            a.signal(signal.SIGTERM)  # the watcher is starting its first reload now
            self.assertEqual(a.wait(), 0, a.stderr())
            self.assertIn("zelvora agent shutting down", messages(a.stderr()))

    def test_list_that_is_no_regular_file_neither_stops_sampling_nor_holds_the_exit(self):
        # A FIFO held the watcher in read for good (and with it the exit
        # after SIGTERM); /dev/zero made it read until memory ran out.
        fifo = os.path.join(self.dir, "fifo.json")
        os.mkfifo(fifo)
        for name, path in [("FIFO", fifo), ("/dev/zero", "/dev/zero")]:
            with self.subTest(name):
                sink = self.sink()
                a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=path))
                self.assertTrue(a.wait_for_line("db config:"), a.stderr())
                time.sleep(TICK_WAIT)
                t0 = time.monotonic()
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(timeout=10), 0, a.stderr())
                self.assertLess(time.monotonic() - t0, 3.5)
                # Read failures other than a missing file are silent.
                self.assertEqual(messages(a.stderr()), [
                    "zelvora agent starting", f"db config: {path}", "zelvora agent shutting down"])
                reqs = sink.wait_requests(1, 5)
                self.assertEqual(len(reqs), 1)
                payload = json.loads(reqs[0]["body"])
                self.assertGreater(payload["mem_avg"], 0, "the tick sampled the host")
                self.assertNotIn("db_driver", payload)


if __name__ == "__main__":
    unittest.main()
