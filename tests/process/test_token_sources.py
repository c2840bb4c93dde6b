"""Where the agent's API token may come from, with the real binary: the
variable, the file ZELVORA_API_TOKEN_FILE names and the service manager's
credential ($CREDENTIALS_DIRECTORY/api_token), in that order; what a bad
token file gives; `db list` showing no password; and `zelvora check` on a
host whose service is set up, reading /etc/zelvora/agent.env by itself.
No token or password may show in any output of these paths."""
import json
import os
import signal
import subprocess
import time

from harness import BIN, LOG_PREFIX, TOKEN, TICK_WAIT, ProcessTest, clean_env, messages

WRONG = "wrong-token-456"  # what a source that must lose holds: the sink refuses it
SECRETS = (TOKEN, WRONG)


def write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class TokenSourcesTest(ProcessTest):
    def assert_no_secret(self, *texts, secrets=SECRETS):
        for text in texts:
            for s in secrets:
                self.assertNotIn(s, text)

    def base_env(self, endpoint="http://127.0.0.1:9", **extra):
        return clean_env(ZELVORA_ENDPOINT=endpoint, ZELVORA_AGENT_ID="agent-1",
                         ZELVORA_DB_CONFIG=os.path.join(self.dir, "none.json"), **extra)

    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-token-")

    def test_each_source_and_their_order_reach_the_sink(self):
        d = self.dir
        write(f"{d}/token", TOKEN.encode() + b"\n")
        write(f"{d}/wrong", WRONG.encode() + b"\n")
        os.mkdir(f"{d}/creds")
        write(f"{d}/creds/api_token", TOKEN.encode(), 0o644)  # the manager's mode is not judged
        os.mkdir(f"{d}/wrong-creds")
        write(f"{d}/wrong-creds/api_token", WRONG.encode())
        os.mkdir(f"{d}/other-creds")
        write(f"{d}/other-creds/something_else", WRONG.encode())
        cases = [
            ("the variable", {"ZELVORA_API_TOKEN": TOKEN}),
            ("the variable beats a file and a credential",
             {"ZELVORA_API_TOKEN": TOKEN, "ZELVORA_API_TOKEN_FILE": f"{d}/wrong",
              "CREDENTIALS_DIRECTORY": f"{d}/wrong-creds"}),
            ("the file, its one newline removed", {"ZELVORA_API_TOKEN_FILE": f"{d}/token"}),
            ("the file beats a credential",
             {"ZELVORA_API_TOKEN_FILE": f"{d}/token", "CREDENTIALS_DIRECTORY": f"{d}/wrong-creds"}),
            ("the credential", {"CREDENTIALS_DIRECTORY": f"{d}/creds"}),
        ]
        # Side by side: each agent has its own sink, which accepts only TOKEN.
        runs = []
        for name, env in cases:
            sink = self.sink()
            runs.append((name, sink, self.agent(self.base_env(sink.url, **env))))
        for name, _, agent in runs:
            self.assertTrue(agent.wait_for_line("db config:"), f"{name}: {agent.stderr()}")
        # One tick, then the delivery every agent makes as it stops.
        time.sleep(TICK_WAIT)
        for _, _, agent in runs:
            agent.signal(signal.SIGTERM)
        for name, sink, agent in runs:
            with self.subTest(name):
                self.assertEqual(agent.wait(), 0, agent.stderr())
                got = sink.wait_requests(1, 5)
                self.assertTrue(got, agent.stderr())
                self.assertEqual({r["status"] for r in got}, {200}, "the sink saw another token than Bearer " + TOKEN)
                self.assert_no_secret(agent.stderr(), agent.stdout())

    def test_none_set_and_the_endpoint_and_agent_id_first(self):
        d = self.dir
        os.mkdir(f"{d}/a-directory")
        os.mkdir(f"{d}/empty-creds")
        cases = [
            ("nothing at all", self.base_env(), "ZELVORA_API_TOKEN not set"),
            ("a credentials directory without api_token",
             self.base_env(CREDENTIALS_DIRECTORY=f"{d}/empty-creds"), "ZELVORA_API_TOKEN not set"),
            ("a missing endpoint is reported before a bad token file",
             clean_env(ZELVORA_AGENT_ID="a", ZELVORA_API_TOKEN_FILE=f"{d}/a-directory"),
             "ZELVORA_ENDPOINT not set"),
            ("so is a missing agent id",
             clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_API_TOKEN_FILE=f"{d}/a-directory"),
             "ZELVORA_AGENT_ID not set"),
        ]
        for name, env, want in cases:
            with self.subTest(name):
                p = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(messages(p.stderr), ["configuration error: " + want])

    def test_bad_token_files_are_configuration_errors_naming_the_file(self):
        d = self.dir
        secret_line = TOKEN.encode()
        os.mkdir(f"{d}/creds")
        write(f"{d}/creds/api_token", b"")
        os.mkfifo(f"{d}/fifo")
        os.mkdir(f"{d}/dir")
        cases = [
            # name, variables, the file's bytes and mode (None: made above), the reason
            ("group-readable", "ZELVORA_API_TOKEN_FILE", "f", (secret_line + b"\n", 0o640),
             "readable or writable by group or others (mode 0640)"),
            ("readable by others", "ZELVORA_API_TOKEN_FILE", "f", (secret_line, 0o604),
             "readable or writable by group or others (mode 0604)"),
            ("empty", "ZELVORA_API_TOKEN_FILE", "f", (b"", 0o600), "empty"),
            ("a directory", "ZELVORA_API_TOKEN_FILE", "dir", None, "is a directory"),
            ("a FIFO, without waiting for a writer", "ZELVORA_API_TOKEN_FILE", "fifo", None, "not a regular file"),
            ("missing", "ZELVORA_API_TOKEN_FILE", "nothing-here", None, "no such file or directory"),
            ("two lines would split the header", "ZELVORA_API_TOKEN_FILE", "f",
             (secret_line + b"\nX-Injected: 1\n", 0o600), "more than one line"),
            ("a NUL inside", "ZELVORA_API_TOKEN_FILE", "f", (secret_line + b"\0" + secret_line, 0o600),
             "holds a NUL byte"),
            ("larger than 64 KiB", "ZELVORA_API_TOKEN_FILE", "f", (secret_line * 6000, 0o600),
             "larger than 64 KiB"),
            ("an empty credential", "CREDENTIALS_DIRECTORY", "creds", None, "empty"),
        ]
        for name, var, rel, content, reason in cases:
            with self.subTest(name):
                path = os.path.join(d, rel)
                if content is not None:
                    write(path, *content)
                shown = path if var == "ZELVORA_API_TOKEN_FILE" else path + "/api_token"
                start = time.monotonic()
                p = subprocess.run([BIN], env=self.base_env(**{var: path}), capture_output=True, text=True,
                                   timeout=30, stdin=subprocess.DEVNULL)
                self.assertLess(time.monotonic() - start, 10)
                self.assertEqual(p.returncode, 1, p.stderr)
                lines = messages(p.stderr)
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertTrue(lines[0].startswith(f"configuration error: {var}: "), lines[0])
                self.assertIn(shown + ": " + reason, lines[0])
                self.assert_no_secret(p.stdout, p.stderr)
                # check reads the variables the same way and says the same.
                c = subprocess.run([BIN, "check", "--no-env-file"], env=self.base_env(**{var: path}),
                                   capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(c.returncode, 1, c.stderr)
                self.assertEqual(messages(c.stderr), lines)
                self.assert_no_secret(c.stdout, c.stderr)

    def test_db_list_shows_no_password_and_leaves_the_file_alone(self):
        pw = "Sw0rdf1sh-pw"
        listed = [
            ("mysql", f"monitor:{pw}@tcp(127.0.0.1:3306)/app?tls=false"),
            ("mariadb", f"monitor:{pw}@unix(/run/mysqld/mysqld.sock)/"),
            ("postgres", f"postgres://monitor:{pw}@127.0.0.1:5432/app?sslmode=disable"),
            ("postgres", f"host=127.0.0.1 user=monitor password='{pw}' dbname=app"),
            ("redis", f"redis://:{pw}@127.0.0.1:6379/0"),
            ("redis", f"rediss://monitor:{pw}@127.0.0.1:6380/0"),
            ("mongodb", f"mongodb://admin:{pw}@127.0.0.1:27017/?authSource=admin"),
            ("sqlite", "/var/lib/app/app.db"),
        ]
        path = os.path.join(self.dir, "databases.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump([{"driver": dr, "url": u} for dr, u in listed], f, indent=1)
        os.chmod(path, 0o640)
        before = open(path, "rb").read()
        st = os.stat(path)
        p = subprocess.run([BIN, "db", "--db-config", path, "list"], env=clean_env(), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assert_no_secret(p.stdout, p.stderr, secrets=(pw,))
        shown = json.loads(p.stdout)
        self.assertEqual([e["driver"] for e in shown], [dr for dr, _ in listed])
        for (driver, url), entry in zip(listed, shown):
            with self.subTest(url=entry["url"]):
                if pw in url:
                    self.assertIn("xxxxx", entry["url"])
                    self.assertEqual(entry["url"].replace("xxxxx", pw), url, "only the password is masked")
                else:
                    self.assertEqual(entry["url"], url)
        self.assertEqual(open(path, "rb").read(), before)
        after = os.stat(path)
        self.assertEqual((after.st_mode, after.st_mtime_ns, after.st_ino), (st.st_mode, st.st_mtime_ns, st.st_ino))


class ServiceEnvFileTest(ProcessTest):
    """`zelvora check` as root on a host where the service is set up."""

    def setUp(self):
        super().setUp()
        self.dir = self.scratch_dir("zelvora-svcenv-")
        self.etc, self.namespace = self.private_service_dir()

    def check(self, *args, env=None):
        return subprocess.run(self.namespace + [BIN, "check", *args], env=env or clean_env(), capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_check_without_variables_uses_the_service_file_and_says_so(self):
        sink = self.sink()
        empty = os.path.join(self.dir, "none.json")
        write(empty, b"[]")
        write(os.path.join(self.etc, "agent.env"),
              f"ZELVORA_ENDPOINT={sink.url}\nZELVORA_AGENT_ID=agent-1\nZELVORA_API_TOKEN={TOKEN}\n"
              f"ZELVORA_DB_CONFIG={empty}\n".encode())
        other = os.path.join(self.dir, "other.env")
        write(other, f"ZELVORA_ENDPOINT={sink.url}/elsewhere\nZELVORA_AGENT_ID=b\nZELVORA_API_TOKEN={TOKEN}\n"
                     f"ZELVORA_DB_CONFIG={empty}\n".encode())

        with self.subTest("text: the first line, and the file's token delivers"):
            p = self.check("--deliver")
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertEqual(p.stdout.split("\n")[0], "using /etc/zelvora/agent.env")
            self.assertIn(f"PUT {sink.url}/api/v1/agents/agent-1", p.stdout)
            self.assertIn("HTTP 200", p.stdout)
            self.assertEqual(sink.wait_requests(1, 5)[-1]["status"], 200)
            self.assertNotIn(TOKEN, p.stdout + p.stderr)

        with self.subTest("json: a key of the document"):
            p = self.check("--json")
            self.assertEqual(p.returncode, 0, p.stderr)
            doc = json.loads(p.stdout)
            self.assertEqual(doc["env_file"], "/etc/zelvora/agent.env")
            self.assertEqual(doc["db_config"], empty)
            self.assertNotIn(TOKEN, p.stdout + p.stderr)

        with self.subTest("--env-file wins"):
            p = self.check("--deliver", "--env-file", other)
            self.assertNotIn("using", p.stdout.split("\n")[0])
            self.assertIn(f"PUT {sink.url}/elsewhere/api/v1/agents/b", p.stdout)
            self.assertNotIn(TOKEN, p.stdout + p.stderr)

        for name, args, env in [
            ("--no-env-file keeps the environment", ["--no-env-file"], None),
            ("any of the agent's variables set keeps the environment", [],
             clean_env(ZELVORA_AGENT_ID="set-by-hand")),
            ("so does the token file variable", [], clean_env(ZELVORA_API_TOKEN_FILE="/nonexistent")),
        ]:
            with self.subTest(name):
                p = self.check(*args, env=env)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertEqual(p.stdout, "")
                self.assertEqual(messages(p.stderr), ["configuration error: ZELVORA_ENDPOINT not set"])

        with self.subTest("a configuration error after the file was used says which file"):
            write(os.path.join(self.etc, "agent.env"), b"ZELVORA_ENDPOINT=http://127.0.0.1:9\n")
            p = self.check()
            self.assertEqual(p.returncode, 1, p.stdout)
            lines = p.stderr.split("\n")
            self.assertEqual(lines[0], "using /etc/zelvora/agent.env")
            self.assertRegex(lines[1], LOG_PREFIX.pattern + "configuration error: ZELVORA_AGENT_ID not set$")

        with self.subTest("a missing file is not used"):
            os.unlink(os.path.join(self.etc, "agent.env"))
            p = self.check()
            self.assertEqual(messages(p.stderr), ["configuration error: ZELVORA_ENDPOINT not set"])


class CheckNotesTest(ProcessTest):
    """What check tells about an entry's unknown key and an endpoint's form."""

    def test_unknown_keys_and_endpoint_forms(self):
        d = self.scratch_dir("zelvora-notes-")
        pw = "Entry-pw-77"
        lst = os.path.join(d, "databases.json")
        with open(lst, "w", encoding="utf-8") as f:
            f.write(json.dumps([
                {"drvier": "redis", "url": f"redis://:{pw}@127.0.0.1:9/0"},
                {"Driver": "sqlite", "URL": os.path.join(d, "missing.db")},
                {"driver": "sqlite", "url": os.path.join(d, "x.db"), f"redis://:{pw}@h": 1},
            ]))
        cases = [
            ("a good endpoint: no warning", "http://127.0.0.1:9", []),
            ("no scheme", "127.0.0.1:9", ["deliveries will all fail"]),
            ("another scheme", "ftp://127.0.0.1:9", ["deliveries will all fail"]),
            ("a trailing slash", "https://127.0.0.1:9/", ["the address will hold //"]),
            ("both", "collector.example/", ["deliveries will all fail", "the address will hold //"]),
        ]
        for name, endpoint, want in cases:
            with self.subTest(name):
                env = clean_env(ZELVORA_ENDPOINT=endpoint, ZELVORA_AGENT_ID="a", ZELVORA_API_TOKEN=TOKEN)
                text = subprocess.run([BIN, "check", "--no-env-file", "-db-config", lst], env=env,
                                      capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                js = subprocess.run([BIN, "check", "--no-env-file", "-db-config", lst, "--json"], env=env,
                                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                doc = json.loads(js.stdout)
                self.assertEqual(len(doc.get("warnings", [])), len(want), doc.get("warnings"))
                for w, keyword in zip(doc.get("warnings", []), want):
                    self.assertIn(keyword, w)
                    self.assertIn("  " + w + "\n", text.stdout)
                self.assertEqual("\nWarnings\n" in text.stdout, bool(want))
                # The notes, the same whatever the endpoint.
                notes = [m.get("notes", []) for m in doc["monitors"]]
                self.assertEqual(notes[0], ['unknown key "drvier"; the keys are driver and url'])
                self.assertEqual(notes[1], [], "driver and url are matched in any case")
                self.assertEqual(len(notes[2]), 1)
                self.assertIn("unknown key ", notes[2][0])
                self.assertIn('  note: unknown key "drvier"; the keys are driver and url\n', text.stdout)
                # The agent itself reads the list as before: the typo leaves the driver empty.
                self.assertEqual(doc["monitors"][0]["driver"], "")
                for out in (text.stdout, text.stderr, js.stdout, js.stderr):
                    self.assertNotIn(pw, out)
                    self.assertNotIn(TOKEN, out)
