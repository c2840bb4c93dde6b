"""The agent with MySQL/MariaDB entries against a throwaway MariaDB server
started here: readings reach the payload, malformed strings are logged with
the password masked and skipped."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import ServerAgentTest, find, free_port, messages

PASSWORD = "Mon:p@ss/w0rd"


class MariaDB:
    """mariadbd on a free loopback port with its own data directory; run as
    root it drops to the nobody account, which it does by itself."""

    def __init__(self):
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="zelvora-mariadb-")
        os.chmod(self.dir, 0o755)
        as_root = os.geteuid() == 0
        if as_root:
            shutil.chown(self.dir, "nobody")
        user_opt = ["--user=nobody"] if as_root else []
        small = ["--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]
        subprocess.run([find("mariadb-install-db"), "--no-defaults", f"--datadir={self.dir}/data",
                        "--auth-root-authentication-method=normal", "--skip-test-db", *small, *user_opt],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.port = free_port()
        self.socket = os.path.join(self.dir, "sock")
        with open(os.path.join(self.dir, "server.out"), "wb") as out:
            self.proc = subprocess.Popen(
                [find("mariadbd"), "--no-defaults", f"--datadir={self.dir}/data", f"--port={self.port}",
                 "--bind-address=127.0.0.1", f"--socket={self.socket}", f"--pid-file={self.dir}/pid",
                 f"--log-error={self.dir}/error.log", "--skip-name-resolve", "--innodb-use-native-aio=0",
                 *small, *user_opt],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("mariadbd exited: " + self.error_log())
            if os.path.exists(self.socket) and self.admin("SELECT 1", check=False).returncode == 0:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("mariadbd did not answer: " + self.error_log())
            time.sleep(0.05)
        self.admin(f"CREATE USER 'monitor'@'%' IDENTIFIED BY '{PASSWORD}';"
                   "CREATE DATABASE zelvora_t; USE zelvora_t;"
                   "CREATE TABLE filler (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;"
                   "INSERT INTO filler SELECT seq, REPEAT('x', 200) FROM seq_1_to_500;"
                   "GRANT SELECT ON zelvora_t.* TO 'monitor'@'%';")

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def admin(self, sql, check=True):
        return subprocess.run([find("mariadb"), "--no-defaults", "--protocol=socket", f"--socket={self.socket}",
                               "--user=root", "--batch", "--skip-column-names", f"--execute={sql}"],
                              check=check, capture_output=True, text=True, timeout=30)

    def dsn(self, rest=""):
        return f"monitor:{PASSWORD}@tcp(127.0.0.1:{self.port})/{rest}"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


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
