"""Shared helpers for process-level tests: run the built zelvora binary and
the project's collection sink on loopback, and clean both up by PID."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from servers import ThrowawayServer, find, free_port, wait_port_file  # noqa: F401 (the tests import them from here)

BIN = os.environ.get("ZELVORA_BIN", "")
SINK = os.environ.get("ZELVORA_SINK", "")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
TOKEN = "test-token-123"
TICK_WAIT = 6.5  # the executable always ticks every 5 s
# How long a test waits for an event it needs (a peer's accept, say) before it
# goes on and lets its checks fail; far above any healthy wait, since a
# sanitizer build with several agents side by side can be many times slower.
EVENT_CEILING = 60.0


# Runs a command in a private mount namespace where /etc/zelvora is the
# directory given first: bound over the real one, or, on a host without one,
# placed in an overlay of /etc whose upper layer lives on a tmpfs at the
# second directory. Nothing outside the namespace changes.
_SERVICE_DIR_RUNNER = r'''set -e
src=$1; ov=$2; shift 2
if [ ! -d /etc/zelvora ]; then
  mount -t tmpfs tmpfs "$ov"
  mkdir "$ov/upper" "$ov/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ov/upper,workdir=$ov/work" /etc
  mkdir /etc/zelvora
fi
mount --bind "$src" /etc/zelvora
exec "$@"
'''


def clean_env(**extra):
    """The current environment without any ZELVORA_* or proxy variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZELVORA_") and k.lower() not in
           ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
    env.update(extra)
    return env


def wait_until(check, timeout):
    """Polls `check` until it holds or `timeout` seconds have passed; returns whether it held."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return check()
        time.sleep(0.05)
    return True


def write_monitor_list(path, entries):
    """The monitor list file with one entry per (driver, url) pair."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump([{"driver": d, "url": u} for d, u in entries], f)


def messages(stderr_text, complete_only=False):
    """Log messages without their date prefix; fails on a line without one.
    With complete_only, a last line still being written is left out."""
    out = []
    lines = stderr_text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    elif complete_only and lines:
        lines.pop()
    for line in lines:
        m = LOG_PREFIX.match(line)
        if not m:
            raise AssertionError(f"not a log line: {line!r}")
        out.append(line[m.end():])
    return out


