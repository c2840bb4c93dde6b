#!/usr/bin/python3
"""A scripted MongoDB peer for zelvora's tests.

Speaks just enough of the wire protocol for a real client library: the
OP_QUERY handshake (answered with OP_REPLY) and OP_MSG commands (hello /
isMaster, ping, serverStatus, listDatabases, endSessions and anything else,
which gets a plain {ok: 1}). It listens on 127.0.0.1 with a free port and
writes that port to --port-file once it accepts connections. With
--tls-cert and --tls-key it speaks TLS on every connection; without them it
hangs up on a client that starts with a TLS hello.

Behaviour comes from a JSON control file that is re-read on every request, so
a test can change replies between cases without restarting the server:

  {
    "hello": "answer" | "silent" | "close" | "garbage" | "oversized" | "overlong",
    "hello_delay": <seconds before every handshake reply>,
    "hello_extra": {<typed fields added to every handshake reply>},
    "sessions": true,                # advertise logicalSessionTimeoutMinutes
    "members": <n>,                  # answer as the primary of replica set "rs0"
                                     # whose "hosts" list names n servers: this
                                     # one, then addresses under 127.1.0.0/16 on
                                     # port 9, where nothing listens
    "commands": {
      "<command name>": {
        "action": "answer" | "fail" | "silent" | "close" | "garbage" | "oversized" | "overlong",
        "reply": {<typed document, without ok>},
        "delay": <seconds before answering>
      }
    }
  }

Typed values keep wire types apart, which JSON cannot: {"$int32": 25},
{"$int64": 25}, {"$double": 25}, {"$string": "25"}, {"$bool": true},
{"$decimal": "25"}, {"$null": true}, {"$date": <ms since epoch>},
{"$doc": {...}}, {"$array": [...]}. A plain JSON object is a document, a
list an array, a JSON integer an int32 (int64 when out of range), a JSON
float a double.

Every command received is appended to --record as one JSON line:
{"conn": n, "op": "OP_MSG"|"OP_QUERY", "name": <first key>, "command":
[[key, wire type, value], ...]} with nested documents in the same form, so
tests can check key order and wire types exactly.

"silent" reads the request and never answers (the connection stays open);
"close" drops the connection without answering; "garbage" answers with a
well-framed message whose document is not BSON; "oversized" sends only the
header of a reply that claims to be 256 MiB long, then stays silent;
"overlong" answers with a well-framed message whose document's own length
field claims 4096 bytes more than the message holds; "fail" answers
{ok: 0, errmsg: "not authorized on admin to execute command", code: 13,
codeName: "Unauthorized"} unless "reply" says otherwise.
"""
import argparse
import datetime
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

import bson
from bson.codec_options import CodecOptions
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.son import SON

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
DECODE = CodecOptions(document_class=SON)
INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1


def typed(value):
    """A control-file value as the Python object that bson encodes with the
    intended wire type."""
    if isinstance(value, dict):
        if len(value) == 1:
            (tag, v), = value.items()
            if tag == "$int32":
                return int(v)
            if tag == "$int64":
                return Int64(int(v))
            if tag == "$double":
                return float(v)
            if tag == "$string":
                return str(v)
            if tag == "$bool":
                return bool(v)
            if tag == "$decimal":
                return Decimal128(str(v))
            if tag == "$null":
                return None
            if tag == "$date":
                return datetime.datetime.fromtimestamp(v / 1000.0, tz=datetime.timezone.utc)
            if tag == "$doc":
                return typed_doc(v)
            if tag == "$array":
                return [typed(x) for x in v]
        return typed_doc(value)
    if isinstance(value, list):
        return [typed(x) for x in value]
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return value if INT32_MIN <= value <= INT32_MAX else Int64(value)
    return value


def typed_doc(d):
    out = SON()
    for k, v in d.items():
        out[k] = typed(v)
    return out


