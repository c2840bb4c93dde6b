"""`zelvora check` keeps the agent's own secrets out of what it prints: a
token carried by the delivery address itself, and a token that a typo in the
environment file moved into a variable's name."""
import json
import os
import subprocess
import unittest

from harness import BIN, TOKEN, ProcessTest, clean_env

RUN_CEILING = 30.0
LEAKED = "tok3nS3CRETvalue"  # the second token, written after a typo


class CheckSecretsTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.d = self.scratch_dir("zelvora-check-secrets-")
        self.list_path = os.path.join(self.d, "list.json")
        with open(self.list_path, "w", encoding="utf-8") as f:
            f.write("[]")

    def check(self, args, env, stdin=None):
        with open(stdin or os.devnull, "rb") as source:
            return subprocess.run([BIN, "check", "-db-config", self.list_path, *args], env=env, stdin=source,
                                  capture_output=True, text=True, timeout=RUN_CEILING)

    def test_deliver_masks_a_token_the_endpoint_carries(self):
        sink = self.sink()
        host = sink.url.removeprefix("http://")
        # (name, endpoint): each puts the token into the address the PUT goes to.
        table = [
            ("a path segment", f"{sink.url}/t/{TOKEN}"),
            ("a query parameter", f"{sink.url}/?key={TOKEN}&v=1"),
            ("the user information", f"http://{TOKEN}@{host}"),
        ]
        for name, endpoint in table:
            with self.subTest(name):
                env = clean_env(ZELVORA_ENDPOINT=endpoint, ZELVORA_AGENT_ID="agent-1", ZELVORA_API_TOKEN=TOKEN)
                before = len(sink.requests())
                doc_run = self.check(["--json", "--deliver"], env)
                text_run = self.check(["--deliver"], env)
                for run in (doc_run, text_run):
                    self.assertNotIn(TOKEN, run.stdout + run.stderr)
                # The address really held the token: the sink saw it in the
                # path (the user information goes as credentials instead).
                got = sink.requests()[before:]
                self.assertEqual(len(got), 2, got)
                if "@" not in endpoint:
                    self.assertIn(TOKEN, got[0]["path"])
                delivery = json.loads(doc_run.stdout)["delivery"]
                self.assertIn("xxxxx", delivery["address"])
                self.assertTrue(delivery["address"].endswith("/api/v1/agents/agent-1"), delivery["address"])
                self.assertIn("PUT " + delivery["address"] + "\n", text_run.stdout)

    def test_a_typo_before_the_equals_sign_never_shows_the_value(self):
        env_file = os.path.join(self.d, "agent.env")
        with open(env_file, "w", encoding="utf-8") as f:
            f.write("ZELVORA_ENDPOINT=http://127.0.0.1:9\n"
                    "ZELVORA_AGENT_ID=agent-1\n"
                    f"ZELVORA_API_TOKEN={TOKEN}\n"
                    f"ZELVORA_API_TOKEN: {LEAKED}=x\n"
                    f"ZELVORA_HOST_ID {LEAKED}=y\n"
                    f"export ZELVORA_ENV:{LEAKED}=z\n")
        for name, args, stdin in [("a file", ["--env-file", env_file], None),
                                  ("standard input", ["--env-file", "-"], env_file)]:
            with self.subTest(name):
                proc = self.check([*args, "--json"], clean_env(), stdin)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                shown = "standard input" if stdin else env_file
                self.assertEqual(proc.stderr,
                                 f'{shown}: line 4: invalid variable name "ZELVORA_API_TOKEN\u2026": ignored\n'
                                 f'{shown}: line 5: invalid variable name "ZELVORA_HOST_ID\u2026": ignored\n'
                                 f'{shown}: line 6: invalid variable name "export ZELVORA_ENV\u2026": ignored\n')
                for secret in (TOKEN, LEAKED, LEAKED[:5]):
                    self.assertNotIn(secret, proc.stdout + proc.stderr)
                payload = json.loads(json.loads(proc.stdout)["payload"])
                self.assertNotIn("host_id", payload, "an ignored line must set nothing")


if __name__ == "__main__":
    unittest.main()
