"""Builds and passes on a bounded set of threads.

Behind a name server that never answers, each mongodb+srv entry waits out its
seed-list lookup's limit (5 s). The builds run side by side under the run
token: a reload costs one such limit, an entry behind them is built at the
first reload, and SIGTERM ends the lookups at once.

Under a pids limit, threads cannot be had for every monitor: the agent and
`check` go on with the threads they have, the passes that got none fail with
a reason, and host figures are still delivered.
"""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import blackhole_dns
from harness import BIN, ProcessTest, agent_env, messages, write_monitor_list

SEED_LIST_LIMIT = 5.0  # the MongoDB engine's limit on a seed-list lookup
EXIT_BOUND = 6.0 if os.environ.get("ZELVORA_SANITIZE") else 3.5


class SilentBuildsTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(blackhole_dns.unavailable())
        self.d = self.scratch_dir("zelvora-builds-")
        self.list_path = os.path.join(self.d, "databases.json")
        # Three lookups that never end, then an entry that needs none.
        write_monitor_list(self.list_path, [
            ("mongodb", "mongodb+srv://one.blackhole.test/"),
            ("mongodb", "mongodb+srv://two.blackhole.test/"),
            ("mongodb", "mongodb+srv://three.blackhole.test/"),
            ("sqlite", os.path.join(self.d, "app.db")),
        ])

    def start(self, dns):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path), prefix=dns.prefix)
        self.assertTrue(a.wait_for_line("db config:"), a.stderr())
        return a, sink

    def test_the_entry_behind_silent_lookups_is_built_at_the_first_reload(self):
        with blackhole_dns.SilentResolver() as dns:
            a, _ = self.start(dns)
            # One lookup limit for the whole reload, with room for a slow
            # machine; one after another they took three.
            self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite", timeout=SEED_LIST_LIMIT + 4), a.stderr())
            self.assertLess(time.monotonic() - a.started, SEED_LIST_LIMIT + 4, a.stderr())
            t0 = time.monotonic()
            a.signal(signal.SIGTERM)
            self.assertEqual(a.wait(timeout=30), 0, a.stderr())
            self.assertLess(time.monotonic() - t0, EXIT_BOUND, a.stderr())
            lines = [m for m in messages(a.stderr()) if m.startswith("dbmanager: ")]
            # File order, as one after another gave them.
            self.assertEqual(len(lines), 4, lines)
            lookup = re.compile(r'^dbmanager: mongodb: error parsing uri: lookup of the seed list of '
                                r'"([a-z]+)\.blackhole\.test" did not finish within 5s$')
            named = [lookup.match(line) for line in lines[:3]]
            self.assertTrue(all(named), lines)
            self.assertEqual([m.group(1) for m in named], ["one", "two", "three"])
            self.assertEqual(lines[3], "dbmanager: loaded sqlite")
            for name in ("one.blackhole.test", "two.blackhole.test", "three.blackhole.test"):
                self.assertTrue(any(name in q for q in dns.queries()), f"{name} never reached the silent server")

    def test_sigterm_during_the_lookups_ends_the_agent_at_once(self):
        for delay in (0.5, 2.5):
            with self.subTest(after=delay), blackhole_dns.SilentResolver() as dns:
                a, sink = self.start(dns)
                time.sleep(delay)
                t0 = time.monotonic()
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(timeout=30), 0, a.stderr())
                self.assertLess(time.monotonic() - t0, EXIT_BOUND, a.stderr())
                self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")
                self.assertGreaterEqual(len(sink.wait_requests(1, 5)), 1, "no final delivery")


