"""The agent with PostgreSQL entries against a throwaway PostgreSQL 15 server
started here: readings reach the payload under driver code 2, the client's
variables are taken from the agent's environment at start-up, a refused one
stops every connection without stopping the agent, and no output carries the
password."""
import json
import os
import shutil
import signal
import subprocess
import unittest
import urllib.parse

from harness import ServerAgentTest, ThrowawayServer, find, messages

BIN_DIR = "/usr/lib/postgresql/15/bin"
USER = "monitor"
PASSWORD = "Pg:p@ss/w0rd'x"


class Postgres(ThrowawayServer):
    """postgres on a free loopback port with its own data and socket
    directories; run as root, its programs run as the postgres account."""

    what = "postgres"
    dir_prefix = "zelvora-pgproc-"
    output_file = "server.log"
    stop_signal = signal.SIGINT  # fast shutdown
    ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LC_ALL": "C"}

    def prepare(self):
        os.chmod(self.dir, 0o755)
        self.as_root = os.geteuid() == 0
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        os.mkdir(self.sock)
        if self.as_root:
            for d in (self.dir, self.sock):
                shutil.chown(d, "postgres", "postgres")
        subprocess.run(self.wrap([f"{BIN_DIR}/initdb", "-D", self.data, "-U", "postgres", "-A", "trust", "-E",
                                  "UTF8", "--locale=C", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.ENV, cwd="/tmp",
                       timeout=120)
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write(f"local all all trust\nhost all {USER} 127.0.0.1/32 scram-sha-256\n")

    def command(self):
        return self.wrap([f"{BIN_DIR}/postgres", "-D", self.data, "-p", str(self.port), "-k", self.sock,
                          "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "shared_buffers=8MB",
                          "-c", "max_connections=20", "-c", "superuser_reserved_connections=0"])

    def popen_options(self):
        return {"env": self.ENV, "cwd": "/tmp"}

    def ready(self):
        return self.sql("SELECT 1", check=False).returncode == 0

    def started(self):
        literal = PASSWORD.replace("'", "''")
        self.sql(f"CREATE ROLE {USER} LOGIN PASSWORD '{literal}'")

    def log_tail(self):
        return self.read_tail("server.log")

    def wrap(self, args):
        if not self.as_root:
            return args
        return [find("setpriv"), "--reuid=postgres", "--regid=postgres", "--clear-groups", "--", *args]

    def sql(self, statement, check=True):
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PGPASSFILE": "/nonexistent/pgpass"}
        return subprocess.run([find("psql"), "-X", "-q", "-A", "-t", "-h", self.sock, "-p", str(self.port),
                               "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", statement],
                              check=check, capture_output=True, text=True, timeout=30, env=env)


class PostgresAgentTest(ServerAgentTest):
    packages = "packages postgresql-15, util-linux"

    @classmethod
    def missing_programs(cls):
        missing = [p for p in (f"{BIN_DIR}/initdb", f"{BIN_DIR}/postgres") if not os.access(p, os.X_OK)]
        missing += [p for p in ("psql",) if not find(p)]
        if os.geteuid() == 0 and not find("setpriv"):
            missing.append("setpriv")
        return missing

    @classmethod
    def start_server(cls):
        return Postgres()

    def url(self, password=PASSWORD, port=True):
        host = f"127.0.0.1:{self.server.port}" if port else "127.0.0.1"
        return f"postgresql://{USER}:{urllib.parse.quote(password, safe='')}@{host}/postgres?sslmode=disable"

    def run_agent(self, entries, **env):
        self.write_list(entries)
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path, "PGPASSFILE": "/nonexistent/pgpass", **env},
                                    "dbmanager: loaded")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        return a.stderr() + a.stdout(), json.loads(reqs[0]["body"])

    def test_postgresql_entry_delivers_driver_2_and_plausible_figures(self):
        # The port comes from PGPORT in the agent's environment: the string has none.
        out, payload = self.run_agent([
            ("postgresql", self.url(port=False)),
            ("postgres", self.url(password="wrong-Secret9")),
        ], PGPORT=str(self.server.port))
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(urllib.parse.quote(PASSWORD, safe=""), out)
        self.assertNotIn("wrong-Secret9", out)
        self.assertEqual(messages(out), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded postgresql",
            "dbmanager: loaded postgres",
            "zelvora agent shutting down",
        ])
        self.assertEqual(payload["db_driver"], 2)
        # Our own connection among max_connections 20 (the second entry never connects).
        self.assertGreaterEqual(payload["db_conn_pct"], 5)
        self.assertLess(payload["db_conn_pct"], 50)
        self.assertGreaterEqual(payload["db_threads_running"], 1)
        self.assertEqual(payload["db_slow_queries"], 0)
        self.assertGreater(payload["db_size_bytes"], 1_000_000)

    def test_refused_variable_stops_connections_not_the_agent(self):
        out, payload = self.run_agent([("postgresql", self.url())], PGSERVICE="monitoring")
        self.assertEqual(messages(out), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded postgresql",
            "zelvora agent shutting down",
        ])
        self.assertNotIn("db_driver", payload)
        self.assertNotIn("db_size_bytes", payload)
        self.assertGreater(payload["uptime"], 0)


if __name__ == "__main__":
    unittest.main()
