"""`zelvora check` run as an operator runs it: what the report shows for each
kind of monitor list, its exit status, that --json carries the same content,
and that no password or token reaches either output stream."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import blackhole_dns
from harness import BIN, TOKEN, LoopbackPeer, ProcessTest, clean_env, free_port
from engine_servers import (MYSQL_PASSWORD, PG_BIN_DIR, PG_PASSWORD, PG_USER, REDIS_PASSWORD, FakeMongo, MariaDB,
                            Postgres, RedisServer, bson_python_missing)

PASSWORD = "Hunter2-pw"
HOST_KEYS = ["timestamp", "cpu_avg", "mem_avg", "disk_avg", "uptime", "load"]
DB_KEYS = ["db_driver", "db_conn_pct", "db_threads_running", "db_slow_queries", "db_size_bytes"]
# Far above the one-second host gap plus the 3 s pass bound, for a loaded machine.
RUN_CEILING = 15.0


class Case:
    def __init__(self, name, list_text, status, shows=(), monitors=(), payload_db=None, args=(), env=None,
                 stderr_has=None):
        self.name = name
        self.list_text = list_text    # the monitor list's bytes with "{d}" the scratch dir; None: no file
        self.status = status
        self.shows = shows            # texts the readable report must contain
        self.monitors = monitors      # per entry: (driver, ok, text its error must contain or None)
        self.payload_db = payload_db  # the payload's database fields, or None when it has none
        self.args = args              # after "check -db-config <list>"; a usage case gives them whole
        self.env = env                # replaces the agent's variables
        self.stderr_has = stderr_has  # for the cases that end before any report


def entries(*pairs):
    return json.dumps([{"driver": d, "url": u} for d, u in pairs])


def agent_vars(**extra):
    env = {"ZELVORA_ENDPOINT": "http://127.0.0.1:9", "ZELVORA_AGENT_ID": "agent-1", "ZELVORA_API_TOKEN": TOKEN,
           "ZELVORA_HOST_ID": "host-<1>"}
    env.update(extra)
    return clean_env(**env)


def cases(closed_port):
    refused_url = f"redis://:{PASSWORD}@127.0.0.1:{closed_port}/0"
    # The Redis parser quotes the whole string when the port is unreadable.
    unbuildable_url = f"redis://:{PASSWORD}@127.0.0.1:notaport/0"
    return [
        Case("an empty list: host figures and a payload without database fields", "[]", 0,
             shows=["Host (", "  cpu ", "  memory ", "  disk ", "  uptime ", "  load ", "\n  none\n",
                    "Result: ok (no monitors)"]),
        Case("no list file at all reads as an empty list", None, 0, shows=["\n  none\n"]),
        Case("a working SQLite monitor: its size shown and carried by the payload",
             entries(("sqlite", "{d}/app.db")), 0,
             shows=["size 8192 bytes", "{d}/app.db", "Result: ok (1 of 1 monitors answered)"],
             monitors=[("sqlite", True, None)],
             payload_db={"db_driver": 5, "db_conn_pct": 0, "db_threads_running": 0, "db_slow_queries": 0,
                         "db_size_bytes": 8192}),
        Case("Redis on a port where nothing listens: the reason, masked, exit 1",
             entries(("redis", refused_url), ("sqlite", "{d}/app.db")), 1,
             shows=["pass failed: ", "connection refused", "redis://:xxxxx@127.0.0.1:",
                    "Result: 1 of 2 monitors failed"],
             monitors=[("redis", False, "connection refused"), ("sqlite", True, None)],
             # The failing first monitor still stamps the window with its driver, as on the agent's tick.
             payload_db={"db_driver": 3, "db_conn_pct": 0, "db_threads_running": 0, "db_slow_queries": 0,
                         "db_size_bytes": 8192}),
        Case("a build that fails quoting the string: the password masked in the reason",
             entries(("redis", unbuildable_url)), 1,
             shows=["build failed: ", "invalid port", "redis://:xxxxx@127.0.0.1:notaport/0"],
             monitors=[("redis", False, "invalid port")]),
        Case("an unknown driver: the supported list shown",
             entries(("nosuch", f"x://u:{PASSWORD}@h")), 1,
             shows=["build failed: unknown driver", "x://u:xxxxx@h"],
             monitors=[("nosuch", False, "supported: ")]),
        Case("a control character from the list is shown escaped, not sent to the terminal",
             entries(("redis\u001b[31m", "x")), 1,
             shows=['"redis\\x1b[31m"'],
             monitors=[("redis\u001b[31m", False, "unknown driver")]),
        Case("a malformed list: the entry and the reason, exit 1",
             '[{"driver": "sqlite", "url": "{d}/app.db"}, {"driver": 1}]', 1,
             shows=['the monitor list cannot be used: entry 2: "driver" must be a string, not a number',
                    "Result: the monitor list cannot be used"]),
        Case("a list that is not JSON: the position, none of its text",
             f'[{{"driver": "redis", "url": "redis://:{PASSWORD}@h/0"}} {PASSWORD}', 1,
             shows=["the monitor list cannot be used: "]),
        Case("an unknown option is a usage error", "[]", 2, args=["--bogus"],
             stderr_has="flag provided but not defined: -bogus"),
        Case("a stray argument is a usage error", "[]", 2, args=["extra"], stderr_has="unexpected argument: extra"),
        Case("a switch with an unreadable value is a usage error", "[]", 2, args=["--json=yes"],
             stderr_has='invalid boolean value "yes" for -json'),
        Case("the usage needs none of the agent's variables", "[]", 0, args=["-h"], env=clean_env(),
             stderr_has="Usage of "),
        Case("neither does a usage error", "[]", 2, args=["--bogus"], env=clean_env(),
             stderr_has="flag provided but not defined: -bogus"),
        Case("a missing agent variable is a configuration error", "[]", 1,
             env=clean_env(ZELVORA_AGENT_ID="a", ZELVORA_API_TOKEN=TOKEN),
             stderr_has="configuration error: ZELVORA_ENDPOINT not set"),
    ]


class CheckTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelvora-check-")
        self.addCleanup(self.tmp.cleanup)
        self.d = self.tmp.name
        with open(os.path.join(self.d, "app.db"), "wb") as f:
            f.write(b"\0" * 8192)

    def run_check(self, args, env):
        start = time.monotonic()
        proc = subprocess.run([BIN, "check", *args], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=RUN_CEILING * 2)
        took = time.monotonic() - start
        for stream in (proc.stdout, proc.stderr):
            self.assertNotIn(PASSWORD, stream)
            self.assertNotIn(TOKEN, stream)
        self.assertLess(took, RUN_CEILING)
        return proc

    def test_cases_in_both_forms(self):
        for c in cases(free_port()):
            with self.subTest(c.name):
                path = os.path.join(self.d, "list.json")
                if os.path.exists(path):
                    os.unlink(path)
                if c.list_text is not None:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(c.list_text.replace("{d}", self.d))
                env = c.env or agent_vars()
                base = ["-db-config", path, *c.args]
                text = self.run_check(base, env)
                self.assertEqual(text.returncode, c.status, text.stdout + text.stderr)
                if c.stderr_has is not None:
                    self.assertIn(c.stderr_has, text.stderr)
                    self.assertEqual(text.stdout, "")
                    continue
                for want in c.shows:
                    self.assertIn(want.replace("{d}", self.d), text.stdout)
                printed = text.stdout.split("\nPayload\n  ", 1)[1].split("\n", 1)[0]
                self.check_payload(json.loads(printed), c.payload_db)

                doc_run = self.run_check([*base, "--json"], env)
                self.assertEqual(doc_run.returncode, c.status, doc_run.stderr)
                doc = json.loads(doc_run.stdout)
                self.assertEqual(doc["ok"], c.status == 0)
                self.assertEqual(doc["db_config"], path)
                self.assertEqual(sorted(doc["host"]), sorted(["cpu_avg", "mem_avg", "disk_avg", "uptime", "load"]))
                self.assertEqual([(m["driver"], m["ok"]) for m in doc["monitors"]],
                                 [(driver, ok) for driver, ok, _ in c.monitors])
                for m, (_, ok, why) in zip(doc["monitors"], c.monitors):
                    self.assertEqual(m["position"], doc["monitors"].index(m) + 1)
                    if why is not None:
                        self.assertIn(why, m["error"])
                        self.assertIn(m["failed_at"], ("build", "pass"))
                    else:
                        self.assertNotIn("error", m)
                    # Masked strings and reasons are the same in both forms.
                    self.assertIn(m["url"], text.stdout)
                    if "error" in m and "\u001b" not in m["error"]:
                        self.assertIn(m["error"], text.stdout)
                if "cannot be used" in text.stdout:
                    self.assertIn(doc["monitor_list_error"], text.stdout)
                self.check_payload(json.loads(doc["payload"]), c.payload_db)
                self.assertEqual(doc["host"]["uptime"], json.loads(doc["payload"])["uptime"])

    def check_payload(self, payload, db):
        want = HOST_KEYS + ["host_id"] + (DB_KEYS if db else [])
        self.assertEqual(list(payload), want)
        self.assertEqual(payload["host_id"], "host-<1>")
        for key, value in (db or {}).items():
            self.assertEqual(payload[key], value, key)

    def test_payload_is_printed_as_it_goes_on_the_wire(self):
        # The encoder escapes <, > and & and prints no spaces: a re-encoded
        # payload would differ from the bytes the agent sends.
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write("[]")
        doc = json.loads(self.run_check(["-db-config", path, "--json"], agent_vars()).stdout)
        self.assertIn('"host_id":"host-\\u003c1\\u003e"', doc["payload"])
        self.assertNotIn(" ", doc["payload"])

    def test_option_and_variable_precedence_for_the_list(self):
        listed = os.path.join(self.d, "by-variable.json")
        with open(listed, "w", encoding="utf-8") as f:
            f.write(entries(("sqlite", os.path.join(self.d, "app.db"))))
        by_option = os.path.join(self.d, "by-option.json")
        with open(by_option, "w", encoding="utf-8") as f:
            f.write("[]")
        env = agent_vars(ZELVORA_DB_CONFIG=listed)
        self.assertIn("size 8192 bytes", self.run_check([], env).stdout)
        self.assertIn("\n  none\n", self.run_check(["--db-config", by_option], env).stdout)

    def test_deliver_sends_the_printed_payload_once_and_shows_the_answer(self):
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries(("sqlite", os.path.join(self.d, "app.db"))))
        accepting = self.sink()
        refusing = self.sink(token="another-token")
        closed = free_port()
        # (name, endpoint, status, the delivery's http_status or None, text the report shows, sink that must hold the one request)
        table = [
            ("an accepting sink", accepting.url, 0, 200, "HTTP 200 in ", accepting),
            ("a sink refusing the token", refusing.url, 1, 401, "HTTP 401 in ", refusing),
            # The endpoint's own password must be masked in the address and the reason.
            ("nothing listening", f"http://u:{PASSWORD}@127.0.0.1:{closed}", 1, None, "failed after ", None),
        ]
        for name, endpoint, status, http_status, shows, sink in table:
            with self.subTest(name):
                env = agent_vars(ZELVORA_ENDPOINT=endpoint)
                before = {id(s): len(s.requests()) for s in (accepting, refusing)}
                proc = self.run_check(["-db-config", path, "--json", "--deliver"], env)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                doc = json.loads(proc.stdout)
                delivery = doc["delivery"]
                self.assertEqual(delivery["ok"], status == 0)
                self.assertEqual(delivery.get("http_status"), http_status)
                self.assertTrue(delivery["address"].endswith("/api/v1/agents/agent-1"), delivery["address"])
                if http_status is None:
                    self.assertIn("xxxxx", delivery["address"])
                    self.assertIn("Couldn't connect", delivery["error"])
                for s in (accepting, refusing):
                    got = s.requests()[before[id(s)]:]
                    if s is sink:
                        self.assertEqual(len(got), 1)
                        self.assertEqual(got[0]["body"], doc["payload"])
                        self.assertEqual(got[0]["path"], "/api/v1/agents/agent-1")
                    else:
                        self.assertEqual(got, [])

                text = self.run_check(["-db-config", path, "--deliver"], env)
                self.assertEqual(text.returncode, status)
                self.assertIn("\nDelivery\n", text.stdout)
                self.assertIn(shows, text.stdout)
                self.assertEqual("Result: the delivery failed" in text.stdout, status != 0)

    def test_redis_monitors_against_a_real_server(self):
        self.require(None if shutil.which("redis-server") else "redis-server is not installed")
        server = RedisServer()
        self.addCleanup(server.stop)
        wrong = "Wrong-" + PASSWORD
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries(("redis", f"redis://:{REDIS_PASSWORD}@127.0.0.1:{server.port}/0"),
                            ("redis", f"redis://:{wrong}@127.0.0.1:{server.port}/0")))
        proc = self.run_check(["-db-config", path, "--json"], agent_vars())
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        for secret in (REDIS_PASSWORD, wrong):
            self.assertNotIn(secret, proc.stdout + proc.stderr)
        good, refused = json.loads(proc.stdout)["monitors"]
        self.assertTrue(good["ok"], good)
        self.assertIn("conn_pct", good["figures"])
        self.assertFalse(refused["ok"])
        self.assertEqual(refused["failed_at"], "pass")
        self.assertRegex(refused["error"], "(?i)password|auth")

    def test_missing_engine_module_is_named(self):
        # A staged install whose engine directory lacks every network module.
        bin_dir = os.path.join(self.d, "usr", "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(self.d, "usr", "lib", "zelvora", "engines"))
        staged = shutil.copy(BIN, os.path.join(bin_dir, "zelvora"))
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries(("postgres", f"postgres://u:{PASSWORD}@127.0.0.1:1/db"),
                            ("sqlite", os.path.join(self.d, "app.db"))))
        proc = subprocess.run([staged, "check", "-db-config", path], env=agent_vars(), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=RUN_CEILING * 2)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertNotIn(PASSWORD, proc.stdout + proc.stderr)
        self.assertIn("build failed: engine module not loaded (reinstall zelvora): ", proc.stdout)
        self.assertIn("postgres.so", proc.stdout)
        self.assertIn("size 8192 bytes", proc.stdout)

    def test_silent_servers_end_within_the_pass_bound(self):
        # A listener that never accepts: the kernel completes every handshake,
        # then nothing is ever said.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries(("redis", f"redis://:{PASSWORD}@127.0.0.1:{port}/0"),
                            ("mysql", f"u:{PASSWORD}@tcp(127.0.0.1:{port})/"),
                            ("postgres", f"postgres://u:{PASSWORD}@127.0.0.1:{port}/db?sslmode=disable"),
                            ("mongodb", f"mongodb://u:{PASSWORD}@127.0.0.1:{port}/"),
                            ("sqlite", os.path.join(self.d, "app.db"))))
        start = time.monotonic()
        proc = self.run_check(["-db-config", path, "--json"], agent_vars())
        took = time.monotonic() - start
        self.assertEqual(proc.returncode, 1)
        doc = json.loads(proc.stdout)
        self.assertEqual([m["ok"] for m in doc["monitors"]], [False, False, False, False, True])
        for m in doc["monitors"][:4]:
            self.assertIn("deadline", m["error"])
            # Side by side: each took about one bound, not more.
            self.assertGreaterEqual(m["took_ms"], 2500)
        # One bound plus start-up, not three bounds in a row.
        self.assertLess(took, 7.0)


class GarbagePeer(LoopbackPeer):
    """Answers whatever a client sends first with bytes no protocol reads,
    then holds the connection until the client hangs up."""

    idle_timeout = 10

    def reply(self, first):
        return b"\x01not a reply\r\n"

    def close(self):
        self.stop()


class EngineTableTest(ProcessTest):
    """One check of a list holding a working monitor of every engine and a
    failing one of every kind an operator must be able to tell apart."""

    def setUp(self):
        super().setUp()
        for program in ("mariadbd", "redis-server", "openssl"):
            self.require(None if shutil.which(program) else f"{program} is not installed")
        self.require(None if os.path.exists(f"{PG_BIN_DIR}/postgres") else "postgresql-15 is not installed")
        self.require(bson_python_missing())
        self.require(blackhole_dns.unavailable())
        self.d = self.scratch_dir("zelvora-check-engines-")
        with open(os.path.join(self.d, "app.db"), "wb") as f:
            f.write(b"\0" * 8192)

    def start(self, server):
        self.addCleanup(server.stop)
        return server

    def test_working_engines_show_figures_and_failures_name_their_kind(self):
        mariadb = self.start(MariaDB())
        postgres = self.start(Postgres())
        redis = self.start(RedisServer())
        tls_redis = self.start(RedisServer(password=None, tls_name="localhost"))
        mongo = self.start(FakeMongo({"commands": {
            "serverStatus": {"reply": {"connections": {"current": 25, "available": 75}}},
            "listDatabases": {"reply": {"totalSize": 123456}},
        }}))
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        self.addCleanup(silent.close)
        garbage = GarbagePeer()
        self.addCleanup(garbage.close)
        closed = free_port()
        wrong = "Wrong-" + PASSWORD
        pg = f"127.0.0.1:{postgres.port}"

        def network(host_port, host):
            # One string per network engine for the same place, every one with a password.
            return [("mysql", f"u:{PASSWORD}@tcp({host_port})/"),
                    ("postgres", f"postgres://u:{PASSWORD}@{host_port}/db?sslmode=disable"),
                    ("redis", f"redis://:{PASSWORD}@{host_port}/0"),
                    ("mongodb", f"mongodb://u:{PASSWORD}@{host_port}/?serverSelectionTimeoutMS=2000")]

        # (driver, url, None for a working monitor or the texts its reason must hold)
        rows = [
            ("mysql", mariadb.dsn(), None),
            ("postgres", f"postgres://{PG_USER}:{urllib.parse.quote(PG_PASSWORD, safe='')}@{pg}/postgres"
                         "?sslmode=disable", None),
            ("redis", f"redis://:{REDIS_PASSWORD}@127.0.0.1:{redis.port}/0", None),
            ("mongodb", f"mongodb://127.0.0.1:{mongo.port}/?appname=zelvora-check", None),
            ("sqlite", os.path.join(self.d, "app.db"), None),
        ]
        rows += [(d, u, ["lookup db.invalid", "ame"]) for d, u in network("db.invalid:3306", "db.invalid")]
        # The MongoDB client library keeps no errno for a failed connect: its
        # reason names the step and the address, not the refusal.
        rows += [(d, u, ["connecting to 127.0.0.1:" + str(closed)] if d == "mongodb" else
                  ["connection refused", str(closed)]) for d, u in network(f"127.0.0.1:{closed}", "")]
        rows += [(d, u, ["context deadline exceeded"])
                 for d, u in network(f"127.0.0.1:{silent.getsockname()[1]}", "")]
        rows += [(d, u, ["blackhole.test", "context deadline exceeded"])
                 for d, u in network("db.blackhole.test:3306", "")]
        rows += [
            ("redis", f"rediss://127.0.0.1:{tls_redis.port}/0", ["certificate", "127.0.0.1"]),
            ("postgres", f"postgres://{PG_USER}:{wrong}@{pg}/postgres?sslmode=disable",
             ["authentication refused: ", "password authentication failed"]),
            ("mysql", mariadb.dsn("?no_such_setting=1"), ["no_such_setting"]),
            ("redis", f"redis://:{REDIS_PASSWORD}@127.0.0.1:{redis.port}/99", ["99"]),
            ("redis", f"redis://:{PASSWORD}@127.0.0.1:{garbage.port}/0", ["unreadable answer"]),
        ]
        path = os.path.join(self.d, "list.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(entries(*[(d, u) for d, u, _ in rows]))

        secrets = (PASSWORD, wrong, MYSQL_PASSWORD, PG_PASSWORD, REDIS_PASSWORD, TOKEN)
        with blackhole_dns.SilentResolver(unknown=(".invalid",)) as dns:
            outputs = {}
            for form in ("json", "text"):
                start = time.monotonic()
                proc = subprocess.run(dns.prefix + [BIN, "check", "-db-config", path] + (["--json"] if form == "json" else []),
                                      env=agent_vars(), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=RUN_CEILING * 2)
                took = time.monotonic() - start
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                for secret in secrets:
                    self.assertNotIn(secret, proc.stdout + proc.stderr)
                # Every entry side by side: about one pass bound, silent servers and names included.
                self.assertLess(took, 7.0, form)
                outputs[form] = proc.stdout

        doc = json.loads(outputs["json"])
        # Each failed row of the readable report is followed by its reason line.
        text_reasons, position = {}, None
        for line in outputs["text"].split("\n"):
            words = line.split()
            if len(words) >= 2 and words[0].isdigit() and words[1] in ("mysql", "postgres", "redis", "mongodb", "sqlite"):
                position = int(words[0])
            elif position is not None and "failed: " in line:
                text_reasons[position] = line
        self.assertFalse(doc["ok"])
        self.assertEqual(len(doc["monitors"]), len(rows))
        for m, (driver, url, reason) in zip(doc["monitors"], rows):
            with self.subTest(driver=driver, url=m["url"]):
                self.assertEqual(m["driver"], driver)
                if reason is None:
                    self.assertTrue(m["ok"], m)
                    self.assertTrue(m["figures"], m)
                    continue
                self.assertFalse(m["ok"], m)
                self.assertNotIn("\n", m["error"])
                for text in reason:
                    self.assertIn(text, m["error"])
                # The readable report, from a run of its own, gives the same kind of reason.
                shown = text_reasons[m["position"]]
                for text in reason:
                    self.assertIn(text, shown)
        figures = {m["driver"]: m["figures"] for m in doc["monitors"][:5]}
        self.assertEqual(figures["mongodb"], {"conn_pct": 25, "threads_running": 25, "size_bytes": 123456})
        self.assertEqual(figures["sqlite"], {"size_bytes": 8192})
        for driver in ("mysql", "postgres", "redis"):
            self.assertIn("conn_pct", figures[driver], driver)


class EnvFileTest(ProcessTest):
    """--env-file gives the check the service's variables: from a file or
    standard input, laid over the environment, without showing a value."""

    def test_variables_come_from_the_file_and_lines_the_service_ignores_are_noted(self):
        d = self.scratch_dir("zelvora-check-env-")
        with open(os.path.join(d, "app.db"), "wb") as f:
            f.write(b"\0" * 8192)
        listed = os.path.join(d, "from-file.json")
        with open(listed, "w", encoding="utf-8") as f:
            f.write(entries(("sqlite", os.path.join(d, "app.db"))))
        empty = os.path.join(d, "empty.json")
        with open(empty, "w", encoding="utf-8") as f:
            f.write("[]")
        env_file = os.path.join(d, "agent.env")
        with open(env_file, "w", encoding="utf-8") as f:
            f.write("# the service's file\n"
                    "ZELVORA_ENDPOINT=http://127.0.0.1:9\n"
                    "ZELVORA_AGENT_ID = 'agent 1'\n"
                    f'ZELVORA_API_TOKEN="{TOKEN}"\n'
                    f"export ZELVORA_HOST_ID={PASSWORD}\n"
                    f"ZELVORA_DB_CONFIG={listed}\n")
        bare = clean_env(ZELVORA_DB_CONFIG=empty)  # the file's value wins over this one
        for name, args, stdin in [("a file", ["--env-file", env_file], None),
                                  ("standard input", ["--env-file", "-"], env_file)]:
            with self.subTest(name):
                with open(stdin or os.devnull, "rb") as source:
                    proc = subprocess.run([BIN, "check", *args, "--json"], env=bare, stdin=source,
                                          capture_output=True, text=True, timeout=RUN_CEILING * 2)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                shown = "standard input" if stdin else env_file
                self.assertEqual(proc.stderr, f'{shown}: line 5: invalid variable name "export ZELVORA_HOST_ID": '
                                              "ignored\n")
                doc = json.loads(proc.stdout)
                self.assertEqual(doc["db_config"], listed)
                self.assertEqual([m["driver"] for m in doc["monitors"]], ["sqlite"])
                self.assertNotIn("host_id", json.loads(doc["payload"]), "an ignored line must set nothing")
                for secret in (TOKEN, PASSWORD):
                    self.assertNotIn(secret, proc.stdout + proc.stderr)

        # The option still beats the file's ZELVORA_DB_CONFIG.
        proc = subprocess.run([BIN, "check", "--env-file", env_file, "-db-config", empty, "--json"], env=bare,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=RUN_CEILING * 2)
        self.assertEqual(json.loads(proc.stdout)["db_config"], empty)

        # A file that cannot be read is the same configuration error as a missing variable.
        for bad, why in [(os.path.join(d, "missing.env"), "no such file or directory"), (d, "is a directory")]:
            with self.subTest(bad=bad):
                proc = subprocess.run([BIN, "check", "--env-file", bad], env=bare, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=RUN_CEILING * 2)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                self.assertIn("configuration error: ", proc.stderr)
                self.assertIn(why, proc.stderr)


if __name__ == "__main__":
    unittest.main()
