"""The agent with MySQL/MariaDB entries against a throwaway MariaDB server
started here: readings reach the payload, malformed strings are logged with
the password masked and skipped."""
import json
import os
import shutil
import subprocess
import unittest

from harness import ServerAgentTest, ThrowawayServer, find, messages

PASSWORD = "Mon:p@ss/w0rd"


class MariaDB(ThrowawayServer):
    """mariadbd on a free loopback port with its own data directory; run as
    root it drops to the nobody account, which it does by itself."""

    what = "mariadbd"
    dir_prefix = "zelvora-mariadb-"
    output_file = "server.out"
    SMALL = ["--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]

    def prepare(self):
        os.chmod(self.dir, 0o755)
        as_root = os.geteuid() == 0
        if as_root:
            shutil.chown(self.dir, "nobody")
        self.user_opt = ["--user=nobody"] if as_root else []
        self.socket = os.path.join(self.dir, "sock")
        subprocess.run([find("mariadb-install-db"), "--no-defaults", f"--datadir={self.dir}/data",
                        "--auth-root-authentication-method=normal", "--skip-test-db", *self.SMALL, *self.user_opt],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def command(self):
        return [find("mariadbd"), "--no-defaults", f"--datadir={self.dir}/data", f"--port={self.port}",
                "--bind-address=127.0.0.1", f"--socket={self.socket}", f"--pid-file={self.dir}/pid",
                f"--log-error={self.dir}/error.log", "--skip-name-resolve", "--innodb-use-native-aio=0",
                *self.SMALL, *self.user_opt]

    def ready(self):
        return os.path.exists(self.socket) and self.admin("SELECT 1", check=False).returncode == 0

    def started(self):
        self.admin(f"CREATE USER 'monitor'@'%' IDENTIFIED BY '{PASSWORD}';"
                   "CREATE DATABASE zelvora_t; USE zelvora_t;"
                   "CREATE TABLE filler (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;"
                   "INSERT INTO filler SELECT seq, REPEAT('x', 200) FROM seq_1_to_500;"
                   "GRANT SELECT ON zelvora_t.* TO 'monitor'@'%';")

    def log_tail(self):
        return self.read_tail("error.log")

    def admin(self, sql, check=True):
        return subprocess.run([find("mariadb"), "--no-defaults", "--protocol=socket", f"--socket={self.socket}",
                               "--user=root", "--batch", "--skip-column-names", f"--execute={sql}"],
                              check=check, capture_output=True, text=True, timeout=30)

    def dsn(self, rest=""):
        return f"monitor:{PASSWORD}@tcp(127.0.0.1:{self.port})/{rest}"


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
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        payload = json.loads(reqs[0]["body"])
        self.assertEqual(payload["db_driver"], 1)
        # The agent's own connection out of the default limit of 151.
        self.assertGreaterEqual(payload["db_conn_pct"], 100 / 151 - 1e-9)
        self.assertLess(payload["db_conn_pct"], 10)
        self.assertGreaterEqual(payload["db_threads_running"], 1)
        self.assertEqual(payload["db_slow_queries"], 0)  # one pass, or a baseline and no slow statement
        self.assertGreaterEqual(payload["db_size_bytes"], 16384)


if __name__ == "__main__":
    unittest.main()
