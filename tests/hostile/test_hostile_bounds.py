"""The agent's time bounds against networks and peers that never answer:
silent servers of every engine at once, a name server that never replies, a
PostgreSQL server that holds the cancel connection. Each database pass must
end by its 3 s deadline, the passes of one tick side by side, each delivery
by its 5 s, and SIGTERM must end the process within 3.5 s with the final
window delivered. `zelvora check` names the lookup a pass was left in."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))

import blackhole_dns  # noqa: E402
from harness import BIN, EVENT_CEILING, TOKEN, agent_env, clean_env, wait_until, write_monitor_list  # noqa: E402
from peers import AgentCase  # noqa: E402

STEPS_BIN = os.environ.get("ZELVORA_STEPS_BIN", "")
# The release build holds the real bound; sanitizer builds run every step
# several times slower (thread start-up and teardown included) and get slack.
EXIT_BOUND = 6.0 if os.environ.get("ZELVORA_SANITIZE") else 3.5
PASS_BOUND_MS = 3300
DELIVERY_BOUND_MS = 5300
STEP_LINE = re.compile(r"soak: (\S+) took (\d+) ms")
ENGINES = ("mysql", "postgres", "redis", "mongodb")


def silent(conn, peer):
    peer.hold(conn)


def engine_url(driver, host, port):
    return {
        "mysql": f"monitor:Pw-bound@tcp({host}:{port})/",
        "postgres": f"postgres://monitor:Pw-bound@{host}:{port}/app?sslmode=disable",
        "redis": f"redis://:Pw-bound@{host}:{port}/0",
        "mongodb": f"mongodb://monitor:Pw-bound@{host}:{port}/?appname=zelvora-bounds",
    }[driver]


class BoundsCase(AgentCase):
    """The hostile-peer case's scratch directory, control entry and peers,
    with one monitor list of its own."""

    def setUp(self):
        super().setUp()
        self.list_path = os.path.join(self.tmp.name, "databases.json")

    def start(self, env, prefix=(), binary=None):
        """The agent (or the step-logging build) under `prefix`, waited for
        until it holds its signals."""
        a = self.agent(env, binary=binary, prefix=prefix)
        self.assertTrue(a.wait_for_line("db config:", timeout=30), a.stderr())
        return a

    def stop_within_bound(self, a):
        signalled = time.monotonic()
        a.signal(signal.SIGTERM)
        status = a.wait(timeout=30)
        took = time.monotonic() - signalled
        print(f"{self.id()}: stopped {took:.2f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(status, 0, a.stderr())
        self.assertLess(took, EXIT_BOUND, "SIGTERM took too long to end the process")

    def steps(self, a):
        """(step, milliseconds) for every pass and delivery the step build logged."""
        return [(m.group(1), int(m.group(2))) for m in STEP_LINE.finditer(a.stderr())]

    def assert_steps_bounded(self, a, want_drivers):
        steps = self.steps(a)
        seen = {s for s, _ in steps}
        for d in want_drivers:
            self.assertIn(d, seen, f"no pass of {d} was logged: {a.stderr()[-2000:]}")
        for step, ms in steps:
            bound = DELIVERY_BOUND_MS if step == "delivery" else PASS_BOUND_MS
            self.assertLessEqual(ms, bound, f"{step} took {ms} ms")

    def assert_no_password(self, a, sink=None):
        text = a.stderr() + a.stdout()
        if sink:
            text += json.dumps(sink.requests())
        self.assertNotIn("Pw-bound", text)


class SilentServersTest(BoundsCase):
    def test_silent_servers_of_every_engine_share_one_deadline_per_tick(self):
        """Two silent servers of each network engine: ticks stay 5 s apart and
        a SIGTERM in the middle of a tick's passes ends the process at once."""
        peers = {(d, i): self.peer(silent) for d in ENGINES for i in range(2)}
        entries = [(d, engine_url(d, "127.0.0.1", p.port)) for (d, _), p in peers.items()]
        write_monitor_list(self.list_path, entries + [("sqlite", self.control)])
        sink = self.sink()
        a = self.start(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path))
        # Ticks at about 5, 10 and 15 s: stop one second into the third one,
        # while every pass of it is waiting on a silent server.
        time.sleep(max(0.0, a.started + 16 - time.monotonic()))
        self.stop_within_bound(a)
        for (driver, i), p in peers.items():
            if driver == "mongodb":
                continue  # its client connects on a schedule of its own, not per pass
            with self.subTest(f"{driver} {i}"):
                times = list(p.accept_times)
                self.assertGreaterEqual(len(times), 3, f"{driver} was dialled only {len(times)} times in 3 ticks")
                gaps = [b - a_ for a_, b in zip(times, times[1:])]
                self.assertLess(max(gaps), 7.5, f"passes not 5 s apart: {gaps}")
        reqs = sink.wait_requests(1, 5)
        self.assertEqual(len(reqs), 1, "the final window was not delivered")
        self.assertEqual(json.loads(reqs[0]["body"]).get("db_size_bytes"), 4096)
        self.assert_no_password(a, sink)


