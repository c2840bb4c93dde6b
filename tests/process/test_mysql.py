"""The agent with MySQL/MariaDB entries against a throwaway MariaDB server
started here: readings reach the payload, malformed strings are logged with
the password masked and skipped."""
import unittest

from engine_servers import MYSQL_PASSWORD as PASSWORD, MariaDB
from harness import ServerAgentTest, find, messages


class MySQLAgentTest(ServerAgentTest):
    packages = "package mariadb-server"

    @classmethod
    def missing_programs(cls):
        return [p for p in ("mariadbd", "mariadb-install-db", "mariadb") if not find(p)]

    @classmethod
    def start_server(cls):
        return MariaDB()

    def test_mariadb_entry_delivers_driver_1_and_plausible_figures(self):
        secret = "hunter22"
        self.write_list([
            ("mariadb", self.server.dsn()),
            ("mysql", "u:pw9@tcp(127.0.0.1:3306)"),
            ("mysql", f"u:{secret}@tcp(127.0.0.1:3306)/?parseTime={secret}"),
        ])
        a, sink = self.run_one_tick({"ZELVORA_DB_CONFIG": self.list_path}, "dbmanager: loaded mariadb")
        err = a.stderr()
        self.assertNotIn(PASSWORD, err)
        self.assertNotIn(secret, err)
        self.assertEqual(messages(err), [
            "zelvora agent starting",
            f"db config: {self.list_path}",
            "dbmanager: loaded mariadb",
            "dbmanager: mysql: invalid DSN: missing the slash separating the database name",
            "dbmanager: mysql: invalid bool value: xxxxx",
            "zelvora agent shutting down",
        ])
        payload = self.one_payload(sink)
        self.assertEqual(payload["db_driver"], 1)
        # The agent's own connection out of the default limit of 151.
        self.assertGreaterEqual(payload["db_conn_pct"], 100 / 151 - 1e-9)
        self.assertLess(payload["db_conn_pct"], 10)
        self.assertGreaterEqual(payload["db_threads_running"], 1)
        self.assertEqual(payload["db_slow_queries"], 0)  # one pass, or a baseline and no slow statement
        self.assertGreaterEqual(payload["db_size_bytes"], 16384)


if __name__ == "__main__":
    unittest.main()
