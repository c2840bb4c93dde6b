"""The delivery against a DNS server that never answers: glibc's lookup has no
deadline of its own (about 10 s per try here), so the delivery's bound has to
cut it, and nothing may wait for the abandoned lookup afterwards, neither the
final delivery nor the exit."""
import os
import signal
import tempfile
import time
import unittest

import blackhole_dns
from harness import ProcessTest, agent_env, messages


class BlackholedNameTest(ProcessTest):
    def setUp(self):
        super().setUp()
        self.require(blackhole_dns.unavailable())
        tmp = tempfile.TemporaryDirectory(prefix="zelvora-dns-")
        self.addCleanup(tmp.cleanup)
        self.no_list = os.path.join(tmp.name, "databases.json")

    def test_a_lookup_that_never_ends_holds_neither_the_final_delivery_nor_the_exit(self):
        cases = [
            ("endpoint name over http", "http://sink.blackhole.test:9", {}, "sink.blackhole.test"),
            ("endpoint name over https", "https://sink.blackhole.test:9", {}, "sink.blackhole.test"),
            # Through a proxy the name looked up here is the proxy's.
            ("proxy name", "http://sink.example.test:9", {"HTTP_PROXY": "http://proxy.blackhole.test:3128"},
             "proxy.blackhole.test"),
        ]
        for name, endpoint, env, looked_up in cases:
            with self.subTest(name), blackhole_dns.SilentResolver() as dns:
                a = self.agent(agent_env(endpoint, ZELVORA_DB_CONFIG=self.no_list, **env), prefix=dns.prefix)
                self.assertTrue(a.wait_for_line("db config:"), a.stderr())
                time.sleep(1.0)
                t0 = time.monotonic()
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait(timeout=30), 0, a.stderr())
                took = time.monotonic() - t0
                # The final delivery spends its 2 s on the lookup and then
                # leaves it behind.
                self.assertLess(took, 3.5)
                self.assertGreater(took, 1.5, "the final delivery gave up before its bound")
                self.assertIn(looked_up, dns.queries(), "the lookup never reached the silent server")
                self.assertEqual(messages(a.stderr())[-1], "zelvora agent shutting down")


if __name__ == "__main__":
    unittest.main()