class BlackholedNamesTest(BoundsCase):

    def setUp(self):
        super().setUp()
        why = blackhole_dns.unavailable()
        if why:
            self.fail(why)
        if not STEPS_BIN or not os.path.exists(STEPS_BIN):
            self.fail("ZELVORA_STEPS_BIN does not name the step-logging build")

    def test_every_engine_behind_a_silent_name_server(self):
        self.run_cases([
            ("databases", [(d, engine_url(d, "db.blackhole.test", 4000 + i)) for i, d in enumerate(ENGINES)]
             + [("mysql", "monitor:Pw-bound@tcp(db.blackhole.test:3306)/?tls=true"),
                ("postgres", "postgres://monitor:Pw-bound@db.blackhole.test:5432/app?sslmode=verify-full")],
             False),
        ])

    def test_the_endpoint_behind_a_silent_name_server(self):
        self.run_cases([("endpoint", [], True)])

    def test_check_names_the_lookup_a_mysql_pass_was_left_in(self):
        # The client library looks the name up inside its connect call; the
        # pass gives up on it at the deadline, and says that is where it was.
        entries = [("mysql", "monitor:Pw-bound@tcp(db.blackhole.test:3306)/"),
                   ("mysql", "monitor:Pw-bound@tcp(db.blackhole.test:3306)/?tls=true")]
        write_monitor_list(self.list_path, entries)
        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="agent-1",
                        ZELVORA_API_TOKEN=TOKEN, ZELVORA_HOST_ID="host-1")
        with blackhole_dns.SilentResolver() as dns:
            proc = subprocess.run(dns.prefix + [BIN, "check", "-db-config", self.list_path, "--json"], env=env,
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
            self.assertTrue(dns.queries(), "no lookup reached the silent name server")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertNotIn("Pw-bound", proc.stdout + proc.stderr)
        monitors = json.loads(proc.stdout)["monitors"]
        self.assertEqual(len(monitors), len(entries))
        for m in monitors:
            self.assertEqual(m["error"], "lookup db.blackhole.test: context deadline exceeded")
            self.assertGreaterEqual(m["took_ms"], 2500)
            self.assertLessEqual(m["took_ms"], PASS_BOUND_MS)

    def run_cases(self, cases):
        with blackhole_dns.SilentResolver() as dns:
            for name, entries, endpoint_blackholed in cases:
                with self.subTest(name):
                    sink = self.sink()
                    url = sink.url.replace("127.0.0.1", "sink.blackhole.test") if endpoint_blackholed else sink.url
                    write_monitor_list(self.list_path, entries + [("sqlite", self.control)])
                    a = self.start(agent_env(url, ZELVORA_DB_CONFIG=self.list_path), dns.prefix, STEPS_BIN)
                    # The step build ticks every second and closes a window every 10 s:
                    # let two windows close, then stop in the middle of a tick. On a
                    # loaded machine the second window can go out later than that.
                    time.sleep(max(0.0, a.started + 22.5 - time.monotonic()))
                    if not endpoint_blackholed:
                        wait_until(lambda: len(sink.requests()) >= 2, EVENT_CEILING)
                    self.stop_within_bound(a)
                    self.assert_steps_bounded(a, [d for d, _ in entries] + ["delivery"])
                    self.assert_no_password(a, sink)
                    if not endpoint_blackholed:
                        reqs = sink.requests()
                        self.assertGreaterEqual(len(reqs), 3, "windows or the final one were not delivered")
            self.assertTrue(dns.queries(), "no lookup reached the silent name server")


def pg_message(kind, payload):
    return kind + struct.pack(">I", len(payload) + 4) + payload


class CancelHolder:
    """A PostgreSQL stand-in: completes every login, never answers a query,
    and accepts cancel requests without ever closing them."""

    def __init__(self, test):
        self.cancels = 0
        self.peer = test.peer(self.serve)
        self.port = self.peer.port

    def serve(self, conn, peer):
        head = peer.recv(conn)
        if len(head) < 8:
            return
        code = struct.unpack(">I", head[4:8])[0]
        if code == 80877102:  # a cancel request: hold it open
            self.cancels += 1
            peer.hold(conn)
            return
        conn.sendall(pg_message(b"R", struct.pack(">I", 0))
                     + pg_message(b"S", b"server_version\x0015.0\x00")
                     + pg_message(b"S", b"integer_datetimes\x00on\x00")
                     + pg_message(b"K", struct.pack(">II", 4242, 1234))
                     + pg_message(b"Z", b"I"))
        peer.hold(conn)  # the query is never answered


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return -1


class CancelHolderTest(BoundsCase):
    def setUp(self):
        super().setUp()
        if not STEPS_BIN or not os.path.exists(STEPS_BIN):
            self.fail("ZELVORA_STEPS_BIN does not name the step-logging build")

    def test_a_held_cancel_connection_leaks_nothing_across_edits(self):
        holder = CancelHolder(self)
        url = f"postgres://monitor:Pw-bound@127.0.0.1:{holder.port}/app?sslmode=disable&application_name=e"
        sink = self.sink()

        def write(i):
            write_monitor_list(self.list_path, [("postgres", f"{url}{i}"), ("sqlite", self.control)])

        def resources(pid):
            return count_entries(f"/proc/{pid}/task"), count_entries(f"/proc/{pid}/fd")

        # The floor: the same process with only the control entry.
        write_monitor_list(self.list_path, [("sqlite", self.control)])
        a = self.start(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path), binary=STEPS_BIN)
        # After the first delivery: the connection to the sink stays open for
        # the next one and belongs to the floor.
        self.assertTrue(a.wait_for_line("soak: delivery took", timeout=30), a.stderr())
        time.sleep(0.5)
        floor = resources(a.proc.pid)
        # The step build re-reads the list every 2 s and passes run every
        # second, each one running into its deadline and sending a cancel.
        for i in range(10):
            write(i)
            time.sleep(4.5)
        self.assertGreater(holder.cancels, 0, "no cancel request reached the stand-in")
        write_monitor_list(self.list_path, [("sqlite", self.control)])
        deadline = time.monotonic() + 15
        now = resources(a.proc.pid)
        while now != floor and time.monotonic() < deadline:
            time.sleep(0.5)
            now = resources(a.proc.pid)
        self.assertEqual(now, floor, "threads and descriptors (tasks, fds) did not return to their floor")
        self.assert_steps_bounded(a, ["postgres"])
        self.stop_within_bound(a)
        self.assert_no_password(a, sink)
