"""The fallback peer's frames against Python's own json, hmac and struct: the
signature of the sorted top-level members, the body's member order, arrays in
wire form, and every frame the reader refuses (bad or missing signature,
stale, future or replayed time stamps, oversized announcements, bodies that
are not JSON objects, hostile wire arrays)."""
import json
import logging
import math
import socket
import struct
import time

import numpy as np
import pytest

import Veskarim
from peerhelp import KEY, body_of, decode, encode, frame, raw, read_body, sign, signing_text


@pytest.fixture
def peer():
    return Veskarim.ConsecutivePeerAgent("me", 5655, KEY)


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    a.settimeout(10)
    b.settimeout(10)
    yield a, b
    a.close()
    b.close()


@pytest.mark.parametrize("args, kwargs, name", [
    (("me", 5655, None), {}, "secret_key"),
    ((5, 5655, KEY), {}, "peer_id"),
    (("me", "5655", KEY), {}, "port"),
    (("me", None, KEY), {}, "port"),
    (("me", 5655), {}, None),
    (("me", 5655, KEY, None, None, None), {}, None),
    (("me", 5655, KEY), {"other": 1}, None),
])
def test_the_constructor_refuses_wrong_arguments(args, kwargs, name):
    with pytest.raises(TypeError) as e:
        Veskarim.ConsecutivePeerAgent(*args, **kwargs)
    if name:
        assert name in str(e.value)


def test_a_new_peer_records_its_arguments_and_counts_nothing(capsys):
    p = Veskarim.ConsecutivePeerAgent("me", 5655.9, KEY)
    assert (p.peer_id, p.port, p.running, p.manager, p.pipeline) == ("me", 5655, False, None, None)
    assert p.allowed_ips == {"127.0.0.1"} and p.max_message_size == 10485760
    stats = p.get_stats()
    assert stats == {"predictions": 0, "peer_requests": 0, "errors": 0, "connected_peers": 0}
    stats["errors"] = 7
    assert p.get_stats()["errors"] == 0
    for _ in range(2):  # before any start, and again
        p.stop_server()
        assert capsys.readouterr().out.splitlines() == [
            "[ConsecutivePeerAgent] Initiating Server shutdown...",
            "[ConsecutivePeerAgent] Server Successfully Stopped listening !"]
    assert not p.running


MESSAGES = [
    {"type": "predict", "text": "mail", "confidence": 5.0},
    {"z": 1e-05, "a": 1e+16, "m": float("nan"), "n": float("inf"), "o": -float("inf")},
    {"text": "Zürich → 東京 😀", "nested": {"b": 1, "a": [1, 2.5, None, True]}},
    {"big": 2 ** 70, "neg": -0.0, "list": [0.1, 1e300, 5e-324]},
    {"signature": "ignored", "timestamp": 1.5, "type": "x"},
]


@pytest.mark.parametrize("msg", MESSAGES)
def test_the_signature_is_pythons_hmac_over_the_sorted_top_level(peer, msg):
    assert peer._sign_message(msg) == sign(msg)
    reordered = dict(reversed(list(msg.items())))
    assert peer._sign_message(reordered) == peer._sign_message(msg)
    assert peer._verify_signature(msg, sign(msg))
    assert not peer._verify_signature(msg, sign(msg).upper())
    assert not peer._verify_signature(msg, sign(msg)[:-1])


def test_nested_member_order_changes_the_signature_and_wrong_types_are_refused(peer):
    assert peer._sign_message({"n": {"a": 1, "b": 2}}) != peer._sign_message({"n": {"b": 2, "a": 1}})
    with pytest.raises(TypeError):
        peer._sign_message([("a", 1)])
    with pytest.raises(TypeError):
        peer._verify_signature({"a": 1}, 5)


def test_a_sent_frame_is_pythons_body_with_timestamp_and_signature_last(peer, pair):
    a, b = pair
    arr = np.arange(1, 7, dtype=np.int64).reshape(2, 3)
    msg = {"type": "ping", "timestamp": 5, "pair": (1, 2), "arr": arr}
    before = time.time()
    assert peer._send_message(a, msg) is True
    body = read_body(b)
    got = json.loads(body)
    assert list(got) == ["type", "timestamp", "pair", "arr", "signature"]
    assert before <= got["timestamp"] <= time.time()
    assert got["pair"] == [1, 2]
    assert got["arr"] == {"__ndarray__": True, "data": [1, 2, 3, 4, 5, 6], "shape": [2, 3], "dtype": "int64"}
    assert got["signature"] == sign(got)
    # Byte for byte Python's json.dumps of the same members.
    assert body == json.dumps(got).encode()
    assert msg["timestamp"] == 5 and msg["arr"] is arr and msg["pair"] == (1, 2)
    assert KEY.encode() not in body

    assert peer._send_message(a, {}) is True
    assert list(json.loads(read_body(b))) == ["timestamp", "signature"]


