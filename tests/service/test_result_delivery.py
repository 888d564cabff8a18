"""The result queue's delivery channels with real parts: webhooks to an
http.server on 127.0.0.1 (statuses, a redirect, a receiver that never answers,
a closed port, the body's keys and order), WebSocket connection objects that
work, fail, stall or close, result files as json.dumps writes them with
owner-only modes, and the result stream."""
import asyncio
import base64
import http.server
import json
import logging
import os
import socket
import stat
import threading
import urllib.parse

import pytest

import Veskarim as V
from queuehelp import until, result_queue_time_scale, log_lines


@pytest.fixture
def scale():
    """Shrinks the fixed times: the webhook's and a send's 5 s limits become 0.1 s."""
    with result_queue_time_scale(0.02) as factor:
        yield factor


def run(coro):
    return asyncio.run(coro)


lines = log_lines


async def debug_lines_on(caplog):
    """DEBUG on, waited for until the library writes debug lines (it reads the level a few times a second)."""
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    probe = V.AsyncResultQueue()
    await until(lambda: asyncio.ensure_future(probe.submit(["probe"])) and
                any(r.getMessage().startswith("[=] Submitted request") for r in caplog.records))
    caplog.clear()


# ---- webhooks ------------------------------------------------------------------------------------

class Receiver:
    """An HTTP server on a thread: answers each POST with the next status; records method, headers and body."""

    def __init__(self, status=200, location=None, hang=None):
        self.posts = []
        self.authorization = []
        self.got = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.posts.append((self.path, self.headers.get("Content-Type"), body))
                outer.authorization.append(self.headers.get("Authorization"))
                outer.got.set()
                if hang is not None:
                    hang.wait(10)
                self.send_response(status)
                if location:
                    self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    made = []

    def make(**kw):
        r = Receiver(**kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


async def one_success(q, **submit):
    await q.start()
    rid = await q.submit(["a title"], **submit)
    await q.complete(rid, {"label": "coding", "confidence": 0.5, "é": [1, 2]})
    await until(lambda: q.get_metrics()["total_completed"] == 1 and q._completion_queue == [])
    return rid


@pytest.mark.parametrize("status, level, line", [
    (200, logging.DEBUG, "[=] Webhook sent to {url}"),
    (201, logging.DEBUG, "[=] Webhook sent to {url}"),     # any 2xx is a delivery
    (500, logging.WARNING, "[=] Webhook failed: 500"),
    (302, logging.WARNING, "[=] Webhook failed: 302"),     # redirects are not followed
])
def test_webhook_statuses(caplog, receiver, status, level, line):
    follow = receiver(status=200)
    r = receiver(status=status, location=follow.url if status == 302 else None)

    async def main():
        await debug_lines_on(caplog)
        q = V.AsyncResultQueue()
        rid = await one_success(q, webhook_url=r.url)
        await until(lambda: q.get_metrics()["total_webhooks"] == 1)
        await q.stop()
        return rid

    rid = run(main())
    assert line.format(url=r.url) in [m for m in lines(caplog, level) if "Webhook" in m]
    assert sum("Webhook" in m for m in lines(caplog)) == 1
    path, ctype, body = r.posts[0]
    assert path == "/hook" and ctype == "application/json" and follow.posts == []
    pairs = json.loads(body, object_pairs_hook=lambda kv: kv)
    assert [k for k, _ in pairs] == ["request_id", "status", "result", "timestamp"]
    data = json.loads(body)
    assert data["request_id"] == rid and data["status"] == "success"
    assert data["result"] == {"label": "coding", "confidence": 0.5, "é": [1, 2]}
    assert isinstance(data["timestamp"], float)


@pytest.mark.parametrize("userinfo, scheme, status", [
    ("user:Pa55w0rdSECRET", "http://", 200),
    ("Pa55w0rdSECRET", "http://", 200),
    ("user:Pa55w0rdSECRET", "HTTP://", 500),
    ("us%40er:Pa55w0rdSECRET", "", 200),          # no scheme: the client takes it for http
])
@pytest.mark.parametrize("where", ["request", "queue"])
def test_credentials_in_a_webhook_url_are_sent_but_never_shown(caplog, capfd, receiver, userinfo, scheme, status,
                                                                where):
    r = receiver(status=status)
    url = scheme + userinfo + "@" + r.url.removeprefix("http://")

    async def main():
        await debug_lines_on(caplog)
        q = V.AsyncResultQueue()
        await q.start(webhook_url=url if where == "queue" else None)
        rid = await q.submit(["a title"], webhook_url=url if where == "request" else None)
        await q.complete(rid, {"label": "coding"})
        await until(lambda: q.get_metrics()["total_webhooks"] == 1)
        await q.stop()

    run(main())
    user, _, password = urllib.parse.unquote(userinfo).partition(":")
    assert [base64.b64decode(a.split()[1]).decode() for a in r.authorization] == [f"{user}:{password}"]
    shown = [m for m in lines(caplog) if "Webhook" in m]
    if status == 200:
        assert shown == [f"[=] Webhook sent to {scheme}***@{r.url.removeprefix('http://')}"]
    else:
        assert shown == [f"[=] Webhook failed: {status}"]
    out, err = capfd.readouterr()
    records = [r.getMessage() for r in caplog.records] + [str(r.args) for r in caplog.records]
    assert not [t for t in [out, err, *records] if "Pa55w0rdSECRET" in t]


def test_a_webhook_error_shows_no_credentials(caplog, capfd):
    url = closed_port_url().replace("http://", "http://user:Pa55w0rdSECRET@")

    async def main():
        q = V.AsyncResultQueue()
        await one_success(q, webhook_url=url)
        await until(lambda: q.get_metrics()["total_webhooks"] == 1)
        await q.stop()

    with caplog.at_level(logging.DEBUG, logger="Veskarim"):
        run(main())
    errors = [m for m in lines(caplog) if "Webhook" in m]
    assert len(errors) == 1 and errors[0].startswith("[=] Webhook error: ")
    out, err = capfd.readouterr()
    assert not [t for t in [out, err, *(r.getMessage() for r in caplog.records)] if "Pa55w0rdSECRET" in t]


def test_the_requests_own_webhook_wins_and_failures_send_none(receiver):
    own, queue_wide = receiver(), receiver()

    async def main():
        q = V.AsyncResultQueue()
        await q.start(webhook_url=queue_wide.url)
        a = await q.submit(["a"], webhook_url=own.url)
        b = await q.submit(["b"])
        c = await q.submit(["c"], webhook_url=own.url)
        await q.complete(a, {"x": 1})
        await q.complete(b, {"x": 2})
        await q._mark_failed(c, "nope")
        await until(lambda: q.get_metrics()["total_webhooks"] == 2 and q.get_metrics()["total_failed"] == 1)
        await q.stop()
        return a, b

    a, b = run(main())
    assert [json.loads(p[2])["request_id"] for p in own.posts] == [a]
    assert [json.loads(p[2])["request_id"] for p in queue_wide.posts] == [b]


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/x"


@pytest.mark.parametrize("kind", ["never answers", "closed port", "not http", "malformed"])
def test_webhook_errors_are_one_error_line_and_delivery_goes_on(caplog, receiver, scale, kind):
    hang = threading.Event()
    url = {"never answers": lambda: receiver(hang=hang).url, "closed port": closed_port_url,
           "not http": lambda: "file:///etc/passwd", "malformed": lambda: "http://[::1"}[kind]()
    items = []

    async def main():
        q = V.AsyncResultQueue()
        await q.start(enable_streaming=True)
        await one_success(q, webhook_url=url)
        items.append(await asyncio.wait_for(q._streaming_queue.get(), 5))   # later channels still ran
        assert q.get_metrics()["total_webhooks"] == 1
        await q.stop()

    try:
        with caplog.at_level(logging.INFO, logger="Veskarim"):
            run(main())
    finally:
        hang.set()
    errors = [m for m in lines(caplog) if "Webhook" in m]
    assert len(errors) == 1 and errors[0].startswith("[=] Webhook error: ")
    assert len(items) == 1


def test_a_result_json_cannot_hold_is_an_error_line_and_nothing_is_sent(caplog, receiver):
    r = receiver()

    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"], webhook_url=r.url)
        await q.complete(rid, {"bad": object()})
        await until(lambda: q.get_metrics()["total_webhooks"] == 1)
        await q.stop()

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        run(main())
    assert any(m.startswith("[=] Webhook error: Object of type object is not JSON serializable") for m in lines(caplog))
    assert r.posts == []


def test_send_webhook_refuses_wrong_types_before_any_traffic():
    q = V.AsyncResultQueue()
    with pytest.raises(TypeError, match="url"):
        q._send_webhook(5, {})
    with pytest.raises(TypeError, match="data"):
        q._send_webhook("http://127.0.0.1:9/", [1])


# ---- WebSocket connections ---------------------------------------------------------------------------

class Conn:
    """A connection object as a WebSocket server hands them out: send_json and wait_closed."""

    def __init__(self, mode="ok"):
        self.mode, self.sent = mode, []
        self.closed = asyncio.Event()

    async def send_json(self, message):
        if self.mode == "fail":
            raise ConnectionResetError("gone")
        if self.mode == "stall":
            await asyncio.Event().wait()
        self.sent.append(message)

    async def wait_closed(self):
        await self.closed.wait()
        if self.mode == "error on close":
            raise OSError("closed badly")


@pytest.mark.parametrize("modes, dropped", [(["ok", "fail", "ok"], [1]), (["fail", "fail"], [0, 1]),
                                            (["ok", "stall", "ok"], [1])])
def test_broadcast_reaches_every_working_connection_and_drops_failed_ones(scale, modes, dropped):
    async def main():
        q = V.AsyncResultQueue()
        conns = [Conn(m) for m in modes]
        regs = [asyncio.ensure_future(q.register_websocket(c)) for c in conns]
        await until(lambda: len(q._websocket_clients) == len(conns))
        await q.start()
        a = await q.submit(["a"])
        b = await q.submit(["b"])
        await q.complete(a, {"v": 1})
        await q._mark_failed(b, "broke")
        await until(lambda: q.get_metrics()["total_failed"] == 1 and q._completion_queue == [], timeout=10)
        await asyncio.sleep(0.01)
        remaining = list(q._websocket_clients)
        for c in conns:
            c.closed.set()
        await asyncio.gather(*regs)
        assert q._websocket_clients == []
        await q.stop()
        return a, b, conns, remaining

    a, b, conns, remaining = run(main())
    assert remaining == [c for i, c in enumerate(conns) if i not in dropped]
    for i, c in enumerate(conns):
        if i in dropped:
            assert c.sent == []
        else:
            assert c.sent == [
                {"type": "prediction_complete", "request_id": a, "result": {"v": 1}, "error": None,
                 "processing_time": c.sent[0]["processing_time"]},
                {"type": "prediction_complete", "request_id": b, "result": None, "error": "broke",
                 "processing_time": c.sent[1]["processing_time"]}]
            assert list(c.sent[0]) == ["type", "request_id", "result", "error", "processing_time"]


def test_a_connection_registered_twice_gets_each_message_twice_and_a_failing_close_passes_on():
    async def main():
        q = V.AsyncResultQueue()
        c = Conn("error on close")
        r1 = asyncio.ensure_future(q.register_websocket(c))
        r2 = asyncio.ensure_future(q.register_websocket(c))
        await until(lambda: len(q._websocket_clients) == 2)
        await q._broadcast_websocket({"n": 1})
        assert c.sent == [{"n": 1}, {"n": 1}]
        r1.cancel()
        await until(lambda: len(q._websocket_clients) == 1)
        c.closed.set()
        with pytest.raises(OSError, match="closed badly"):
            await r2
        assert q._websocket_clients == []

    run(main())


# ---- result files -------------------------------------------------------------------------------------

def test_result_files_match_json_dumps_and_are_owner_only(tmp_path, caplog):
    folder = tmp_path / "deep" / "results"

    async def main():
        await debug_lines_on(caplog)
        q = V.AsyncResultQueue()
        await q.start(storage_path=str(folder))
        rid = await q.submit(["Wörk – ünïcode", "b"])
        await q.complete(rid, {"label": "é", "p": [0.1, 1e-300], "nested": {"k": None}})
        failed = await q.submit(["x"])
        await q._mark_failed(failed, "bad")
        await until(lambda: q.get_metrics()["total_failed"] == 1 and q._completion_queue == [])
        await q.stop()
        return rid, failed

    rid, failed = run(main())
    path = folder / f"{rid}.json"
    text = path.read_text()
    data = json.loads(text)
    assert text == json.dumps(data, indent=2)          # the host's own writer, byte for byte
    assert list(data) == ["request_id", "text", "result", "created_at", "completed_at", "processing_time"]
    assert data["text"] == ["Wörk – ünïcode", "b"] and data["result"]["label"] == "é"
    assert data["processing_time"] == pytest.approx(data["completed_at"] - data["created_at"])
    assert os.listdir(folder) == [f"{rid}.json"]           # successes only; no temporary file left
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(folder.parent).st_mode) == 0o700
    assert f"[=] Result stored: {path}" in lines(caplog)


