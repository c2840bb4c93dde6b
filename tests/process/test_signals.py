"""Signals an operator or a service manager sends the agent besides SIGTERM:
SIGHUP re-reads the monitor list at once, the ones it has no use for leave it
running, and a SIGTERM after any of them still ends it with the final
delivery and status 0. Also what a driver name full of control characters
does to the log, and the commands' answer to a reader that went away."""
import json
import os
import signal
import subprocess
import time

from harness import BIN, ProcessTest, agent_env, clean_env, messages, wait_until

# Far below the 30 s periodic reload, so only the signal can explain a load.
RELOAD_BOUND = 1.5
# How long a signal that kills is given to do it.
SETTLE = 1.0


class SignalTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-signals-")
        self.list_path = os.path.join(self.dir, "databases.json")
        self.db_files = []
        for name in ("a.db", "b.db"):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(b"\0" * 8192)
            self.db_files.append(path)

    def write_list(self, entries):
        with open(self.list_path, "w", encoding="utf-8") as f:
            json.dump([{"driver": d, "url": u} for d, u in entries], f)

    def started_agent(self):
        """A sink, and the agent following the one-entry list, its first load done."""
        self.write_list([("sqlite", self.db_files[0])])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite"), a.stderr())
        return a, sink

    def loaded_count(self, a):
        return messages(a.stderr(), complete_only=True).count("dbmanager: loaded sqlite")

    def assert_clean_stop(self, a, sink):
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0, a.stderr())
        self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1, "the final delivery")
        self.assertIn("timestamp", json.loads(reqs[0]["body"]))

    def test_each_signal_leaves_the_agent_running_and_sigterm_still_stops_it_cleanly(self):
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(sig.name):
                a, sink = self.started_agent()
                a.signal(sig)
                time.sleep(SETTLE)
                self.assertIsNone(a.proc.poll(), f"{sig.name} ended the agent:\n{a.stderr()}")
                a.signal(sig)  # and again: ignoring it is no one-off
                time.sleep(0.2)
                self.assertIsNone(a.proc.poll(), f"a second {sig.name} ended the agent")
                self.assert_clean_stop(a, sink)
                # A reload of an unchanged list says nothing, so neither does SIGHUP.
                self.assertEqual(messages(a.stderr()), [
                    "zelvora agent starting",
                    f"db config: {self.list_path}",
                    "dbmanager: loaded sqlite",
                    "zelvora agent shutting down",
                ])
                self.assertEqual(sink.requests(), sink.wait_requests(1, 0.5), "no other delivery came")

    def test_sighup_loads_an_edited_list_at_once(self):
        a, sink = self.started_agent()
        self.assertEqual(self.loaded_count(a), 1)
        # Every edit and its SIGHUP is served, not only the first.
        for round_, entries in enumerate([
                [("sqlite", self.db_files[0]), ("sqlite", self.db_files[1])],
                [("sqlite", self.db_files[1])],
        ]):
            with self.subTest(round=round_):
                before = self.loaded_count(a)
                self.write_list(entries)
                t0 = time.monotonic()
                a.signal(signal.SIGHUP)
                self.assertTrue(wait_until(lambda: self.loaded_count(a) == before + len(entries), RELOAD_BOUND),
                                a.stderr())
                self.assertLess(time.monotonic() - t0, RELOAD_BOUND + 0.1)
        self.assert_clean_stop(a, sink)
        self.assertEqual(messages(a.stderr()), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
        ] + ["dbmanager: loaded sqlite"] * 4 + ["zelvora agent shutting down"])

    def test_driver_name_with_control_characters_gives_one_quoted_log_line(self):
        # Written as they would be by hand or by a tool, not through `db add`.
        self.write_list([("sql\nite\x1b[2J", "x"), ("sqlite", self.db_files[0])])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite"), a.stderr())
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        err = a.stderr()
        self.assertNotIn("\x1b", err)
        # messages() refuses a line without the log's date: a forged line
        # would fail here before the comparison.
        self.assertEqual(messages(err), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            r'dbmanager: "sql\nite\x1b[2J": unknown driver "sql\nite\x1b[2J" '
            "(supported: mysql, mariadb, postgres, redis, mongodb, sqlite)",
            "dbmanager: loaded sqlite",
            "zelvora agent shutting down",
        ])

    def test_commands_writing_to_a_closed_pipe_fail_with_a_reason(self):
        self.write_list([("sqlite", self.db_files[0])])
        env = agent_env("http://127.0.0.1:9")
        cases = [
            ("db list", [BIN, "db", "--db-config", self.list_path, "list"], clean_env()),
            ("check", [BIN, "check", "-db-config", self.list_path], env),
            ("check --json", [BIN, "check", "-db-config", self.list_path, "--json"], env),
        ]
        for name, argv, run_env in cases:
            with self.subTest(name):
                read_end, write_end = os.pipe()
                os.close(read_end)  # the reader is gone before the first byte
                try:
                    # subprocess puts SIGPIPE back to its default in the child,
                    # as a shell does.
                    p = subprocess.run(argv, env=run_env, stdout=write_end, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, text=True, timeout=30)
                finally:
                    os.close(write_end)
                self.assertEqual(p.returncode, 1, f"status {p.returncode}, stderr: {p.stderr}")
                self.assertEqual(messages(p.stderr), ["write standard output: broken pipe"])
