"""What `zelvora db` accepts from an operator and what it echoes back: a URL
is stored exactly as given or refused (never silently changed), a driver name
or path that carries a newline or an escape sequence is printed quoted, and a
symbolic link another user planted in a sticky world-writable directory is
not followed."""
import os
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, LOG_PREFIX, clean_env

OTHER_UID = 65534  # nobody


def layout(driver, url):
    return f'[\n  {{\n    "driver": "{driver}",\n    "url": "{url}"\n  }}\n]'.encode()


class DBInputTest(unittest.TestCase):
    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("ZELVORA_BIN does not name the built binary")
        tmp = tempfile.TemporaryDirectory(prefix="zelvora-db-input-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.path = os.path.join(self.dir, "databases.json")

    def db(self, *args, stdin=b"", path=None):
        env = clean_env(ZELVORA_DB_CONFIG=path or self.path)
        return subprocess.run([BIN, "db", *args], env=env, input=stdin, capture_output=True, timeout=30)

    def log_message(self, stderr):
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, stderr)
        m = LOG_PREFIX.match(lines[0])
        self.assertIsNotNone(m, stderr)
        return lines[0][m.end():]

    def test_a_url_that_would_be_changed_is_refused_and_nothing_is_written(self):
        # (name, argument or None for standard input, standard input, message)
        cases = [
            ("invalid UTF-8 argument", b"redis://db:6379/0?x=\xff", b"", "invalid URL: not valid UTF-8 at byte 21"),
            ("invalid UTF-8 on standard input", None, b"redis://\xc3(db\n", "invalid URL: not valid UTF-8 at byte 9"),
            ("a NUL on standard input", None, b"redis://:pw\0@db\n", "invalid URL: a NUL byte at byte 12"),
            ("an escape", b"redis://db\x1b[2J", b"", 'invalid URL: control character "\\x1b" at byte 11'),
            ("a carriage return inside", b"redis://db\r/0", b"", 'invalid URL: control character "\\r" at byte 11'),
            ("DEL", b"redis://db\x7f", b"", 'invalid URL: control character "\\x7f" at byte 11'),
            ("a C1 control", "redis://db\u009b".encode(), b"", 'invalid URL: control character "\\u009b" at byte 11'),
            ("two CRs: only one is dropped", None, b"redis://db\r\r\n", 'invalid URL: control character "\\r" at byte 11'),
        ]
        for name, arg, stdin, message in cases:
            with self.subTest(name):
                done = self.db("add", "redis", os.fsdecode(arg) if arg is not None else "-", stdin=stdin)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(self.log_message(done.stderr), message)
                self.assertNotIn(b"pw", done.stderr)
                self.assertFalse(os.path.lexists(self.path))

    def test_a_url_is_stored_exactly_as_given(self):
        cases = [
            ("a CR LF line from standard input loses its CR", "-", b"redis://db:6379/0\r\n", "redis://db:6379/0"),
            ("a last CR without a newline", "-", b"redis://db/1\r", "redis://db/1"),
            ("a tab is kept", "redis://db/0?client_name=a\tb", b"", "redis://db/0?client_name=a\\tb"),
            ("non-ASCII text is kept", "redis://db/0?client_name=d\u00e9j\u00e0", b"",
             "redis://db/0?client_name=d\u00e9j\u00e0"),
        ]
        for name, arg, stdin, stored in cases:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                done = self.db("add", "redis", arg, stdin=stdin)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), layout("redis", stored))

    def test_driver_names_and_paths_are_echoed_quoted_when_they_would_disturb_a_line(self):
        forged = "redis\n2027/01/01 00:00:00 dbmanager: loaded redis"
        escape = "redis\x1b]0;owned\x07"
        cases = [
            ("add", ["add", forged, "redis://db"], f'added "redis\\n2027/01/01 00:00:00 dbmanager: loaded redis" '
             f'\u2192 {self.path}\n'),
            ("remove", ["remove", escape], f'removed "redis\\x1b]0;owned\\a" from {self.path}\n'),
            ("a plain name stays plain", ["add", "redis", "redis://db"], f"added redis \u2192 {self.path}\n"),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                done = self.db(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode(), want)
        odd_path = os.path.join(self.dir, "list\x1b[1m.json")
        done = self.db("add", "redis", "redis://db", path=odd_path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), f'added redis \u2192 "{self.dir}/list\\x1b[1m.json"\n')

    def test_a_link_planted_by_another_user_in_a_sticky_world_writable_directory_is_not_followed(self):
        if os.geteuid() != 0:
            self.skipTest("only root can plant a link owned by another user")
        target = os.path.join(self.dir, "private.json")
        with open(target, "wb") as f:
            f.write(b"null")
        os.chmod(target, 0o600)
        public = os.path.join(self.dir, "tmp")
        os.mkdir(public)
        os.chmod(public, 0o1777)
        planted = os.path.join(public, "databases.json")
        os.symlink(target, planted)
        os.lchown(planted, OTHER_UID, OTHER_UID)
        want = (f"follow {planted}: symbolic link owned by another user (uid {OTHER_UID}) "
                "in a sticky world-writable directory")
        for args, verb in [(["add", "redis", "redis://:pw@db"], "read config"), (["remove", "redis"], "read config"),
                           (["list"], "read config")]:
            with self.subTest(args[0]):
                done = self.db(*args, path=planted)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(self.log_message(done.stderr), f"{verb}: {want}")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"null")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                self.assertTrue(os.path.islink(planted))
        # The same link made by the user running the command is followed.
        os.lchown(planted, os.geteuid(), os.getegid())
        done = self.db("add", "redis", "redis://db", path=planted)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), layout("redis", "redis://db"))


if __name__ == "__main__":
    unittest.main()
