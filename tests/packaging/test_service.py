"""The packaged service under a real systemd: a throwaway container (an
overlay of this system's root with a tmpfs on top, booted by systemd-nspawn
with its own network) installs the .deb and runs zelvora.service in its
sandbox. Unconfigured, the service fails once and stays down; configured,
it reads /proc and "/", reaches MariaDB, PostgreSQL and Redis over their
Unix sockets, sees an SQLite file under /home but not one in /tmp, runs
unprivileged, and delivers to a sink when stopped; on that configured
host the process test of the built-in monitor list path still passes.
Without any engine client library the package still installs and the agent
runs on with the engines it can load.

Needs root and systemd-nspawn; runs only in CI (CI set) or with
ZELVORA_PACKAGE_TEST=1. Nothing is written to this system: the container's
writes go to a tmpfs in a private mount namespace."""
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("ZELVORA_BUILD_DIR", "")
SOURCE = os.environ.get("ZELVORA_SOURCE_DIR", "")
SANITIZED = os.environ.get("ZELVORA_SANITIZE", "")
WANTED = bool(os.environ.get("CI")) or os.environ.get("ZELVORA_PACKAGE_TEST") == "1"

TOKEN = "service-test-token"
BOOT_SCRIPT = """\
set -e
mount -t tmpfs tmpfs "$1/layer"
mkdir "$1/layer/up" "$1/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$1/layer/up,workdir=$1/layer/work" "$1/root"
exec systemd-nspawn -D "$1/root" -M "$2" --register=no --keep-unit --link-journal=no --private-network \\
  --bind-ro="$1/pkg:/zt/pkg" --bind-ro="$3:/zt/scripts" --bind-ro="$4:/zt/tests" --bind="$1/shared:/zt/shared" \\
  --console=pipe -b -- systemd.unit=basic.target
"""


