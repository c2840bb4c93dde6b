"""No password from a connection string reaches the agent's standard output or
standard error, whichever way an engine fails: a malformed string, a closed
port, a server that never answers, a refused login or a failed TLS set-up.
The password is written raw, percent-encoded and inside a longer encoded
one; its middle part is what is looked for, so no form of it can slip by."""
import json
import os
import signal
import socket
import subprocess
import time
import unittest

from engine_servers import FakeMongo, bson_python_missing
from harness import BIN, EVENT_CEILING, clean_env, free_port, messages, wait_until
from peers import AgentCase, Run, agent_env, mysql_refuser, pg_error

PW = "Pw-7c1e-SECRET"
PW_ENC = "Pw%2D7c1e%2DSECRET"  # decodes to PW
PW_ODD = "Pw-7c1e-SECRET:@/?#"
PW_AT = "Pw@7c1e-SECRET"  # an unescaped "@" that a parser may split at
PW_ODD_ENC = "Pw-7c1e-SECRET%3A%40%2F%3F%23"
MARKS = ("7c1e", "SECRET")  # in every form above, raw or encoded

# Inline PEM texts with the marks in every line: the key as long as a
# 2048-bit one, so its placeholder reads like the real thing.
PEM_KEY = ("-----BEGIN PRIVATE KEY-----\n" + "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC7c1eSECRETbKcwggSjAgEAAoIB\n" * 28
           + "-----END PRIVATE KEY-----\n")
PEM_CERT = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE7c1eSECRET\n-----END CERTIFICATE-----\n"

# The scripted MongoDB peer refuses every login.
MONGO_REFUSING = {"commands": {"saslStart": {"action": "fail", "reply": {
    "errmsg": {"$string": "Authentication failed."}, "code": {"$int32": 18},
    "codeName": {"$string": "AuthenticationFailed"}}}}}


def redis_refuser(conn, peer):
    while peer.recv(conn):
        conn.sendall(b"-WRONGPASS invalid username-password pair or user is disabled.\r\n")


def pg_refuser(answer_ssl):
    """Answers an SSLRequest with `answer_ssl` and any start-up with a refused login."""
    def serve(conn, peer):
        while True:
            data = peer.recv(conn)
            if not data:
                return
            if data == b"\x00\x00\x00\x08\x04\xd2\x16\x2f":
                conn.sendall(answer_ssl)
                if answer_ssl != b"N":
                    peer.hold(conn)
                    return
                continue
            conn.sendall(pg_error("28P01", 'password authentication failed for user "monitor"'))
            return
    return serve


def silent(conn, peer):
    peer.hold(conn)


