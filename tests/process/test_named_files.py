"""Files a PostgreSQL connection string names for TLS (sslrootcert, sslcert,
sslkey) set to a FIFO: libpq opens them blocking while it sets up TLS, so a
FIFO without a writer would hold the pass, the tick that waits for it and the
shutdown behind it for ever. The entry is refused at its build, or its pass
fails at once when the FIFO is swapped in later, and the other monitors, the
deliveries and SIGTERM carry on.

The peer is a fake server on loopback that accepts TLS (answers "S" to the
request for it) and then says nothing: libpq reaches the step that opens the
files, and no handshake ever completes."""
import json
import os
import re
import signal
import subprocess
import time

from harness import TOKEN, LoopbackPeer, ProcessTest, agent_env, clean_env, messages, write_monitor_list

STEPS_BIN = os.environ.get("ZELVORA_STEPS_BIN", "")
OPTIONS = ("sslrootcert", "sslcert", "sslkey")
STEP = re.compile(r"^soak: (\w+) took (\d+) ms$")
PASS_BOUND_MS = 4500 if os.environ.get("ZELVORA_SANITIZE") else 3300   # the 3 s pass bound and a margin
EXIT_BOUND = 6.0 if os.environ.get("ZELVORA_SANITIZE") else 3.5  # seconds from SIGTERM to the exit
SQLITE_BYTES = 8192


class SilentTLSPeer(LoopbackPeer):
    """Answers a PostgreSQL TLS request with "S", then keeps each connection
    open without a word until it is stopped."""

    first_read = 8

    def reply(self, request):
        if len(request) == 8 and request[4:8] == (80877103).to_bytes(4, "big"):
            return b"S"
        return b""


class NamedFilesTest(ProcessTest):
    def setUp(self):
        super().setUp()
        if not STEPS_BIN or not os.path.exists(STEPS_BIN):
            self.fail("ZELVORA_STEPS_BIN does not name the step-logging build")
        self.dir = self.scratch_dir("zelvora-named-files-")
        self.list_path = os.path.join(self.dir, "databases.json")
        self.peer = SilentTLSPeer()
        self.addCleanup(self.peer.stop)
        self.sqlite_file = os.path.join(self.dir, "app.db")
        with open(self.sqlite_file, "wb") as f:
            f.write(b"\0" * SQLITE_BYTES)

    def pg_url(self, option, path):
        return f"host=127.0.0.1 port={self.peer.port} user=mon dbname=app sslmode=require {option}={path}"

    def fifo(self, name):
        path = os.path.join(self.dir, name)
        os.mkfifo(path, 0o600)
        return path

    def monitor_list(self, files):
        """One PostgreSQL entry per option, naming files[option], then SQLite."""
        return [("postgres", self.pg_url(o, files[o])) for o in OPTIONS] + [("sqlite", self.sqlite_file)]

    def start(self):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list_path), binary=STEPS_BIN)
        return a, sink

    def check_runs_on(self, a, sink, min_postgres_passes):
        """Waits for SQLite's figures to be delivered and for the passes to go
        on, then holds every pass to its bound and SIGTERM to its."""
        got_sqlite = lambda: any(json.loads(r["body"]).get("db_size_bytes") == SQLITE_BYTES for r in sink.requests())
        deadline = time.monotonic() + 30
        while not got_sqlite() and time.monotonic() < deadline and a.proc.poll() is None:
            time.sleep(0.1)
        self.assertTrue(got_sqlite(), "no delivery carried the SQLite figures:\n" + a.stderr())
        if min_postgres_passes:
            deadline = time.monotonic() + 20
            while self.passes(a, "postgres") < min_postgres_passes and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreaterEqual(self.passes(a, "postgres"), min_postgres_passes, a.stderr())
        steps = [STEP.match(m) for m in messages(a.stderr(), complete_only=True)]
        passes = [(s.group(1), int(s.group(2))) for s in steps if s and s.group(1) != "delivery"]
        self.assertTrue(passes)
        for driver, took in passes:
            self.assertLessEqual(took, PASS_BOUND_MS, f"{driver} pass took {took} ms")
        a.signal(signal.SIGTERM)
        started = time.monotonic()
        self.assertEqual(a.wait(timeout=10), 0, a.stderr())
        self.assertLess(time.monotonic() - started, EXIT_BOUND)

    @staticmethod
    def passes(a, driver):
        return sum(1 for m in messages(a.stderr(), complete_only=True)
                   if (s := STEP.match(m)) and s.group(1) == driver)

    def test_a_fifo_named_at_the_build_is_refused_and_the_rest_deliver(self):
        files = {o: self.fifo(f"{o}.pem") for o in OPTIONS}
        write_monitor_list(self.list_path, self.monitor_list(files))
        a, sink = self.start()
        for o in OPTIONS:
            self.assertTrue(a.wait_for_line(f"dbmanager: postgres: {o}: not a regular file", timeout=15), a.stderr())
        self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite"), a.stderr())
        self.check_runs_on(a, sink, min_postgres_passes=0)
        self.assertEqual(self.passes(a, "postgres"), 0, "a refused entry has no pass")

    def test_a_fifo_swapped_in_after_the_build_fails_each_pass_within_its_bound(self):
        files = {}
        for o in OPTIONS:
            files[o] = os.path.join(self.dir, f"{o}.pem")
            with open(files[o], "w") as f:
                f.write("not a certificate\n")
        write_monitor_list(self.list_path, self.monitor_list(files))
        a, sink = self.start()
        self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite", timeout=15), a.stderr())
        self.assertEqual(sum(1 for m in messages(a.stderr(), complete_only=True) if m == "dbmanager: loaded postgres"),
                         len(OPTIONS), a.stderr())
        for o in OPTIONS:
            os.unlink(files[o])
            os.mkfifo(files[o], 0o600)
        # The list is unchanged, so no rebuild: each later pass meets the FIFOs.
        before = self.passes(a, "postgres")
        self.check_runs_on(a, sink, min_postgres_passes=before + 3 * len(OPTIONS))

    def test_check_ends_and_names_the_option(self):
        files = {o: self.fifo(f"{o}.pem") for o in OPTIONS}
        write_monitor_list(self.list_path, self.monitor_list(files))
        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="agent-1", ZELVORA_API_TOKEN=TOKEN)
        started = time.monotonic()
        try:
            proc = subprocess.run([os.environ["ZELVORA_BIN"], "check", "-db-config", self.list_path], env=env,
                                  capture_output=True, text=True, timeout=15, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            self.fail(f"check still running after {e.timeout} s")
        self.assertLess(time.monotonic() - started, 10)
        for o in OPTIONS:
            self.assertIn(f"{o}: not a regular file", proc.stdout, proc.stdout + proc.stderr)
        self.assertNotEqual(proc.returncode, 0)
