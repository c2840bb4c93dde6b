"""Misbehaving servers for the hostile-peer and secrets tests, plus what the
tests share: a monitor list, an agent run with its RSS watched, and the
bounds every run must keep."""
import json
import os
import signal
import socket
import sys
import struct
import tempfile
import threading
import time

from harness import EVENT_CEILING, TICK_WAIT, ProcessTest, agent_env, messages, wait_until

SHUTDOWN_BOUND = 8.0  # a pass's 3 s, a step already in progress, the final delivery's 2 s
# Sanitizer builds keep shadow memory beside every page the client libraries
# touch (a buffer sized by a peer's length field among them), so their RSS
# says nothing about the product's; they get a loose bound and the release
# build holds the real one.
RSS_BOUND_KB = (512 if os.environ.get("ZELVORA_SANITIZE") else 64) * 1024


class Peer:
    """A loopback listener that hands every accepted connection, on its own
    thread, to `serve(conn, peer)`. `serve` should return when `stopping`
    is set; `close` sets it and closes every socket."""

    def __init__(self, serve):
        self.serve = serve
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.conns = []
        self.accept_times = []  # time.monotonic() of each accept
        self.received = bytearray()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def accepted(self):
        with self.lock:
            return len(self.conns)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
                self.accept_times.append(time.monotonic())
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn, self)
        except OSError:
            pass  # the agent hung up, or close() did

    def recv(self, conn, timeout=5.0):
        """Whatever the client sends next; b"" once it hung up or on stop."""
        conn.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.received += data
            return data
        return b""

    def hold(self, conn):
        """Keeps the connection open, reading and discarding, until stop or hang-up."""
        while not self.stopping.is_set():
            conn.settimeout(0.2)
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue

    def trickle(self, conn, data, interval):
        """Sends `data` one byte at a time, `interval` seconds apart."""
        for i in range(len(data)):
            if self.stopping.wait(interval):
                return
            conn.sendall(data[i:i + 1])

    def close(self):
        self.stopping.set()
        self.sock.close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


# Canned server-side protocol pieces.

def mysql_packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload


def mysql_greeting(ssl=False):
    """A protocol-10 greeting offering mysql_native_password; CLIENT_SSL only with `ssl`."""
    caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000 | (0x800 if ssl else 0)
    salt = b"abcdefgh12345678ijkl"
    payload = (b"\x0a" + b"10.11.0-hostile\x00" + struct.pack("<I", 7) + salt[:8] + b"\x00"
               + struct.pack("<H", caps & 0xffff) + b"\x21" + struct.pack("<H", 2)
               + struct.pack("<H", caps >> 16) + bytes([len(salt) + 1]) + b"\x00" * 10
               + salt[8:] + b"\x00" + b"mysql_native_password\x00")
    return mysql_packet(0, payload)


def mysql_access_denied(seq):
    return mysql_packet(seq, b"\xff" + struct.pack("<H", 1045) + b"#28000"
                        + b"Access denied for user 'monitor'@'localhost' (using password: YES)")


def mysql_refuser(conn, peer):
    """A MySQL peer that greets, then refuses whatever login comes."""
    conn.sendall(mysql_greeting())
    if peer.recv(conn):
        conn.sendall(mysql_access_denied(2))
    peer.hold(conn)


def pg_error(code, text):
    fields = b"SFATAL\x00VFATAL\x00C" + code.encode() + b"\x00M" + text.encode() + b"\x00\x00"
    return b"E" + struct.pack(">I", len(fields) + 4) + fields


def mongo_header(length, request_id=1, response_to=0, opcode=2013):
    return struct.pack("<iiii", length, request_id, response_to, opcode)