def engine_secrets(closed):
    """(name, driver, url, shown, logged): no mark may show anywhere; `shown`
    are texts `check` must print for the entry (and its JSON carry), and the
    agent's log too when `logged` (a build error: the agent is silent about
    failing passes)."""
    on = f"127.0.0.1:{closed}"
    return [
        # "/", "?" or "#" left unescaped in a URL password: the parser takes
        # what precedes it for the port, or cuts the string there.
        ("redis password with a slash", "redis", f"redis://mon:{PW}/x9@{on}/0", [], True),
        ("redis password with a question mark", "redis", f"redis://mon:{PW}?x9@{on}/0", [], True),
        ("redis password with a hash", "redis", f"redis://mon:{PW}#x9@{on}/0", [], True),
        ("postgres password with a slash", "postgresql", f"postgresql://mon:{PW}/x9@{on}/postgres", [], False),
        ("postgres password with a question mark", "postgresql", f"postgresql://mon:{PW}?x9@{on}/postgres", [],
         False),
        ("postgres password with a hash", "postgresql", f"postgresql://mon:{PW}#x9@{on}/postgres", [], False),
        # Secrets the engines take from settings.
        ("postgres inline key and certificate", "postgres",
         f"host=127.0.0.1 port={closed} sslinline=true sslkey='{PEM_KEY}' sslcert='{PEM_CERT}'",
         ["sslkey='<private key, 1.7 kB>'", "sslcert='<certificate, "], False),
        ("postgres PASSWORD in capitals", "postgres", f"host=127.0.0.1 port={closed} user=mon PASSWORD={PW}",
         ["PASSWORD=xxxxx"], False),
        ("postgres passwd", "postgres", f"host=127.0.0.1 port={closed} user=mon passwd={PW}", ["passwd=xxxxx"], False),
        ("postgres percent-encoded key", "postgres", f"host=127.0.0.1 port={closed} pass%77ord={PW}",
         ["pass%77ord=xxxxx"], False),
        ("postgres percent-encoded query key", "postgresql", f"postgresql://mon@{on}/postgres?pass%77ord={PW_ENC}",
         ["pass%77ord=xxxxx"], False),
        ("postgres sslpassword", "postgres", f"host=127.0.0.1 port={closed} sslpassword='{PW}'", [], False),
        ("mongodb tlsCertificateKeyFilePassword", "mongodb",
         f"mongodb://{on}/?tlsCertificateKeyFilePassword={PW}", ["tlsCertificateKeyFilePassword=xxxxx"], False),
        ("mongodb tlsCertificateKeyFilePassword in small letters", "mongodb",
         f"mongodb://{on}/?tlscertificatekeyfilepassword={PW_ENC}", [], False),
        ("mongodb authMechanismProperties", "mongodb",
         f"mongodb://{on}/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:{PW}",
         ["AWS_SESSION_TOKEN:xxxxx"], False),
        # A MySQL DSN missing its "@": the password glued to the network name.
        ("mysql without its at sign", "mysql", f"monitor:{PW}tcp({on})/", ["unknown network"], False),
        # Short passwords masked only where they stand alone, and a user name
        # equal to the password masked with it (shown, it would show the password).
        ("a one-letter password", "redis", "redis://monitor:t@127.0.0.1:notaport/0",
         ['redis://monitor:xxxxx@127.0.0.1:notaport/0', 'invalid port ":notaport" after host'], True),
        ("a two-letter password", "redis", f"redis://monitor:it@{on}/0", [f"redis://monitor:xxxxx@{on}/0"], False),
        ("a user name equal to the password", "redis", "redis://samename7:samename7@127.0.0.1:notaport/0",
         ["redis://xxxxx:xxxxx@127.0.0.1:notaport/0"], True),
    ]


