"""The console lines of one request between two agents over TLS: each side's
run of consecutive lines reaches sys.stdout in one write, and everything
printed keeps its order, the logger's lines (through a handler that prints)
and the other side's lines included."""
import logging
import sys
import threading

import pytest

from reqhelp import connected_pair

READER = ["[==] Server status: ", "[=] Sock status: ", "[==] Data length received: b'",
          "|| Verifying message signature total: ", "[=] Comparing result...",
          "|| Signature verification result: True", "[= Message received]"]
WRITER = ["|| Signing message with: ", "[==] Sending message, Total: ", "[==] Message sent successfully"]


class Recorder:
    """A replaced stdout: every write with the thread that made it."""

    def __init__(self):
        self.writes, self.lock, self.server_done = [], threading.Lock(), threading.Event()
        self.main = threading.get_ident()

    def write(self, s):
        with self.lock:
            self.writes.append((threading.get_ident(), s))
        if threading.get_ident() != self.main and "[==] Message sent successfully" in s:
            self.server_done.set()
        return len(s)

    def flush(self):
        pass


class Printing(logging.Handler):
    def emit(self, record):
        sys.stdout.write("LOG " + record.getMessage() + "\n")


def positions(lines, starts):
    """Where each of `starts` first begins a line (in order, each after the one before)."""
    at, out = 0, []
    for s in starts:
        at = next(i for i in range(at, len(lines)) if lines[i].startswith(s))
        out.append(at)
        at += 1
    return out


def write_of(writes, ident, text):
    return next(i for i, (t, s) in enumerate(writes) if t == ident and text in s)


@pytest.mark.parametrize("shown", [False, True], ids=["logger quiet", "logger shown"])
def test_each_sides_consecutive_lines_go_out_in_one_write_in_their_order(shown):
    a, b, bid = connected_pair()
    lg = logging.getLogger("Veskarim")
    handler, level = Printing(), lg.level
    lg.addHandler(handler)
    lg.setLevel(logging.INFO if shown else logging.WARNING)
    rec, saved = Recorder(), sys.stdout
    sys.stdout = rec
    try:
        reply = a.request_prediction(bid, "mail")
        assert rec.server_done.wait(10)
    finally:
        sys.stdout = saved
        lg.removeHandler(handler)
        lg.setLevel(level)
        a.stop_server()
        b.stop_server()
    assert reply["prediction"] == "b:mail"
    writes = list(rec.writes)
    assert all(s.endswith("\n") for _, s in writes)
    server = next(t for t, _ in writes if t != rec.main)
    sides = {"client": (rec.main, WRITER + READER), "server": (server, READER + WRITER)}
    for side, (ident, order) in sides.items():
        lines = "".join(s for t, s in writes if t == ident).splitlines()
        at = positions(lines, order)
        read_at, write_at = at[order.index(READER[0])], at[order.index(WRITER[0])]
        reader = lines[read_at:at[order.index(READER[-1])] + 1]
        writer = lines[write_at:at[order.index(WRITER[1])] + 1]
        if shown:
            # The logger's line comes where it was logged, between the console's.
            assert reader[-2:] == ["LOG [-] Signature verification result: True", READER[-1]], side
            assert writer[1].startswith("LOG [=] Signing message: ") and len(writer) == 3, side
        else:
            assert len(reader) == len(READER) and len(writer) == 2, side
            # The reader's lines in one write, the writer's two before its frame in another.
            one = [s for t, s in writes if t == ident and READER[0] in s][0]
            assert one == "".join(line + "\n" for line in reader), side
            assert write_of(writes, ident, WRITER[0]) == write_of(writes, ident, WRITER[1]), side
    # A side's lines before it sends come before the other side's lines about reading it.
    client, _ = sides["client"]
    assert write_of(writes, client, WRITER[1]) < write_of(writes, server, READER[2])
    assert write_of(writes, server, WRITER[1]) < write_of(writes, client, READER[2])


def test_the_agents_own_connection_is_named_and_found_dead_as_the_host_would(capsys):
    a, b, bid = connected_pair()
    try:
        sock = a.remote_agents[bid]["sock"]
        capsys.readouterr()
        assert a._send_message(sock, {"type": 10})
        assert a._receive_message(sock)["type"] == 11
        assert f"[=] Sock status: {sock!r}" in capsys.readouterr().out.splitlines()
        sock.close()
        with pytest.raises(OSError) as dead:
            sock.getpeername()
        assert a._send_message(sock, {"type": 10}) is False
        assert f"[==] Send error: socket is dead - {dead.value}" in capsys.readouterr().out.splitlines()
        assert bid not in a.remote_agents
    finally:
        a.stop_server()
        b.stop_server()
