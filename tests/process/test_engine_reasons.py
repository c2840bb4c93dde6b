"""`zelvora check` tells an operator what to fix: a refused connection reads
"connection refused" for every network engine, TLS asked of a plain Redis and
plain asked of a TLS port are named at once, and a MySQL string in another
form gets the form it should have, while the agent's log line keeps the
parser's text alone. No password reaches any output."""
import json
import os
import shutil
import subprocess

from harness import BIN, ProcessTest, agent_env, clean_env, free_port, write_monitor_list
from engine_servers import REDIS_PASSWORD, RedisServer

PASSWORD = "Pr0cess-s3cret"
EXPECTED_FORM = "user:password@tcp(host:port)/db"
# A whole check: the one-second host gap, the passes, a loaded machine.
RUN_CEILING = 20.0


def check_env():
    return clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="agent-1",
                     ZELVORA_API_TOKEN="reasons-token")


class EngineReasonsTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-reasons-")
        self.list_path = os.path.join(self.dir, "databases.json")

    def check(self, entries, secrets):
        """Runs check on `entries` in both forms; returns the one monitor's
        reason line of the text report and its JSON object."""
        write_monitor_list(self.list_path, entries)
        runs = []
        for extra in ([], ["--json"]):
            proc = subprocess.run([BIN, "check", "-db-config", self.list_path, *extra], env=check_env(),
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=RUN_CEILING)
            for secret in secrets:
                self.assertNotIn(secret, proc.stdout + proc.stderr)
            self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
            runs.append(proc.stdout)
        reasons = [line.strip() for line in runs[0].splitlines()
                   if line.strip().startswith(("pass failed: ", "build failed: "))]
        self.assertEqual(len(reasons), 1, runs[0])
        doc = json.loads(runs[1])
        self.assertEqual(len(doc["monitors"]), 1)
        monitor = doc["monitors"][0]
        self.assertFalse(monitor["ok"])
        # One reason, the same in both forms.
        self.assertEqual(reasons[0], f"{monitor['failed_at']} failed: {monitor['error']}")
        return reasons[0], monitor

    def test_a_refused_connection_reads_connection_refused_for_every_engine(self):
        port = free_port()
        cases = [
            ("mysql", f"monitor:{PASSWORD}@tcp(127.0.0.1:{port})/"),
            ("postgres", f"postgres://monitor:{PASSWORD}@127.0.0.1:{port}/app?sslmode=disable"),
            ("redis", f"redis://:{PASSWORD}@127.0.0.1:{port}/0"),
        ]
        for driver, url in cases:
            with self.subTest(driver):
                line, monitor = self.check([(driver, url)], [PASSWORD])
                self.assertEqual(monitor["failed_at"], "pass")
                self.assertIn("connection refused", monitor["error"].lower())
                # Refused at once, well inside the 3 s pass bound.
                self.assertLess(monitor["took_ms"], 2000, line)

    def test_tls_and_plain_mismatches_are_named_at_once(self):
        self.require(None if shutil.which("redis-server") else "redis-server is not installed (Debian redis-server)")
        self.require(None if shutil.which("openssl") else "openssl is not installed (Debian openssl)")
        plain = RedisServer()
        self.addCleanup(plain.stop)
        tls = RedisServer(tls_name="127.0.0.1")
        self.addCleanup(tls.stop)
        cases = [
            ("rediss:// to a plain server", f"rediss://:{REDIS_PASSWORD}@127.0.0.1:{plain.port}/0",
             f"TLS handshake with 127.0.0.1:{plain.port}: the server does not speak TLS"),
            ("redis:// to a TLS port", f"redis://:{REDIS_PASSWORD}@127.0.0.1:{tls.port}/0",
             "HELLO: the server expects TLS: use rediss://"),
        ]
        for name, url, want in cases:
            with self.subTest(name):
                line, monitor = self.check([("redis", url)], [REDIS_PASSWORD])
                self.assertEqual(monitor["failed_at"], "pass")
                self.assertEqual(monitor["error"], want)
                self.assertLess(monitor["took_ms"], 1000, line)

    def test_a_mysql_string_in_another_form_gets_the_expected_form(self):
        port = free_port()
        cases = [
            ("a URL", f"mysql://monitor:{PASSWORD}@127.0.0.1:{port}/app",
             f"default addr for network '127.0.0.1:{port}' unknown", "not a URL"),
            ("key=value settings", f"host=127.0.0.1 port={port} user=monitor password={PASSWORD}",
             "invalid DSN: missing the slash separating the database name", "not a list of settings"),
        ]
        for name, url, parser_text, hint in cases:
            with self.subTest(name):
                line, monitor = self.check([("mysql", url)], [PASSWORD])
                self.assertEqual(monitor["failed_at"], "build")
                self.assertTrue(monitor["error"].startswith(parser_text + "; "), line)
                self.assertIn(hint, monitor["error"])
                self.assertIn(EXPECTED_FORM, monitor["error"])

    def test_the_agents_log_line_keeps_the_parsers_text_alone(self):
        port = free_port()
        write_monitor_list(self.list_path, [("mysql", f"mysql://monitor:{PASSWORD}@127.0.0.1:{port}/")])
        agent = self.agent(agent_env("http://127.0.0.1:9", ZELVORA_DB_CONFIG=self.list_path))
        self.assertTrue(agent.wait_for_line("dbmanager: mysql: "), agent.stderr())
        agent.signal()
        self.assertEqual(agent.wait(), 0)
        err = agent.stderr()
        self.assertNotIn(PASSWORD, err + agent.stdout())
        self.assertIn(f"dbmanager: mysql: default addr for network '127.0.0.1:{port}' unknown\n", err)
        self.assertNotIn(EXPECTED_FORM, err)


if __name__ == "__main__":
    import unittest
    unittest.main()
