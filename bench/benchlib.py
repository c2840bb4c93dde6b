"""Helpers shared by the bench scripts: child processes stopped by PID, the
project's sink, and throwaway database servers in scratch directories
(MariaDB, PostgreSQL and Redis on Unix sockets; MongoDB, which Debian does not
ship, as the project's scripted stand-in)."""
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "process"))
from engine_servers import PG_BIN_DIR, FakeMongo, MariaDB, Postgres, RedisServer  # noqa: E402
from servers import find, free_port, read_port, wait_for  # noqa: E402,F401 (the bench scripts import them from here)


# ---------------------------------------------------------------- processes

class Children:
    """Everything a script starts, stopped by PID in reverse order; any one of
    them can be stopped and started again with the same command."""

    def __init__(self):
        self.procs = []
        self.commands = {}  # pid -> (args, kw) it was started with

    def start(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return self.adopt(subprocess.Popen(args, **kw), args, **kw)

    def adopt(self, p, args, **kw):
        """Takes over `p`, started elsewhere with `args`; a restart runs them
        again with `kw`."""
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
#
# The servers are the tests' own (tests/process/engine_servers.py), here on
# Unix sockets where the engine has them, each in a directory under `work`;
# `children` takes over their processes, so that a script stops and restarts
# them like any other child.

def scratch(work, name):
    path = os.path.join(work, name)
    os.makedirs(path, mode=0o700)
    return path


def need(name, path=None):
    if not (find(name) or (path and os.path.exists(path))):
        raise RuntimeError(f"{name} not found; scripts/setup installs the test servers")


def adopt(children, server):
    """`server`'s process, now `children`'s; a restart's output goes nowhere."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    kw = {k: v for k, v in server.popen_options().items() if k not in quiet}
    return children.adopt(server.proc, server.command(), **quiet, **kw)


def start_mariadb(children, work):
    for name in ("mariadb-install-db", "mariadbd", "mariadb"):
        need(name)
    server = MariaDB(scratch(work, "mariadb"), network=False)
    return f"root@unix({server.socket})/", adopt(children, server)


def start_postgres(children, work):
    for name in ("initdb", "postgres"):
        need(name, os.path.join(PG_BIN_DIR, name))
    server = Postgres(scratch(work, "postgres"), network=False)
    return f"host={server.sock} port={server.port} user=postgres dbname=postgres", adopt(children, server)


def start_redis(children, work):
    need("redis-server")
    server = RedisServer(password=None, unix_only=True, directory=scratch(work, "redis"))
    return f"unix:{server.socket}", adopt(children, server)


def start_mongodb_standin(children, work):
    control = {"hello": "answer", "commands": {
        "serverStatus": {"action": "answer",
                         "reply": {"connections": {"current": {"$int32": 3}, "available": {"$int32": 816}}}},
        "listDatabases": {"action": "answer",
                          "reply": {"databases": [], "totalSize": {"$int64": 73728}}},
    }}
    # A fixed port, so that a restart answers at the same address.
    server = FakeMongo(control, scratch(work, "mongodb"), port=free_port(), record=False)
    return f"mongodb://127.0.0.1:{server.port}/?directConnection=true", adopt(children, server)
