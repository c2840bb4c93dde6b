"""The throwaway database servers every Python test and bench script starts:
MariaDB, PostgreSQL 15 and Redis from Debian's packages, and the scripted
MongoDB peer (Debian ships no MongoDB server). Each listens on a free loopback
port, or only on a Unix socket where a caller asks for that, in a scratch
directory of its own or one the caller owns, and is stopped by its PID."""
import json
import os
import shutil
import signal
import socket
import subprocess

from servers import ThrowawayServer, find

HERE = os.path.dirname(os.path.abspath(__file__))

MYSQL_PASSWORD = "Mon:p@ss/w0rd"
PG_BIN_DIR = "/usr/lib/postgresql/15/bin"
PG_USER = "monitor"
PG_PASSWORD = "Pg:p@ss/w0rd'x"
REDIS_PASSWORD = "Zr3d1s-pass-word"
BSON_PYTHON = "/usr/bin/python3"
FAKE_MONGOD = os.path.join(HERE, "..", "mongodb", "fake_mongod.py")


def make_certificate(directory, name, days):
    """A self-signed certificate for `name` and its key in `directory`, which
    no authority vouches for: (certificate path, key path)."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run([find("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", str(days), "-subj", f"/CN={name}"], check=True, capture_output=True, timeout=60)
    return cert, key


class MariaDB(ThrowawayServer):
    """mariadbd with its own data directory and a `monitor` account that may
    read the zelvora_t database (a filler table of 500 rows); root logs in
    over the Unix socket without a password. With `network=False` it has no
    TCP port at all. Run as root it drops to the nobody account, which it
    does by itself."""

    what = "mariadbd"
    dir_prefix = "zelvora-mariadb-"
    output_file = "server.out"
    SMALL = ["--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]

    def __init__(self, directory=None, network=True):
        self.network = network
        super().__init__(directory)

    def prepare(self):
        os.chmod(self.dir, 0o755)
        as_root = os.geteuid() == 0
        if as_root:
            shutil.chown(self.dir, "nobody")
        self.user_opt = ["--user=nobody"] if as_root else []
        self.socket = os.path.join(self.dir, "sock")
        subprocess.run([find("mariadb-install-db"), "--no-defaults", f"--datadir={self.dir}/data",
                        "--auth-root-authentication-method=normal", "--skip-test-db", *self.SMALL, *self.user_opt],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def command(self):
        listen = [f"--port={self.port}", "--bind-address=127.0.0.1"] if self.network else ["--skip-networking"]
        return [find("mariadbd"), "--no-defaults", f"--datadir={self.dir}/data", *listen,
                f"--socket={self.socket}", f"--pid-file={self.dir}/pid", f"--log-error={self.dir}/error.log",
                "--skip-name-resolve", "--innodb-use-native-aio=0", *self.SMALL, *self.user_opt]

    def ready(self):
        return os.path.exists(self.socket) and self.admin("SELECT 1", check=False).returncode == 0

    def started(self):
        self.admin(f"CREATE USER 'monitor'@'%' IDENTIFIED BY '{MYSQL_PASSWORD}';"
                   "CREATE DATABASE zelvora_t; USE zelvora_t;"
                   "CREATE TABLE filler (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;"
                   "INSERT INTO filler SELECT seq, REPEAT('x', 200) FROM seq_1_to_500;"
                   "GRANT SELECT ON zelvora_t.* TO 'monitor'@'%';")

    def log_tail(self):
        return self.read_tail("error.log")

    def admin(self, sql, check=True):
        return subprocess.run([find("mariadb"), "--no-defaults", "--protocol=socket", f"--socket={self.socket}",
                               "--user=root", "--batch", "--skip-column-names", f"--execute={sql}"],
                              check=check, capture_output=True, text=True, timeout=30)

    def dsn(self, rest=""):
        return f"monitor:{MYSQL_PASSWORD}@tcp(127.0.0.1:{self.port})/{rest}"


class Postgres(ThrowawayServer):
    """postgres with its own data and socket directories and a `monitor`
    login role that must give its password over TCP. With `network=False` it
    listens only on its socket. Run as root, its programs run as the
    postgres account."""

    what = "postgres"
    dir_prefix = "zelvora-pgproc-"
    output_file = "server.log"
    stop_signal = signal.SIGINT  # fast shutdown
    ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LC_ALL": "C"}

    def __init__(self, directory=None, network=True):
        self.network = network
        super().__init__(directory)

    def prepare(self):
        os.chmod(self.dir, 0o755)
        self.as_root = os.geteuid() == 0
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        os.mkdir(self.sock)
        if self.as_root:
            for d in (self.dir, self.sock):
                shutil.chown(d, "postgres", "postgres")
        subprocess.run(self.wrap([f"{PG_BIN_DIR}/initdb", "-D", self.data, "-U", "postgres", "-A", "trust", "-E",
                                  "UTF8", "--locale=C", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.ENV, cwd="/tmp",
                       timeout=120)
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write(f"local all all trust\nhost all {PG_USER} 127.0.0.1/32 scram-sha-256\n")

    def command(self):
        listen = "listen_addresses=127.0.0.1" if self.network else "listen_addresses="
        return self.wrap([f"{PG_BIN_DIR}/postgres", "-D", self.data, "-p", str(self.port), "-k", self.sock,
                          "-c", listen, "-c", "fsync=off", "-c", "shared_buffers=8MB",
                          "-c", "max_connections=20", "-c", "superuser_reserved_connections=0"])

    def popen_options(self):
        return {"env": self.ENV, "cwd": "/tmp"}

    def ready(self):
        return self.sql("SELECT 1", check=False).returncode == 0

    def started(self):
        literal = PG_PASSWORD.replace("'", "''")
        self.sql(f"CREATE ROLE {PG_USER} LOGIN PASSWORD '{literal}'")

    def log_tail(self):
        return self.read_tail("server.log")

    def socket_path(self):
        return os.path.join(self.sock, f".s.PGSQL.{self.port}")

    def wrap(self, args):
        if not self.as_root:
            return args
        return [find("setpriv"), "--reuid=postgres", "--regid=postgres", "--clear-groups", "--", *args]

    def sql(self, statement, check=True):
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PGPASSFILE": "/nonexistent/pgpass"}
        return subprocess.run([find("psql"), "-X", "-q", "-A", "-t", "-h", self.sock, "-p", str(self.port),
                               "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", statement],
                              check=check, capture_output=True, text=True, timeout=30, env=env)


class RedisServer(ThrowawayServer):
    """redis-server keeping nothing on disk, capped at 64 MB. `password`
    (None: none asked), `port` (one chosen before it starts, e.g. where a
    client already knocks), `tls_name` (it then speaks only TLS, with a
    self-signed certificate made for that name on the spot) and `unix_only`
    (a Unix socket in its directory instead of a TCP port)."""

    what = "redis-server"
    dir_prefix = "zelvora-redis-"
    start_timeout = 10
    stop_timeout = 5

    def __init__(self, password=REDIS_PASSWORD, port=None, tls_name=None, unix_only=False, directory=None):
        self.password = password
        self.wanted_port = port
        self.tls_name = tls_name
        self.unix_only = unix_only
        if tls_name is not None:
            self.what = "redis-server (TLS)"
        super().__init__(directory)

    def prepare(self):
        if self.wanted_port is not None:
            self.port = self.wanted_port
        self.socket = os.path.join(self.dir, "redis.sock")
        if self.tls_name is not None:
            self.cert, self.key = make_certificate(self.dir, self.tls_name, 1)

    def command(self):
        if self.unix_only:
            listen = ["--port", "0", "--unixsocket", self.socket, "--unixsocketperm", "700"]
        elif self.tls_name is not None:
            listen = ["--port", "0", "--tls-port", str(self.port), "--bind", "127.0.0.1", "--tls-cert-file",
                      self.cert, "--tls-key-file", self.key, "--tls-auth-clients", "no"]
        else:
            listen = ["--port", str(self.port), "--bind", "127.0.0.1"]
        auth = [] if self.password is None else ["--requirepass", self.password]
        return ["redis-server", *listen, "--save", "", "--appendonly", "no", "--dir", self.dir,
                "--logfile", os.path.join(self.dir, "log"), *auth, "--maxmemory", "64mb"]

    def ready(self):
        if self.unix_only:
            return os.path.exists(self.socket)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                if self.tls_name is not None:
                    return True  # a plain PING would only be dropped
                s.sendall(b"PING\r\n")
                # Asked for a password, it still answers, which is all this waits for.
                return s.recv(16).startswith((b"+PONG", b"-NOAUTH"))
        except OSError:
            return False

    def log_tail(self):
        return self.read_tail("log")


def bson_python_missing():
    """Why the scripted MongoDB peer cannot run here, or ""."""
    if not os.access(BSON_PYTHON, os.X_OK):
        return f"no {BSON_PYTHON}"
    if subprocess.run([BSON_PYTHON, "-c", "import bson"], capture_output=True).returncode != 0:
        return "python3-bson is not installed"
    return ""


class FakeMongo(ThrowawayServer):
    """The scripted MongoDB peer, answering as `control` says and recording
    the commands it was sent. It picks its own port and writes it to a file,
    unless `port` fixes one (so that a restart answers at the same address);
    it is killed, having nothing to put away."""

    what = "fake MongoDB server"
    dir_prefix = "zelvora-mongo-"
    start_timeout = 15
    stop_signal = signal.SIGKILL

    def __init__(self, control, directory=None, port=None, record=True):
        self.script = control
        self.wanted_port = port
        self.keeps_record = record  # a long bench run would grow the record without bound
        super().__init__(directory)

    def prepare(self):
        self.control = os.path.join(self.dir, "mongo-control.json")
        self.record = os.path.join(self.dir, "mongo-record.jsonl")
        self.port_file = os.path.join(self.dir, "mongo-port")
        with open(self.control, "w") as f:
            json.dump(self.script, f)

    def command(self):
        port = [] if self.wanted_port is None else ["--port", str(self.wanted_port)]
        record = ["--record", self.record] if self.keeps_record else []
        return [BSON_PYTHON, FAKE_MONGOD, "--port-file", self.port_file, *port, "--control", self.control, *record]

    def popen_options(self):
        return {"stdin": None, "stderr": None}  # its complaints show in the test's output

    def commands(self, name):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r["name"] == name]
