"""The delivery as an operator behind a private CA or a proxy meets it: a TLS
sink whose certificate only a throwaway CA vouches for is refused against
the system store, with a reason naming the certificate, the store and the
variable to set, and accepted once SSL_CERT_FILE or SSL_CERT_DIR names the
CA (for `check --deliver` and for the running agent, through its status
file); a delivery through a dead proxy names the proxy, never its password;
a closed port reads "connection refused"."""
import json
import os
import shutil
import signal
import subprocess

from harness import (TOKEN, ProcessTest, agent_env, clean_env, find, free_port, read_status, wait_until,
                     write_monitor_list)

STEPS_BIN = os.environ.get("ZELVORA_STEPS_BIN", "")
BIN = os.environ.get("ZELVORA_BIN", "")
WINDOW = 10.0  # the short-period build's window
SLACK = 15.0  # sanitizer builds beside other agents run many times slower
PROXY_PASSWORD = "Pr0xy-Passw0rd-77"
SERVER_SUBJECT = "CN=zelvora delivery sink"
CA_SUBJECT = "CN=zelvora delivery test CA"
# Variables that would change which authorities are trusted or which route
# is taken; every run starts without them, whatever the host has set.
ROUTE_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR")


def openssl(*args):
    subprocess.run([find("openssl"), *args], check=True, capture_output=True, timeout=60)