class Sink:
    """The project's sink. `mode_file`: the mode is read from this file,
    when it exists, before each answer (see set_mode). `tls`: a (certificate
    file, key file) pair to serve HTTPS with."""

    def __init__(self, mode="ok", token=TOKEN, mode_file=None, tls=None):
        self.dir = tempfile.mkdtemp(prefix="zelvora-sink-")
        self.record = os.path.join(self.dir, "requests.jsonl")
        self.mode_file = mode_file
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            ["python3", SINK, "--token", token, "--port-file", port_file, "--record", self.record,
             "--mode", mode, "--quiet", *(["--mode-file", mode_file] if mode_file else []),
             *(["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else [])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.port = wait_port_file(self.proc, port_file, "sink")
        except RuntimeError:
            self.stop()
            raise
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def set_mode(self, mode):
        """Writes `mode` to the mode file at once (atomically); None removes it."""
        if mode is None:
            if os.path.exists(self.mode_file):
                os.unlink(self.mode_file)
            return
        with open(self.mode_file + ".tmp", "w", encoding="utf-8") as f:
            f.write(mode + "\n")
        os.replace(self.mode_file + ".tmp", self.mode_file)

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_requests(self, n, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.requests()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        return self.requests()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Agent:
    """The agent binary in agent mode, with stderr collected to a file.
    `binary` replaces the built agent (the step-logging build, say) and
    `prefix` is a command line it runs under (a namespace runner, say)."""

    def __init__(self, env, args=(), binary=None, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="zelvora-agent-")
        self.err_path = os.path.join(self.dir, "stderr")
        self.out_path = os.path.join(self.dir, "stdout")
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([*prefix, binary or BIN, *args], env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.started = time.monotonic()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_line(self, text, timeout=10):
        """Waits for a complete log line containing `text`; lines of other
        kinds (client library diagnostics) are passed over."""
        def seen():
            complete = self.stderr().rpartition("\n")[0]
            return any(LOG_PREFIX.match(line) and text in line[LOG_PREFIX.match(line).end():]
                       for line in complete.split("\n"))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if seen():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return seen()

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def agent_env(sink_url, **extra):
    base = {
        "ZELVORA_ENDPOINT": sink_url,
        "ZELVORA_AGENT_ID": "agent-1",
        "ZELVORA_API_TOKEN": TOKEN,
    }
    base.update(extra)
    return clean_env(**base)


def read_status(path):
    """The agent's status document at `path`, or None while there is none (or
    it cannot be read as one)."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def staged_install(prefix):
    """The build installed under a fresh directory (DESTDIR) as the package
    lays it out under /usr; the caller removes the directory."""
    stage = tempfile.mkdtemp(prefix=prefix)
    done = subprocess.run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/usr"],
                          env={**os.environ, "DESTDIR": stage}, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        shutil.rmtree(stage, ignore_errors=True)
        raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    return stage


class ProcessTest(unittest.TestCase):
    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("ZELVORA_BIN does not name the built binary")

    def require(self, why_not):
        """A missing server program fails the test in CI and skips it elsewhere."""
        if why_not:
            if os.environ.get("CI"):
                self.fail(why_not)
            self.skipTest(why_not)

    def scratch_dir(self, prefix):
        """A directory removed when the test ends."""
        tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.addCleanup(tmp.cleanup)
        return tmp.name

    def no_monitor_list(self):
        """A monitor list path in a directory of the test's own that holds no
        file: an agent given it watches no database, whatever the host holds
        at the built-in default. The directory is open to every user, for a
        test that runs the agent as another."""
        d = self.scratch_dir("zelvora-nolist-")
        os.chmod(d, 0o755)
        return os.path.join(d, "databases.json")

    def private_service_dir(self):
        """(directory, prefix): a command run under `prefix` sees `directory`
        (empty, the test's own) as /etc/zelvora, in a mount namespace of its
        own, so the monitor list and agent.env a configured host keeps there
        change no result. Needs root: skipped without it; a namespace that
        cannot be made fails the test in CI and skips it elsewhere."""
        if os.geteuid() != 0:
            self.skipTest("a private /etc/zelvora needs root (a mount namespace)")
        base = self.scratch_dir("zelvora-etc-")
        etc = os.path.join(base, "etc-zelvora")
        overlay = os.path.join(base, "ov")
        os.mkdir(etc)
        os.mkdir(overlay)
        prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", _SERVICE_DIR_RUNNER, "sh",
                  etc, overlay]
        why = None
        if not shutil.which("unshare") or not shutil.which("mount"):
            why = "unshare or mount not installed (Debian util-linux/mount)"
        else:
            probe = subprocess.run(prefix + ["true"], capture_output=True, text=True, timeout=30)
            if probe.returncode != 0:
                why = "no private mount namespace here: " + probe.stderr.strip()
        self.require(why)
        return etc, prefix

    def sink(self, **kw):
        s = Sink(**kw)
        self.addCleanup(s.stop)
        return s

    def agent(self, env, args=(), binary=None, prefix=()):
        a = Agent(env, args, binary, prefix)
        self.addCleanup(a.cleanup)
        return a

    def run_one_tick(self, env, ready_line):
        """Starts a sink and the agent, waits for `ready_line`, lets one tick
        pass, stops the agent with SIGTERM and checks it exited 0. Returns the
        agent and the sink."""
        sink = self.sink()
        a = self.agent(agent_env(sink.url, **env))
        self.assertTrue(a.wait_for_line(ready_line), a.stderr())
        time.sleep(TICK_WAIT)
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        return a, sink

    def one_payload(self, sink):
        """The one delivery `sink` holds within 5 s, decoded."""
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1)
        return json.loads(reqs[0]["body"])


class StagedInstallTest(ProcessTest):
    """A process test over the build installed once for the class under a
    fresh directory named by `stage_prefix` (see staged_install), removed
    with the class; each test copies the installed files it may change."""

    stage_prefix = "zelvora-stage-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stage = staged_install(cls.stage_prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)
        super().tearDownClass()

    def copy_install(self, prefix):
        """The staged executable and engine directory copied under a scratch
        directory made with `prefix`; returns that directory and its usr."""
        d = self.scratch_dir(prefix)
        usr = os.path.join(d, "usr")
        shutil.copytree(os.path.join(self.stage, "usr", "bin"), os.path.join(usr, "bin"))
        shutil.copytree(os.path.join(self.stage, "usr", "lib", "zelvora"), os.path.join(usr, "lib", "zelvora"))
        return d, usr


class ServerAgentTest(ProcessTest):
    """The agent against one database server started once for the class; each
    test gets a monitor list file of its own at `self.list_path`. Subclasses
    name the programs the server needs and the Debian packages that carry
    them, and start it."""
    server = None
    why_not = None
    packages = ""

    @classmethod
    def missing_programs(cls):
        return []

    @classmethod
    def start_server(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        missing = cls.missing_programs()
        if missing:
            cls.why_not = f"{', '.join(missing)} not installed (Debian {cls.packages})"
            return
        try:
            cls.server = cls.start_server()
        except Exception as e:  # reported by every test
            cls.why_not = f"server start failed: {e}"

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()

    def setUp(self):
        super().setUp()
        if self.server is None:
            if self.why_not.startswith("server start failed"):
                self.fail(self.why_not)
            self.require(self.why_not)
        tmp = tempfile.TemporaryDirectory(prefix="zelvora-list-")
        self.addCleanup(tmp.cleanup)
        self.list_path = os.path.join(tmp.name, "databases.json")

    def write_list(self, entries):
        write_monitor_list(self.list_path, entries)


class LoopbackPeer:
    """A fake peer listening on 127.0.0.1 at a free port (`port`). Each client
    it accepts is served on a thread of its own: the peer reads the client's
    first bytes (up to `first_read`), sends back what reply() gives for them,
    then holds the connection until the client hangs up or `idle_timeout`
    passes without a byte. stop() closes the listening socket and the
    connections it accepted."""

    first_read = 4096
    idle_timeout = None  # seconds; None: no limit

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reply(self, first):
        """The bytes sent back for the client's first bytes; empty: none."""
        return b""

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                conn.settimeout(self.idle_timeout)
                first = conn.recv(self.first_read)
                answer = self.reply(first) if first else b""
                if answer:
                    conn.sendall(answer)
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
