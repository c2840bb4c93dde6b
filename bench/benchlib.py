"""Helpers shared by the bench scripts: child processes stopped by PID, the
project's sink, and throwaway database servers in scratch directories
(MariaDB, PostgreSQL and Redis on Unix sockets; MongoDB, which Debian does not
ship, as the project's scripted stand-in)."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "process"))
from servers import free_port, read_port, wait_for  # noqa: E402,F401 (the bench scripts import them from here)


# ---------------------------------------------------------------- processes

class Children:
    """Everything a script starts, stopped by PID in reverse order; any one of
    them can be stopped and started again with the same command."""

    def __init__(self):
        self.procs = []
        self.commands = {}  # pid -> (args, kw) it was started with

    def start(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        self.commands[p.pid] = (args, kw)
        return p

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def restart(self, p):
        """Starts `p`'s command again (after stopping `p` if it still runs)."""
        self.stop(p)
        args, kw = self.commands.pop(p.pid)
        self.procs.remove(p)
        return self.start(args, **kw)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


def start_sink(children, work, mode="ok"):
    port_file = os.path.join(work, "sink.port")
    sink = children.start([sys.executable, os.path.join(ROOT, "scripts", "sink"), "--token", "bench",
                           "--port-file", port_file, "--record", os.path.join(work, "sink.jsonl"), "--quiet",
                           "--mode", mode])
    wait_for("the sink", lambda: os.path.exists(port_file), 15, sink)
    return f"http://127.0.0.1:{read_port(port_file)}"


# ---------------------------------------------------------------- engines

def own_dir(path, account):
    """A directory the server account can use, also when this runs as root."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    if os.geteuid() == 0:
        pw = pwd.getpwnam(account)
        os.chown(path, pw.pw_uid, pw.pw_gid)
    return path


def as_account(account):
    if os.geteuid() != 0:
        return {}
    pw = pwd.getpwnam(account)
    return {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}


def program(name, *candidates):
    for c in (shutil.which(name), *candidates):
        if c and os.path.exists(c):
            return c
    raise RuntimeError(f"{name} not found; scripts/setup installs the test servers")


def start_mariadb(children, work):
    d = own_dir(os.path.join(work, "mariadb"), "mysql" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name)
    account = ["--user=mysql"] if os.geteuid() == 0 else []
    sock = os.path.join(d, "mysqld.sock")
    common = ["--no-defaults", f"--datadir={d}/data", "--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]
    subprocess.run([program("mariadb-install-db"), *common, "--auth-root-authentication-method=normal",
                    "--skip-test-db", *account], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    proc = children.start([program("mariadbd"), *common, "--skip-networking", f"--socket={sock}",
                           f"--pid-file={d}/mariadbd.pid", f"--log-error={d}/error.log",
                           "--innodb-use-native-aio=0", *account],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("mariadbd", lambda: os.path.exists(sock), 90, proc)
    return f"root@unix({sock})/", proc


def start_postgres(children, work):
    account = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    d = own_dir(os.path.join(work, "postgres"), account)
    bindir = "/usr/lib/postgresql/15/bin"
    subprocess.run([program("initdb", f"{bindir}/initdb"), "-D", f"{d}/data", "-A", "trust", "-U", "postgres"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, **as_account(account))
    proc = children.start([program("postgres", f"{bindir}/postgres"), "-D", f"{d}/data", "-k", d,
                           "-c", "listen_addresses=", "-c", "shared_buffers=16MB", "-c", "fsync=off"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **as_account(account))
    wait_for("postgres", lambda: os.path.exists(os.path.join(d, ".s.PGSQL.5432")), 60, proc)
    return f"host={d} user=postgres dbname=postgres", proc


def start_redis(children, work):
    d = os.path.join(work, "redis")
    os.makedirs(d, mode=0o700)
    sock = os.path.join(d, "redis.sock")
    proc = children.start([program("redis-server"), "--port", "0", "--unixsocket", sock, "--unixsocketperm", "700",
                           "--save", "", "--appendonly", "no", "--dir", d, "--maxmemory", "64mb"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("redis-server", lambda: os.path.exists(sock), 30, proc)
    return f"unix:{sock}", proc


def start_mongodb_standin(children, work):
    d = os.path.join(work, "mongodb")
    os.makedirs(d, mode=0o700)
    control = os.path.join(d, "control.json")
    with open(control, "w") as f:
        json.dump({"hello": "answer", "commands": {
            "serverStatus": {"action": "answer",
                             "reply": {"connections": {"current": {"$int32": 3}, "available": {"$int32": 816}}}},
            "listDatabases": {"action": "answer",
                              "reply": {"databases": [], "totalSize": {"$int64": 73728}}},
        }}, f)
    port_file = os.path.join(d, "port")
    # A fixed port, so that a restart answers at the same address.
    port = free_port()
    # Run by its own interpreter line: it needs Debian's python3-bson.
    proc = children.start([os.path.join(ROOT, "tests", "mongodb", "fake_mongod.py"),
                           "--port-file", port_file, "--port", str(port), "--control", control],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the MongoDB stand-in", lambda: os.path.exists(port_file), 15, proc)
    return f"mongodb://127.0.0.1:{port}/?directConnection=true", proc
