"""Engines load on demand: an idle agent maps no engine client library, and an
engine whose module is missing is reported on its own line while the other
monitors deliver."""
import json
import os
import shutil
import signal
import time

from harness import BIN, TICK_WAIT, ProcessTest, agent_env, messages, write_monitor_list

# The engines built as modules and the client library each one brings.
MODULE_LIBRARIES = {"mysql": "libmariadb", "postgres": "libpq.", "redis": None, "mongodb": "libmongoc"}
ENGINE_DIR = os.path.join(os.path.dirname(BIN), "engines")


def mapped(pid):
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6:
                names.add(os.path.basename(fields[5]))
    return names


class EnginesTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-engines-")
        self.list_path = os.path.join(self.dir, "databases.json")

    def test_idle_agent_maps_no_module_and_no_client_library(self):
        write_monitor_list(self.list_path, [])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(a.wait_for_line("db config:"), a.stderr())
        names = mapped(a.proc.pid)
        for engine, library in MODULE_LIBRARIES.items():
            with self.subTest(engine):
                self.assertNotIn(f"{engine}.so", names)
                if library:
                    self.assertFalse([n for n in names if n.startswith(library)], sorted(names))
        self.assertFalse([n for n in names if n.startswith("libbson")], sorted(names))

    def test_a_monitor_loads_its_module_and_only_that_one(self):
        write_monitor_list(self.list_path, [("redis", "redis://127.0.0.1:1/0")])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(a.wait_for_line("dbmanager: loaded redis"), a.stderr())
        names = mapped(a.proc.pid)
        self.assertIn("redis.so", names)
        self.assertNotIn("mysql.so", names)
        self.assertNotIn("mongodb.so", names)

    def test_missing_module_is_reported_and_the_other_monitors_deliver(self):
        # A staged install: the executable and its engine directory beside it,
        # the Redis module left out.
        bin_dir = os.path.join(self.dir, "usr", "bin")
        engines = os.path.join(self.dir, "usr", "lib", "zelvora", "engines")
        os.makedirs(bin_dir)
        os.makedirs(engines)
        staged = shutil.copy(BIN, os.path.join(bin_dir, "zelvora"))
        for engine in MODULE_LIBRARIES:
            if engine != "redis":
                shutil.copy(os.path.join(ENGINE_DIR, f"{engine}.so"), engines)
        db_file = os.path.join(self.dir, "app.db")
        with open(db_file, "wb") as f:
            f.write(b"\0" * 8192)
        write_monitor_list(self.list_path, [("redis", "redis://:Secret-pw@127.0.0.1:1/0"), ("sqlite", db_file)])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path), binary=staged)
        self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite"), a.stderr())
        time.sleep(TICK_WAIT)  # one tick reads the SQLite file
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        lines = messages(a.stderr())
        missing = [l for l in lines if l.startswith("dbmanager: redis: ")]
        self.assertEqual(len(missing), 1, lines)
        self.assertIn(os.path.join(engines, "redis.so"), missing[0])
        self.assertIn("engine module not loaded (reinstall zelvora): ", missing[0])
        self.assertNotIn("Secret-pw", a.stderr())
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        self.assertEqual(json.loads(reqs[-1]["body"])["db_size_bytes"], 8192)
