"""The agent binary with "mongodb" monitors whose peers try to take it over:
a replica set that lists 1,500 members, an SRV answer with 2,000 targets, and
a FIFO named as a TLS file. Threads and peak memory stay bounded, builds and
`check` never wait on the FIFO, and the other entries go on."""
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import blackhole_dns
from engine_servers import FakeMongo, bson_python_missing
from harness import BIN, TICK_WAIT, ProcessTest, agent_env, messages

# Library threads for at most 16 servers (one or two monitors each), the
# agent's own, and room to spare; the old code made 1,505.
THREAD_CEILING = 64
# The release build holds the real bound; a sanitizer's shadow memory and
# quarantine multiply what every allocation costs.
PEAK_RSS_KB = (512 if os.environ.get("ZELVORA_SANITIZE") else 64) * 1024
EXIT_BOUND = 6.0 if os.environ.get("ZELVORA_SANITIZE") else 3.5  # seconds from SIGTERM to the exit
SRV_NAME = "cluster.zelvora.test"
SRV_TARGETS = 2000


def status_fields(pid):
    """Threads and VmHWM (kB) of a running process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            lines = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    return int(lines["Threads"]), int(lines["VmHWM"].split()[0])


def watch(pid, seconds):
    """The most threads and the peak RSS seen over `seconds`."""
    most, peak = 0, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = status_fields(pid)
        if got is None:
            break
        most, peak = max(most, got[0]), max(peak, got[1])
        time.sleep(0.1)
    return most, peak


class SRVResponder:
    """A name server on a loopback address of its own that answers the SRV
    query for SRV_NAME with SRV_TARGETS targets (over TCP, after telling UDP
    the answer is truncated), TXT with no record, and every other name as not
    existing. Needs root, like blackhole_dns."""

    def __init__(self):
        self.address = None
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        for _ in range(20):
            address = blackhole_dns.ADDRESS_PREFIX + f"{random.randrange(256)}.{random.randrange(1, 255)}"
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                udp.bind((address, 53))
                tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                tcp.bind((address, 53))
            except OSError:
                udp.close()
                tcp.close()
                continue
            tcp.listen(16)
            self.address, self._udp, self._tcp = address, udp, tcp
            break
        else:
            raise RuntimeError("no free loopback address for the name server")
        for sock in (udp, tcp):
            sock.settimeout(0.1)
        self._dir = tempfile.mkdtemp(prefix="zelvora-srv-")
        conf = os.path.join(self._dir, "resolv.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(f"nameserver {self.address}\noptions timeout:1 attempts:1\n")
        self.prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       blackhole_dns._RUNNER, "sh", conf]
        for target in (self._serve_udp, self._serve_tcp):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join()
        self._udp.close()
        self._tcp.close()
        shutil.rmtree(self._dir, ignore_errors=True)
        return False

    def answer(self, query, over_tcp):
        found = blackhole_dns._question(query)
        if found is None:
            return None
        name, end = found
        qtype = struct.unpack(">H", query[end - 4:end - 2])[0]
        question = query[12:end]
        flags = 0x8000 | (query[2] & 0x01) << 8 | 0x80  # QR, RD copied, RA
        if name.lower() == "_mongodb._tcp." + SRV_NAME and qtype == 33:
            if not over_tcp:
                return query[:2] + struct.pack(">HHHHH", flags | 0x0200, 1, 0, 0, 0) + question
            # Targets are "hNNNN" under the SRV name's parent domain, whose
            # labels start at byte 34: the 12-byte header, then "_mongodb",
            # "_tcp" and "cluster" with their length bytes (9 + 5 + 8).
            rrs = b""
            for i in range(SRV_TARGETS):
                label = f"h{i:04d}".encode()
                target = bytes([len(label)]) + label + struct.pack(">H", 0xC000 | 34)
                rdata = struct.pack(">HHH", 0, 0, 27017) + target
                rrs += struct.pack(">HHHIH", 0xC00C, 33, 1, 60, len(rdata)) + rdata
            return query[:2] + struct.pack(">HHHHH", flags, 1, SRV_TARGETS, 0, 0) + question + rrs
        if name.lower() == SRV_NAME and qtype == 16:
            return query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + question
        return query[:2] + struct.pack(">HHHHH", flags | 3, 1, 0, 0, 0) + question

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                packet, sender = self._udp.recvfrom(4096)
            except socket.timeout:
                continue
            reply = self.answer(packet, over_tcp=False)
            if reply is not None:
                self._udp.sendto(reply, sender)

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    query = conn.recv(struct.unpack(">H", head)[0], socket.MSG_WAITALL)
                    reply = self.answer(query, over_tcp=True)
                    if reply is not None:
                        conn.sendall(struct.pack(">H", len(reply)) + reply)
                except (OSError, struct.error):
                    pass


class MongoBoundsTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zelvora-mongo-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.list = os.path.join(self.dir, "databases.json")
        self.sqlite = os.path.join(self.dir, "app.db")
        with open(self.sqlite, "wb") as f:
            f.write(b"\0" * 4096)

    def write_list(self, entries):
        with open(self.list, "w") as f:
            json.dump(entries, f)

    def assert_bounded(self, a, seconds):
        most, peak = watch(a.proc.pid, seconds)
        self.assertLess(most, THREAD_CEILING, f"{most} threads")
        self.assertLess(peak, PEAK_RSS_KB, f"peak RSS {peak} kB")

    def stop_promptly(self, a):
        t0 = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(timeout=20), 0)
        self.assertLess(time.monotonic() - t0, EXIT_BOUND)

    def test_a_replica_set_listing_1500_members_takes_no_thread_per_member(self):
        self.require(bson_python_missing())
        fake = FakeMongo({"members": 1500})
        self.addCleanup(fake.stop)
        self.write_list([{"driver": "mongodb", "url": f"mongodb://127.0.0.1:{fake.port}/?replicaSet=rs0"}])
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list))
        self.assertTrue(a.wait_for_line("dbmanager: loaded mongodb"), a.stderr())
        # Two ticks: the monitors have seen the hello, the passes have run.
        self.assert_bounded(a, 2 * TICK_WAIT)
        self.stop_promptly(a)
        self.assertGreaterEqual(len(sink.wait_requests(1, 5)), 1)

        # `check` names why the pass failed.
        proc = subprocess.run([BIN, "check", "-db-config", self.list], env=agent_env(sink.url),
                              capture_output=True, text=True, timeout=30)
        self.assertIn("server lists 1500 members; at most 16 are monitored", proc.stdout)

    def test_an_srv_answer_with_2000_targets_is_cut_to_16(self):
        why = blackhole_dns.unavailable()
        self.require(why or "")
        with SRVResponder() as dns:
            self.write_list([{"driver": "mongodb", "url": f"mongodb+srv://{SRV_NAME}/"}])
            sink = self.sink()
            a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list), prefix=dns.prefix)
            self.assertTrue(a.wait_for_line("dbmanager: loaded mongodb", timeout=15), a.stderr())
            self.assert_bounded(a, 2 * TICK_WAIT)
            self.stop_promptly(a)

    def test_a_fifo_as_a_tls_file_fails_its_entry_and_holds_nothing_else(self):
        fifo = os.path.join(self.dir, "ca.pem")
        os.mkfifo(fifo)
        for option in ("tlsCAFile", "tlsCertificateKeyFile"):
            with self.subTest(option=option):
                self.write_list([
                    {"driver": "mongodb", "url": f"mongodb://127.0.0.1:9/?tls=true&{option}={fifo}"},
                    {"driver": "sqlite", "url": self.sqlite},
                ])
                sink = self.sink()
                a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.list))
                self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite"), a.stderr())
                self.assertIn(f"dbmanager: mongodb: {option}: not a regular file", messages(a.stderr()))
                time.sleep(TICK_WAIT)
                self.stop_promptly(a)
                reqs = sink.wait_requests(1, 5)
                self.assertGreaterEqual(len(reqs), 1)
                self.assertEqual(json.loads(reqs[0]["body"])["db_driver"], 5)

                t0 = time.monotonic()
                try:
                    proc = subprocess.run([BIN, "check", "-db-config", self.list], env=agent_env(sink.url),
                                          capture_output=True, text=True, timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("check waited on the FIFO")
                self.assertLess(time.monotonic() - t0, 10)
                self.assertIn(f"build failed: {option}: not a regular file", proc.stdout)


if __name__ == "__main__":
    unittest.main()
