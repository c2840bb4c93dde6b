"""The running agent against servers that misbehave: each engine's monitor
and the collection endpoint meet garbage, lengths far beyond anything sane,
deep nesting, replies that trickle in and servers slow at every step. Every
agent must stay quiet, stay small, keep sampling (the control entry behind the
hostile one still reports) and stop promptly with status 0."""
import json
import select
import signal
import struct
import subprocess
import time
import unittest

from harness import BIN, TICK_WAIT, TOKEN, clean_env, free_port, wait_until
from peers import (AgentCase, Reader, Run, mongo_header, mysql_greeting, mysql_packet, mysql_refuser, pg_error,
                   send_repeated)

REDIS_INFO = (b"# Server\r\nredis_version:7.0.0\r\n# Clients\r\nconnected_clients:3\r\n"
              b"# Memory\r\nused_memory:1048576\r\nmaxmemory:0\r\n")


def answer_each_request(reply, then_hold=False):
    """A peer that answers every chunk the client sends with `reply`."""
    def serve(conn, peer):
        while True:
            data = peer.recv(conn)
            if not data:
                return
            conn.sendall(reply)
            if then_hold:
                peer.hold(conn)
                return
    return serve


def trickle_each_request(reply, interval):
    def serve(conn, peer):
        while peer.recv(conn):
            peer.trickle(conn, reply, interval)
    return serve


def speak_first(data, then_close=False):
    """A peer that sends `data` as soon as the client connects."""
    def serve(conn, peer):
        conn.sendall(data)
        if then_close:
            conn.close()
            return
        peer.hold(conn)
    return serve


def redis_commands(buf):
    """Splits the complete commands (arrays of bulk strings) off the front of
    `buf`; returns them and the rest."""
    commands = []
    while buf.startswith(b"*"):
        end = buf.find(b"\r\n")
        if end < 0:
            break
        pos, args = end + 2, []
        for _ in range(int(buf[1:end])):
            head_end = buf.find(b"\r\n", pos)
            if head_end < 0:
                return commands, buf
            start = head_end + 2
            size = int(buf[pos + 1:head_end])
            if len(buf) < start + size + 2:
                return commands, buf
            args.append(buf[start:start + size])
            pos = start + size + 2
        commands.append(args)
        buf = buf[pos:]
    return commands, buf


def redis_reply(args):
    if args and args[0].lower() == b"info":
        return b"$%d\r\n%s\r\n" % (len(REDIS_INFO), REDIS_INFO)
    # A server that predates the greeting and the set-info pair.
    return b"-ERR unknown command\r\n"


def answer_each_command_after(delay, visits):
    """A Redis peer that works through the client's commands one at a time,
    each taking `delay` seconds (a batch of two is answered after one and two
    delays), and notes in `visits` when each connection came and when the
    client hung up."""
    def serve(conn, peer):
        visit = {"came": time.monotonic(), "gone": None}
        visits.append(visit)
        buf, due = b"", []  # (when, reply), in order
        while not peer.stopping.is_set():
            wait = 0.2 if not due else min(0.2, max(0.0, due[0][0] - time.monotonic()))
            if select.select([conn], [], [], wait)[0]:
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    visit["gone"] = time.monotonic()
                    return
                commands, buf = redis_commands(buf + data)
                for args in commands:
                    start = max(time.monotonic(), due[-1][0] if due else 0.0)
                    due.append((start + delay, redis_reply(args)))
            while due and due[0][0] <= time.monotonic():
                conn.sendall(due.pop(0)[1])
    return serve


def redis_answering(command, answer):
    """A Redis peer that answers `command` by calling `answer(conn)` and
    anything else as a server without HELLO would."""
    def serve(conn, peer):
        buf = b""
        while True:
            data = peer.recv(conn)
            if not data:
                return
            commands, buf = redis_commands(buf + data)
            for args in commands:
                if args and args[0].lower() == command:
                    answer(conn)
                else:
                    conn.sendall(redis_reply(args))
    return serve


