"""The db command run as an operator runs it: texts, streams, exit statuses,
and the exact bytes and modes of the monitor list file it leaves behind.

Every case runs in its own scratch directory "{d}", and ZELVORA_DB_CONFIG
points at {d}/default.json so that "the default path" never means /etc."""
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, LOG_PREFIX, ProcessTest, clean_env

USAGE = "usage: zelvora db <add|remove|list> [args]\n"
ADD_USAGE = ("usage: zelvora db add <driver> -      (the URL read from standard input)\n"
             "       zelvora db add <driver> <url>\n"
             "drivers: mysql, mariadb, postgres, redis, mongodb, sqlite\n")
REMOVE_USAGE = "usage: zelvora db remove <driver>\n"
EMPTY = "no database monitors configured\n"
SECRET_URL = "redis://:s3cret@db:6379/0?x=1&y=2"
SECRET_URL_IN_FILE = "redis://:s3cret@db:6379/0?x=1\\u0026y=2"


def layout(*pairs):
    """The file's bytes for (driver, url) pairs given exactly as they appear
    between the quotes in the file (already escaped)."""
    if not pairs:
        raise ValueError("use b'[]' or b'null'")
    objs = [f'  {{\n    "driver": "{d}",\n    "url": "{u}"\n  }}' for d, u in pairs]
    return ("[\n" + ",\n".join(objs) + "\n]").encode()


TWO_MYSQL = layout(("mysql", "a"), ("redis", "r"), ("mysql", "b"))


class Case:
    def __init__(self, name, runs, status=0, stdout="", stderr="", log=None, files=None, want=None,
                 links=(), env=None, preexec=None, needs_non_root=False, timeout=30, stdin=b""):
        self.name = name
        self.runs = runs            # argument lists after the binary; all but the last must succeed
        self.status = status        # of the last run
        self.stdout = stdout        # exact, of the last run
        self.stderr = stderr        # exact, of the last run (ignored when `log` is given)
        self.log = log              # the one log message on stderr after its date prefix; "{tmp}" = 6 name chars
        self.files = files or {}    # set up first: rel -> bytes | (bytes, mode) | ("dir",) | ("fifo",) | ("link", target)
        self.want = want or {}      # afterwards: rel -> (bytes, mode) | None for absent
        self.links = links          # rel paths that must still be symbolic links
        self.env = env or {}
        self.preexec = preexec
        self.needs_non_root = needs_non_root
        self.timeout = timeout      # seconds the last run may take; more fails the case
        self.stdin = stdin          # standard input of every run


