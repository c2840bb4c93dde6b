"""`zelvora version` and `zelvora --version`: the release the build was made
from, the executable's own GNU build id, and per engine whether its module
file is there and passes the check the agent makes before loading it, and
whether the client library it links resolves. A staged install (cmake
--install) with one module removed and another truncated says so for each.
Every delivery names the agent as "zelvora/<version>" to the collection
server, as the sink records it."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import BIN, TICK_WAIT, ProcessTest, StagedInstallTest, agent_env, clean_env

BUILD = os.path.dirname(BIN) if BIN else ""
ENGINES = ["mysql", "postgres", "redis", "mongodb"]


def project_version():
    """The version CMake's project() gave this build."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        m = re.search(r"(?m)^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", f.read())
    if not m:
        raise AssertionError("no CMAKE_PROJECT_VERSION in the build's cache")
    return m.group(1)


def elf_build_id(binary):
    """The build id readelf finds in `binary`'s notes, or None."""
    done = subprocess.run(["readelf", "-n", binary], capture_output=True, text=True, check=True)
    m = re.search(r"Build ID: ([0-9a-f]+)", done.stdout)
    return m.group(1) if m else None


def run_version(binary, *args, prefix=()):
    # No agent variable at all: the command needs none.
    return subprocess.run([*prefix, binary, *args], env=clean_env(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=30)


def engine_lines(stdout):
    """engine name -> the rest of its line."""
    out = {}
    for line in stdout.splitlines()[2:]:
        name, _, rest = line.partition(": ")
        out[name] = rest
    return out


class VersionTest(StagedInstallTest):
    stage_prefix = "zelvora-version-stage-"

    def install(self):
        """A copy of the staged executable and engine directory; returns the
        executable and the engine directory."""
        _, usr = self.copy_install("zelvora-version-")
        return os.path.join(usr, "bin", "zelvora"), os.path.join(usr, "lib", "zelvora", "engines")

    def test_both_spellings_name_the_version_the_build_and_every_engine(self):
        if not shutil.which("readelf"):
            self.fail("readelf is missing (Debian binutils)")
        want_id = elf_build_id(BIN)
        self.assertIsNotNone(want_id, "the build links no build id: the check below would prove nothing")
        outputs = []
        for spelling in ["version", "--version"]:
            with self.subTest(spelling):
                done = run_version(BIN, spelling)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], f"zelvora {project_version()}")
                self.assertRegex(lines[1], r"^build [0-9a-f]{16,}$")
                self.assertEqual(lines[1], f"build {want_id}")
                self.assertEqual(engine_lines(done.stdout), {
                    "mysql": "module present, client library present",
                    "postgres": "module present, client library present",
                    "redis": "module present, no client library needed",
                    "mongodb": "module present, client library present",
                    "sqlite": "built in",
                })
                outputs.append(done.stdout)
        self.assertEqual(outputs[0], outputs[1])

    def test_only_the_first_argument_is_the_command(self):
        # Later on the line it is no command: the agent's option parser
        # refuses it (after the environment check, so without variables the
        # configuration error comes first).
        done = subprocess.run([BIN, "-db-config", "x", "--version"], env=clean_env(), capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("configuration error: ZELVORA_ENDPOINT not set", done.stderr)

    def test_installed_build_with_a_module_missing_or_damaged_says_so(self):
        binary, engines = self.install()
        os.unlink(os.path.join(engines, "mongodb.so"))
        redis = os.path.join(engines, "redis.so")
        with open(redis, "r+b") as f:
            f.truncate(os.path.getsize(redis) // 2)
        done = run_version(binary, "version")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines()[0], f"zelvora {project_version()}")
        lines = engine_lines(done.stdout)
        self.assertEqual(lines["mongodb"], f"module missing ({engines}/mongodb.so)")
        self.assertRegex(lines["redis"], rf"^module refused: engine module {re.escape(redis)} is truncated: \d+ of "
                                         r"\d+ bytes \(reinstall zelvora\)$")
        self.assertEqual(lines["mysql"], "module present, client library present")
        self.assertEqual(lines["postgres"], "module present, client library present")

    def test_missing_client_library_is_named_with_its_package(self):
        # The library is hidden in a mount namespace of the command's own:
        # an empty file bound over it, so the loader finds it and cannot use it.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("hiding a library in a private mount namespace needs root and unshare")
        libpq = os.path.realpath("/usr/lib/x86_64-linux-gnu/libpq.so.5")
        if not os.path.exists(libpq):
            self.skipTest("libpq5 is not installed")
        script = f'mount --bind /dev/null "{libpq}" && exec "$0" version'
        done = run_version(BIN, prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c", script])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        lines = engine_lines(done.stdout)
        self.assertRegex(lines["postgres"], r"^module present, client library missing \(install libpq5\): \S*"
                                            r"libpq\.so\.5: ")
        self.assertEqual(lines["mysql"], "module present, client library present")


class UserAgentTest(ProcessTest):
    def test_every_delivery_names_the_agent_and_its_version(self):
        sink = self.sink()
        a = self.agent(agent_env(sink.url, ZELVORA_DB_CONFIG=self.no_monitor_list()))
        self.assertTrue(a.wait_for_line("db config:"), a.stderr())
        time.sleep(TICK_WAIT)
        # SIGTERM delivers the partial window: one request at least.
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0)
        requests = sink.requests()
        self.assertTrue(requests, "nothing was delivered")
        for r in requests:
            self.assertEqual(r["user_agent"], f"zelvora/{project_version()}")


if __name__ == "__main__":
    unittest.main()
