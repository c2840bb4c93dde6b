"""The Debian package: CPack builds it from the install rules with its
library dependencies declared; installed with dpkg on this very system it
gives a working `zelvora db list`, an enabled but unconfigured service that
cannot start a restart loop, and it goes away again with dpkg -r / --purge.

Installing changes the system (/etc/zelvora, the zelvora account, systemd
links), so that part runs only in CI (CI set) or with ZELVORA_PACKAGE_TEST=1,
and never over an existing installation or configuration."""
import glob
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ZELVORA_BUILD_DIR", "")
SANITIZED = os.environ.get("ZELVORA_SANITIZE", "")
INSTALL_WANTED = bool(os.environ.get("CI")) or os.environ.get("ZELVORA_PACKAGE_TEST") == "1"

UNIT = "/usr/lib/systemd/system/zelvora.service"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/zelvora.service"
EMPTY = "no database monitors configured\n"


def run(*args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(list(args), **kw)


def bare_env(**extra):
    """A minimal environment, as systemd gives a service: no ZELVORA_* left
    over from the caller."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def installed(package):
    done = run("dpkg-query", "-W", "-f=${Status}", package)
    return done.returncode == 0 and "installed" in done.stdout.split()


def env_file_assignments(path):
    """NAME=value lines of a systemd environment file that are not comments."""
    with open(path, encoding="utf-8") as f:
        return [l.strip() for l in f if l.strip() and not l.lstrip().startswith(("#", ";"))]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise AssertionError("ZELVORA_BUILD_DIR must be set")
        cls.out = tempfile.mkdtemp(prefix="zelvora-deb-")
        done = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.out)
        if done.returncode != 0:
            raise AssertionError(f"cpack failed:\n{done.stdout}{done.stderr}")
        debs = glob.glob(os.path.join(cls.out, "zelvora_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one package, found {debs}")
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        done = run("dpkg-deb", "-f", self.deb, name)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "zelvora")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+-\d+$")
        self.assertTrue(self.field("Maintainer"))
        self.assertTrue(self.field("Description"))

    def relations(self, name):
        """The package names of one relation field ("a (>= 1), b | c")."""
        text = self.field(name)
        return {re.split(r"[\s(|]", d.strip())[0] for d in text.split(",") if d.strip()}

    @staticmethod
    def owners(binary):
        """For every library the binary links (NEEDED), resolved by the
        dynamic linker: the packages that own it."""
        dynamic = run("readelf", "-d", binary)
        if dynamic.returncode != 0:
            raise AssertionError(dynamic.stderr)
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic.stdout)
        resolved = run("ldd", binary)
        if resolved.returncode != 0:
            raise AssertionError(resolved.stderr)
        where = dict(re.findall(r"^\s*(\S+) => (/\S+)", resolved.stdout, re.M))
        found = {}
        for name in needed:
            path = where.get(name)
            if path is None:  # the dynamic loader itself
                continue
            owner = run("dpkg", "-S", os.path.realpath(path))
            if owner.returncode != 0:
                owner = run("dpkg", "-S", path)
            if owner.returncode != 0:
                raise AssertionError(f"no package owns {path}")
            owned = owner.stdout.splitlines()[0].rsplit(": ", 1)[0]  # "pkg:arch[, pkg:arch]"
            found[path] = {p.strip().split(":")[0] for p in owned.split(",")}
        if not found:
            raise AssertionError(f"{binary} links no library")
        return found

    def test_depends_covers_the_executable_and_recommends_the_engine_libraries(self):
        # What the executable loads must be covered by Depends, or a clean
        # host gets a binary that does not start. What only an engine module
        # loads is recommended, never required: a host without a MySQL client
        # library still installs the package and runs its other monitors.
        depends, recommends = self.relations("Depends"), self.relations("Recommends")
        self.assertIn("passwd", depends)  # postinst runs useradd
        core = set()
        for path, packages in self.owners(os.path.join(BUILD, "zelvora")).items():
            with self.subTest(path):
                self.assertTrue(packages & depends, f"{path} comes from {packages}, not in {sorted(depends)}")
                core |= packages
        modules = sorted(glob.glob(os.path.join(BUILD, "engines", "*.so")))
        self.assertEqual([os.path.basename(m) for m in modules],
                         ["mongodb.so", "mysql.so", "postgres.so", "redis.so"])
        engine_only = set()
        for module in modules:
            for path, packages in self.owners(module).items():
                with self.subTest(module=os.path.basename(module), library=path):
                    if packages & core:
                        self.assertTrue(packages & depends)
                    else:
                        self.assertTrue(packages & recommends, f"{path} ({packages}) is not recommended")
                        self.assertFalse(packages & depends, f"{path} ({packages}) is required")
                        engine_only |= packages
        self.assertTrue({"libmariadb3", "libpq5", "libmongoc-1.0-0"} <= engine_only, engine_only)

    def test_breaks_holds_libmongoc_to_the_series_it_was_tested_with(self):
        # The MongoDB collector calls functions of libmongoc's private
        # interface, which may change in any minor release. The library is
        # only recommended, so the range is held by Breaks: no other release
        # can be installed beside the package.
        broken_by = []
        for relation in self.field("Breaks").split(","):
            m = re.fullmatch(r"libmongoc-1\.0-0 \((<<|>=) (\S+)\)", relation.strip())
            if m:
                broken_by.append((m.group(1), m.group(2)))
        self.assertEqual(sorted(op for op, _ in broken_by), ["<<", ">="], f"no range in {self.field('Breaks')}")

        def admitted(version):
            return not any(run("dpkg", "--compare-versions", version, {"<<": "lt", ">=": "ge"}[op], bound).returncode == 0
                           for op, bound in broken_by)

        installed = run("dpkg-query", "-W", "-f=${Version}", "libmongoc-1.0-0").stdout.strip()
        self.assertTrue(installed, "libmongoc-1.0-0 is not installed")
        self.assertTrue(admitted(installed), f"{installed} is outside {broken_by}")
        major, minor = (int(p) for p in re.match(r"(\d+)\.(\d+)", installed).groups())
        for other in (f"{major}.{minor + 1}.0-1", f"{major}.{minor + 1}.0~rc1-1", f"{major}.{minor - 1}.99-1",
                      f"{major + 1}.0.0-1"):
            with self.subTest(other):
                self.assertFalse(admitted(other))

    def test_contents_and_modes(self):
        done = run("dpkg-deb", "-c", self.deb)
        self.assertEqual(done.returncode, 0, done.stderr)
        listing = {}
        for line in done.stdout.splitlines():
            parts = line.split()
            listing[parts[-1]] = (parts[0], parts[1])
        want = {
            "./usr/bin/zelvora": "-rwxr-xr-x",
            "./usr/lib/systemd/system/zelvora.service": "-rw-r--r--",
            "./usr/share/zelvora/agent.env.example": "-rw-------",
            "./usr/share/man/man8/zelvora.8": "-rw-r--r--",
        }
        for engine in ["mysql", "postgres", "redis", "mongodb"]:
            want[f"./usr/lib/zelvora/engines/{engine}.so"] = "-rw-r--r--"
        for path, mode in want.items():
            with self.subTest(path):
                self.assertIn(path, listing)
                self.assertEqual(listing[path], (mode, "root/root"))

    def test_modules_are_packaged_as_built(self):
        # The executable loads only the module bytes it was built with; a
        # package that strips or rewrites them ships engines it refuses.
        scratch = tempfile.mkdtemp(prefix="zelvora-data-")
        self.addCleanup(shutil.rmtree, scratch, True)
        done = run("dpkg-deb", "-x", self.deb, scratch)
        self.assertEqual(done.returncode, 0, done.stderr)
        for engine in ["mysql", "postgres", "redis", "mongodb"]:
            with self.subTest(engine):
                with open(os.path.join(BUILD, "engines", f"{engine}.so"), "rb") as built, \
                        open(os.path.join(scratch, "usr", "lib", "zelvora", "engines", f"{engine}.so"), "rb") as packaged:
                    self.assertEqual(built.read(), packaged.read())

    def test_maintainer_scripts_are_valid_shell(self):
        scratch = tempfile.mkdtemp(prefix="zelvora-ctrl-")
        self.addCleanup(shutil.rmtree, scratch, True)
        done = run("dpkg-deb", "-e", self.deb, scratch)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ["postinst", "prerm", "postrm"]:
            with self.subTest(name):
                path = os.path.join(scratch, name)
                self.assertTrue(os.access(path, os.X_OK))
                check = run("sh", "-n", path)
                self.assertEqual(check.returncode, 0, check.stderr)
                with open(path, encoding="utf-8") as f:
                    self.assertNotIn("@", f.read(), "an unreplaced template variable")


class InstalledPackageTest(unittest.TestCase):
    """dpkg -i into this system, then dpkg -r and dpkg --purge."""

    def setUp(self):
        if not INSTALL_WANTED:
            self.skipTest("installs into this system: runs only with CI or ZELVORA_PACKAGE_TEST=1")
        if SANITIZED:
            self.skipTest(f"a {SANITIZED}-sanitizer build is not installed as a package")
        if os.geteuid() != 0:
            self.skipTest("dpkg -i needs root")
        if installed("zelvora"):
            self.skipTest("zelvora is installed on this host already; not touching it")
        if os.path.lexists("/etc/zelvora"):
            self.skipTest("/etc/zelvora exists on this host; not touching it")
        if not BUILD:
            self.fail("ZELVORA_BUILD_DIR must be set")

    def build_package(self):
        out = tempfile.mkdtemp(prefix="zelvora-deb-")
        self.addCleanup(shutil.rmtree, out, True)
        done = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return glob.glob(os.path.join(out, "zelvora_*.deb"))[0]

    def dpkg(self, *args):
        done = run("dpkg", *args, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(done.returncode, 0, f"dpkg {' '.join(args)}:\n{done.stdout}{done.stderr}")
        return done

    def forget_account(self, had_user, had_group):
        if not had_user and self.exists(pwd.getpwnam, "zelvora"):
            run("userdel", "zelvora")
        if not had_group and self.exists(grp.getgrnam, "zelvora"):
            run("groupdel", "zelvora")

    @staticmethod
    def exists(lookup, name):
        try:
            lookup(name)
            return True
        except KeyError:
            return False

    def test_install_use_remove_purge(self):
        deb = self.build_package()
        had_user, had_group = self.exists(pwd.getpwnam, "zelvora"), self.exists(grp.getgrnam, "zelvora")
        # Whatever fails below, the system is left as it was found.
        self.addCleanup(self.forget_account, had_user, had_group)
        self.addCleanup(run, "dpkg", "--purge", "zelvora")

        self.dpkg("-i", deb)
        self.assertTrue(installed("zelvora"))

        with self.subTest("service account"):
            user = pwd.getpwnam("zelvora")
            self.assertNotEqual(user.pw_uid, 0)
            self.assertLess(user.pw_uid, 1000, "not a system account")
            self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
            self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "zelvora")

        zelvora_gid = grp.getgrnam("zelvora").gr_gid
        files = [
            # (path, mode, uid, gid)
            ("/etc/zelvora", 0o755, 0, 0),
            ("/etc/zelvora/agent.env", 0o600, 0, 0),
            ("/etc/zelvora/databases.json", 0o640, 0, zelvora_gid),
        ]
        for path, mode, uid, gid in files:
            with self.subTest(path):
                st = os.stat(path)
                self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid), (oct(mode), uid, gid))
        # Nothing but the change lines is switched on: no placeholder endpoint or token.
        self.assertEqual(env_file_assignments("/etc/zelvora/agent.env"), ["ZELVORA_LOG_CHANGES=1"])

        with self.subTest("enabled"):
            self.assertTrue(os.path.islink(WANTS_LINK), "the unit is not enabled")
            self.assertEqual(os.path.realpath(WANTS_LINK), os.path.realpath(UNIT))

        with self.subTest("db list as root and as the service account"):
            for prefix in ([], ["runuser", "-u", "zelvora", "--"]):
                done = run(*prefix, "/usr/bin/zelvora", "db", "list", env=bare_env())
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, EMPTY, ""), prefix)

        with self.subTest("the unconfigured service exits 1 once and is not restarted"):
            # What systemd would run: the binary, as zelvora, with agent.env's
            # (empty) environment. The unit must not restart on that status.
            done = run("runuser", "-u", "zelvora", "--", "/usr/bin/zelvora", env=bare_env(), timeout=30)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d configuration error: "
                                          r"ZELVORA_ENDPOINT not set\n$")
            with open(UNIT, encoding="utf-8") as f:
                unit = f.read()
            prevent = re.search(r"(?m)^RestartPreventExitStatus=(.*)$", unit)
            self.assertIsNotNone(prevent)
            self.assertIn("1", prevent.group(1).split())

        with self.subTest("a root-run db command keeps the list readable by the service"):
            scratch = tempfile.mkdtemp(prefix="zelvora-list-", dir="/var/tmp")
            self.addCleanup(shutil.rmtree, scratch, True)
            os.chmod(scratch, 0o755)
            path = os.path.join(scratch, "databases.json")
            shutil.copy2("/etc/zelvora/databases.json", path)
            os.chown(path, 0, zelvora_gid)
            add = run("/usr/bin/zelvora", "db", "--db-config", path, "add", "sqlite", "/var/lib/app.db",
                      env=bare_env())
            self.assertEqual(add.returncode, 0, add.stderr)
            st = os.stat(path)
            self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid), (oct(0o640), 0, zelvora_gid))
            listed = run("runuser", "-u", "zelvora", "--", "/usr/bin/zelvora", "db", "--db-config", path, "list",
                         env=bare_env())
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertIn('"url": "/var/lib/app.db"', listed.stdout)

        with self.subTest("reinstalling keeps the operator's files"):
            with open("/etc/zelvora/agent.env", "a", encoding="utf-8") as f:
                f.write("ZELVORA_HOST_ID=kept-by-upgrade\n")
            self.dpkg("-i", deb)
            self.assertIn("ZELVORA_HOST_ID=kept-by-upgrade", env_file_assignments("/etc/zelvora/agent.env"))
            self.assertEqual(stat.S_IMODE(os.stat("/etc/zelvora/agent.env").st_mode), 0o600)

        self.dpkg("-r", "zelvora")
        with self.subTest("removed"):
            self.assertFalse(os.path.exists("/usr/bin/zelvora"))
            self.assertFalse(os.path.exists(UNIT))
            self.assertTrue(os.path.exists("/etc/zelvora/agent.env"), "removal must keep the configuration")

        self.dpkg("--purge", "zelvora")
        with self.subTest("purged"):
            self.assertFalse(installed("zelvora"))
            self.assertFalse(os.path.lexists("/etc/zelvora"))
            self.assertFalse(os.path.lexists(WANTS_LINK))


if __name__ == "__main__":
    unittest.main()
