"""The install rules as an operator or the package meets them: `cmake --install`
into a staging directory lays out the binary, the systemd unit, the example
environment file and the manual page; the unit passes `systemd-analyze
verify` and keeps the sandbox the agent is meant to run in; the manual page
renders without warnings and documents what the program reads."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ZELVORA_BUILD_DIR", "")
SOURCE = os.environ.get("ZELVORA_SOURCE_DIR", "")

VARIABLES = ["ZELVORA_ENDPOINT", "ZELVORA_AGENT_ID", "ZELVORA_API_TOKEN", "ZELVORA_HOST_ID",
             "ZELVORA_ENVIRONMENT", "ZELVORA_DB_CONFIG"]
# systemd-analyze security's exposure score of the packaged unit (Debian 12's
# systemd 252): the sandbox's level, lower is better.
EXPOSURE_SCORE = 1.5
DRIVERS = ["mysql", "mariadb", "postgres", "postgresql", "redis", "mongodb", "sqlite"]


def stage(prefix):
    """Installs the build into a fresh DESTDIR under `prefix`; returns the
    DESTDIR and the staged prefix."""
    destdir = tempfile.mkdtemp(prefix="zelvora-stage-")
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                          env={**os.environ, "DESTDIR": destdir}, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        shutil.rmtree(destdir, ignore_errors=True)
        raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    return destdir, destdir + prefix


def read_unit(path):
    """The unit as section -> key -> list of values (keys may repeat)."""
    values = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                values.setdefault(section, {})
                continue
            key, _, value = line.partition("=")
            values[section].setdefault(key.strip(), []).append(value.strip())
    return values


class StagedInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD or not SOURCE:
            raise AssertionError("ZELVORA_BUILD_DIR and ZELVORA_SOURCE_DIR must be set")
        cls.destdir, cls.root = stage("/usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_layout_and_modes(self):
        cases = [
            # (relative path, mode, executable)
            ("bin/zelvora", None, True),
            ("lib/systemd/system/zelvora.service", 0o644, False),
            ("share/zelvora/agent.env.example", 0o600, False),
            ("share/man/man8/zelvora.8", None, False),
        ] + [(f"lib/zelvora/engines/{engine}.so", 0o644, False) for engine in ["mysql", "postgres", "redis", "mongodb"]]
        for rel, mode, executable in cases:
            with self.subTest(rel):
                st = os.stat(self.path(rel))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                if mode is not None:
                    self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(mode))
                if executable:
                    self.assertTrue(st.st_mode & stat.S_IXUSR)
                else:
                    self.assertFalse(st.st_mode & 0o111, "a data file is executable")

    def test_installed_binary_runs_the_db_command(self):
        scratch = tempfile.mkdtemp(prefix="zelvora-stage-db-")
        self.addCleanup(shutil.rmtree, scratch, True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "ZELVORA_DB_CONFIG": os.path.join(scratch, "databases.json")}
        done = subprocess.run([self.path("bin/zelvora"), "db", "list"], env=env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "no database monitors configured\n", ""))

    def test_unit_names_the_binary_under_the_install_prefix(self):
        for prefix in ["/usr", "/usr/local", "/opt/zelvora"]:
            with self.subTest(prefix):
                destdir, root = stage(prefix)
                self.addCleanup(shutil.rmtree, destdir, True)
                unit = read_unit(os.path.join(root, "lib/systemd/system/zelvora.service"))
                self.assertEqual(unit["Service"]["ExecStart"], [f"{prefix}/bin/zelvora"])
                self.assertTrue(os.access(os.path.join(root, "bin/zelvora"), os.X_OK))

    def test_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.fail("systemd-analyze is missing (scripts/setup installs systemd)")
        # verify insists that ExecStart exists and that man:zelvora(8)
        # resolves, so a copy points at the staged binary and man at the
        # staged pages.
        scratch = tempfile.mkdtemp(prefix="zelvora-verify-")
        self.addCleanup(shutil.rmtree, scratch, True)
        with open(self.path("lib/systemd/system/zelvora.service"), encoding="utf-8") as f:
            text = f.read()
        text, n = re.subn(r"(?m)^ExecStart=.*$", f"ExecStart={self.path('bin/zelvora')}", text)
        self.assertEqual(n, 1)
        copy = os.path.join(scratch, "zelvora.service")
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text)
        env = {**os.environ, "MANPATH": self.path("share/man"), "SYSTEMD_LOG_LEVEL": "notice"}
        done = subprocess.run(["systemd-analyze", "verify", copy], env=env, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, "")

    def test_unit_is_rated_well_sandboxed(self):
        if not shutil.which("systemd-analyze"):
            self.fail("systemd-analyze is missing (scripts/setup installs systemd)")
        done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               self.path("lib/systemd/system/zelvora.service")],
                              capture_output=True, text=True, timeout=120)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout + done.stderr)
        self.assertIsNotNone(m, done.stdout + done.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0)
        # The score the sandbox has reached; a new setting must not give any of it back.
        self.assertLessEqual(float(m.group(1)), EXPOSURE_SCORE, done.stdout)

    def test_installed_binary_is_built_hardened(self):
        if os.environ.get("ZELVORA_SANITIZE"):
            self.skipTest("sanitizer builds instrument memory instead; the release build carries the hardening")
        if not shutil.which("readelf"):
            self.fail("readelf is missing (Debian binutils)")
        binary = self.path("bin/zelvora")
        header = subprocess.run(["readelf", "-h", binary], capture_output=True, text=True, check=True).stdout
        self.assertRegex(header, r"Type:\s+DYN", "not a position-independent executable")
        dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
        self.assertRegex(dynamic, r"BIND_NOW|FLAGS_1.*\bNOW\b", "no immediate binding (full RELRO)")
        self.assertRegex(dynamic, r"FLAGS_1.*\bPIE\b")
        segments = subprocess.run(["readelf", "-lW", binary], capture_output=True, text=True, check=True).stdout
        self.assertIn("GNU_RELRO", segments)
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", binary], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("__stack_chk_fail", symbols, "built without a stack protector")
        self.assertRegex(symbols, r"__\w+_chk\b(?<!__stack_chk_fail)", "built without _FORTIFY_SOURCE")

    def test_unit_keeps_the_sandbox_and_the_restart_policy(self):
        unit = read_unit(self.path("lib/systemd/system/zelvora.service"))
        service = unit["Service"]
        want = {
            "EnvironmentFile": ["/etc/zelvora/agent.env"],
            "Restart": ["on-failure"],
            "NoNewPrivileges": ["yes"],
            "ProtectSystem": ["strict"],
            "PrivateTmp": ["yes"],
            "RestrictAddressFamilies": ["AF_INET AF_INET6 AF_UNIX"],
            "CapabilityBoundingSet": [""],
            "LimitCORE": ["0"],
        }
        for key, values in want.items():
            with self.subTest(key):
                self.assertEqual(service.get(key), values)
        # An unconfigured agent exits 1 at once; restarting it would loop.
        self.assertIn("1", service["RestartPreventExitStatus"][0].split())
        restart_sec = service["RestartSec"][0]
        self.assertRegex(restart_sec, r"^\d+s$")
        self.assertGreaterEqual(int(restart_sec[:-1]), 5)
        self.assertIn(service["ProtectHome"][0], ("read-only", "yes"))
        # An unprivileged account: never root, by name or by default.
        self.assertIn("User", service)
        self.assertNotIn(service["User"][0], ("root", "0"))
        # These would hide /proc/stat and friends, or the databases' sockets.
        self.assertNotIn("ProcSubset", service)
        self.assertNotIn("PrivateNetwork", service)
        self.assertNotIn("IPAddressDeny", service)
        self.assertEqual(unit["Install"]["WantedBy"], ["multi-user.target"])

    def test_unit_tells_the_service_manager_how_the_agent_is_doing(self):
        service = read_unit(self.path("lib/systemd/system/zelvora.service"))["Service"]
        want = {
            # READY=1 ends the start; a start that never says it is not "active".
            "Type": ["notify"],
            "NotifyAccess": ["main"],
            # Pinged every 5 s tick, so 30 s means a loop stuck for six ticks.
            "WatchdogSec": ["30s"],
            # The status file's directory: group zelvora may read it, nobody else.
            "RuntimeDirectory": ["zelvora"],
            "RuntimeDirectoryMode": ["0750"],
        }
        for key, values in want.items():
            with self.subTest(key):
                self.assertEqual(service.get(key), values)
        # The runtime directory is the one place it may write: no other path opened up.
        self.assertNotIn("ReadWritePaths", service)
        self.assertNotIn("StateDirectory", service)

    def test_example_environment_file_names_every_variable_and_sets_none(self):
        with open(self.path("share/zelvora/agent.env.example"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        # Copied as the unconfigured agent.env: every assignment must be a
        # comment, or the service would start with a placeholder endpoint.
        # The one switch the package turns on names no place and no secret.
        active = [l for l in lines if l.strip() and not l.lstrip().startswith(("#", ";"))]
        self.assertEqual(active, ["ZELVORA_LOG_CHANGES=1"])
        for name in VARIABLES:
            with self.subTest(name):
                self.assertTrue(any(re.match(rf"^#\s*{name}=", l) for l in lines), name)
        # Outside the service only, where there is no runtime directory.
        self.assertTrue(any(re.match(r"^#\s*ZELVORA_STATUS_FILE=", l) for l in lines))

    def test_manual_renders_without_warnings(self):
        page = self.path("share/man/man8/zelvora.8")
        env = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"}
        done = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        # Narrow terminals bring out overfull lines and bad breaks.
        narrow = subprocess.run(["man", "--warnings", "-l", page], env={**env, "MANWIDTH": "60"},
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(narrow.stderr, "")

    def test_manual_documents_what_the_program_reads_and_exits_with(self):
        done = subprocess.run(["man", "-l", self.path("share/man/man8/zelvora.8")],
                              env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""},
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = re.sub(r".\x08", "", done.stdout)  # drop overstrike bold and underline
        sections = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "DATABASE COMMAND",
                    "MONITOR LIST FILE", "CONNECTION STRINGS", "PAYLOAD", "EXIT STATUS", "FILES", "SERVICE"]
        for name in sections:
            with self.subTest(section=name):
                self.assertRegex(text, rf"(?m)^{name}$")
        words = VARIABLES + [f'"{d}"' for d in DRIVERS] + [
            "-db-config", "/etc/zelvora/databases.json", "/etc/zelvora/agent.env",
            "/api/v1/agents/", "configuration error: ZELVORA_ENDPOINT not set",
            "mongodb+srv://", "rediss://", "unix://", "postgresql://", "tcp(", "PGPASSFILE",
            "db_size_bytes", "db_slow_queries", "\\u003c",
        ]
        for word in words:
            with self.subTest(word=word):
                self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