class SecretsTest(AgentCase):
    def assert_no_secret(self, name, text):
        for mark in MARKS:
            self.assertNotIn(mark, text, name)

    def test_no_failure_path_prints_the_password(self):
        closed = free_port()
        silent_peer = self.peer(silent)
        redis_no = self.peer(redis_refuser)
        mysql_no = self.peer(mysql_refuser)
        pg_n = self.peer(pg_refuser(b"N"))
        pg_tls_garbage = self.peer(pg_refuser(b"S\x15\x03\x03\x00\x02\x02\x28garbage"))
        s, r, m, pn, pg = silent_peer.port, redis_no.port, mysql_no.port, pg_n.port, pg_tls_garbage.port
        entries = {
            "redis": [
                ("redis", f"redis://:{PW}@127.0.0.1:bad"),
                ("redis", f"redis://monitor:{PW_ENC}@127.0.0.1:bad/0"),
                ("redis", f"redis://:{PW}@127.0.0.1:{closed}/0?read_timeout=soon"),
                ("redis", f"redis://:{PW}@127.0.0.1:{closed}/notanumber"),
                ("redis", f"redis://:{PW}%zz@127.0.0.1:{closed}/0"),
                ("redis", f"redis://:{PW}@127.0.0.1:{closed}/0"),
                ("redis", f"redis://monitor:{PW_ODD_ENC}@127.0.0.1:{s}/0"),
                ("redis", f"redis://monitor:{PW_ENC}@127.0.0.1:{r}/0"),
                ("redis", f"redis://:{PW}@127.0.0.1:{r}/0"),
                ("redis", f"rediss://:{PW}@127.0.0.1:{r}/0"),
                ("redis", f"redis://:{PW}@[::1:{closed}/0"),
                ("redis", f"redis://monitor:{PW_AT}@127.0.0.1:{closed}/0"),
                ("redis", f"redis://monitor:{PW_AT}@127.0.0.1:bad/0"),
                # User information without a colon: some clients take it as the password.
                ("redis", f"redis://{PW}@127.0.0.1:notaport/0"),
                ("redis", f"redis://{PW_ENC}@127.0.0.1:notaport/0"),
            ],
            "mysql": [
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{closed}/"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{closed})"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{closed})/?tls=bogus"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{closed})/?tls=%zz"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{closed})/?timeout=soon"),
                ("mysql", f"monitor:{PW}@udp(127.0.0.1:{closed})/"),
                ("mariadb", f"monitor:{PW}@tcp(127.0.0.1:{closed})/"),
                ("mysql", f"monitor:{PW_ODD}@tcp(127.0.0.1:{s})/"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{m})/"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{m})/?tls=true"),
                ("mysql", f"monitor:{PW}@tcp(127.0.0.1:{m})/?tls=skip-verify"),
                # The "@" forgotten: the credentials land where the network name belongs.
                ("mysql", f"monitor:{PW}/"),
                ("mysql", f"monitor:{PW_ENC}/"),
            ],
            "postgres": [
                ("postgresql", f"postgresql://monitor:{PW}@127.0.0.1:notaport/postgres"),
                ("postgresql", f"postgresql://monitor:{PW_AT}@127.0.0.1:{closed}/postgres"),
                ("postgresql", f"postgresql://monitor:{PW}%zz@127.0.0.1:{closed}/postgres"),
                ("postgresql", f"postgresql://monitor:{PW_ENC}@127.0.0.1:{closed}/postgres?sslmode=bogus"),
                ("postgres", f"host=127.0.0.1 port={closed} user=monitor password='{PW}"),
                ("postgres", f"host=127.0.0.1 port={closed} user=monitor password {PW}"),
                ("postgres", f"host=127.0.0.1 port={closed} password={PW} connect_timeout=soon"),
                ("postgres", f"host=127.0.0.1 port={closed} password = {PW} connect_timeout=soon"),
                ("postgres", f"host=127.0.0.1 port={closed} password='{PW}\\' x' connect_timeout=soon"),
                ("postgresql", f"postgresql://monitor:{PW}@127.0.0.1:{closed}/postgres?sslmode=disable"),
                ("postgresql", f"postgresql://monitor:{PW_ODD_ENC}@127.0.0.1:{s}/postgres?sslmode=disable"),
                ("postgresql", f"postgresql://monitor:{PW}@127.0.0.1:{pn}/postgres?sslmode=require"),
                ("postgresql", f"postgresql://monitor:{PW_ENC}@127.0.0.1:{pn}/postgres?sslmode=disable"),
                ("postgres", f"host=127.0.0.1 port={pn} user=monitor password={PW} sslmode=disable"),
                ("postgresql", f"postgresql://127.0.0.1:{pn}/postgres?user=monitor&password={PW}&sslmode=disable"),
                ("postgresql", f"postgresql://monitor:{PW}@127.0.0.1:{pg}/postgres?sslmode=require"),
                ("postgresql", f"postgresql://monitor:{PW}@127.0.0.1:{pg}/postgres?sslmode=verify-full"),
            ],
            "mongodb": [
                ("mongodb", f"mongodb://admin:{PW}@db:{PW}/"),
                ("mongodb", f"mongodb://admin:{PW}@127.0.0.1:bad/"),
                ("mongodb", f"mongodb://admin:{PW_AT}@127.0.0.1:{closed}/"),
                ("mongodb", f"mongodb://admin:{PW}%zz@127.0.0.1:{closed}/"),
                ("mongodb", f"mongodb://admin:{PW_ENC}@127.0.0.1:{closed}/?authMechanism=BOGUS"),
                ("mongodb", f"mongodb://admin:{PW}@127.0.0.1:{closed}/"),
                ("mongodb", f"mongodb://admin:{PW_ODD_ENC}@127.0.0.1:{s}/"),
                ("mongodb", f"mongodb://admin:{PW}@127.0.0.1:{r}/?tls=true"),
            ],
        }
        if not bson_python_missing():
            mongo = FakeMongo(MONGO_REFUSING, self.tmp.name)
            self.addCleanup(mongo.stop)
            entries["mongodb"] += [
                ("mongodb", f"mongodb://admin:{PW}@127.0.0.1:{mongo.port}/"),
                ("mongodb", f"mongodb://admin:{PW_ENC}@127.0.0.1:{mongo.port}/?authSource=admin"),
            ]
        elif os.environ.get("CI"):
            self.fail("python3-bson is not installed")

        # One agent per engine, side by side. Every entry gets its pass: the
        # tick that is running when SIGTERM arrives goes through the whole list.
        # Each also keeps a status file, logs its changes and tells a socket
        # standing for the service manager: none of these may show one either.
        runs = {}
        notices = {}
        for engine, list_ in entries.items():
            sink = self.sink()
            rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.addCleanup(rx.close)
            rx.bind(os.path.join(self.tmp.name, f"{engine}.notify"))
            notices[engine] = rx
            runs[engine] = (Run(self, engine, list_, sink.url,
                                ZELVORA_STATUS_FILE=os.path.join(self.tmp.name, f"{engine}.status.json"),
                                ZELVORA_LOG_CHANGES="1", NOTIFY_SOCKET=rx.getsockname()), sink)
        time.sleep(6.5)
        for run, _ in runs.values():
            run.agent.signal(signal.SIGTERM)
        for engine, (run, sink) in runs.items():
            with self.subTest(engine):
                self.assertEqual(run.agent.wait(timeout=120), 0)
                out, err = run.agent.stdout(), run.agent.stderr()
                self.assert_no_secret("stdout", out)
                self.assert_no_secret("stderr", err)
                logged = messages(err)
                self.assertEqual(logged[-1], "zelvora agent shutting down")
                # Every entry was either loaded or rejected with its error logged.
                self.assertEqual(len([m for m in logged if m.startswith("dbmanager: ")]),
                                 len(entries[engine]), err)
                self.assertEqual(len(sink.wait_requests(1, 5)), 1)
                self.assert_no_secret("delivery", json.dumps(sink.requests()))
                self.assertTrue(any(m.startswith("monitor ") and ": failing: " in m for m in logged), err)
                status_path = os.path.join(self.tmp.name, f"{engine}.status.json")
                with open(status_path, encoding="utf-8") as f:
                    doc = f.read()
                self.assert_no_secret("status file", doc)
                self.assertIn('"failing"', doc)
                sent = []
                notices[engine].setblocking(False)
                while True:
                    try:
                        sent.append(notices[engine].recv(65536).decode("utf-8", "replace"))
                    except BlockingIOError:
                        break
                self.assertTrue(any(n.startswith("STATUS=") for n in sent), sent)
                self.assert_no_secret("STATUS=", "\n".join(sent))
                for args in ([], ["--json"]):
                    p = subprocess.run([BIN, "status", "--status-file", status_path, *args], env=clean_env(),
                                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
                    self.assertIn(p.returncode, (1, 2, 3), p.stdout + p.stderr)
                    self.assert_no_secret("zelvora status " + " ".join(args), p.stdout + p.stderr)

    def test_every_secret_the_engines_accept_stays_hidden_in_every_output(self):
        table = engine_secrets(free_port())
        path = os.path.join(self.tmp.name, "engine-secrets.json")
        with open(path, "w") as f:
            json.dump([{"driver": d, "url": u} for _, d, u, _, _ in table], f)

        sink = self.sink()
        agent = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=path))
        built = lambda: len([m for m in messages(agent.stderr(), complete_only=True) if m.startswith("dbmanager: ")])
        wait_until(lambda: built() >= len(table), EVENT_CEILING)
        agent.signal(signal.SIGTERM)
        with self.subTest(program="agent"):
            self.assertEqual(agent.wait(timeout=120), 0)
            err = agent.stderr()
            self.assert_no_secret("stdout", agent.stdout())
            self.assert_no_secret("stderr", err)
            self.assertEqual(built(), len(table), err)
            for name, _, _, shown, logged in table:
                for text in shown if logged else ():
                    self.assertIn(text, err, name)
            self.assert_no_secret("delivery", json.dumps(sink.wait_requests(1, 5)))

        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="a", ZELVORA_API_TOKEN="tok-1")
        for form in ("text", "json"):
            with self.subTest(program="check " + form):
                p = subprocess.run([BIN, "check", "--db-config", path] + (["--json"] if form == "json" else []),
                                   env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assert_no_secret("stdout", p.stdout)
                self.assert_no_secret("stderr", p.stderr)
                if form == "text":
                    for name, _, _, shown, _ in table:
                        for text in shown:
                            self.assertIn(text, p.stdout, name)
                    continue
                monitors = json.loads(p.stdout)["monitors"]
                self.assertEqual(len(monitors), len(table))
                for m, (name, driver, _, shown, logged) in zip(monitors, table):
                    self.assertEqual(m["driver"], driver)
                    for text in shown:
                        # A build error's text is the one the agent logs.
                        self.assertIn(text, m["error"] if logged else m["url"] + "\n" + m["error"], name)

        with self.subTest(program="db list"):
            with open(path, "rb") as f:
                stored = f.read()
            p = subprocess.run([BIN, "db", "--db-config", path, "list"], env=clean_env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assert_no_secret("stdout", p.stdout)
            self.assert_no_secret("stderr", p.stderr)
            for _, driver, _, _, _ in table:
                self.assertIn(driver, p.stdout)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), stored, "listing leaves the file as it was")

        added = os.path.join(self.tmp.name, "added-secrets.json")
        for name, driver, url, _, _ in table:
            for args in (["add", driver, url], ["remove", driver]):
                with self.subTest(name, program="db " + args[0]):
                    p = subprocess.run([BIN, "db", "--db-config", added, *args], env=clean_env(),
                                       capture_output=True, text=True, timeout=30)
                    # db add takes no line breaks (an inline key has them): it
                    # refuses the string, and its refusal must not show it either.
                    refused = args[0] == "add" and "\n" in url
                    self.assertEqual(p.returncode, 1 if refused else 0, p.stderr)
                    self.assert_no_secret("stdout", p.stdout)
                    self.assert_no_secret("stderr", p.stderr)

    # The monitor list itself broken around a password: the reader's error
    # names a line and a column, never the text it read.
    MALFORMED_LISTS = [
        ("raw TAB inside a URL", f'[{{"driver": "postgres", "url": "postgres://u:{PW}\t@h/db"}}]'),
        ("backslash in a password", f'[{{"driver": "redis", "url": "redis://:{PW}\\q@h/0"}}]'),
        ("file cut short in a password", f'[{{"driver": "redis", "url": "redis://:{PW}'),
        ("raw newline after a password", f'[{{"driver": "mysql", "url": "monitor:{PW}\n@tcp(h)/"}}]'),
    ]

    def test_a_malformed_monitor_list_is_reported_without_its_text(self):
        runs = []
        for name, text in self.MALFORMED_LISTS:
            path = os.path.join(self.tmp.name, f"{len(runs)}.json")
            with open(path, "w") as f:
                f.write(text)
            sink = self.sink()
            agent = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=path))
            runs.append((name, path, agent, sink))
        for name, path, agent, sink in runs:
            with self.subTest(name, program="agent"):
                self.assertTrue(agent.wait_for_line("dbmanager: invalid config: parse error", timeout=30),
                                agent.stderr())
                agent.signal(signal.SIGTERM)
                self.assertEqual(agent.wait(timeout=30), 0)
                self.assert_no_secret("stdout", agent.stdout())
                self.assert_no_secret("stderr", agent.stderr())
                self.assertEqual(len(sink.wait_requests(1, 5)), 1)
                self.assert_no_secret("delivery", json.dumps(sink.requests()))
            for args in (["list"], ["add", "sqlite", "/tmp/x.db"], ["remove", "redis"]):
                with self.subTest(name, program="db " + args[0]):
                    p = subprocess.run([BIN, "db", "--db-config", path, *args], env=clean_env(),
                                       capture_output=True, text=True, timeout=30)
                    self.assertNotEqual(p.returncode, 0, p.stdout)
                    self.assertIn("read config: parse error at line", p.stderr)
                    self.assert_no_secret("stdout", p.stdout)
                    self.assert_no_secret("stderr", p.stderr)

    def test_db_add_does_not_echo_the_password(self):
        path = os.path.join(self.tmp.name, "added.json")
        for driver, url in [
            ("redis", f"redis://:{PW}@127.0.0.1:6379/0"),
            ("mysql", f"monitor:{PW_ENC}@tcp(127.0.0.1:3306)/"),
            ("postgres", f"host=127.0.0.1 password='{PW}"),
            ("mongodb", f"mongodb://admin:{PW_ODD_ENC}@127.0.0.1:27017/"),
            ("unknown", f"x://:{PW}@y"),
        ]:
            with self.subTest(driver):
                p = subprocess.run([BIN, "db", "--db-config", path, "add", driver, url],
                                   env=clean_env(), capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, f"added {driver} \u2192 {path}\n")
                self.assert_no_secret("stdout", p.stdout)
                self.assert_no_secret("stderr", p.stderr)


if __name__ == "__main__":
    unittest.main()
