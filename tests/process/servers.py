"""Helpers for starting throwaway servers on loopback, shared by the process
tests (through harness) and the bench scripts (through benchlib): a free
port, a program on PATH or in the system directories, and a wait for a
just-started process to come up."""
import os
import shutil
import socket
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