def test_a_result_that_cannot_be_encoded_leaves_no_file_and_a_blocked_folder_is_logged(tmp_path, caplog):
    blocker = tmp_path / "file"
    blocker.write_text("in the way")

    async def main():
        q = V.AsyncResultQueue()
        await q.start(storage_path=str(tmp_path / "out"))
        rid = await q.submit(["x"])
        await q.complete(rid, {"bad": {1, 2}})
        # Result files are written off the loop: wait for the failure's line itself.
        await until(lambda: len(lines(caplog, logging.ERROR)) == 1)
        await q._store_result("y", {"ok": 1}, q._requests[rid])
        await q.stop()
        await q.start(storage_path=str(blocker / "sub"))
        rid2 = await q.submit(["x"])
        await q.complete(rid2, {"ok": 1})
        await until(lambda: len(lines(caplog, logging.ERROR)) == 2)
        await q.stop()

    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        run(main())
    errs = [m for m in lines(caplog, logging.ERROR)]
    assert errs[0] == "[=] Storage failed: Object of type set is not JSON serializable"
    assert errs[1].startswith("[=] Storage failed: [Errno 20] Not a directory")
    assert sorted(os.listdir(tmp_path / "out")) == ["y.json"]


@pytest.mark.parametrize("bad_id", ["../escape", "/abs", ".."])
def test_store_result_keeps_files_inside_the_folder(tmp_path, caplog, bad_id):
    async def main():
        q = V.AsyncResultQueue()
        await q.start(storage_path=str(tmp_path / "out"))
        rid = await q.submit(["x"])
        await q._store_result(bad_id, {"ok": 1}, q._requests[rid])
        await q.stop()

    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        run(main())
    assert any(m.startswith("[=] Storage failed: ") for m in lines(caplog, logging.ERROR))
    assert not (tmp_path / "escape.json").exists() and not os.path.exists("/abs.json")