def described(value):
    """[wire type, value] of a decoded value, for the record."""
    if isinstance(value, bool):
        return "bool", value
    if isinstance(value, Int64):
        return "int64", int(value)
    if isinstance(value, int):
        return "int32", value
    if isinstance(value, float):
        return "double", value
    if isinstance(value, str):
        return "string", value
    if isinstance(value, dict):
        return "document", described_doc(value)
    if isinstance(value, list):
        return "array", [list(described(x)) for x in value]
    if value is None:
        return "null", None
    if isinstance(value, Decimal128):
        return "decimal", str(value)
    if isinstance(value, datetime.datetime):
        return "date", value.isoformat()
    if isinstance(value, bytes):
        return "binary", value.hex()
    return type(value).__name__, repr(value)


def described_doc(doc):
    return [[k, *described(v)] for k, v in doc.items()]


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.conn_ids = 0
        self.port = 0  # the port it listens on, once bound

    def control(self):
        try:
            with open(self.args.control, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, conn, op, cmd):
        if not self.args.record:
            return
        line = json.dumps({"conn": conn, "op": op, "name": next(iter(cmd), ""),
                           "command": described_doc(cmd), "time": time.time()})
        with self.lock, open(self.args.record, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def hello_reply(self, ctl, conn):
        reply = SON([
            ("helloOk", True),
            ("ismaster", True),
            ("isWritablePrimary", True),
            ("maxBsonObjectSize", 16 * 1024 * 1024),
            ("maxMessageSizeBytes", 48000000),
            ("maxWriteBatchSize", 100000),
            ("localTime", datetime.datetime.now(tz=datetime.timezone.utc)),
            ("connectionId", conn),
            ("minWireVersion", 0),
            ("maxWireVersion", 13),
            ("readOnly", False),
        ])
        if ctl.get("sessions", True):
            reply["logicalSessionTimeoutMinutes"] = 30
        if ctl.get("members"):
            own = [f"127.0.0.1:{self.port}"]
            others = [f"127.1.{i // 250}.{i % 250 + 1}:9" for i in range(int(ctl["members"]) - 1)]
            reply["setName"] = "rs0"
            reply["hosts"] = own + others
            reply["me"] = own[0]
        for k, v in typed_doc(ctl.get("hello_extra", {})).items():
            reply[k] = v
        reply["ok"] = 1.0
        return reply

    def answer(self, ctl, conn, name):
        """(action, reply document) for one command."""
        if name.lower() in ("hello", "ismaster"):
            action = ctl.get("hello", "answer")
            if ctl.get("hello_delay"):
                time.sleep(ctl["hello_delay"])
            return action, self.hello_reply(ctl, conn)
        plan = ctl.get("commands", {}).get(name, {})
        action = plan.get("action", "answer")
        delay = plan.get("delay", 0)
        if delay:
            time.sleep(delay)
        if action == "fail":
            reply = SON([("ok", 0.0), ("errmsg", "not authorized on admin to execute command"),
                         ("code", 13), ("codeName", "Unauthorized")])
            for k, v in typed_doc(plan.get("reply", {})).items():
                reply[k] = v
            return action, reply
        reply = typed_doc(plan.get("reply", {}))
        if "ok" not in reply:
            reply["ok"] = 1.0
        return action, reply

    def serve(self, sock, tls):
        with self.lock:
            self.conn_ids += 1
            conn = self.conn_ids
        try:
            if tls is not None:
                # A client that refuses the certificate hangs up here.
                sock = tls.wrap_socket(sock, server_side=True)
            while True:
                head = recv_exact(sock, 16)
                if head is None:
                    return
                if tls is None and head[0] == 0x16 and head[1] == 0x03:
                    # A TLS hello: a server without TLS hangs up, as a real one does.
                    return
                length, request_id, _, opcode = struct.unpack("<iiii", head)
                body = recv_exact(sock, length - 16)
                if body is None:
                    return
                if opcode == OP_QUERY:
                    cmd = parse_query(body)
                    op = "OP_QUERY"
                elif opcode == OP_MSG:
                    flags, cmd = parse_msg(body)
                    op = "OP_MSG"
                else:
                    return
                self.record(conn, op, cmd)
                ctl = self.control()
                action, reply = self.answer(ctl, conn, next(iter(cmd), ""))
                if action == "silent":
                    # Keep the connection open and never answer; the peer
                    # has to give up by itself.
                    while sock.recv(65536):
                        pass
                    return
                if action == "close":
                    return
                if action == "garbage":
                    sock.sendall(garbage(request_id, opcode))
                    continue
                if action == "overlong":
                    sock.sendall(overlong(request_id, opcode, reply))
                    continue
                if action == "oversized":
                    sock.sendall(header(256 << 20, request_id, OP_REPLY if op == "OP_QUERY" else OP_MSG))
                    while sock.recv(65536):
                        pass
                    return
                if op == "OP_QUERY":
                    sock.sendall(op_reply(request_id, reply))
                elif not flags & 0x2:  # moreToCome: the client expects no reply
                    sock.sendall(op_msg(request_id, reply))
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def parse_query(body):
    # flags, full collection name (cstring), skip, return, query document
    end = body.index(b"\x00", 4)
    pos = end + 1 + 8
    size = struct.unpack_from("<i", body, pos)[0]
    return bson.decode(body[pos:pos + size], codec_options=DECODE)


def parse_msg(body):
    flags = struct.unpack_from("<I", body, 0)[0]
    pos = 4
    end = len(body) - (4 if flags & 0x1 else 0)
    cmd = None
    extra = {}
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            size = struct.unpack_from("<i", body, pos)[0]
            cmd = bson.decode(body[pos:pos + size], codec_options=DECODE)
            pos += size
        elif kind == 1:
            size = struct.unpack_from("<i", body, pos)[0]
            section = body[pos + 4:pos + size]
            name_end = section.index(b"\x00")
            ident = section[:name_end].decode()
            docs = []
            p = name_end + 1
            while p < len(section):
                dsize = struct.unpack_from("<i", section, p)[0]
                docs.append(bson.decode(section[p:p + dsize], codec_options=DECODE))
                p += dsize
            extra[ident] = docs
            pos += size
        else:
            raise ValueError("unknown OP_MSG section kind %d" % kind)
    if cmd is None:
        cmd = SON()
    for k, v in extra.items():
        cmd[k] = v
    return flags, cmd


_next_id = [1000]


def garbage(response_to, opcode):
    """A reply of the right opcode and length whose document is not BSON: its
    one element has a type byte that means nothing. (A document whose length
    field claims more than the message holds crashes libmongoc 1.23 inside
    its OP_MSG reader unless the agent's guard stops it: "overlong" sends
    that.)"""
    doc = struct.pack("<i", 12) + b"\x20z\x00" + b"\x00" * 4 + b"\x00"
    if opcode == OP_QUERY:
        body = struct.pack("<iqii", 0, 0, 0, 1) + doc
        return header(16 + len(body), response_to, OP_REPLY) + body
    body = struct.pack("<I", 0) + b"\x00" + doc
    return header(16 + len(body), response_to, OP_MSG) + body


def overlong(response_to, opcode, doc):
    """The reply `doc`, framed as usual, but with a document length field
    4096 bytes past the end of the message."""
    data = bytearray(bson.encode(doc))
    struct.pack_into("<i", data, 0, len(data) + 4096)
    if opcode == OP_QUERY:
        body = struct.pack("<iqii", 0, 0, 0, 1) + bytes(data)
        return header(16 + len(body), response_to, OP_REPLY) + body
    body = struct.pack("<I", 0) + b"\x00" + bytes(data)
    return header(16 + len(body), response_to, OP_MSG) + body


def header(length, response_to, opcode):
    _next_id[0] += 1
    return struct.pack("<iiii", length, _next_id[0], response_to, opcode)


def op_reply(response_to, doc):
    data = bson.encode(doc)
    body = struct.pack("<iqii", 0, 0, 0, 1) + data
    return header(16 + len(body), response_to, OP_REPLY) + body


def op_msg(response_to, doc):
    data = bson.encode(doc)
    body = struct.pack("<I", 0) + b"\x00" + data
    return header(16 + len(body), response_to, OP_MSG) + body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--control", required=True)
    parser.add_argument("--record", default="")
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    server.port = listener.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(tmp, args.port_file)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=server.serve, args=(sock, tls), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
