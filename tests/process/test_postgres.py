"""The agent with PostgreSQL entries against a throwaway PostgreSQL 15 server
started here: readings reach the payload under driver code 2, the client's
variables are taken from the agent's environment at start-up, a refused one
stops every connection without stopping the agent, and no output carries the
password."""
import os
import unittest
import urllib.parse

from engine_servers import PG_BIN_DIR as BIN_DIR, PG_PASSWORD as PASSWORD, PG_USER as USER, Postgres
from harness import ServerAgentTest, find, messages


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
        return a.stderr() + a.stdout(), self.one_payload(sink)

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