def test_send_without_socket_writes_nothing_and_a_closed_socket_fails(peer, pair, capsys):
    a, b = pair
    assert peer._send_message(None, {"type": "ping"}) is None
    assert capsys.readouterr().out == "[=] Sock is None !\n"
    b.close()
    assert peer._send_message(a, {"type": "ping"}) is False
    assert capsys.readouterr().out.startswith("[ConsecutivePeerAgent] Send error: ")


def test_a_python_frame_is_received_with_its_arrays(peer, pair, capsys):
    a, b = pair
    arr = np.array([[1.5, -2.0], [3.25, 1e-05]])
    flags = np.array([True, False])
    b.sendall(frame({"type": "predict", "X": arr, "flags": flags, "nodtype": {"__ndarray__": True, "data": [1, 2],
                                                                                "shape": [2]},
                     "plain": {"__ndarray__": False, "data": 1}}))
    got = peer._receive_message(a)
    assert list(got)[-1] == "signature"
    np.testing.assert_array_equal(got["X"], arr)
    assert got["X"].dtype == np.float64 and got["flags"].dtype == np.bool_
    assert got["nodtype"].dtype == np.float64
    assert got["plain"] == {"__ndarray__": False, "data": 1}
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[ConsecutivePeerAgent] Got data length: b'")
    assert out[1:] == ["[ConsecutivePeerAgent] Received a message!",
                       "[ConsecutivePeerAgent] Comparing Signature and verifying..."]


def test_a_frame_we_sent_comes_back_through_our_reader(peer, pair):
    a, b = pair
    arr = np.arange(6, dtype=np.int32).reshape(3, 2)
    peer._send_message(a, {"type": "x", "arr": arr, "nested": {"t": (1, "ü")}})
    got = peer._receive_message(b)
    np.testing.assert_array_equal(got["arr"], arr)
    assert got["arr"].dtype == np.int32 and got["nested"] == {"t": [1, "ü"]}


def _tamper(body):
    m = json.loads(body)
    m["confidence"] = 0.99
    return json.dumps(m).encode()


def _drop_sig(body):
    m = json.loads(body)
    del m["signature"]
    return json.dumps(m).encode()


def _upper_sig(body):
    m = json.loads(body)
    m["signature"] = m["signature"].upper()
    return json.dumps(m).encode()


INVALID = "[ConsecutivePeerAgent] Invalid signature authentication from message, Message Ignored."
MSG = {"type": "predict_response", "prediction": "work", "confidence": 0.5}

