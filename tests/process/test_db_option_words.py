"""The db command's one option is "--db-config PATH" ahead of the
sub-command, spelled exactly so. The other spellings a general option parser
would take (one dash, "=", a help switch, "--") are words the command does
not know: each is named as an unknown sub-command with status 1, and the
monitor list is neither read nor written."""
import os
import subprocess
import tempfile
import unittest

from harness import BIN, clean_env


class DBOptionWordsTest(unittest.TestCase):
    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("ZELVORA_BIN does not name the built binary")
        tmp = tempfile.TemporaryDirectory(prefix="zelvora-db-words-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def test_other_option_spellings_are_unknown_sub_commands(self):
        # (name, arguments after "db", the word named)
        cases = [
            ("a value after =", ["--db-config={d}/p.json", "list"], "--db-config={d}/p.json"),
            ("one dash and =", ["-db-config={d}/p.json", "add", "redis", "x"], "-db-config={d}/p.json"),
            ("--help", ["--help"], "--help"),
            ("-h", ["-h"], "-h"),
            ("-help before a sub-command", ["-help", "list"], "-help"),
            ("-- before a sub-command", ["--", "list"], "--"),
            ("a second --db-config", ["--db-config", "{d}/p.json", "--db-config", "{d}/q.json", "list"],
             "--db-config"),
            ("an unknown option after the path", ["--db-config", "{d}/p.json", "--verbose", "list"], "--verbose"),
        ]
        default = os.path.join(self.dir, "default.json")
        for name, args, word in cases:
            with self.subTest(name):
                done = subprocess.run([BIN, "db", *[a.replace("{d}", self.dir) for a in args]],
                                      env=clean_env(ZELVORA_DB_CONFIG=default), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr.decode(), f'unknown db command "{word.replace("{d}", self.dir)}"\n')
                self.assertEqual(os.listdir(self.dir), [], "the monitor list was touched")


if __name__ == "__main__":
    unittest.main()
