"""The agent binary with "mongodb" monitors: against the scripted MongoDB peer
(fake_mongod.py, run by Debian's Python, which has the bson module) and
against a listener that never answers."""
import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from engine_servers import FakeMongo, bson_python_missing
from harness import TICK_WAIT, ProcessTest, agent_env, messages

PASSWORD = "topsecret-7f3"


class MongoAgentTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(bson_python_missing())
        self.dir = tempfile.mkdtemp(prefix="zelvora-mongo-agent-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.list = os.path.join(self.dir, "databases.json")

    def fake(self, control):
        f = FakeMongo(control)
        self.addCleanup(f.stop)
        return f

    def write_list(self, entries):
        with open(self.list, "w") as f:
            json.dump(entries, f)

    def test_payload_carries_driver_4_and_the_figures_and_no_password(self):
        fake = self.fake({"commands": {
            "serverStatus": {"reply": {"connections": {"current": 25, "available": {"$int64": 75}}}},
            "listDatabases": {"reply": {"totalSize": {"$double": 123456.7}}},
        }})
        self.write_list([
            # The host item repeats the password, so the error text carries it.
            {"driver": "mongodb", "url": f"mongodb://admin:{PASSWORD}@db:{PASSWORD}/"},
            # An unknown option makes the client library warn; the agent keeps it quiet.
            {"driver": "mongodb", "url": f"mongodb://127.0.0.1:{fake.port}/?appname=zelvora-test&someUnknownOption=1"},
        ])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list))
        self.assertTrue(a.wait_for_line("dbmanager: loaded mongodb"), a.stderr())
        time.sleep(TICK_WAIT)
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)

        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        payload = json.loads(reqs[0]["body"])
        self.assertEqual(payload["db_driver"], 4)
        self.assertEqual(payload["db_conn_pct"], 25)
        self.assertEqual(payload["db_threads_running"], 25)
        self.assertEqual(payload["db_slow_queries"], 0)
        self.assertEqual(payload["db_size_bytes"], 123456)

        self.assertEqual(messages(a.stderr()), [
            "zelvora agent starting",
            f"db config: {self.list}",
            'dbmanager: mongodb: error parsing uri: invalid host "db:xxxxx": port must be an integer: '
            'parsing "xxxxx": invalid syntax',
            "dbmanager: loaded mongodb",
            "zelvora agent shutting down",
        ])
        for out in (a.stderr(), a.stdout(), reqs[0]["body"]):
            self.assertNotIn(PASSWORD, out)
        self.assertGreaterEqual(len(fake.commands("serverStatus")), 1)

    def test_a_server_reporting_infinity_still_gets_the_snapshot_delivered(self):
        fake = self.fake({"commands": {
            "serverStatus": {"reply": {"connections": {"current": {"$double": "Infinity"}, "available": 75}}},
            "listDatabases": {"reply": {"totalSize": 4096}},
        }})
        self.write_list([{"driver": "mongodb", "url": f"mongodb://127.0.0.1:{fake.port}/?appname=zelvora-test"}])
        _, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list}, "dbmanager: loaded mongodb")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1, "the snapshot was dropped")
        payload = json.loads(reqs[0]["body"])
        self.assertIn("cpu_avg", payload)
        self.assertEqual(payload["db_driver"], 4)
        self.assertEqual(payload["db_size_bytes"], 4096)
        self.assertEqual(payload["db_conn_pct"], 0, "the infinite share must be left out")
        self.assertEqual(payload["db_threads_running"], 0)

    def test_shutdown_stays_prompt_with_a_server_that_never_answers(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # connections complete in the backlog; nothing is ever read
        self.addCleanup(silent.close)
        self.write_list([{"driver": "mongodb",
                          "url": f"mongodb://monitor:{PASSWORD}@127.0.0.1:{silent.getsockname()[1]}/"
                                 "?connectTimeoutMS=600000&socketTimeoutMS=600000"}])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list))
        self.assertTrue(a.wait_for_line("dbmanager: loaded mongodb"), a.stderr())
        # Signal in the middle of a pass: it ends at its 3 s deadline, the
        # collector closes within 2 s, the last delivery goes out.
        time.sleep(TICK_WAIT)
        t0 = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(timeout=20), 0)
        elapsed = time.monotonic() - t0
        self.assertLess(elapsed, 8)
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        payload = json.loads(reqs[0]["body"])
        self.assertNotIn("db_driver", payload)  # nothing was ever read
        self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")
        for out in (a.stderr(), a.stdout(), reqs[0]["body"]):
            self.assertNotIn(PASSWORD, out)


if __name__ == "__main__":
    unittest.main()
