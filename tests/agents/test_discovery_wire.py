"""Discovery datagrams: their signature against Python's hmac over json.dumps
(sort_keys=True), and the responder's filters against a plain-Python UDP peer
on 127.0.0.1 (signed, unsigned, stale, replayed, flooding and own datagrams)."""
import hashlib
import hmac
import json
import socket
import time

import pytest

import Veskarim

T = Veskarim._testing
SECRET = "a-discovery-secret-for-tests"


def ref_sign(secret, record):
    text = json.dumps(record, sort_keys=True)
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


def signed(record, secret=SECRET):
    out = dict(record)
    out["signature"] = ref_sign(secret, record)
    return out


@pytest.mark.parametrize("record", [
    {"type": "DISCOVERY", "agent_id": 140230, "port": 5555, "timestamp": 1765900000.25},
    {"z": 1, "a": {"y": [1, 2.0, None], "b": True}, "m": "\u00e9t\u00e9 \U0001F600"},
    {"f": 1e-05, "g": 5.0, "h": 1e16, "i": -0.0, "j": 12345678901234567890},
])
def test_signature_matches_python_hmac(record):
    assert T.discovery_sign(SECRET, record) == ref_sign(SECRET, record)
    msg = signed(record)
    assert T.discovery_verify(SECRET, msg)
    # Member order does not matter; any change of a value does.
    assert T.discovery_verify(SECRET, dict(reversed(list(msg.items()))))
    first = next(iter(record))
    altered = dict(msg)
    altered[first] = "changed"
    assert not T.discovery_verify(SECRET, altered)
    assert not T.discovery_verify("another-secret", msg)
    assert not T.discovery_verify(SECRET, record)  # no signature at all


REPLY = {"type": "DISCOVERY_RESPONSE", "version": "1.0", "port": 6001, "requires_auth": True}


@pytest.fixture
def responder():
    h, port = T.discovery_responder_start(SECRET, 777, ["127.0.0.1"], 3, dict(REPLY, timestamp=1.5), "127.0.0.1", 0)
    yield h, port
    T.discovery_responder_stop(h)


@pytest.fixture
def peer():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    yield s
    s.close()


def discovery(agent_id=42, ts=None, **extra):
    rec = {"type": "DISCOVERY", "agent_id": agent_id, "port": 5555,
           "timestamp": time.time() if ts is None else ts}
    rec.update(extra)
    return rec


def ask(sock, port, payload):
    """Sends one datagram; the reply record, or None when nothing came back."""
    sock.sendto(payload if isinstance(payload, bytes) else json.dumps(payload).encode(), ("127.0.0.1", port))
    try:
        data, addr = sock.recvfrom(4096)
    except socket.timeout:
        return None
    return addr, json.loads(data)


def test_signed_fresh_datagram_gets_a_signed_reply_from_another_port(responder, peer):
    r, port = responder
    got = ask(peer, port, signed(discovery()))
    assert got is not None
    addr, reply = got
    assert addr[1] != port  # never from the discovery port
    sig = reply.pop("signature")
    assert reply == dict(REPLY, timestamp=1.5)
    assert hmac.compare_digest(sig, ref_sign(SECRET, reply))


# Each datagram is made when its case runs: a timestamp taken when the suite
# is collected is minutes old by then, and "from the future" no longer is.
@pytest.mark.parametrize("make", [
    lambda: discovery(),                                           # unsigned
    lambda: signed(discovery(), secret="wrong-secret"),            # signed with another key
    lambda: signed(discovery(ts=time.time() - 120)),               # stale
    lambda: signed(discovery(ts=time.time() + 120)),               # from the future
    lambda: signed(discovery(ts="now")),                           # timestamp not a number
    lambda: signed(discovery(agent_id=777)),                       # our own broadcast
    lambda: signed(dict(discovery(), type="DISCOVERY_RESPONSE")),  # not a question
    lambda: b"\xff\xfe not json",
    lambda: b"[1, 2, 3]",
    lambda: b"{" * 5000,                                           # longer than the responder reads
], ids=["unsigned", "wrong-key", "stale", "future", "bad-timestamp", "own", "other-type", "bytes",
        "list", "oversized"])
def test_refused_datagrams_get_no_answer(responder, peer, make):
    r, port = responder
    assert ask(peer, port, make()) is None
    # The responder still answers a good datagram afterwards.
    assert ask(peer, port, signed(discovery())) is not None
    assert T.discovery_responder_answered(r) == 1


def test_replayed_datagram_is_answered_once(responder, peer):
    r, port = responder
    msg = signed(discovery())
    assert ask(peer, port, msg) is not None
    assert ask(peer, port, msg) is None


def test_untrusted_sender_is_ignored(peer):
    h, port = T.discovery_responder_start(SECRET, 777, ["10.1.2.3"], 5, REPLY, "127.0.0.1", 0)
    try:
        assert ask(peer, port, signed(discovery())) is None
        assert T.discovery_responder_answered(h) == 0
    finally:
        T.discovery_responder_stop(h)


def test_flood_spends_only_the_allowance_and_forged_datagrams_spend_nothing(responder, peer):
    r, port = responder
    # Forged datagrams come first: they must not use up the sender's allowance.
    for _ in range(20):
        assert ask(peer, port, signed(discovery(), secret="forged")) is None
    answers = [ask(peer, port, signed(discovery(x=i))) for i in range(6)]
    assert [a is not None for a in answers] == [True] * 3 + [False] * 3
    assert T.discovery_responder_answered(r) == 3


def test_broadcast_cycle_reads_one_reply_cut_at_1024_bytes():
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind(("127.0.0.1", 0))
    port = srv.getsockname()[1]
    got = {}

    import threading

    def answer():
        data, addr = srv.recvfrom(4096)
        got["data"] = data
        srv.sendto(b"x" * 3000, addr)

    th = threading.Thread(target=answer)
    th.start()
    try:
        reply = T.discovery_broadcast_once("127.0.0.1", port, '{"type": "DISCOVERY"}', 5.0)
    finally:
        th.join()
        srv.close()
    assert got["data"] == b'{"type": "DISCOVERY"}'
    ip, rport, payload = reply
    assert ip == "127.0.0.1" and rport == port
    assert payload == b"x" * 1024


def test_broadcast_cycle_without_reply_ends_with_none():
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind(("127.0.0.1", 0))
    try:
        assert T.discovery_broadcast_once("127.0.0.1", srv.getsockname()[1], "{}", 0.2) is None
    finally:
        srv.close()