def send_repeated(conn, head, block, count, tail=b""):
    """Sends `head`, `block` `count` times and `tail`, without ever holding
    more than a few megabytes of it, so a peer can send far more than it
    would be sensible to build."""
    conn.sendall(head)
    batch = max(1, (1 << 20) // max(1, len(block)))
    while count > 0:
        n = min(batch, count)
        conn.sendall(block * n)
        count -= n
    conn.sendall(tail)


class Reader:
    """Reads a client's messages off one connection, exactly as many bytes
    at a time as asked for."""

    def __init__(self, conn, peer):
        self.conn, self.peer, self.buf = conn, peer, b""

    def exact(self, n):
        """The next `n` bytes, or None once the client hung up or on stop."""
        while len(self.buf) < n:
            chunk = self.peer.recv(self.conn, timeout=10.0)
            if not chunk:
                return None
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


class Run:
    """One agent process with a one-entry-plus-control monitor list; a thread
    records its peak resident size in kB while it runs."""

    def __init__(self, test, name, entries, sink_url, **env):
        self.name = name
        self.entries = entries
        self.list_path = os.path.join(test.tmp.name, f"{name}.json")
        with open(self.list_path, "w") as f:
            json.dump([{"driver": d, "url": u} for d, u in entries], f)
        self.agent = test.agent(agent_env(sink_url, ZELVORA_DB_CONFIG=self.list_path, **env))
        self.peak_rss = 0
        self.took = None
        self.watching = True
        self.exited_at = None
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        self.waiter = threading.Thread(target=self._wait, daemon=True)
        self.waiter.start()
        test.addCleanup(self.thread.join)
        test.addCleanup(setattr, self, "watching", False)

    def _wait(self):
        self.agent.proc.wait()
        self.exited_at = time.monotonic()

    def _watch(self):
        # VmHWM is the kernel's own record of the highest VmRSS so far, so a
        # peak shorter than the sampling interval still shows; only one in
        # the last interval before the exit could go unseen.
        path = f"/proc/{self.agent.proc.pid}/status"
        while self.watching and self.agent.proc.poll() is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_rss = max(self.peak_rss, int(line.split()[1]))
            except (OSError, ValueError):
                return
            time.sleep(0.05)


class AgentCase(ProcessTest):
    """Runs several agents side by side, one per misbehaviour, so that one
    misbehaving entry's pass time does not add up with another's."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelvora-hostile-")
        self.addCleanup(self.tmp.cleanup)
        # A control collector after the hostile one: its size in the payload
        # shows the pass went on past the misbehaving peer.
        self.control = os.path.join(self.tmp.name, "control.db")
        with open(self.control, "wb") as f:
            f.write(b"\0" * 4096)

    def peer(self, serve):
        p = Peer(serve)
        self.addCleanup(p.close)
        return p

    def run_agents(self, cases, wait, peers=None):
        """`cases`: (name, driver, url), or (name, None, endpoint) for an agent
        with only the control entry delivering to `endpoint`. Starts one agent
        per case, each with its own sink, lets them run `wait` seconds, stops
        them all with SIGTERM and checks the bounds. `peers` maps a case's
        name to the Peer its entry points at: that agent is stopped only once
        the peer has accepted it, however late (the tick under way then still
        goes through the whole list), and the peer must have been reached.
        Returns {name: (run, sink)}."""
        runs = {}
        for name, driver, url in cases:
            if driver is None:
                sink = None
                runs[name] = (Run(self, name, [("sqlite", self.control)], url), None)
                continue
            sink = self.sink()
            runs[name] = (Run(self, name, [(driver, url), ("sqlite", self.control)], sink.url), sink)
        # Starting the sinks takes a while, so each agent gets its own `wait`,
        # counted from when it is up (its shutdown signals are held from then).
        # Agents started side by side under a sanitizer can connect well after
        # `wait`, so the connection the checks need is waited for as well.
        for name, (run, _) in runs.items():
            run.agent.wait_for_line("db config:", timeout=30)
            peer = (peers or {}).get(name)
            if peer is not None:
                wait_until(lambda: peer.accepted > 0, EVENT_CEILING)
            time.sleep(max(0.0, run.agent.started + wait - time.monotonic()))
            run.signal_at = time.monotonic()
            run.agent.signal(signal.SIGTERM)
        for name, (run, _) in runs.items():
            with self.subTest(name):
                run.waiter.join(timeout=30)
                if run.exited_at is None:
                    self.fail("agent still running 30 s after SIGTERM")
                status = run.agent.proc.returncode
                run.took = run.exited_at - run.signal_at
                run.watching = False
                self.assertEqual(status, 0, run.agent.stderr())
                self.assertLess(run.took, SHUTDOWN_BOUND, "shutdown took too long")
                self.assertGreater(run.peak_rss, 0, "VmHWM was never read")
                self.assertLess(run.peak_rss, RSS_BOUND_KB, f"peak VmRSS (VmHWM) {run.peak_rss} kB")
                print(f"{name}: stopped in {run.took:.1f} s, peak VmRSS (VmHWM) {run.peak_rss} kB", file=sys.stderr)
        for name, peer in (peers or {}).items():
            with self.subTest(name):
                self.assertGreater(peer.accepted, 0, "the agent never connected")
        return runs

    def assert_quiet(self, run):
        """Only the start lines, one loaded line per entry and the shutdown line."""
        self.assertEqual(messages(run.agent.stderr()), [
            "zelvora agent starting",
            f"db config: {run.list_path}",
            *[f"dbmanager: loaded {d}" for d, _ in run.entries],
            "zelvora agent shutting down",
        ])
        self.assertEqual(run.agent.stdout(), "")

    def assert_kept_sampling(self, runs, driver_code):
        """Quiet log, one delivery carrying the control collector's size."""
        for name, (run, sink) in runs.items():
            with self.subTest(name):
                self.assert_quiet(run)
                reqs = sink.wait_requests(1, 5)
                self.assertEqual(len(reqs), 1)
                payload = json.loads(reqs[0]["body"])
                self.assertEqual(payload.get("db_driver"), driver_code)
                self.assertEqual(payload.get("db_size_bytes"), 4096)
