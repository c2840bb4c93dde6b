"""A DNS server that never answers, and a way to run a program that uses it.

    with blackhole_dns.SilentResolver() as dns:
        proc = subprocess.Popen(dns.prefix + [program, ...])
        ...
        dns.queries()  # the names looked up so far

`SilentResolver(unknown=(".invalid",))` answers names with one of those
suffixes at once, as not existing (NXDOMAIN), and stays silent for the rest.

The server binds UDP port 53 on a loopback address and reads every query
without ever replying, which is what a resolver behind a dropped route looks
like to glibc: each lookup waits for its full timeout and retries. `prefix`
runs the command in a private mount namespace (unshare --mount) where
/etc/resolv.conf is bind-mounted over by a file naming that server, so the
rest of the machine keeps its own resolver. The command is exec'd, so the
started process's PID is the program's and signals reach it directly.

Both steps need root (port 53 and the mount); `unavailable()` says why they
cannot run here, or returns None.
"""
import errno
import os
import random
import shutil
import socket
import tempfile
import threading

# Addresses of its own inside 127.0.0.0/8, so nothing else on the machine (a
# local caching resolver on 127.0.0.1 or 127.0.0.53) is in the way; one is
# picked at random so that tests running side by side each get a server.
ADDRESS_PREFIX = "127.53."

# Mounts the file given first over /etc/resolv.conf, then becomes the rest.
_RUNNER = 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'


def unavailable():
    """Why a blackholed resolver cannot be set up here, or None."""
    if os.geteuid() != 0:
        return "a blackholed resolver needs root (port 53 and a bind mount over /etc/resolv.conf)"
    for program in ("unshare", "mount"):
        if shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/bin:/sbin:/bin") is None:
            return f"{program} not installed (Debian util-linux/mount)"
    return None


def _question_name(packet):
    """The first question's name in a DNS query, or None when malformed."""
    found = _question(packet)
    return None if found is None else found[0]


def _question(packet):
    """(name, end of the first question) of a DNS query, or None when malformed."""
    labels, i = [], 12
    while i < len(packet):
        n = packet[i]
        if n == 0:
            return (".".join(labels), i + 5) if i + 5 <= len(packet) else None
        if n & 0xC0 or i + 1 + n > len(packet):
            return None
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return None


def _nxdomain(query, end):
    """The answer to `query` that its name does not exist: the query's ID,
    opcode, RD and question, with QR, RA and RCODE 3."""
    flags = bytes([0x80 | (query[2] & 0x79), 0x83])
    return query[:2] + flags + b"\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:end]


class SilentResolver:
    """Context manager: the silent server and the namespace runner for it."""

    def __init__(self, address=None, unknown=()):
        """`address` is the loopback address to serve on; by default a free
        one under 127.53.0.0/16. Names ending in one of `unknown` are
        answered as not existing."""
        self.address = address
        self.unknown = tuple(unknown)
        self.prefix = []
        self._names = []
        self._lock = threading.Lock()
        self._sock = None
        self._thread = None
        self._stop = threading.Event()
        self._dir = None

    def __enter__(self):
        why = unavailable()
        if why:
            raise RuntimeError(why)
        try:
            self._sock = self._bind()
            self._sock.settimeout(0.1)  # lets the reader notice the stop
            self._dir = tempfile.mkdtemp(prefix="zelvora-dns-")
            conf = os.path.join(self._dir, "resolv.conf")
            with open(conf, "w", encoding="ascii") as f:
                f.write(f"nameserver {self.address}\n")
        except BaseException:
            self._cleanup()
            raise
        self._thread = threading.Thread(target=self._swallow, daemon=True)
        self._thread.start()
        self.prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", _RUNNER, "sh", conf]
        return self

    def __exit__(self, *exc):
        self._cleanup()
        return False

    def _bind(self):
        tries = [self.address] if self.address else [
            ADDRESS_PREFIX + f"{random.randrange(256)}.{random.randrange(1, 255)}" for _ in range(20)]
        for i, address in enumerate(tries):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except OSError as e:
                sock.close()
                if e.errno != errno.EADDRINUSE or i + 1 == len(tries):
                    raise
                continue
            self.address = address
            return sock
        raise AssertionError("unreachable")

    def queries(self):
        """The names asked for so far, in arrival order, retries included."""
        with self._lock:
            return list(self._names)

    def _swallow(self):
        while not self._stop.is_set():
            try:
                packet, sender = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            found = _question(packet)
            if found is None:
                continue
            name, end = found
            with self._lock:
                self._names.append(name)
            if self.unknown and name.endswith(self.unknown):
                self._sock.sendto(_nxdomain(packet, end), sender)

    def _cleanup(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._sock is not None:
            self._sock.close()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
