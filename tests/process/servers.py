"""Helpers for starting throwaway servers on loopback, shared by the process
tests (through harness) and the bench scripts (through benchlib): a free
port, a program on PATH or in the system directories, a wait for a
just-started process to come up, and the common shape of a throwaway
server. The database engines' own servers are in engine_servers.py."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find(program):
    """A program on PATH or in the system directories, or None."""
    return shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/bin:/sbin")


def wait_for(what, check, timeout=60, proc=None, interval=0.05):
    """Polls `check` until it holds; raises RuntimeError when `proc` exits
    first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        time.sleep(interval)
    raise RuntimeError(f"{what} did not come up within {timeout} s")


def read_port(path):
    with open(path) as f:
        return int(f.read().strip())


def wait_port_file(proc, path, what, timeout=15):
    """The port a just-started server wrote to `path`; kills it and raises
    when it exits or writes nothing in time."""
    try:
        wait_for(what, lambda: os.path.exists(path), timeout, proc)
    except RuntimeError:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        raise RuntimeError(f"{what} did not start") from None
    return read_port(path)


class ThrowawayServer:
    """A server program in a scratch directory of its own (or one the caller
    owns) with a free loopback port, waited for until it answers and stopped
    by its PID; a directory it made itself goes with it. A start that fails
    stops what it started before it raises.

    An engine keeps only its own commands: `command()` (the program and its
    arguments), `ready()` (whether it answers yet), and where needed
    `prepare()` (before the start, e.g. a data directory), `started()` (after
    it answers, e.g. accounts), `popen_options()` and `log_tail()` (the end of
    its log, for a failure message). A server that picks its own port and
    writes it to a file sets `port_file` in `prepare()` and needs no
    `ready()`."""

    what = "server"
    dir_prefix = "zelvora-server-"
    output_file = None  # standard output and error go there, else nowhere
    start_timeout = 60
    stop_signal = signal.SIGTERM
    stop_timeout = 30
    port_file = None

    def __init__(self, directory=None):
        self.proc = None
        self.owns_dir = directory is None
        self.dir = tempfile.mkdtemp(prefix=self.dir_prefix) if directory is None else directory
        self.port = free_port()
        try:
            self.prepare()
            self._start()
            self.started()
        except BaseException:
            self.stop()
            raise

    def prepare(self):
        pass

    def command(self):
        raise NotImplementedError

    def ready(self):
        if self.port_file is None:
            raise NotImplementedError
        return os.path.exists(self.port_file)

    def started(self):
        pass

    def popen_options(self):
        return {}

    def log_tail(self):
        return ""

    def read_tail(self, name):
        """The last 2000 characters of `name` in the server's directory."""
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def _start(self):
        kw = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        if self.output_file is None:
            self.proc = subprocess.Popen(self.command(), **{**kw, **self.popen_options()})
        else:
            with open(os.path.join(self.dir, self.output_file), "wb") as out:
                kw.update(stdout=out, stderr=subprocess.STDOUT)
                self.proc = subprocess.Popen(self.command(), **{**kw, **self.popen_options()})
        try:
            wait_for(self.what, self.ready, self.start_timeout, self.proc)
        except RuntimeError as e:
            tail = self.log_tail()
            raise RuntimeError(f"{e}: {tail}" if tail else str(e)) from None
        if self.port_file is not None:
            self.port = read_port(self.port_file)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