def test_storing_twice_keeps_the_second_content(tmp_path):
    async def main():
        q = V.AsyncResultQueue()
        await q.start(storage_path=str(tmp_path))
        rid = await q.submit(["x"])
        r = q._requests[rid]
        await q._store_result("same", {"v": 1}, r)
        await q._store_result("same", {"v": 2}, r)
        await q.stop()

    run(main())
    assert json.loads((tmp_path / "same.json").read_text())["result"] == {"v": 2}
    assert os.listdir(tmp_path) == ["same.json"]


# ---- the stream -------------------------------------------------------------------------------------------

def test_stream_created_on_first_use_gets_every_finished_request_and_consumers_share_it():
    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        stream = await q.get_result_stream()
        assert isinstance(stream, asyncio.Queue) and await q.get_result_stream() is stream
        a = await q.submit(["a"])
        b = await q.submit(["b"])
        await q.complete(a, {"x": 1})
        await q._mark_failed(b, "err")
        got = [await asyncio.wait_for(stream.get(), 5) for _ in range(2)]
        await q.stop()
        return a, b, got

    a, b, got = run(main())
    assert [list(i) for i in got] == [["request_id", "result", "error", "completed_at"]] * 2
    assert [(i["request_id"], i["result"], i["error"]) for i in got] == [(a, {"x": 1}, None), (b, None, "err")]