class Container:
    """A booted container; commands run in it through nsenter."""

    def __init__(self, package):
        self.dir = tempfile.mkdtemp(prefix="zelvora-nspawn-")
        for sub in ["layer", "root", "pkg", "shared"]:
            os.mkdir(os.path.join(self.dir, sub))
        shutil.copy(package, os.path.join(self.dir, "pkg"))
        self.log = open(os.path.join(self.dir, "nspawn.log"), "wb")
        name = f"zelvora-test-{os.getpid()}"
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", BOOT_SCRIPT, "boot", self.dir, name,
             os.path.join(SOURCE, "scripts"), os.path.join(SOURCE, "tests", "process")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and self.proc.poll() is None:
            self.leader = self.leader or self.find_leader()
            if self.leader:
                state = self.sh("systemctl is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.5)
        self.stop()
        raise AssertionError(f"the container did not boot:\n{self.log_text()}")

    def find_leader(self):
        """The container's init: the child of systemd-nspawn, itself the
        child of the shell that unshare started (exec keeps its pid)."""
        for pid in self.children(self.proc.pid):
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "systemd":
                    return pid
        return None

    @staticmethod
    def children(pid):
        try:
            kids = []
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    kids += [int(k) for k in f.read().split()]
            return kids
        except OSError:
            return []

    def sh(self, script, check=True, timeout=120):
        done = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "sh", "-c", script],
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"},
                              capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"in the container: {script}\nstatus {done.returncode}\n{done.stdout}{done.stderr}")
        return done

    def unit(self, name, *props):
        out = self.sh(f"systemctl show {name} -p {','.join(props)}").stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_until(self, what, script, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sh(script, check=False).returncode == 0:
                return
            time.sleep(0.5)
        raise AssertionError(f"in the container, {what} did not happen within {timeout} s")

    def start_redis(self):
        """A Redis server on a Unix socket only, open to every account."""
        self.sh("mkdir -p /run/redis && redis-server --port 0 --unixsocket /run/redis/zt.sock --unixsocketperm 777 "
                "--save '' --daemonize yes --logfile /run/redis/zt.log")
        self.wait_until("Redis answering", "redis-cli -s /run/redis/zt.sock ping")

    def start_sink(self):
        """The project's sink, recording to the shared directory; its port."""
        self.sh("setsid -f python3 /zt/scripts/sink --token " + TOKEN +
                " --port-file /zt/shared/port --record /zt/shared/requests.jsonl --quiet </dev/null >/dev/null 2>&1")
        self.wait_until("the sink listening", "test -s /zt/shared/port")
        with open(self.shared("port")) as f:
            return f.read().strip()

    def requests(self):
        """What the sink received, oldest first."""
        with open(self.shared("requests.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def shared(self, name):
        return os.path.join(self.dir, "shared", name)

    def log_text(self):
        with open(os.path.join(self.dir, "nspawn.log"), errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        if self.leader and self.proc.poll() is None:
            self.sh("systemctl poweroff", check=False, timeout=30)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        if not WANTED:
            self.skipTest("boots a container: runs only with CI or ZELVORA_PACKAGE_TEST=1")
        if SANITIZED:
            self.skipTest(f"a {SANITIZED}-sanitizer build is not installed as a package")
        if os.geteuid() != 0:
            self.skipTest("systemd-nspawn needs root")
        if not BUILD or not SOURCE:
            self.fail("ZELVORA_BUILD_DIR and ZELVORA_SOURCE_DIR must be set")
        if not shutil.which("systemd-nspawn"):
            self.fail("systemd-nspawn is missing (scripts/setup installs systemd-container)")
        out = tempfile.mkdtemp(prefix="zelvora-deb-")
        self.addCleanup(shutil.rmtree, out, True)
        done = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.container = Container(glob.glob(os.path.join(out, "zelvora_*.deb"))[0])
        self.addCleanup(self.container.stop)

    def test_unconfigured_then_configured_service(self):
        c = self.container
        c.sh("dpkg -i /zt/pkg/zelvora_*.deb")
        self.assertEqual(c.sh("systemctl is-enabled zelvora", check=False).stdout.strip(), "enabled")
        self.assertEqual(c.sh("systemctl is-active zelvora", check=False).stdout.strip(), "inactive",
                         "installation started an unconfigured service")

        with self.subTest("unconfigured: one failed start, no restarts"):
            # The agent exits before READY=1, so the start job itself fails.
            c.sh("systemctl start zelvora", check=False)
            restart_sec = int(re.search(r"(?m)^RestartSec=(\d+)s$",
                                        c.sh("cat /usr/lib/systemd/system/zelvora.service").stdout).group(1))
            time.sleep(restart_sec + 5)
            self.assertEqual(c.unit("zelvora", "ActiveState", "Result", "ExecMainStatus", "NRestarts"),
                             {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "1",
                              "NRestarts": "0"})
            journal = c.sh("journalctl -u zelvora -o cat --no-pager").stdout
            self.assertEqual(journal.count("configuration error: ZELVORA_ENDPOINT not set"), 1, journal)

        # The databases, as their Debian services lay them out, and the
        # accounts the monitors log in with.
        c.sh("systemctl start mariadb postgresql")
        c.wait_until("MariaDB answering", "mariadb -e 'select 1'")
        c.wait_until("PostgreSQL answering", "runuser -u postgres -- psql -Atc 'select 1'")
        c.sh("mariadb -e \"CREATE USER monitor@localhost IDENTIFIED BY 'pw'\"")
        c.sh("runuser -u postgres -- psql -qc 'CREATE ROLE zelvora LOGIN'")
        c.start_redis()
        c.sh("mkdir -p /home/zt && head -c 12288 /dev/zero >/home/zt/app.db && head -c 4096 /dev/zero >/tmp/app.db")
        port = c.start_sink()

        # Order matters for the size: the last monitor that reads one wins.
        # The /home file must be seen (read-only home) and the /tmp one not
        # (private /tmp), so the size left is the /home file's.
        c.sh(f"""cat >/etc/zelvora/agent.env <<'EOF'
ZELVORA_ENDPOINT=http://localhost:{port}
ZELVORA_AGENT_ID=service-test
ZELVORA_API_TOKEN={TOKEN}
EOF
zelvora db add mysql 'monitor:pw@unix(/run/mysqld/mysqld.sock)/'
zelvora db add postgres 'host=/var/run/postgresql dbname=postgres'
zelvora db add redis unix:/run/redis/zt.sock
zelvora db add sqlite /home/zt/app.db
""")
        # A second sqlite monitor: "db add" would replace the first.
        c.sh("""python3 - <<'EOF'
import json
entries = json.load(open("/etc/zelvora/databases.json"))
entries.append({"driver": "sqlite", "url": "/tmp/app.db"})
open("/etc/zelvora/databases.json", "w").write(json.dumps(entries))
EOF""")
        c.sh("systemctl restart zelvora")

        with self.subTest("every monitor reached its database through the sandbox"):
            c.wait_until("a MariaDB session of the monitor",
                         "mariadb -Ne \"select 1 from information_schema.processlist where user='monitor'\" | grep -q 1")
            c.wait_until("a PostgreSQL session of zelvora",
                         "runuser -u postgres -- psql -Atc \"select 1 from pg_stat_activity where usename='zelvora'\""
                         " | grep -q 1")
            c.wait_until("a Redis INFO from the agent", "redis-cli -s /run/redis/zt.sock client list | grep -q cmd=info")
            log = c.sh("journalctl -u zelvora -o cat --no-pager").stdout
            for driver in ["mysql", "postgres", "redis", "sqlite"]:
                self.assertIn(f"dbmanager: loaded {driver}", log)

        with self.subTest("unprivileged and confined"):
            pid = c.unit("zelvora", "MainPID")["MainPID"]
            status = c.sh(f"cat /proc/{pid}/status").stdout
            fields = dict(re.findall(r"(?m)^(\w+):\s+(.*)$", status))
            uid = c.sh("id -u zelvora").stdout.strip()
            self.assertEqual(fields["Uid"].split()[0], uid)
            self.assertNotEqual(uid, "0")
            self.assertEqual(fields["CapEff"], "0000000000000000")
            self.assertEqual(fields["NoNewPrivs"], "1")
            self.assertEqual(fields["Seccomp"], "2")

        with self.subTest("the service manager and the status file say how it is doing"):
            # The /tmp file is out of the sandbox's sight: that monitor fails, the rest are ok.
            c.wait_until("the status line", "systemctl show zelvora -p StatusText | grep -q 'monitors 4 of 5 ok'")
            text = c.unit("zelvora", "StatusText")["StatusText"]
            self.assertIn("sqlite #5: stat /tmp/app.db: No such file or directory", text)
            self.assertEqual(c.unit("zelvora", "Type", "WatchdogUSec", "NotifyAccess"),
                             {"Type": "notify", "WatchdogUSec": "30s", "NotifyAccess": "main"})
            self.assertEqual(c.sh("stat -c '%a %U %G' /run/zelvora /run/zelvora/status.json").stdout,
                             "750 zelvora zelvora\n640 zelvora zelvora\n")
            shown = c.sh("runuser -u zelvora -- zelvora status", check=False)
            self.assertEqual(shown.returncode, 1, shown.stdout + shown.stderr)
            self.assertTrue(shown.stdout.startswith("WARNING: "), shown.stdout)
            self.assertIn("sqlite #5", shown.stdout.split("\n")[0])
            self.assertNotIn("pw@", shown.stdout)

        time.sleep(6)  # one more full pass after the last session showed up
        c.sh("systemctl stop zelvora")
        with self.subTest("a clean stop with the final delivery"):
            self.assertEqual(c.unit("zelvora", "Result", "ExecMainStatus"),
                             {"Result": "success", "ExecMainStatus": "0"})
            requests = c.requests()
            self.assertTrue(requests, "nothing was delivered")
            last = requests[-1]
            self.assertEqual((last["method"], last["path"], last["status"]),
                             ("PUT", "/api/v1/agents/service-test", 200))
            body = json.loads(last["body"])
            self.assertGreater(body["mem_avg"], 0)   # /proc/meminfo was read
            self.assertGreater(body["disk_avg"], 0)  # "/" was stat'ed
            self.assertGreater(body["uptime"], 0)
            self.assertEqual(body["db_driver"], 1)
            self.assertEqual(body["db_size_bytes"], 12288)

        with self.subTest("the check as the service runs: its account, agent.env handed over by root"):
            before = len(c.requests())
            done = c.sh("cat /etc/zelvora/agent.env | runuser -u zelvora -- zelvora check --env-file - --json --deliver",
                        check=False)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn(TOKEN, done.stdout + done.stderr)
            self.assertNotIn("pw@", done.stdout)
            report = json.loads(done.stdout)
            # PostgreSQL's peer authentication lets in the zelvora account only.
            self.assertEqual([(m["driver"], m["ok"]) for m in report["monitors"]],
                             [("mysql", True), ("postgres", True), ("redis", True), ("sqlite", True),
                              ("sqlite", True)])
            self.assertEqual(report["delivery"]["http_status"], 200)
            sent = c.requests()[before:]
            self.assertEqual([r["body"] for r in sent], [report["payload"]])
            self.assertEqual(c.sh("stat -c '%a %U' /etc/zelvora/agent.env").stdout, "600 root\n")

        with self.subTest("the built-in-default process test, on this configured host"):
            # Its default-path cases must see a /etc/zelvora of their own, not
            # the five monitors and the agent.env listed here.
            done = c.sh("cd /zt/tests && CI=1 PYTHONDONTWRITEBYTECODE=1 ZELVORA_BIN=/usr/bin/zelvora "
                        "ZELVORA_SINK=/zt/scripts/sink python3 -m unittest "
                        "test_agent.StartUpTest.test_start_lines_and_monitor_list_path_precedence 2>&1",
                        check=False, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertNotIn("skipped", done.stdout)

    def test_installs_and_runs_without_any_engine_client_library(self):
        # A host that monitors no MySQL, PostgreSQL or MongoDB server has
        # none of their client libraries: the package installs there, "db"
        # works, and the agent delivers with the engines it can load. An
        # engine whose library is missing says which package to install.
        c = self.container
        c.sh("dpkg --purge --force-depends libmariadb3 libpq5 libmongoc-1.0-0 libbson-1.0-0")
        self.assertEqual(c.sh("ldconfig -p | grep -E 'lib(mariadb|pq|mongoc-1|bson-1)\\.so' || true").stdout, "")
        c.sh("dpkg -i /zt/pkg/zelvora_*.deb")
        self.assertEqual(c.sh("zelvora db list").stdout, "no database monitors configured\n")

        c.start_redis()
        c.sh("mkdir -p /home/zt && head -c 8192 /dev/zero >/home/zt/app.db")
        port = c.start_sink()
        c.sh(f"""cat >/etc/zelvora/agent.env <<'EOF'
ZELVORA_ENDPOINT=http://localhost:{port}
ZELVORA_AGENT_ID=engineless
ZELVORA_API_TOKEN={TOKEN}
EOF
zelvora db add postgres 'host=/var/run/postgresql dbname=postgres password=not-in-the-log'
zelvora db add redis unix:/run/redis/zt.sock
zelvora db add sqlite /home/zt/app.db
""")
        c.sh("systemctl start zelvora")
        c.wait_until("the Redis monitor's INFO", "redis-cli -s /run/redis/zt.sock client list | grep -q cmd=info")
        time.sleep(6)  # a full pass over every monitor
        c.sh("systemctl stop zelvora")

        log = c.sh("journalctl -u zelvora -o cat --no-pager").stdout
        self.assertIn("dbmanager: loaded redis", log)
        self.assertIn("dbmanager: loaded sqlite", log)
        self.assertIn("dbmanager: postgres: engine module not loaded (install libpq5): "
                      "libpq.so.5: cannot open shared object file", log)
        self.assertNotIn("not-in-the-log", log)
        self.assertEqual(c.unit("zelvora", "Result", "ExecMainStatus"), {"Result": "success", "ExecMainStatus": "0"})
        requests = c.requests()
        self.assertTrue(requests, "nothing was delivered")
        last = requests[-1]
        self.assertEqual((last["method"], last["path"], last["status"]), ("PUT", "/api/v1/agents/engineless", 200))
        body = json.loads(last["body"])
        self.assertEqual(body["db_size_bytes"], 8192)  # the SQLite monitor, the last one to read a size


if __name__ == "__main__":
    unittest.main()