class SilentPeer:
    """Accepts every connection on a loopback port and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopping = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def stop(self):
        self.stopping = True
        self.sock.close()
        for c in self.held:
            c.close()


def pids_cgroup_parent():
    """A directory where a pids-limited cgroup can be made (v2 or the v1 pids
    hierarchy), or None."""
    if os.geteuid() != 0:
        return None
    v2 = "/sys/fs/cgroup"
    try:
        with open(os.path.join(v2, "cgroup.controllers"), encoding="ascii") as f:
            if "pids" in f.read().split():
                with open(os.path.join(v2, "cgroup.subtree_control"), encoding="ascii") as f:
                    if "pids" in f.read().split():
                        return v2
    except OSError:
        pass
    v1 = "/sys/fs/cgroup/pids"
    if os.path.exists(os.path.join(v1, "tasks")) and os.access(v1, os.W_OK):
        return v1
    return None


class PidsLimitTest(ProcessTest):
    MONITORS = 500

    def setUp(self):
        super().setUp()
        self.parent = pids_cgroup_parent()
        self.require(None if self.parent else "no writable pids cgroup (needs root and a pids controller)")
        self.d = self.scratch_dir("zelvora-pids-")
        peer = SilentPeer()
        self.addCleanup(peer.stop)
        self.list_path = os.path.join(self.d, "databases.json")
        write_monitor_list(self.list_path,
                           [("redis", f"redis://127.0.0.1:{peer.port}/{i % 16}") for i in range(self.MONITORS)])

    def cgroup(self, limit):
        """A cgroup holding at most `limit` tasks; the prefix that starts a command in it."""
        path = os.path.join(self.parent, f"zelvora-test-{os.getpid()}-{limit}-{time.monotonic_ns()}")
        os.mkdir(path)

        def remove():
            for _ in range(100):
                try:
                    os.rmdir(path)
                    return
                except OSError:
                    time.sleep(0.05)
        self.addCleanup(remove)
        with open(os.path.join(path, "pids.max"), "w", encoding="ascii") as f:
            f.write(str(limit))
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path]

    def test_the_agent_goes_on_and_delivers_host_figures(self):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path), prefix=self.cgroup(300))
        self.assertTrue(a.wait_for_line("dbmanager: loaded redis", timeout=30), a.stderr())
        # Two ticks' passes against 500 silent servers.
        time.sleep(11)
        self.assertIsNone(a.proc.poll(), a.stderr()[-2000:])
        a.signal(signal.SIGTERM)
        status = a.wait(timeout=30)
        self.assertNotIn("terminate called", a.stderr())
        self.assertEqual(status, 0, a.stderr()[-2000:])
        reqs = sink.wait_requests(1, 5)
        self.assertGreaterEqual(len(reqs), 1, "no delivery")
        payload = json.loads(reqs[-1]["body"])
        self.assertGreater(payload["uptime"], 0, payload)
        self.assertGreater(payload["mem_avg"], 0, payload)

    def test_check_reports_the_passes_it_had_no_thread_for(self):
        cases = [
            # Room for the pool's ceiling: the passes beyond it wait for a
            # worker, and those none could take before the deadline fail.
            ("a limit above the pool", 300, "no thread to run the pass: all 32 workers busy: context deadline exceeded"),
            # Too few tasks for the pool: thread starts fail, the check goes
            # on with the threads it has.
            ("a limit below the pool", 12, "no thread to run the pass: resource temporarily unavailable"),
        ]
        for name, limit, why in cases:
            with self.subTest(name):
                env = agent_env("http://127.0.0.1:9")
                proc = subprocess.run([*self.cgroup(limit), BIN, "check", "-db-config", self.list_path, "--json"],
                                      env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
                self.assertNotIn("terminate called", proc.stderr)
                self.assertNotEqual(proc.returncode, 134, proc.stderr[-2000:])
                doc = json.loads(proc.stdout)
                monitors = doc["monitors"]
                self.assertEqual(len(monitors), self.MONITORS)
                failed = [m for m in monitors if not m["ok"]]
                self.assertEqual(len(failed), self.MONITORS, "a pass against a silent server succeeded")
                self.assertTrue(all(m.get("error") for m in failed), "a failed monitor without its reason")
                no_thread = [m for m in failed if m["error"] == why]
                self.assertGreater(len(no_thread), 0, sorted({m["error"] for m in failed}))


if __name__ == "__main__":
    unittest.main()