def make_certificates(d):
    """A CA, a server certificate it signs for 127.0.0.1, an unrelated CA,
    and hashed directories holding each CA; returns their paths."""
    p = lambda name: os.path.join(d, name)  # noqa: E731
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
            "-subj", "/" + CA_SUBJECT)
    openssl("req", "-x509", *key, "-keyout", p("other.key"), "-out", p("other.crt"), "-days", "2",
            "-subj", "/CN=zelvora unrelated CA")
    openssl("req", *key, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/" + SERVER_SUBJECT)
    with open(p("server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext"))
    dirs = {}
    for name in ("ca", "other"):
        dirs[name] = p(f"{name}-dir")
        os.mkdir(dirs[name])
        shutil.copy(p(f"{name}.crt"), dirs[name])
        openssl("rehash", dirs[name])
    return {"ca": p("ca.crt"), "other": p("other.crt"), "server": (p("server.crt"), p("server.key")),
            "ca_dir": dirs["ca"], "other_dir": dirs["other"]}


def route_env(env, **trust):
    """`env` without the host's trust variables, plus `trust`."""
    env = {k: v for k, v in env.items() if k not in ROUTE_VARIABLES}
    env.update(trust)
    return env


class DeliveryTrustTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(None if shutil.which("openssl") else "openssl is not installed")
        self.d = self.scratch_dir("zelvora-delivery-trust-")
        self.certs = make_certificates(self.d)
        self.list_path = os.path.join(self.d, "databases.json")
        write_monitor_list(self.list_path, [])

    def run_check(self, env):
        proc = subprocess.run([BIN, "check", "-db-config", self.list_path, "--json", "--deliver"], env=env,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
        for stream in (proc.stdout, proc.stderr):
            self.assertNotIn(TOKEN, stream)
            self.assertNotIn(PROXY_PASSWORD, stream)
        return proc

    def untrusted_reason(self, store, hint):
        """The words an untrusted certificate's reason holds, checked against `store`."""
        return [f"the certificate of {SERVER_SUBJECT}, issued by {CA_SUBJECT} is not trusted by {store}: ",
                "SSL certificate problem", hint]

    def trust_cases(self):
        c = self.certs
        file_hint = "set SSL_CERT_FILE to the CA's bundle"
        dir_hint = "run openssl rehash there, or set SSL_CERT_FILE to the CA's bundle"
        # (name, trust variables, accepted, words the reason holds)
        return [
            ("the system store", {}, False, self.untrusted_reason("the system store", file_hint)),
            ("SSL_CERT_FILE names the CA", {"SSL_CERT_FILE": c["ca"]}, True, []),
            ("SSL_CERT_DIR holds the CA, hashed", {"SSL_CERT_DIR": c["ca_dir"]}, True, []),
            ("SSL_CERT_FILE names another CA", {"SSL_CERT_FILE": c["other"]}, False,
             self.untrusted_reason(f"SSL_CERT_FILE={c['other']}", file_hint)),
            # Only the variables set are used, the system's store never.
            ("SSL_CERT_DIR holds another CA", {"SSL_CERT_DIR": c["other_dir"]}, False,
             self.untrusted_reason(f"SSL_CERT_DIR={c['other_dir']}", dir_hint)),
            ("both set, the CA only in the directory", {"SSL_CERT_FILE": c["other"], "SSL_CERT_DIR": c["ca_dir"]},
             True, []),
        ]

    def test_check_deliver_trusts_the_store_the_variables_name(self):
        sink = self.sink(tls=self.certs["server"])
        address = sink.url + "/api/v1/agents/agent-1"
        for name, trust, accepted, words in self.trust_cases():
            with self.subTest(name):
                before = len(sink.requests())
                proc = self.run_check(route_env(agent_env(sink.url), **trust))
                self.assertEqual(proc.returncode, 0 if accepted else 1, proc.stdout + proc.stderr)
                delivery = json.loads(proc.stdout)["delivery"]
                self.assertEqual(delivery["ok"], accepted)
                self.assertIsNone(delivery["proxy"])
                got = sink.requests()[before:]
                if accepted:
                    self.assertEqual(delivery.get("http_status"), 200, delivery)
                    self.assertEqual(len(got), 1)
                else:
                    self.assertEqual(got, [])
                    self.assertTrue(delivery["error"].startswith(f'Put "{address}": '), delivery["error"])
                    for w in words:
                        self.assertIn(w, delivery["error"])

    def test_running_agent_reports_the_store_then_delivers_once_trusted(self):
        self.require(None if STEPS_BIN and os.path.exists(STEPS_BIN) else "ZELVORA_STEPS_BIN is not built")
        sink = self.sink(tls=self.certs["server"])
        closed = free_port()
        # (name, endpoint, variables, accepted, words the status's reason holds)
        runs = [
            ("system store", sink.url, {}, False,
             self.untrusted_reason("the system store", "set SSL_CERT_FILE to the CA's bundle")),
            ("SSL_CERT_FILE", sink.url, {"SSL_CERT_FILE": self.certs["ca"]}, True, []),
            ("a dead proxy", "http://collector.invalid",
             {"http_proxy": f"http://ops:{PROXY_PASSWORD}@127.0.0.1:{closed}"}, False,
             [f'Put "http://collector.invalid/api/v1/agents/agent-1" via proxy http://ops:xxxxx@127.0.0.1:{closed}: '
              "connecting to the proxy: connection refused"]),
            ("a closed port", f"http://127.0.0.1:{closed}", {}, False,
             [f'Put "http://127.0.0.1:{closed}/api/v1/agents/agent-1": connection refused']),
        ]
        # Side by side: each agent waits out its first window at the same time.
        agents = []
        for i, (name, endpoint, variables, accepted, words) in enumerate(runs):
            status_path = os.path.join(self.d, f"status-{i}.json")
            env = route_env(agent_env(endpoint, ZELVORA_DB_CONFIG=self.list_path, ZELVORA_STATUS_FILE=status_path),
                            **variables)
            agents.append((self.agent(env, binary=STEPS_BIN), status_path))

        def settled(status_path, accepted):
            doc = read_status(status_path)
            if not doc:
                return False
            d = doc["delivery"]
            return d["state"] == "ok" and d["http_status"] == 200 if accepted else d["state"] == "failing"

        for (name, _, _, accepted, words), (agent, status_path) in zip(runs, agents):
            with self.subTest(name):
                self.assertTrue(wait_until(lambda: settled(status_path, accepted), 2 * WINDOW + SLACK),
                                f"{read_status(status_path)}\n{agent.stderr()}")
                with open(status_path, encoding="utf-8") as f:
                    text = f.read()
                self.assertNotIn(PROXY_PASSWORD, text)
                self.assertNotIn(TOKEN, text)
                reason = json.loads(text)["delivery"]["error"]
                for w in words:
                    self.assertIn(w, reason or "")
        for agent, _ in agents:
            agent.signal(signal.SIGTERM)
        for (name, *_), (agent, _) in zip(runs, agents):
            self.assertEqual(agent.wait(), 0, name)
            self.assertNotIn(PROXY_PASSWORD, agent.stderr())

    def test_check_names_the_proxy_and_a_refused_connection(self):
        closed = free_port()
        dead = f"127.0.0.1:{closed}"
        masked = f"http://ops:xxxxx@{dead}"
        # (name, endpoint, proxy variables, proxy shown or None, the reason's opening)
        cases = [
            ("http through a dead proxy with a password", "http://collector.invalid",
             {"http_proxy": f"http://ops:{PROXY_PASSWORD}@{dead}"}, masked,
             f'Put "http://collector.invalid/api/v1/agents/agent-1" via proxy {masked}: '
             "connecting to the proxy: connection refused ("),
            ("https through a dead proxy given without a scheme", "https://collector.invalid",
             {"HTTPS_PROXY": f"ops:{PROXY_PASSWORD}@{dead}"}, masked,
             f'Put "https://collector.invalid/api/v1/agents/agent-1" via proxy {masked}: '
             "connecting to the proxy: connection refused ("),
            ("a closed port, direct", f"http://{dead}", {}, None,
             f'Put "http://{dead}/api/v1/agents/agent-1": connection refused ('),
            ("loopback skips the proxy", f"http://{dead}", {"http_proxy": f"http://ops:{PROXY_PASSWORD}@proxy.invalid"},
             None, f'Put "http://{dead}/api/v1/agents/agent-1": connection refused ('),
        ]
        for name, endpoint, proxies, shown, opening in cases:
            with self.subTest(name):
                env = route_env(clean_env(ZELVORA_ENDPOINT=endpoint, ZELVORA_AGENT_ID="agent-1",
                                          ZELVORA_API_TOKEN=TOKEN, **proxies))
                proc = self.run_check(env)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                delivery = json.loads(proc.stdout)["delivery"]
                self.assertEqual(delivery["proxy"], shown)
                self.assertTrue(delivery["error"].startswith(opening), delivery["error"])
                self.assertIn("Couldn't connect", delivery["error"])
                text = subprocess.run([BIN, "check", "-db-config", self.list_path, "--deliver"], env=env,
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertNotIn(PROXY_PASSWORD, text.stdout + text.stderr)
                self.assertEqual(f"\n  via proxy {shown}\n" in text.stdout, shown is not None, text.stdout)
                self.assertIn("connection refused", text.stdout)


if __name__ == "__main__":
    import unittest
    unittest.main()
