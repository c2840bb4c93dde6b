"""The agent binary end to end against the project's collection sink."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from harness import BIN, TICK_WAIT, TOKEN, ProcessTest, agent_env, clean_env, messages, write_monitor_list

TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")
HOST_KEYS = ["timestamp", "cpu_avg", "mem_avg", "disk_avg", "uptime", "load"]


class StartUpTest(ProcessTest):
    def test_start_lines_and_monitor_list_path_precedence(self):
        sink = self.sink()
        default = "/etc/zelvora/databases.json"
        app_db = os.path.join(self.scratch_dir("zelvora-default-"), "app.db")
        open(app_db, "wb").close()
        # The last field says what the case's /etc/zelvora holds: a case that
        # reads the built-in default runs where /etc/zelvora is a directory of
        # its own, so a host with the package configured changes no result.
        host, no_file = None, ()
        cases = [
            ("built-in default", {}, [], default, no_file),
            ("the built-in default is the file read", {}, [], default, (("sqlite", app_db),)),
            ("variable", {"ZELVORA_DB_CONFIG": "/a.json"}, [], "/a.json", host),
            ("empty variable means default", {"ZELVORA_DB_CONFIG": ""}, [], default, no_file),
            ("option beats variable", {"ZELVORA_DB_CONFIG": "/a.json"}, ["-db-config", "/b.json"], "/b.json", host),
            ("two dashes and equals", {}, ["--db-config=/c.json"], "/c.json", host),
            ("a trailing db word is a left-over argument", {}, ["-db-config", "/x.json", "db"], "/x.json", host),
        ]
        for name, extra, args, want, etc_list in cases:
            with self.subTest(name):
                prefix = ()
                if etc_list is not host:
                    etc, prefix = self.private_service_dir()
                    if etc_list:
                        write_monitor_list(os.path.join(etc, "databases.json"), etc_list)
                want_lines = ["zelvora agent starting", f"db config: {want}",
                              *(f"dbmanager: loaded {driver}" for driver, _ in etc_list or ())]
                a = self.agent(agent_env(sink.url, **extra), args, prefix=prefix)
                self.assertTrue(a.wait_for_line(want_lines[-1]), a.stderr())
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0)
                self.assertEqual(messages(a.stderr()), [*want_lines, "zelvora agent shutting down"])

    def test_configuration_errors_print_one_line_and_exit_1(self):
        full = {"ZELVORA_ENDPOINT": "http://127.0.0.1:9", "ZELVORA_AGENT_ID": "a", "ZELVORA_API_TOKEN": "t"}
        cases = [
            ("nothing set", {}, [], "ZELVORA_ENDPOINT not set"),
            ("endpoint empty, others too", {"ZELVORA_ENDPOINT": ""}, [], "ZELVORA_ENDPOINT not set"),
            ("agent id", {k: v for k, v in full.items() if k != "ZELVORA_AGENT_ID"}, [], "ZELVORA_AGENT_ID not set"),
            ("token empty", {**full, "ZELVORA_API_TOKEN": ""}, [], "ZELVORA_API_TOKEN not set"),
            ("checked before options, even -h", {}, ["-h"], "ZELVORA_ENDPOINT not set"),
            ("checked before a bad option", {}, ["-bogus"], "ZELVORA_ENDPOINT not set"),
        ]
        for name, env, args, want in cases:
            with self.subTest(name):
                p = subprocess.run([BIN, *args], env=clean_env(**env), capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(messages(p.stderr), [f"configuration error: {want}"])
                self.assertEqual(p.stdout, "")

    def test_no_client_library_counters_file_outlives_the_process(self):
        # The MongoDB client library creates /dev/shm/mongoc-<pid> when it is
        # loaded (with the MongoDB module, at the first MongoDB monitor); a
        # file left behind makes a later process with that PID warn.
        def counters(pid):
            return f"/dev/shm/mongoc-{pid}"

        env = {k: v for k, v in clean_env().items() if k != "MONGOC_DISABLE_SHM"}
        with self.subTest("fatal configuration error"):
            p = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(p.wait(timeout=10), 1)
            self.assertFalse(os.path.exists(counters(p.pid)))
        with self.subTest("killed while running"):
            sink = self.sink()
            with tempfile.TemporaryDirectory(prefix="zelvora-counters-") as tmp:
                monitors = os.path.join(tmp, "databases.json")
                write_monitor_list(monitors, [("mongodb", "mongodb://127.0.0.1:1/")])
                a_env = agent_env(sink.url, ZELVORA_DB_CONFIG=monitors)
                a_env.pop("MONGOC_DISABLE_SHM", None)
                a = self.agent(a_env)
                self.assertTrue(a.wait_for_line("dbmanager: loaded mongodb"), a.stderr())
            with open(f"/proc/{a.proc.pid}/maps") as f:
                maps = f.read()
            # Still mapped for the library's use, already gone from the file system.
            self.assertTrue(f"{counters(a.proc.pid)} (deleted)" in maps, "counters file not mapped as deleted")
            a.proc.kill()
            a.proc.wait()
            self.assertFalse(os.path.exists(counters(a.proc.pid)))

    def test_memory_stays_out_of_reach_of_core_dumps_and_same_user_tracing(self):
        # Run as an unprivileged user: a dumpable process owns its /proc
        # files, one that refused dumps and tracing leaves them to root.
        if os.geteuid() != 0:
            self.fail("this test runs the agent as another user and needs root")
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.no_monitor_list()),
                       prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assertTrue(a.wait_for_line("db config:"), a.stderr())
        with open(f"/proc/{a.proc.pid}/status") as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
        self.assertEqual(uids[0], "65534", "the agent did not run as the unprivileged user")
        for name in ("mem", "environ"):
            with self.subTest(name):
                self.assertEqual(os.stat(f"/proc/{a.proc.pid}/{name}").st_uid, 0,
                                 f"/proc/PID/{name} is the user's own: the process is still dumpable")

    def test_option_parser_statuses(self):
        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="a", ZELVORA_API_TOKEN="t",
                        ZELVORA_DB_CONFIG="/from/env.json")
        usage = (f"Usage of {BIN}:\n  -db-config string\n    \tpath to databases.json (default "
                 "/etc/zelvora/databases.json, or $ZELVORA_DB_CONFIG) (default \"/from/env.json\")\n"
                 "\nOther commands:\n"
                 "  zelvora db add|remove|list ...   edit the monitor list\n"
                 "  zelvora check [-json] [-deliver] [-env-file PATH] [-db-config PATH]\n"
                 "                                   one pass of the host and every monitor, printed with the reasons\n"
                 "                                   of failures and the payload, instead of delivered\n"
                 "  zelvora status [--json] [--status-file PATH]\n"
                 "                                   how the running agent is doing, from its status file; exits\n"
                 "                                   0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
                 "  zelvora version                  the version, the build id and which engines can load here\n")
        cases = [
            ("-h", ["-h"], 0, usage),
            ("-help", ["-help"], 0, usage),
            ("--help", ["--help"], 0, usage),
            ("undefined", ["-bogus"], 2, "flag provided but not defined: -bogus\n" + usage),
            ("missing value", ["--db-config"], 2, "flag needs an argument: -db-config\n" + usage),
        ]
        for name, args, status, stderr in cases:
            with self.subTest(name):
                p = subprocess.run([BIN, *args], env=env, capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, status)
                self.assertEqual(p.stderr, stderr)
                self.assertEqual(p.stdout, "")


class DeliveryTest(ProcessTest):
    def run_one_tick(self, sink, extra_env=None, signals=1):
        env = agent_env(sink.url, ZELVORA_HOST_ID="host-7", ZELVORA_ENVIRONMENT="prod",
                        ZELVORA_DB_CONFIG=os.path.join(tempfile.gettempdir(), "zelvora-none", "databases.json"),
                        **(extra_env or {}))
        a = self.agent(env)
        self.assertTrue(a.wait_for_line("db config:"))
        time.sleep(TICK_WAIT)
        t0 = time.monotonic()
        for _ in range(signals):
            a.signal(signal.SIGTERM)
            time.sleep(0.05)
        status = a.wait()
        return a, status, time.monotonic() - t0

    def test_sigterm_after_a_tick_delivers_one_snapshot(self):
        sink = self.sink()
        a, status, _ = self.run_one_tick(sink)
        self.assertEqual(status, 0)
        self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        r = reqs[0]
        self.assertEqual(r["method"], "PUT")
        self.assertEqual(r["path"], "/api/v1/agents/agent-1")
        self.assertEqual(r["headers"].get("Authorization"), "Bearer " + TOKEN)
        self.assertEqual(r["headers"].get("Content-Type"), "application/json")
        self.assertNotIn("Expect", r["headers"])
        body = r["body"]
        self.assertNotIn(" ", body)
        self.assertNotIn("\n", body)
        pairs = json.loads(body, object_pairs_hook=list)
        keys = [k for k, _ in pairs]
        self.assertEqual(keys, HOST_KEYS + ["host_id", "environment"])
        payload = dict(pairs)
        self.assertRegex(payload["timestamp"], TIMESTAMP)
        self.assertEqual(payload["host_id"], "host-7")
        self.assertEqual(payload["environment"], "prod")
        # One tick happened: memory and disk were sampled, CPU only primed.
        self.assertEqual(payload["cpu_avg"], 0)
        self.assertGreater(payload["mem_avg"], 0)
        self.assertLessEqual(payload["mem_avg"], 100)
        self.assertGreater(payload["disk_avg"], 0)
        self.assertIsInstance(payload["uptime"], int)
        self.assertGreater(payload["uptime"], 0)
        self.assertGreaterEqual(payload["load"], 0)

    def test_two_signals_still_one_delivery_and_status_0(self):
        sink = self.sink()
        a, status, _ = self.run_one_tick(sink, signals=2)
        self.assertEqual(status, 0)
        time.sleep(0.5)
        self.assertEqual(len(sink.requests()), 1)

    def test_failures_are_silent_and_not_retried(self):
        cases = [
            ("server answers 500", "ok", "error500", TOKEN, 1),
            ("wrong token refused with 401", "ok", "ok", "other-token", 1),
        ]
        for name, _, mode, token, want_requests in cases:
            with self.subTest(name):
                sink = self.sink(mode=mode, token=token)
                a, status, _ = self.run_one_tick(sink)
                self.assertEqual(status, 0)
                self.assertEqual(messages(a.stderr()), [
                    "zelvora agent starting", f"db config: {os.path.join(tempfile.gettempdir(), 'zelvora-none', 'databases.json')}",
                    "zelvora agent shutting down"])
                time.sleep(0.5)
                self.assertEqual(len(sink.requests()), want_requests)

    def test_hung_server_cuts_the_final_delivery_after_about_two_seconds(self):
        sink = self.sink(mode="hang")
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"))
        time.sleep(0.5)
        t0 = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(timeout=15), 0)
        elapsed = time.monotonic() - t0
        self.assertGreater(elapsed, 1.5)
        self.assertLess(elapsed, 4.5)
        self.assertEqual(len(sink.wait_requests(1, 2)), 1, "the request reached the silent server")

    def test_agent_id_is_inserted_verbatim(self):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_AGENT_ID="team/agent-1", ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"))
        a.signal(signal.SIGINT)
        self.assertEqual(a.wait(), 0)
        reqs = sink.wait_requests(1, 5)
        self.assertEqual([r["path"] for r in reqs], ["/api/v1/agents/team/agent-1"])

    def test_immediate_shutdown_delivers_an_empty_window(self):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"))
        a.signal(signal.SIGINT)
        self.assertEqual(a.wait(), 0)
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        payload = json.loads(reqs[0]["body"], object_pairs_hook=list)
        self.assertEqual([k for k, _ in payload], HOST_KEYS)
        values = dict(payload)
        for k in ["cpu_avg", "mem_avg", "disk_avg", "uptime", "load"]:
            self.assertEqual(values[k], 0, k)

    def test_endpoint_without_scheme_never_delivers(self):
        sink = self.sink()
        a = self.agent(agent_env(f"127.0.0.1:{sink.port}", ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"))
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        time.sleep(0.5)
        self.assertEqual(sink.requests(), [])
        self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")

    def test_proxy_variables_do_not_capture_loopback(self):
        # A proxy that does not exist: delivery to loopback must go direct.
        sink = self.sink()
        a = self.agent(agent_env(sink.url, HTTP_PROXY="http://127.0.0.1:9", http_proxy="http://127.0.0.1:9",
                                 ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"))
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        self.assertEqual(len(sink.wait_requests(1, 5)), 1)


if __name__ == "__main__":
    unittest.main()