# (name, the raw bytes sent, the line expected after the prefix line)
REFUSED = [
    ("tampered", lambda: raw(_tamper(body_of(MSG))), INVALID),
    ("no signature", lambda: raw(_drop_sig(body_of(MSG))), INVALID),
    ("uppercase signature", lambda: raw(_upper_sig(body_of(MSG))), INVALID),
    ("wrong key", lambda: frame(MSG, key="another key"), INVALID),
    ("stale", lambda: frame(MSG, ts=time.time() - 31), INVALID),
    ("from the future", lambda: frame(MSG, ts=time.time() + 31), INVALID),
    ("text time stamp", lambda: frame(MSG, ts="2030-01-01T00:00:00Z"), INVALID),
    ("no time stamp", lambda: raw(json.dumps(dict(MSG, signature=sign(MSG))).encode()), INVALID),
    ("a list", lambda: raw(b"[1, 2]"), "[ConsecutivePeerAgent] Receive error: "),
    ("text dtype", lambda: frame({"a": {"__ndarray__": True, "data": ["x"], "shape": [1], "dtype": "<U1"}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("object dtype", lambda: frame({"a": {"__ndarray__": True, "data": [1], "shape": [1], "dtype": "object"}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("huge shape", lambda: frame({"a": {"__ndarray__": True, "data": [1], "shape": [2 ** 31, 2 ** 31]}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("shape beyond 64 bits", lambda: frame({"a": {"__ndarray__": True, "data": [1], "shape": [2 ** 40] * 3}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("negative shape", lambda: frame({"a": {"__ndarray__": True, "data": [], "shape": [-1, 0]}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("too few elements", lambda: frame({"a": {"__ndarray__": True, "data": [1, 2, 3], "shape": [2, 2]}}),
     "[ConsecutivePeerAgent] Receive error: "),
    ("no data", lambda: frame({"a": {"__ndarray__": 1, "shape": [2]}}), "[ConsecutivePeerAgent] Receive error: "),
    ("a non-text signature", lambda: raw(json.dumps({"timestamp": time.time(), "signature": 5}).encode()),
     "[ConsecutivePeerAgent] Receive error: "),
]


@pytest.mark.parametrize("name, data, line", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_frames_give_none_and_count_as_errors(peer, pair, capsys, name, data, line):
    a, b = pair
    b.sendall(data())
    assert peer._receive_message(a) is None
    out = capsys.readouterr().out.splitlines()
    assert out[-1].startswith(line), out
    assert peer.get_stats()["errors"] == 1
    # The connection still reads the next frame: a refused message was read whole.
    b.sendall(frame({"type": "ping"}))
    assert peer._receive_message(a)["type"] == "ping"


def test_a_replayed_frame_is_refused_within_the_window(peer, pair, capsys):
    a, b = pair
    f = frame({"type": "predict", "text": "mail"})
    b.sendall(f + f)
    assert peer._receive_message(a)["text"] == "mail"
    assert peer._receive_message(a) is None
    assert capsys.readouterr().out.splitlines()[-1] == INVALID
    # Another peer object has its own table.
    other = Veskarim.ConsecutivePeerAgent("other", 1, KEY)
    b.sendall(f)
    assert other._receive_message(a)["text"] == "mail"


@pytest.mark.parametrize("body", [b"", b"{not json", b"\xff\xfe{}", b"[" * 600 + b"]" * 600])
def test_bodies_that_are_not_json_are_logged(peer, pair, capsys, caplog, body):
    a, b = pair
    b.sendall(raw(body))
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        assert peer._receive_message(a) is None
    assert [r.getMessage().split(": ")[0] for r in caplog.records] == ["[=] Invalid JSON from peer"]


def test_announcements_over_the_limit_are_refused_unread(peer, pair, capsys):
    a, b = pair
    b.sendall(struct.pack(">I", 10485761) + b"ABCD")
    assert peer._receive_message(a) is None
    assert capsys.readouterr().out == "[ConsecutivePeerAgent] Got data length: b'\\x00\\xa0\\x00\\x01'\n"
    a.settimeout(2)
    assert a.recv(4) == b"ABCD"  # the body was never read


def test_exactly_the_limit_is_read(peer, pair, capsys):
    a, b = pair
    peer.max_message_size = 200
    ts = time.time()
    base = len(body_of({"pad": ""}, ts=ts))
    body = body_of({"pad": "x" * (200 - base)}, ts=ts)
    assert len(body) == 200
    b.sendall(raw(body))
    assert peer._receive_message(a)["pad"].startswith("x")
    capsys.readouterr()
    b.sendall(raw(body_of({"pad": "y" * (201 - base)}, ts=ts)))
    assert peer._receive_message(a) is None
    assert "Received a message" not in capsys.readouterr().out


@pytest.mark.parametrize("sent, printed", [(b"", "b''"), (b"\x00\x00", "b'\\x00\\x00'")])
def test_a_peer_that_closes_inside_the_prefix(peer, pair, capsys, sent, printed):
    a, b = pair
    b.sendall(sent)
    b.close()
    assert peer._receive_message(a) is None
    assert capsys.readouterr().out == f"[ConsecutivePeerAgent] Got data length: {printed}\n"
    assert peer.get_stats()["errors"] == 0


def test_the_array_conversions_match_the_python_reference(peer):
    value = {"a": np.arange(4.0).reshape(2, 2), "b": [np.array([1, 2], dtype=np.uint8), (3, 4)], "c": "x"}
    enc = peer._encode_arrays_for_wire(value)
    assert enc == encode(value)
    back = peer._decode_arrays_from_wire(enc)
    ref = decode(enc)
    np.testing.assert_array_equal(back["a"], ref["a"])
    assert back["b"][0].dtype == np.uint8 and back["b"][1] == [3, 4]
    with pytest.raises(TypeError):
        peer._decode_arrays_from_wire({"__ndarray__": True, "data": ["a"], "shape": [1], "dtype": "<U1"})
    with pytest.raises(ValueError):
        peer._decode_arrays_from_wire({"__ndarray__": True, "data": [1], "shape": [10 ** 9, 10 ** 9]})


def test_signing_text_equals_the_python_reference_for_nan_and_unicode(peer):
    msg = {"b": math.nan, "a": "é", "c": 1e-05}
    assert signing_text(msg) == b'{"a": "\\u00e9", "b": NaN, "c": 1e-05}'
    assert peer._sign_message(msg) == sign(msg)