def redis_long_text(size):
    """A Redis peer that answers INFO with a bulk string of `size` bytes."""
    return redis_answering(b"info", lambda conn: send_repeated(
        conn, b"$%d\r\n" % size, b"x" * 65536, size // 65536, b"x" * (size % 65536) + b"\r\n"))


def redis_flooding(command, count=5_000_000):
    """A Redis peer that answers `command` with a flat array of `count` nulls
    (three bytes each)."""
    return redis_answering(command, lambda conn: send_repeated(conn, b"*%d\r\n" % count, b"_\r\n", count))


class RedisPeerTest(AgentCase):
    def test_redis_monitor_survives_hostile_replies(self):
        cases = [
            ("garbage", answer_each_request(b"\x00\xffnot the protocol at all\r\n" * 50)),
            ("negative bulk length", answer_each_request(b"$-5\r\n")),
            ("huge bulk length", answer_each_request(b"$99999999999\r\nabc", then_hold=True)),
            ("huge array length", answer_each_request(b"*99999999999\r\n:1\r\n", then_hold=True)),
            ("deep nesting, unterminated", answer_each_request(b"*1\r\n" * 100000, then_hold=True)),
            ("deep nesting, terminated", answer_each_request(b"*1\r\n" * 100000 + b":1\r\n")),
            ("reply one byte at a time",
             trickle_each_request(b"$%d\r\n%s\r\n" % (len(REDIS_INFO), REDIS_INFO), 0.2)),
            # 15 MB on the wire, each element a parsed reply of its own.
            ("INFO answered with five million nulls", redis_flooding(b"info")),
            ("HELLO answered with five million nulls", redis_flooding(b"hello")),
            ("INFO answered with 60 MB of text", redis_long_text(60_000_000)),
        ]
        peers = {name: self.peer(serve) for name, serve in cases}
        runs = self.run_agents([(name, "redis", f"redis://127.0.0.1:{p.port}/0")
                                for name, p in peers.items()], TICK_WAIT, peers)
        self.assert_kept_sampling(runs, 3)

    # Each step of a pass (greeting, set-up commands, INFO) answered in time
    # for its own limit, yet all of them together far past the pass's 3 s:
    # the pass must end at its deadline all the same. Each failed pass drops
    # its connection, so the peer sees a pass as one connection, from the
    # connect to the hang-up.
    def test_redis_pass_ends_by_its_deadline_against_a_server_slow_at_every_step(self):
        visits = []
        peer = self.peer(answer_each_command_after(2.5, visits))
        sink = self.sink()
        run = Run(self, "slow", [("redis", f"redis://127.0.0.1:{peer.port}"), ("sqlite", self.control)],
                  sink.url)
        self.assertTrue(run.agent.wait_for_line("db config:", timeout=30), run.agent.stderr())
        if wait_until(lambda: len(visits) >= 3, 30):
            # SIGTERM while the third pass waits for the greeting's reply.
            time.sleep(max(0.0, visits[2]["came"] + 1.0 - time.monotonic()))
        signalled = time.monotonic()
        run.agent.signal(signal.SIGTERM)
        run.waiter.join(timeout=30)
        run.watching = False

        for i, v in enumerate(visits[:2]):
            with self.subTest(pass_number=i + 1):
                # A connection still open counts up to the signal.
                lasted = (v["gone"] or signalled) - v["came"]
                # It did wait through the slow greeting, and let go at its deadline.
                self.assertGreater(lasted, 2.4)
                self.assertLess(lasted, 3.3, "the pass outlasted its deadline")
        self.assertGreaterEqual(len(visits), 3, "fewer than three passes in 30 s")
        for i in (1, 2):
            with self.subTest(tick=i + 1):
                self.assertAlmostEqual(visits[i]["came"] - visits[i - 1]["came"], 5.0, delta=1.0)
        self.assertIsNotNone(run.exited_at, "agent still running 30 s after SIGTERM")
        self.assertEqual(run.agent.proc.returncode, 0, run.agent.stderr())
        self.assertLess(run.exited_at - signalled, 3.5, "shutdown took too long")
        self.assert_kept_sampling({"slow": (run, sink)}, 3)


def bson_string(name, size):
    """The head of a BSON string element whose `size` bytes of text follow."""
    return b"\x02" + name + b"\x00" + struct.pack("<i", size + 1)


def mongo_flooding(pad):
    """A MongoDB peer that answers every request, the handshake included,
    with a hello reply padded by a string of `pad` bytes, claiming a
    maximum message size of 2 GiB; the reply is announced whole and sent as
    it goes."""
    fields = (b"\x01ok\x00" + struct.pack("<d", 1.0) + b"\x08isWritablePrimary\x00\x01"
              + b"\x10minWireVersion\x00" + struct.pack("<i", 0)
              + b"\x10maxWireVersion\x00" + struct.pack("<i", 17)
              + b"\x10maxMessageSizeBytes\x00" + struct.pack("<i", 0x7fffffff))
    pad_head = bson_string(b"pad", pad)
    doc_len = 4 + len(fields) + len(pad_head) + pad + 1 + 1

    def serve(conn, peer):
        reader = Reader(conn, peer)
        while True:
            head = reader.exact(16)
            if head is None:
                return
            length, request_id, _, opcode = struct.unpack("<iiii", head)
            if reader.exact(length - 16) is None:
                return
            # OP_QUERY is answered with OP_REPLY, OP_MSG in kind.
            body = struct.pack("<iqii", 0, 0, 0, 1) if opcode == 2004 else struct.pack("<I", 0) + b"\x00"
            total = 16 + len(body) + doc_len
            start = (mongo_header(total, 7, request_id, 1 if opcode == 2004 else 2013) + body
                     + struct.pack("<i", doc_len) + fields + pad_head)
            send_repeated(conn, start, b"x" * 65536, pad // 65536, b"x" * (pad % 65536) + b"\x00\x00")
    return serve


def mongo_overlong(opcode, claim=4113, sections=b""):
    """A reply framed to the byte, whose one document ({ok: 1.0}, 17 bytes)
    claims `claim` bytes, followed by `sections` (raw OP_MSG sections)."""
    doc = struct.pack("<i", claim) + b"\x01ok\x00" + struct.pack("<d", 1.0) + b"\x00"
    if opcode == 1:
        body = struct.pack("<iqii", 0, 0, 0, 1) + doc
    else:
        body = struct.pack("<I", 0) + b"\x00" + doc + sections
    return mongo_header(16 + len(body), 7, 0, opcode) + body


class MongoPeerTest(AgentCase):
    BODY = b"\x00" * 16

    def run_cases(self, cases):
        peers = {name: self.peer(serve) for name, serve in cases}
        runs = self.run_agents([(name, "mongodb", f"mongodb://127.0.0.1:{p.port}/?appname=zelvora-hostile")
                                for name, p in peers.items()], TICK_WAIT, peers)
        self.assert_kept_sampling(runs, 4)

    def test_mongodb_monitor_survives_hostile_replies(self):
        self.run_cases([
            ("truncated message, then close", answer_each_request(mongo_header(200) + self.BODY)),
            ("truncated message, then silence", answer_each_request(mongo_header(200) + self.BODY, then_hold=True)),
            ("length field 256 MiB", answer_each_request(mongo_header(0x10000000) + self.BODY, then_hold=True)),
            ("length shorter than the header", answer_each_request(mongo_header(5) + self.BODY, then_hold=True)),
            ("hello of 40 MiB", mongo_flooding(40 << 20)),
            # The largest reply the agent accepts, taken in and copied about.
            ("hello just under 2 MiB", mongo_flooding((2 << 20) - 256)),
        ])

    # The client library aborts the process (a failed precondition in its read
    # buffer) when a reply's length field is 2 GiB or more, or negative; the
    # agent's own framing check must stop those first.
    def test_mongodb_monitor_survives_a_length_field_of_2_gib(self):
        self.run_cases([
            ("length field 2 GiB", answer_each_request(mongo_header(0x7fffffff) + self.BODY, then_hold=True)),
            ("negative length field", answer_each_request(mongo_header(-1) + self.BODY, then_hold=True)),
            ("garbage", answer_each_request(b"\xff" * 4096)),
        ])

    # The library also trusts the lengths inside a message: a document that
    # claims more than its message holds makes it read past its buffer, and
    # so does an OP_MSG with more sections than it keeps room for.
    def test_mongodb_monitor_survives_lengths_inside_a_reply(self):
        small_doc = struct.pack("<i", 5) + b"\x00"
        sequence = b"\x01" + struct.pack("<i", 4 + 2 + len(small_doc)) + b"d\x00" + small_doc
        self.run_cases([
            ("OP_MSG document longer than its message", answer_each_request(mongo_overlong(2013))),
            ("OP_REPLY document longer than its message", answer_each_request(mongo_overlong(1))),
            ("OP_MSG document of 2 GiB less one", answer_each_request(mongo_overlong(2013, 0x7fffffff))),
            ("OP_MSG with three sections",
             answer_each_request(mongo_overlong(2013, 17, sequence + sequence))),
        ])


def mysql_column(name):
    """A column definition: a blob column of the utf8 set, no table."""
    return (b"\x03def\x00\x00\x00" + bytes([len(name)]) + name + b"\x00\x0c\x21\x00"
            + struct.pack("<I", 1 << 24) + b"\xfc\x00\x00\x00\x00\x00")


def mysql_huge_row(size):
    """A MySQL peer that lets the client in and answers every statement with
    one row whose first value is `size` bytes long, sent as a chain of
    maximum-sized packets as it goes."""
    ok = b"\x00\x00\x00\x02\x00\x00\x00"
    eof = b"\xfe\x00\x00\x02\x00"
    prefix = b"\xfe" + struct.pack("<Q", size)
    suffix = b"\x011"
    block = b"x" * 65536

    def send_row(conn, seq):
        """The row's payload split into packets of at most 2^24-1 bytes."""
        total = len(prefix) + size + len(suffix)
        off = 0
        while True:
            n = min(0xffffff, total - off)
            conn.sendall(struct.pack("<I", n)[:3] + bytes([seq & 0xff]))
            seq += 1
            end = off + n
            # The packet's share of prefix, filler and suffix.
            if off < len(prefix):
                conn.sendall(prefix[off:min(end, len(prefix))])
            lo, hi = max(off, len(prefix)), min(end, len(prefix) + size)
            if hi > lo:
                send_repeated(conn, b"", block, (hi - lo) // len(block), b"x" * ((hi - lo) % len(block)))
            if end > len(prefix) + size:
                conn.sendall(suffix[max(0, off - len(prefix) - size):end - len(prefix) - size])
            off = end
            if n < 0xffffff:
                return seq

    def serve(conn, peer):
        reader = Reader(conn, peer)
        conn.sendall(mysql_greeting())
        while True:
            head = reader.exact(4)
            if head is None:
                return
            payload = reader.exact(int.from_bytes(head[:3], "little"))
            if payload is None:
                return
            if head[3] == 1:  # the login
                conn.sendall(mysql_packet(2, ok))
            elif payload[:1] == b"\x01":  # COM_QUIT
                return
            elif payload[:1] == b"\x03":  # COM_QUERY
                conn.sendall(mysql_packet(1, b"\x02") + mysql_packet(2, mysql_column(b"a"))
                             + mysql_packet(3, mysql_column(b"b")) + mysql_packet(4, eof))
                seq = send_row(conn, 5)
                conn.sendall(mysql_packet(seq, eof))
            else:
                conn.sendall(mysql_packet(1, ok))
    return serve


def mysql_hostile_cases():
    greeting = mysql_greeting()
    return [
        ("garbage", speak_first(b"garbage, not a greeting\r\n" * 20)),
        ("garbage, then close", speak_first(b"garbage, not a greeting\r\n" * 20, then_close=True)),
        ("huge packet length", speak_first(b"\xff\xff\xff\x00" + b"\x0a5.7.0\x00" * 10)),
        ("truncated greeting", speak_first(greeting[:30])),
        ("truncated greeting, then close", speak_first(greeting[:30], then_close=True)),
        ("unknown protocol version", speak_first(mysql_packet(0, b"\x09" + greeting[5:]))),
        ("unterminated version string", speak_first(mysql_packet(0, b"\x0a" + b"A" * 200))),
        ("greeting one byte at a time", lambda conn, peer: (peer.trickle(conn, greeting, 0.2),
                                                            peer.hold(conn))),
        ("row of 400 MB", mysql_huge_row(400_000_000)),
    ]


class MySQLPeerTest(AgentCase):
    def test_mysql_monitor_survives_hostile_servers(self):
        peers = {name: self.peer(serve) for name, serve in mysql_hostile_cases()}
        runs = self.run_agents([(name, "mysql", f"monitor:pw@tcp(127.0.0.1:{p.port})/")
                                for name, p in peers.items()], TICK_WAIT, peers)
        self.assert_kept_sampling(runs, 1)

    def test_check_names_the_step_each_hostile_server_broke(self):
        # What `zelvora check` says of each peer: the step it failed at, then
        # the client library's text, which cannot tell garbage from a peer
        # that hung up ("Lost connection") where the bytes overrun its bound.
        lost_at_greeting = ("waiting for the server's greeting: Lost connection to server at "
                            "'handshake: reading initial communication packet'")
        closed = free_port()
        want = {
            "garbage": lost_at_greeting,
            "garbage, then close": lost_at_greeting,
            "huge packet length": lost_at_greeting,
            "truncated greeting": "waiting for the server's greeting: context deadline exceeded",
            "truncated greeting, then close": lost_at_greeting,
            "unknown protocol version": ("waiting for the server's greeting: unreadable answer: Protocol mismatch. "
                                         "Server Version = 9 Client Version = 10"),
            # Read as a request for the pre-4.1 method, which the client refuses.
            "unterminated version string": "authentication: Authentication plugin 'mysql_old_password'",
            "greeting one byte at a time": "waiting for the server's greeting: context deadline exceeded",
            "row of 400 MB": "SHOW GLOBAL STATUS: Lost connection to server during query",
            "login refused": ("authentication refused: Access denied for user 'monitor'@'localhost' "
                              "(using password: YES)"),
            "nothing listening": f"connecting to 127.0.0.1:{closed}: connection refused",
        }
        urls = {name: f"monitor:Pw-hostile@tcp(127.0.0.1:{self.peer(serve).port})/"
                for name, serve in mysql_hostile_cases() + [("login refused", mysql_refuser)]}
        urls["nothing listening"] = f"monitor:Pw-hostile@tcp(127.0.0.1:{closed})/"
        path = f"{self.tmp.name}/check.json"
        with open(path, "w") as f:
            json.dump([{"driver": "mysql", "url": urls[name]} for name in want], f)
        env = clean_env(ZELVORA_ENDPOINT="http://127.0.0.1:9", ZELVORA_AGENT_ID="agent-1",
                        ZELVORA_API_TOKEN=TOKEN, ZELVORA_HOST_ID="host-1")
        proc = subprocess.run([BIN, "check", "-db-config", path, "--json"], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertNotIn("Pw-hostile", proc.stdout + proc.stderr)
        monitors = json.loads(proc.stdout)["monitors"]
        self.assertEqual(len(monitors), len(want))
        for (name, prefix), m in zip(want.items(), monitors):
            with self.subTest(name):
                self.assertFalse(m["ok"])
                reason = m["error"]
                self.assertTrue(reason.startswith(prefix), reason)
                self.assertNotRegex(reason, r"[\n\t]|\s$")


def pg_message(kind, body):
    return kind + struct.pack(">i", len(body) + 4) + body


def pg_trusting(send_rows):
    """A PostgreSQL peer that lets the client in without a password and
    answers every statement with a one-column result whose rows
    `send_rows(conn)` sends."""
    column = b"x\x00" + struct.pack(">ihihih", 0, 0, 25, -1, -1, 0)

    def serve(conn, peer):
        reader = Reader(conn, peer)
        head = reader.exact(4)
        if head is None or reader.exact(struct.unpack(">i", head)[0] - 4) is None:
            return
        conn.sendall(pg_message(b"R", struct.pack(">i", 0))
                     + pg_message(b"S", b"server_version\x0015.0\x00")
                     + pg_message(b"K", struct.pack(">ii", 4242, 17))
                     + pg_message(b"Z", b"I"))
        while True:
            head = reader.exact(5)
            if head is None or head[:1] == b"X":
                return
            if reader.exact(struct.unpack(">i", head[1:])[0] - 4) is None:
                return
            conn.sendall(pg_message(b"T", struct.pack(">h", 1) + column))
            send_rows(conn)
            conn.sendall(pg_message(b"C", b"SELECT 1\x00") + pg_message(b"Z", b"I"))
    return serve


def pg_notice_while_setting_up(size):
    """A PostgreSQL peer that lets the client in without a password and then,
    before it is ready, sends a notice of `size` bytes."""
    def serve(conn, peer):
        reader = Reader(conn, peer)
        head = reader.exact(4)
        if head is None or reader.exact(struct.unpack(">i", head)[0] - 4) is None:
            return
        conn.sendall(pg_message(b"R", struct.pack(">i", 0)))
        send_repeated(conn, b"N" + struct.pack(">i", 4 + size) + b"M", b"x" * 65536, (size - 2) // 65536,
                      b"x" * ((size - 2) % 65536) + b"\x00\x00")
        peer.hold(conn)
    return serve


def pg_one_row_of(size):
    def send(conn):
        head = b"D" + struct.pack(">ihi", 4 + 2 + 4 + size, 1, size)
        send_repeated(conn, head, b"x" * 65536, size // 65536, b"x" * (size % 65536))
    return send


def pg_rows(count):
    def send(conn):
        send_repeated(conn, b"", b"D" + struct.pack(">ihi", 4 + 2 + 4 + 1, 1, 1) + b"7", count)
    return send


class PostgresPeerTest(AgentCase):
    def test_postgres_monitor_survives_hostile_answers(self):
        cases = [
            ("SSLRequest answered with garbage", "require",
             answer_each_request(b"X", then_hold=True)),
            ("SSLRequest answered with a long garbage", "require",
             answer_each_request(b"garbage, neither S nor N\r\n" * 20, then_hold=True)),
            ("S, then garbage instead of a handshake", "require",
             answer_each_request(b"S" + b"\x16\x03\x01\xff\xff not TLS\r\n" * 20, then_hold=True)),
            ("S, then silence", "require", answer_each_request(b"S", then_hold=True)),
            ("S, then close", "require", answer_each_request(b"S")),
            ("start-up answered with a 2 GiB message", "disable",
             answer_each_request(b"R" + struct.pack(">I", 0x7fffffff) + b"\x00" * 16, then_hold=True)),
            ("start-up answered with a too short length", "disable",
             answer_each_request(b"E" + struct.pack(">I", 2) + b"\x00" * 16, then_hold=True)),
            ("error reply one byte at a time", "disable",
             trickle_each_request(pg_error("28P01", "password authentication failed"), 0.2)),
            ("row of 400 MB, no password asked", "disable", pg_trusting(pg_one_row_of(400_000_000))),
            ("five million rows, no password asked", "disable", pg_trusting(pg_rows(5_000_000))),
            ("notice of 400 MB while setting up", "disable", pg_notice_while_setting_up(400_000_000)),
        ]
        peers = {name: self.peer(serve) for name, _, serve in cases}
        runs = self.run_agents(
            [(name, "postgresql",
              f"postgresql://monitor:pw@127.0.0.1:{peers[name].port}/postgres?sslmode={mode}")
             for name, mode, _ in cases], TICK_WAIT, peers)
        self.assert_kept_sampling(runs, 2)


def read_request(conn, peer):
    """Reads one HTTP request, headers and Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = peer.recv(conn)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = peer.recv(conn)
        if not chunk:
            return False
        body += chunk
    return True


def endless(head):
    def serve(conn, peer):
        if not read_request(conn, peer):
            return
        conn.sendall(head)
        block = b"x" * 65536
        while not peer.stopping.is_set():
            conn.sendall(block)
    return serve


def trickled(response):
    def serve(conn, peer):
        if read_request(conn, peer):
            peer.trickle(conn, response, 1.0)
    return serve


class CollectionServerTest(AgentCase):
    def test_final_delivery_stays_bounded_against_a_hostile_collection_server(self):
        cases = [
            ("endless body", endless(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")),
            ("endless chunked body",
             endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n")),
            ("huge Content-Length", endless(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n")),
            ("endless header", endless(b"HTTP/1.1 200 OK\r\nX-Filler: ")),
            ("one byte per second", trickled(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
        ]
        peers = {name: self.peer(serve) for name, serve in cases}
        runs = self.run_agents([(name, None, f"http://127.0.0.1:{p.port}") for name, p in peers.items()], 1.0)
        for name, p in peers.items():
            run, _ = runs[name]
            with self.subTest(name):
                self.assert_quiet(run)
                self.assertIn(b"PUT /api/v1/agents/agent-1 ", bytes(p.received))
                # The final delivery has 2 s; nothing else should hold up the stop.
                self.assertLess(run.took, 5.0)


if __name__ == "__main__":
    unittest.main()
