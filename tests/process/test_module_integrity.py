"""Engine module files that are not the ones this build made: a truncated
file, the same module with one byte changed, another engine's module under
this engine's name, and a FIFO at the module's path. Each is refused with one
"engine module ..." line before the loader maps it, while the agent keeps
running and the other monitors deliver; `check` reports the same line and
ends. The fixture is a real staged install (cmake --install), so the
installed files themselves must be what the build recorded."""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import BIN, TICK_WAIT, StagedInstallTest, agent_env, messages, write_monitor_list

BUILD = os.path.dirname(BIN) if BIN else ""
PASSWORD = "Module-pw9"
REDIS_URL = f"redis://:{PASSWORD}@127.0.0.1:1/0"
DB_SIZE = 8192
# A refused module must not hold `check` up: far above its one-second host
# gap plus the 3 s pass bound, on a loaded machine.
CHECK_CEILING = 30.0
# The agent's variables, for `check`; nothing is delivered.
CHECK_ENV = agent_env("http://127.0.0.1:1")


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def change_one_byte(path):
    # The last byte belongs to the section header table, which the loader
    # never reads: the file still loads, and is still not this build's.
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0x01]))


def swap_in_postgres(path):
    shutil.copy(os.path.join(os.path.dirname(path), "postgres.so"), path)


def make_fifo(path):
    os.unlink(path)
    os.mkfifo(path, 0o600)


# (name, what is done to redis.so, the text of the line that names it)
CASES = [
    ("truncated", truncate, "is truncated: "),
    ("another build", change_one_byte, "is not from this build of zelvora (reinstall zelvora)"),
    ("another engine", swap_in_postgres, "holds the postgres engine, not redis (reinstall zelvora)"),
    ("a FIFO", make_fifo, "is not a regular file (reinstall zelvora)"),
]


class ModuleIntegrityTest(StagedInstallTest):
    stage_prefix = "zelvora-module-stage-"

    def install(self, tamper=None):
        """A copy of the staged executable and engine directory, with
        redis.so passed through `tamper`; returns the executable, the module's
        path and the monitor list (a Redis entry and a SQLite entry)."""
        d, usr = self.copy_install("zelvora-module-")
        module = os.path.join(usr, "lib", "zelvora", "engines", "redis.so")
        if tamper:
            tamper(module)
        db_file = os.path.join(d, "app.db")
        with open(db_file, "wb") as f:
            f.write(b"\0" * DB_SIZE)
        list_path = os.path.join(d, "databases.json")
        write_monitor_list(list_path, [("redis", REDIS_URL), ("sqlite", db_file)])
        return os.path.join(usr, "bin", "zelvora"), module, list_path

    def test_installed_modules_are_accepted(self):
        # Without it the refusals below would prove nothing: the installed
        # files are the ones the core was built with.
        binary, module, list_path = self.install()
        for engine in ["mysql", "postgres", "redis", "mongodb"]:
            with self.subTest(engine):
                with open(os.path.join(BUILD, "engines", f"{engine}.so"), "rb") as built, \
                        open(os.path.join(os.path.dirname(module), f"{engine}.so"), "rb") as installed:
                    self.assertEqual(built.read(), installed.read())
        proc = subprocess.run([binary, "check", "-db-config", list_path], env=CHECK_ENV, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=CHECK_CEILING)
        self.assertNotIn("build failed", proc.stdout)
        self.assertIn("connection refused", proc.stdout)
        self.assertIn(f"size {DB_SIZE} bytes", proc.stdout)

    def test_agent_refuses_the_module_and_the_others_deliver(self):
        for name, tamper, text in CASES:
            with self.subTest(name):
                binary, module, list_path = self.install(tamper)
                sink = self.sink()
                a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=list_path), binary=binary)
                self.assertTrue(a.wait_for_line("dbmanager: loaded sqlite", timeout=15), a.stderr())
                time.sleep(TICK_WAIT)  # one tick reads the SQLite file
                self.assertIsNone(a.proc.poll(), a.stderr())
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0, a.stderr())
                lines = messages(a.stderr())
                refused = [l for l in lines if l.startswith("dbmanager: redis: ")]
                self.assertEqual(len(refused), 1, lines)
                self.assertIn(f"dbmanager: redis: engine module {module} {text}", refused[0])
                self.assertNotIn("loaded redis", a.stderr())
                self.assertNotIn(PASSWORD, a.stderr())
                reqs = sink.wait_requests(1, 5)
                self.assertEqual(len(reqs), 1)
                self.assertEqual(json.loads(reqs[-1]["body"])["db_size_bytes"], DB_SIZE)

    def test_check_reports_the_module_and_ends(self):
        for name, tamper, text in CASES:
            with self.subTest(name):
                binary, module, list_path = self.install(tamper)
                proc = subprocess.run([binary, "check", "-db-config", list_path], env=CHECK_ENV,
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=CHECK_CEILING)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn(f"build failed: engine module {module} {text}", proc.stdout)
                self.assertIn(f"size {DB_SIZE} bytes", proc.stdout)
                self.assertNotIn(PASSWORD, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
