"""`zelvora status` on status files written here: the plugin exit status,
the first line that names it, the report and the --json object, with none
of the agent's variables set."""
import copy
import datetime
import json
import os
import subprocess

from harness import BIN, ProcessTest, clean_env


def stamp(ago_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=ago_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def monitor(position, driver, connection, state="ok", error=None, failures=0):
    return {"position": position, "driver": driver, "connection": connection, "state": state,
            "last_pass": stamp(3), "last_pass_ms": 4.25, "error": error,
            "consecutive_failures": failures, "failing_since": stamp(60) if failures else None}


def healthy():
    return {
        "version": "0.1.0", "pid": 4321, "started": stamp(3600), "written": stamp(2), "running": True,
        "summary": "whatever the agent said",
        "delivery": {"state": "ok", "last_attempt": stamp(2), "http_status": 204, "error": None,
                     "last_accepted": stamp(2), "consecutive_failures": 0, "failing_since": None},
        "monitor_list": {"path": "/etc/zelvora/databases.json", "last_reload": stamp(3600), "outcome": "loaded",
                         "entries": 3, "built": 3, "error": None},
        "monitors": [monitor(1, "sqlite", "/var/lib/app.db"),
                     monitor(2, "redis", "redis://:xxxxx@127.0.0.1:6390/0"),
                     monitor(3, "mysql", "app:xxxxx@tcp(127.0.0.1:3306)/app")],
    }


def failing_redis(doc):
    doc["monitors"][1].update(state="failing", error="dial tcp 127.0.0.1:6390: connection refused",
                              consecutive_failures=4, failing_since=stamp(20))


def refused_delivery(doc):
    doc["delivery"].update(state="failing", http_status=401, consecutive_failures=3, failing_since=stamp(15),
                           last_accepted=None)


class StatusCommandTest(ProcessTest):
    def run_status(self, *args, env=None):
        p = subprocess.run([BIN, "status", *args], env=env if env is not None else clean_env(),
                           capture_output=True, text=True, timeout=30)
        return p

    def write(self, doc, name="status.json"):
        path = os.path.join(self.scratch_dir("zelvora-status-"), name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return path

    def check_json(self, path, want_exit, want_verdict, has_document):
        p = self.run_status("--json", "--status-file", path)
        self.assertEqual(p.returncode, want_exit, p.stdout + p.stderr)
        self.assertTrue(p.stdout.endswith("\n"))
        got = json.loads(p.stdout)
        self.assertEqual(got["verdict"], want_verdict)
        self.assertEqual(got["exit"], want_exit)
        text = self.run_status("--status-file", path)
        self.assertEqual(got["summary"], text.stdout.split("\n")[0].split(": ", 1)[1])
        if has_document:
            self.assertEqual(got["status"]["pid"], 4321)
            self.assertIsInstance(got["status"]["monitors"], list)
        else:
            self.assertIsNone(got["status"])

    def test_verdicts_name_themselves_and_the_failing_items(self):
        def change(f):
            doc = healthy()
            f(doc)
            return doc

        def stale(doc):
            doc["written"] = stamp(3 * 60 + 30)

        def stopped(doc):
            doc["running"] = False

        def both(doc):
            failing_redis(doc)
            refused_delivery(doc)

        def not_built(doc):
            doc["monitors"][2].update(state="not built", error="mysql: unknown driver option", last_pass=None,
                                      last_pass_ms=None, consecutive_failures=2)
            doc["monitor_list"]["built"] = 2

        def unusable(doc):
            doc["monitor_list"].update(outcome="unreadable", error="open /etc/zelvora/databases.json: "
                                                                    "permission denied")

        cases = [
            # name, document, exit, first line's start, texts the first line must hold
            ("all well", change(lambda d: None), 0, "OK: delivered ", ["monitors 3 of 3 ok"]),
            ("a monitor failing", change(failing_redis), 1, "WARNING: ",
             ["monitors 2 of 3 ok", "redis #2: dial tcp 127.0.0.1:6390: connection refused"]),
            ("a monitor not built", change(not_built), 1, "WARNING: ",
             ["mysql #3: not built: mysql: unknown driver option"]),
            ("the list unusable", change(unusable), 1, "WARNING: ",
             ["monitor list unusable: open /etc/zelvora/databases.json: permission denied"]),
            ("the delivery refused", change(both), 2, "CRITICAL: ",
             ["delivery failing: HTTP 401 (3 in a row)", "redis #2: dial tcp 127.0.0.1:6390: connection refused"]),
            ("not rewritten for 3.5 min", change(stale), 3, "UNKNOWN: status not rewritten since ",
             ["(3 min ago): the agent is not running or is stuck"]),
            ("stale beats a failing delivery", change(lambda d: (stale(d), refused_delivery(d))), 3,
             "UNKNOWN: status not rewritten since ", []),
            ("stopped", change(stopped), 3, "UNKNOWN: the agent stopped at ", []),
        ]
        for name, doc, want_exit, start, holds in cases:
            with self.subTest(name):
                path = self.write(doc)
                p = self.run_status("--status-file", path)
                self.assertEqual(p.returncode, want_exit, p.stdout + p.stderr)
                first = p.stdout.split("\n")[0]
                self.assertTrue(first.startswith(start), first)
                for text in holds:
                    self.assertIn(text, first)
                self.assertEqual(p.stderr, "")
                # The report below names the same items in its sections.
                for section in ("\nAgent\n", "\nDelivery\n", "\nMonitor list (/etc/zelvora/databases.json)\n",
                                "\nMonitors\n"):
                    self.assertIn(section, p.stdout)
                self.check_json(path, want_exit, start.split(":")[0], True)

    def test_report_lists_every_monitor_with_its_reason_or_connection(self):
        doc = healthy()
        failing_redis(doc)
        refused_delivery(doc)
        p = self.run_status("--status-file", self.write(doc))
        rows = {line.split()[0]: line for line in p.stdout.split("\nMonitors\n")[1].splitlines()[1:]}
        self.assertEqual(sorted(rows), ["1", "2", "3"])
        self.assertIn("failing", rows["2"])
        self.assertIn("dial tcp 127.0.0.1:6390: connection refused", rows["2"])
        self.assertIn("app:xxxxx@tcp(127.0.0.1:3306)/app", rows["3"])
        delivery = p.stdout.split("\nDelivery\n")[1].split("\n\n")[0]
        self.assertIn("HTTP 401", delivery)
        self.assertIn("3 in a row", delivery)

    def test_no_usable_file_is_unknown(self):
        scratch = self.scratch_dir("zelvora-status-")
        missing = os.path.join(scratch, "none.json")
        garbage = os.path.join(scratch, "garbage.json")
        with open(garbage, "w", encoding="utf-8") as f:
            f.write('{"version": "0.1.0", "pid": ')
        wrong = self.write(dict(healthy(), pid="4321"))
        cases = [
            ("no file", missing, f"UNKNOWN: no status at {missing}: no such file or directory"),
            ("a directory", scratch, f"UNKNOWN: cannot read the status at {scratch}: "),
            ("not JSON", garbage, f"UNKNOWN: {garbage} is not a status document: "),
            ("a key of the wrong type", wrong, f"UNKNOWN: {wrong} is not a status document: pid: "),
        ]
        for name, path, start in cases:
            with self.subTest(name):
                p = self.run_status("--status-file", path)
                self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
                self.assertTrue(p.stdout.startswith(start), p.stdout)
                self.assertEqual(p.stdout.count("\n"), 1, "nothing to report below the first line")
                self.check_json(path, 3, "UNKNOWN", False)

    def test_path_from_the_option_then_the_variable_then_the_default(self):
        ok = self.write(healthy())
        bad = healthy()
        refused_delivery(bad)
        critical = self.write(bad)
        cases = [
            ("the variable", [], {"ZELVORA_STATUS_FILE": ok}, 0, "OK: "),
            ("the option beats the variable", ["--status-file", critical], {"ZELVORA_STATUS_FILE": ok}, 2,
             "CRITICAL: "),
        ]
        for name, args, extra, want_exit, want in cases:
            with self.subTest(name):
                p = self.run_status(*args, env=clean_env(**extra))
                self.assertEqual(p.returncode, want_exit, p.stdout + p.stderr)
                self.assertTrue(p.stdout.startswith(want), p.stdout)
        with self.subTest("an empty variable means the default"):
            # Whatever this machine holds at the default path, the command
            # reads that path: it says what naming it would say.
            default = "/run/zelvora/status.json"
            p = self.run_status("--json", env=clean_env(ZELVORA_STATUS_FILE=""))
            named = self.run_status("--json", "--status-file", default)
            self.assertEqual(p.returncode, named.returncode)
            self.assertEqual(json.loads(p.stdout)["verdict"], json.loads(named.stdout)["verdict"])
            if not os.path.exists(default):
                self.assertEqual(json.loads(p.stdout)["summary"],
                                 f"no status at {default}: no such file or directory")

    def test_usage(self):
        cases = [
            ("help", ["--help"], 0),
            ("an unknown option", ["--bogus"], 3),
            ("a stray argument", ["extra"], 3),
            ("a missing value", ["--status-file"], 3),
        ]
        for name, args, want_exit in cases:
            with self.subTest(name):
                p = self.run_status(*args)
                self.assertEqual(p.returncode, want_exit)
                self.assertIn("-status-file", p.stderr)
                self.assertEqual(p.stdout, "")

    def test_text_from_the_file_cannot_forge_lines(self):
        doc = healthy()
        failing_redis(doc)
        doc["monitors"][1]["error"] = "refused\nCRITICAL: forged\x1b[2J"
        doc["monitors"][1]["driver"] = "re\ndis"
        p = self.run_status("--status-file", self.write(copy.deepcopy(doc)))
        self.assertEqual(p.returncode, 1)
        self.assertNotIn("\x1b", p.stdout)
        self.assertFalse(any(line.startswith("CRITICAL") for line in p.stdout.splitlines()), p.stdout)
        self.assertIn('"re\\ndis" #2: "refused\\nCRITICAL: forged\\x1b[2J"', p.stdout.split("\n")[0])