def file_size_limit(limit):
    """Makes the child's writes past `limit` bytes fail with EFBIG, as a full
    disk would, for root as well."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # an ignored signal stays ignored across exec
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    return apply


def umask(mask):
    def apply():
        os.umask(mask)
    return apply


CASES = [
    # Arguments and usage texts.
    Case("no sub-command", [[]], status=1, stderr=USAGE),
    Case("--db-config alone is an unknown sub-command", [["--db-config"]], status=1,
         stderr='unknown db command "--db-config"\n'),
    Case("--db-config with a path but no sub-command", [["--db-config", "{d}/x.json"]], status=1, stderr=USAGE),
    Case("unknown sub-command", [["frobnicate"]], status=1, stderr='unknown db command "frobnicate"\n'),
    Case("sub-commands are compared exactly", [["LIST"]], status=1, stderr='unknown db command "LIST"\n'),
    Case("unknown sub-command is quoted with escapes", [['a"b\\c\n\x01\u00a0é']], status=1,
         stderr='unknown db command "a\\"b\\\\c\\n\\x01\\u00a0é"\n'),
    Case("single-dash option is not recognised", [["-db-config", "{d}/x.json", "list"]], status=1,
         stderr='unknown db command "-db-config"\n'),
    Case("add without arguments", [["add"]], status=1, stderr=ADD_USAGE),
    Case("add without url", [["add", "redis"]], status=1, stderr=ADD_USAGE, want={"default.json": None}),
    Case("remove without driver", [["remove"]], status=1, stderr=REMOVE_USAGE, want={"default.json": None}),
    Case("usage after --db-config", [["--db-config", "{d}/x.json", "add", "redis"]], status=1, stderr=ADD_USAGE),

    # list
    Case("list on a missing file", [["list"]], stdout=EMPTY, want={"default.json": None}),
    Case("list on []", [["list"]], files={"default.json": b"[]"}, stdout=EMPTY),
    Case("list on null", [["list"]], files={"default.json": b"null"}, stdout=EMPTY),
    Case("list prints the file format and one newline, keys read without regard to case",
         [["list", "ignored", "words"]],
         files={"default.json": b'[{"DRIVER": "redis", "Url": "x&y", "extra": 1}, {"driver": "sqlite"}]'},
         stdout=layout(("redis", "x\\u0026y"), ("sqlite", "")).decode() + "\n"),
    Case("later duplicate key wins", [["list"]],
         files={"default.json": b'[{"driver": "a", "url": "1", "Driver": "b", "URL": "2"}]'},
         stdout=layout(("b", "2")).decode() + "\n"),
    Case("--db-config before the sub-command names the file", [["--db-config", "{d}/p.json", "list"]],
         files={"p.json": layout(("postgres", "p")), "default.json": layout(("redis", "d"))},
         stdout=layout(("postgres", "p")).decode() + "\n"),
    Case("--db-config after the sub-command is ignored", [["list", "--db-config", "{d}/p.json"]],
         files={"p.json": layout(("postgres", "p")), "default.json": layout(("redis", "d"))},
         stdout=layout(("redis", "d")).decode() + "\n"),
    Case("empty ZELVORA_DB_CONFIG falls back to the built-in path",
         [["--db-config", "{d}/p.json", "list"]], env={"ZELVORA_DB_CONFIG": ""},
         files={"p.json": b"null"}, stdout=EMPTY),

    # add
    Case("add to a missing file creates it 0600 and does not echo the url",
         [["add", "redis", SECRET_URL]], stdout="added redis \u2192 {d}/default.json\n",
         want={"default.json": (layout(("redis", SECRET_URL_IN_FILE)), 0o600)}),
    Case("add - reads the url from standard input, up to its newline",
         [["add", "redis", "-"]], stdin=SECRET_URL.encode() + b"\nnot read\n",
         stdout="added redis \u2192 {d}/default.json\n",
         want={"default.json": (layout(("redis", SECRET_URL_IN_FILE)), 0o600)}),
    Case("add - takes a last line without its newline", [["add", "sqlite", "-"]], stdin=b"/var/lib/x.db",
         stdout="added sqlite \u2192 {d}/default.json\n",
         want={"default.json": (layout(("sqlite", "/var/lib/x.db")), 0o600)}),
    Case("add - with nothing on standard input", [["add", "redis", "-"]], status=1,
         log="read URL: standard input: no URL given", want={"default.json": None}),
    Case("add then add again replaces", [["add", "redis", "A"], ["add", "redis", "B"]],
         stdout="added redis \u2192 {d}/default.json\n",
         want={"default.json": (layout(("redis", "B")), 0o600)}),
    Case("add appends a new driver at the end", [["add", "sqlite", "/var/lib/x.db"]],
         files={"default.json": (b"[]", 0o644)}, stdout="added sqlite \u2192 {d}/default.json\n",
         want={"default.json": (layout(("sqlite", "/var/lib/x.db")), 0o644)}),
    Case("add changes only the first of two entries with that driver", [["add", "mysql", "C"]],
         files={"default.json": (TWO_MYSQL, 0o640)}, stdout="added mysql \u2192 {d}/default.json\n",
         want={"default.json": (layout(("mysql", "C"), ("redis", "r"), ("mysql", "b")), 0o640)}),
    Case("add through --db-config creates missing directories 0755 under umask 022",
         [["--db-config", "{d}/a/b/db.json", "add", "mongodb", "mongodb://h/<x>", "extra"]],
         preexec=umask(0o022), stdout="added mongodb \u2192 {d}/a/b/db.json\n",
         want={"a": (None, 0o755), "a/b": (None, 0o755),
               "a/b/db.json": (layout(("mongodb", "mongodb://h/\\u003cx\\u003e")), 0o600),
               "default.json": None}),
    Case("add through a symbolic link replaces its target and keeps the link",
         [["--db-config", "{d}/link.json", "add", "redis", "x"]],
         files={"real": ("dir",), "real/db.json": (b"null", 0o640), "link.json": ("link", "real/db.json")},
         stdout="added redis \u2192 {d}/link.json\n",
         want={"real/db.json": (layout(("redis", "x")), 0o640)}, links=["link.json"]),

    # remove
    Case("remove with no file creates one holding null", [["remove", "redis"]],
         stdout="removed redis from {d}/default.json\n", want={"default.json": (b"null", 0o600)}),
    Case("remove from a null file keeps null", [["remove", "redis"]], files={"default.json": (b"null", 0o644)},
         stdout="removed redis from {d}/default.json\n", want={"default.json": (b"null", 0o644)}),
    Case("remove takes every entry with that driver", [["remove", "mysql", "extra"]],
         files={"default.json": (TWO_MYSQL, 0o600)}, stdout="removed mysql from {d}/default.json\n",
         want={"default.json": (layout(("redis", "r")), 0o600)}),
    Case("removing the last entry leaves []", [["add", "redis", "x"], ["remove", "redis"]],
         stdout="removed redis from {d}/default.json\n", want={"default.json": (b"[]", 0o600)}),
    Case("remove of an absent driver still rewrites the file", [["remove", "postgres"]],
         files={"default.json": (b'[{"URL": "u", "driver": "redis"}]', 0o644)},
         stdout="removed postgres from {d}/default.json\n",
         want={"default.json": (layout(("redis", "u")), 0o644)}),

    # Files that cannot be read.
    Case("malformed file", [["list"]], files={"default.json": b'[{"driver": "a",}]'}, status=1,
         log="read config: parse error at line 1, column 17: syntax error while parsing object key - "
             "unexpected '}'; expected string literal"),
    Case("object at top level", [["add", "redis", "x"]], files={"default.json": (b"{}", 0o644)}, status=1,
         log="read config: the top level must be an array or null, not an object",
         want={"default.json": (b"{}", 0o644)}),
    Case("empty file", [["remove", "redis"]], files={"default.json": (b"", 0o644)}, status=1,
         log="read config: parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal",
         want={"default.json": (b"", 0o644)}),
    Case("non-string url", [["list"]], files={"default.json": b'[{"driver": "a", "url": 5}]'}, status=1,
         log='read config: entry 1: "url" must be a string, not a number'),
    Case("the file is a directory", [["list"]], files={"default.json": ("dir",)}, status=1,
         log="read config: read {d}/default.json: is a directory"),
    Case("the parent is a regular file", [["--db-config", "{d}/plain/db.json", "list"]],
         files={"plain": b""}, status=1, log="read config: open {d}/plain/db.json: not a directory"),
    Case("unreadable file", [["list"]], files={"default.json": (b"[]", 0o000)}, status=1,
         log="read config: open {d}/default.json: permission denied", needs_non_root=True),
    # A FIFO would hold the reader until a writer came, and /dev/zero fill
    # its memory: both are refused at once, before any read.
    Case("list on a FIFO", [["list"]], files={"default.json": ("fifo",)}, status=1, timeout=10,
         log="read config: read {d}/default.json: not a regular file"),
    Case("add on a FIFO", [["add", "redis", "x"]], files={"default.json": ("fifo",)}, status=1, timeout=10,
         log="read config: read {d}/default.json: not a regular file"),
    Case("list on /dev/zero", [["--db-config", "/dev/zero", "list"]], status=1, timeout=10,
         log="read config: read /dev/zero: not a regular file"),
    Case("remove on /dev/zero", [["--db-config", "/dev/zero", "remove", "redis"]], status=1, timeout=10,
         log="read config: read /dev/zero: not a regular file"),
    Case("list on a file over 1 MiB", [["list"]], files={"default.json": b"[]" + b" " * ((1 << 20) - 1)},
         status=1, timeout=10, log="read config: read {d}/default.json: larger than 1 MiB"),

    # Writes that cannot complete leave the old file as it was.
    Case("write cut short by the file size limit", [["add", "redis", "x" * 4096]],
         # The MongoDB client library sets up a shared-memory counters file
         # when it is loaded and warns on standard error when this limit
         # stops it; its plain-memory fallback is asked for up front.
         env={"MONGOC_DISABLE_SHM": "1"},
         files={"default.json": (layout(("redis", "old")), 0o644)}, preexec=file_size_limit(200), status=1,
         log="write config: write {d}/.default.json.tmp-{tmp}: file too large",
         want={"default.json": (layout(("redis", "old")), 0o644)}),
    Case("directory cannot be created where a dangling link stands",
         [["--db-config", "{d}/gone/db.json", "add", "redis", "x"]],
         files={"gone": ("link", "nowhere")}, status=1, log="write config: mkdir {d}/gone: file exists",
         links=["gone"], want={"nowhere": None}),
    Case("read-only directory", [["--db-config", "{d}/ro/db.json", "add", "redis", "x"]],
         files={"ro": ("dir",), "ro/db.json": (b"null", 0o644)}, status=1,
         log="write config: create temporary file in {d}/ro: permission denied",
         want={"ro/db.json": (b"null", 0o644)}, needs_non_root=True),
]


class DBCommandTest(ProcessTest):
    def scratch(self):
        d = tempfile.mkdtemp(prefix="zelvora-db-")
        self.addCleanup(self.remove_tree, d)
        return d

    @staticmethod
    def remove_tree(d):
        for root, dirs, _ in os.walk(d):
            for name in dirs:
                p = os.path.join(root, name)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(d, ignore_errors=True)

    @staticmethod
    def arrange(d, files):
        ro_dirs = []
        for rel, entry in files.items():
            p = os.path.join(d, rel)
            if isinstance(entry, bytes):
                entry = (entry, 0o644)
            if entry[0] == "dir":
                os.mkdir(p, 0o755)
                if rel == "ro":
                    ro_dirs.append(p)
            elif entry[0] == "fifo":
                os.mkfifo(p, 0o644)
            elif entry[0] == "link":
                os.symlink(entry[1], p)
            else:
                with open(p, "wb") as f:
                    f.write(entry[0])
                os.chmod(p, entry[1])
        for p in ro_dirs:  # after their files exist
            os.chmod(p, 0o555)

    def run_db(self, d, args, case):
        env = clean_env(ZELVORA_DB_CONFIG=os.path.join(d, "default.json"))
        env.update(case.env)
        return subprocess.run([BIN, "db", *[a.replace("{d}", d) for a in args]], env=env,
                              input=case.stdin, capture_output=True, timeout=case.timeout,
                              preexec_fn=case.preexec)

    def test_cases(self):
        for case in CASES:
            with self.subTest(case.name):
                if case.needs_non_root and os.geteuid() == 0:
                    continue  # permission bits do not stop root
                d = self.scratch()
                self.arrange(d, case.files)
                for args in case.runs[:-1]:
                    done = self.run_db(d, args, case)
                    self.assertEqual(done.returncode, 0, done.stderr)
                done = self.run_db(d, case.runs[-1], case)
                out, err = done.stdout.decode(), done.stderr.decode()
                self.assertEqual(done.returncode, case.status, err)
                self.assertEqual(out, case.stdout.replace("{d}", d))
                if case.log is not None:
                    lines = err.splitlines()
                    self.assertEqual(len(lines), 1, err)
                    prefix = LOG_PREFIX.match(lines[0])
                    self.assertIsNotNone(prefix, err)
                    want = re.escape(case.log.replace("{d}", d)).replace(re.escape("{tmp}"), "[A-Za-z0-9]{6}")
                    self.assertRegex(lines[0][prefix.end():], "^" + want + "$")
                else:
                    self.assertEqual(err, case.stderr.replace("{d}", d))
                self.assertNotIn("s3cret", out + err)
                self.check_files(d, case)

    def check_files(self, d, case):
        for rel, entry in case.want.items():
            p = os.path.join(d, rel)
            if entry is None:
                self.assertFalse(os.path.lexists(p), rel)
                continue
            content, mode = entry
            st = os.stat(p)
            self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(mode), rel)
            if content is not None:
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), content, rel)
        for rel in case.links:
            self.assertTrue(os.path.islink(os.path.join(d, rel)), rel)
        for root, _, names in os.walk(d):
            for name in names:
                self.assertNotIn(".tmp-", name, os.path.join(root, name))

    def test_list_needs_no_agent_variables(self):
        # None of the ZELVORA_* variables is set, so the built-in path is read,
        # in a /etc/zelvora of the test's own that holds no list.
        _, prefix = self.private_service_dir()
        done = subprocess.run([*prefix, BIN, "db", "list"], env=clean_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout.decode(), EMPTY)


if __name__ == "__main__":
    unittest.main()
