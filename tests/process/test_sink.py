"""The project's sink, which every process test answers through: a status
chosen per request ("status:<code>", 204 without a body), a mode read from a
file before each answer so a test can turn a failing server into a healthy
one while the agent runs, and the User-Agent of every recorded request."""
import http.client
import os
import unittest

from harness import TOKEN, ProcessTest

PATH = "/api/v1/agents/a1"


def put(sink, token=TOKEN, user_agent="probe/1", path=PATH):
    """(status, body) of one PUT to the sink."""
    conn = http.client.HTTPConnection("127.0.0.1", sink.port, timeout=10)
    try:
        headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        if user_agent is not None:
            headers["User-Agent"] = user_agent
        conn.putrequest("PUT", path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", "2")
        conn.endheaders(b"{}")
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


class SinkTest(ProcessTest):
    def test_status_mode_answers_every_request_with_its_code(self):
        cases = [
            # (mode, token, path, status, body)
            ("status:401", TOKEN, PATH, 401, b"answering 401 on purpose\n"),
            ("status:204", TOKEN, PATH, 204, b""),
            ("status:503", TOKEN, PATH, 503, b"answering 503 on purpose\n"),
            # Every request: a wrong token or path changes nothing.
            ("status:204", "wrong", "/elsewhere", 204, b""),
            ("status:200", "wrong", PATH, 200, b"answering 200 on purpose\n"),
        ]
        for mode, token, path, status, body in cases:
            with self.subTest(mode=mode, token=token, path=path):
                sink = self.sink(mode=mode)
                self.assertEqual(put(sink, token=token, path=path), (status, body))
                self.assertEqual([r["status"] for r in sink.requests()], [status])

    def test_mode_file_decides_each_answer_while_it_exists(self):
        mode_file = os.path.join(self.scratch_dir("zelvora-sink-mode-"), "mode")
        sink = self.sink(mode="ok", mode_file=mode_file)
        steps = [
            # (mode file content, None: no file; status wanted)
            (None, 200),
            ("status:401", 401),
            ("status:204", 204),
            ("error500", 500),
            ("not a mode", 200),  # unusable: --mode answers
            (None, 200),
        ]
        for content, status in steps:
            with self.subTest(content=content):
                sink.set_mode(content)
                self.assertEqual(put(sink)[0], status)
        self.assertEqual([r["status"] for r in sink.requests()], [s for _, s in steps])

    def test_each_record_names_the_user_agent_and_keeps_its_keys(self):
        sink = self.sink()
        for user_agent in ["zelvora/9.9.9", None]:
            put(sink, user_agent=user_agent)
        records = sink.requests()
        self.assertEqual([r["user_agent"] for r in records], ["zelvora/9.9.9", None])
        for r in records:
            self.assertEqual(set(r), {"method", "path", "headers", "user_agent", "body", "status", "time"})
            self.assertEqual((r["method"], r["path"], r["body"], r["status"]), ("PUT", PATH, "{}", 200))


if __name__ == "__main__":
    unittest.main()
