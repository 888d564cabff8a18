"""The agent's wire over real sockets: frames equal to what Python's json, hmac
and struct write, signatures that verify anywhere, frames read back across
reads, size limits, hostile frames refused harmlessly, arrays in wire form and
one writer per connection at a time."""
import datetime
import enum
import json
import logging
import random
import socket
import struct
import threading

import numpy as np
import pytest

from wirehelp import agent, events, raw_frame, read_frame, recv_exact, ref_base, ref_encode, ref_frame, ref_sign  # noqa: F401

ASTRAL = "\U0001F600"


def random_value(rng, depth=0):
    kinds = ["int", "float", "text", "bool", "none"] + (["list", "dict", "array", "tuple"] if depth < 3 else [])
    k = rng.choice(kinds)
    if k == "int":
        return rng.choice([0, -1, 7, 2**40, -(2**62), 2**70])
    if k == "float":
        return rng.choice([1e-05, 1e16, 1.5e16, -0.0, 0.1, float("nan"), float("inf"), -float("inf"), 1714557600.0,
                           rng.uniform(-1e6, 1e6)])
    if k == "text":
        return rng.choice(["", "é", ASTRAL, "tab\there", 'quote"\\', "\x00\x1f", "plain"]) + str(rng.randint(0, 9))
    if k == "bool":
        return rng.random() < 0.5
    if k == "none":
        return None
    if k == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if k == "tuple":
        return tuple(random_value(rng, depth + 1) for _ in range(rng.randint(0, 3)))
    if k == "array":
        dtype = rng.choice(["float64", "float32", "int64", "int32", "bool"])
        a = np.random.default_rng(rng.randint(0, 99)).normal(size=rng.choice([(2, 3), (4,), (), (0, 3)])) * 100
        a = a.astype(dtype)
        return np.asfortranarray(a) if a.ndim == 2 and rng.random() < 0.5 else a
    keys = rng.sample(["zeta", "alpha", "é", ASTRAL, "Beta", "a b"], rng.randint(0, 4))
    return {key: random_value(rng, depth + 1) for key in keys}


def random_message(rng):
    m = {"type": rng.choice([1, 2, 9, "ack"])}
    for key in rng.sample(["timestamp", "payload", "probs", "token", "zz", "signature", "Ä"], rng.randint(1, 6)):
        m[key] = random_value(rng)
    if rng.random() < 0.5:
        m["timestamp"] = rng.choice(["2024-05-01T10:00:00Z", "2024-05-01T10:00:00", "yesterday", 1714557600.0])
    m["scalars"] = [np.float64(0.5), np.int64(3), np.float32(0.25), np.bool_(True)]
    m["when"] = datetime.datetime(2024, 5, 1, 10, 0, 0)
    if rng.random() < 0.5:
        # one array object in several places: each place is written in full
        shared = np.random.default_rng(rng.randint(0, 99)).normal(size=(3, 2))
        m["shared"] = [shared, {"again": shared}, shared.T, shared.astype("float32")]
    return m


@pytest.mark.parametrize("key", [None, "shared-key", b"\x00bytes-key\xff", "k" * 64, "long-key-" * 15])
@pytest.mark.parametrize("seed", range(6))
def test_frames_equal_the_python_writer_and_read_back(agent, key, seed):
    rng = random.Random(seed)
    agent.secret_key = key
    a, b = socket.socketpair()
    with a, b:
        for _ in range(5):
            msg = random_message(rng)
            before = repr(msg)
            assert agent._send_message(a, msg) is True
            frame = read_frame(b)
            assert frame == ref_frame(msg, key)
            assert repr(msg) == before  # the caller's message is untouched
            b.sendall(frame)
            got = agent._receive_message(a)
            assert got is not None
            sent = json.loads(frame[4:])
            assert ("signature" in got) == bool(key)
            # what came back is what travelled, arrays restored
            assert json.dumps(ref_encode(got), default=str, sort_keys=True) == json.dumps(sent, sort_keys=True)


class CopiedDict(dict):
    """A dict subclass: the writer copies and sorts it through host objects."""


class Kind(enum.IntEnum):
    A = 7


class Text(str):
    pass


def nested(n):
    v = "leaf"
    for _ in range(n):
        v = [v]
    return v


circular = {"type": 1}
circular["self"] = [circular]

# Messages the writer puts on the wire natively, and ones that take the
# host-object road (a name that is not a text, values it does not write
# natively); both give the bytes Python's json and hmac give, the same lines and
# the same log line.
PLAIN = [
    ("non-ASCII text", {"type": 1, "text": "é ü 中文 " + ASTRAL, "Ä": "ß", "ascii": "plain"}),
    ("float reprs", {"type": 2, "v": [0.1, 1e-05, 1e16, 1.5e16, -0.0, 5e-324, 1.7976931348623157e308, 1 / 3,
                                      2.0**53 + 2, 123456789.125, float("nan"), float("inf"), -float("inf")]}),
    ("big ints", {"type": 3, "n": [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**200, -(2**90), True, False, None]}),
    ("names needing escapes", {"type": 4, 'q"k': 1, "back\\slash": 2, "nl\nk": {"tab\tk": 1, "\x00": 2, "é": 3},
                               "\x7f": None, ASTRAL: [], "": "empty"}),
    ("nested lists and arrays", {"type": 5, "probabilities": [[0.9, 0.1], [0.2, [0.3, (1, "x")]]],
                                 "a": {"z": np.arange(6, dtype="int32").reshape(2, 3),
                                       "b": [np.array([True, False]), np.array(2.5), np.zeros((0, 3), "float32")]}}),
    ("element types", {"type": 6, "h": np.array([0.1, 65504, -0.0], "float16"), "f": np.array([0.1, 1e-8], "float32"),
                       "u": np.array([0, 2**64 - 1], "uint64"), "i": np.array([-128, 127], "int8"),
                       "F": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "s": np.arange(10.0)[::3],
                       "same": [np.arange(3.0)] * 2}),
    ("dicts sorted in the signature only", {"type": 7, "d": {"b": 1, "a": {"y": 2, "x": 1}, "c": {}}, "one": {"k": 1}}),
    ("names around the signature", {"sig": 1, "signaturf": 2, "signature": "stale", "s": 3, "zz": 4, "Z": 5, "é": 6}),
    ("names before the signature only", {"a": 1, "b": [2]}),
    ("names after the signature only", {"t": 1, "z": {"y": 2}}),
    ("the signature alone", {"signature": "stale"}),
    ("no members", {}),
    ("zoned timestamp", {"timestamp": "2024-05-01T10:00:00+02:00", "type": 1}),
    ("naive timestamp", {"timestamp": Text("2024-05-01T10:00:00"), "type": 1}),
    ("lone surrogate in a value", {"type": 1, "text": "a\ud800b", "l": ["\udfff"]}),
    ("host scalar subclasses", {"type": Kind.A, "f": np.float64(0.25), "s": Text("x"), "b": [True]}),
    ("a nested name that is not a text", {"type": 1, "d": {1: "x", 2: "y"}}),
    ("a lone surrogate in a name", {"type": 1, "\ud800": 1}),
    ("a text subclass as a name", {Text("b"): 1, "a": 2}),
    ("values written through str()", {"type": 1, "n": np.int64(3), "when": datetime.datetime(2024, 5, 1)}),
    ("a nested dict subclass", {"type": 1, "d": CopiedDict(b=1, a=2)}),
    ("an array of texts", {"type": 1, "t": np.array(["a", "bc"])}),
    ("nested deeper than the native writer goes", {"type": 1, "deep": nested(80)}),
]


@pytest.mark.parametrize("key", [None, "k"])
@pytest.mark.parametrize("name, msg", PLAIN, ids=[p[0] for p in PLAIN])
def test_plain_messages_are_written_as_the_host_road_and_python_write_them(agent, capsys, caplog, key, name, msg):
    agent.secret_key = key
    frames, outs, logs = [], [], []
    a, b = socket.socketpair()
    with a, b, caplog.at_level(logging.INFO, logger="Veskarim"):
        for m in (msg, CopiedDict(msg)):
            before = repr(m)
            caplog.clear()
            assert agent._send_message(a, m) is True
            frames.append(read_frame(b))
            outs.append(capsys.readouterr().out)
            logs.append([r.getMessage() for r in caplog.records])
            assert repr(m) == before
        b.sendall(frames[0])
        assert agent._receive_message(a) is not None  # it verifies
    assert frames[0] == frames[1] == ref_frame(msg, key)
    assert outs[0] == outs[1] and "[==] Message sent successfully" in outs[0]
    assert logs[0] == logs[1] and any("Message sent successfully: {" in line for line in logs[0])


@pytest.mark.parametrize("key", [None, "k"])
def test_a_byte_swapped_array_is_named_by_its_element_type(agent, key):
    agent.secret_key = key
    msg = {"type": 1, "big": np.array([1.5, -2.0], ">f8"), "i": np.array([1, 2], ">i4")}
    a, b = socket.socketpair()
    with a, b:
        assert agent._send_message(a, msg) is True
        assert agent._send_message(a, CopiedDict(msg)) is True
        native, host = read_frame(b), read_frame(b)
    assert native == host
    assert native == ref_frame({"type": 1, "big": msg["big"].astype("float64"), "i": msg["i"].astype("int32")}, key)


@pytest.mark.parametrize("key, msg, sent", [
    (None, {1: "a", 2: {"b": 1}}, True),
    ("k", {1: "a", 2: {"b": 1}}, False),  # the "signature" name cannot be ordered among numbers
    (None, {1: "x", "a": "y"}, False),
    ("k", circular, False),
], ids=["number names", "number names signed", "names that cannot be ordered", "circular"])
def test_messages_with_names_that_are_not_texts_take_the_host_road(agent, capsys, key, msg, sent):
    agent.secret_key = key
    a, b = socket.socketpair()
    with a, b:
        for m in (msg, CopiedDict(msg)):
            assert agent._send_message(a, m) is sent
            if sent:
                assert read_frame(b) == ref_frame(msg, key)
            else:
                assert "[==] Send error: " in capsys.readouterr().out


def test_unsigned_ping_is_the_documented_bytes(agent):
    a, b = socket.socketpair()
    with a, b:
        assert agent._send_message(a, {"type": 10, "signature": "stale"})
        assert recv_exact(b, 16) == b"\x00\x00\x00\x0c" + b'{"type": 10}'


def test_signature_base_of_the_worked_example(agent):
    agent.secret_key = "k"
    msg = {"type": 9, "agent_id": 42, "agent_name": "agent_memory", "capabilities": ["prediction", "memory_sync"],
           "timestamp": "2024-05-01T10:00:00Z", "signature": "x"}
    line = (b'{"agent_id": 42, "agent_name": "agent_memory", "capabilities": ["prediction", "memory_sync"], '
            b'"timestamp": 1714557600.0, "type": 9}')
    import hashlib
    import hmac
    assert ref_base(msg) == line
    assert agent._sign_message(msg) == hmac.new(b"k", line, hashlib.sha256).hexdigest()
    assert agent._verify_signature(msg, agent._sign_message(msg)) is True


@pytest.mark.parametrize("stamp, same_as", [
    ("2024-05-01T10:00:00Z", 1714557600.0),
    ("2024-05-01T10:00:00+02:00", 1714550400.0),
    ("2024-05-01T10:00:00.250Z", 1714557600.25),
    ("2024-05-01 10:00-05:30", 1714577400.0),
    ("20240501T100000Z", 1714557600.0),
    ("2024-05-01T10:00:00.1234567+00:00", 1714557600.123456),
    ("2024-05-01T10:00:00", "2024-05-01T10:00:00"),  # naive: signed as the text
    ("yesterday", "yesterday"),
    ("2024-02-30T10:00:00Z", "2024-02-30T10:00:00Z"),
    (1714557600.0, 1714557600.0),
])
def test_timestamps_sign_as_their_zoned_seconds_or_as_the_text(agent, stamp, same_as):
    agent.secret_key = "k"
    msg = {"type": 1, "timestamp": stamp}
    assert agent._sign_message(msg) == ref_sign("k", msg) == ref_sign("k", {"type": 1, "timestamp": same_as})


@pytest.mark.parametrize("tz", ["Pacific/Auckland", "America/Los_Angeles"])
def test_a_naive_timestamp_verifies_in_any_time_zone(agent, run_python, tz):
    code = ("import sys; sys.path[:0] = ['tests', 'tests/agents'];"
            "import Veskarim, wirehelp, pipeline_standin as ps;"
            "p = ps.StandInPipeline(); a = Veskarim.AgentDistributedInference(p, Veskarim.ModelStorage(p, 'm'), 'm');"
            "a.secret_key = 'k'; import io, contextlib\n"
            "with contextlib.redirect_stdout(io.StringIO()): s = a._sign_message({'type': 1, 'timestamp': '2024-05-01T10:00:00'})\n"
            "print(s)")
    import os
    import pathlib
    root = pathlib.Path(__file__).resolve().parents[2]
    r = run_python(code, env={"TZ": tz}, cwd=root)
    assert r.returncode == 0, r.stderr
    agent.secret_key = "k"
    assert agent._verify_signature({"type": 1, "timestamp": "2024-05-01T10:00:00"}, r.stdout.strip().splitlines()[-1])
    assert os.environ.get("TZ") != tz


@pytest.mark.parametrize("signature, result", [
    ("0" * 64, False), (None, TypeError), (5, TypeError), ("é" * 64, TypeError), ("upper", False),
])
def test_verification_refuses_wrong_and_malformed_signatures(agent, signature, result):
    agent.secret_key = "k"
    msg = {"type": 1, "text": "a"}
    good = agent._sign_message(msg)
    if signature == "upper":
        signature = good.upper()
    if isinstance(result, type):
        with pytest.raises(result):
            agent._verify_signature(msg, signature)
    else:
        assert agent._verify_signature(msg, signature) is result
    assert agent._verify_signature(msg, good) is True and agent._verify_signature(msg, good[:-1]) is False


def feed_in_pieces(sock, data, sizes):
    def run():
        i = 0
        for n in sizes:
            sock.sendall(data[i:i + n])
            i += n
        sock.sendall(data[i:])
    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.mark.parametrize("sizes", [[1, 1, 1, 1, 1, 3], [2, 7000, 9000], [4, 8192, 8192]])
def test_frames_from_a_python_writer_are_read_across_reads(agent, sizes):
    agent.secret_key = "k"
    msg = {"type": 2, "probs": np.linspace(0, 1, 2500).reshape(50, 50), "text": "é" * 3000, "timestamp": "x"}
    frame = ref_frame(msg, "k")
    a, b = socket.socketpair()
    with a, b:
        t = feed_in_pieces(b, frame, sizes)
        got = agent._receive_message(a)
        t.join()
    np.testing.assert_array_equal(got["probs"], msg["probs"])
    assert got["text"] == msg["text"] and got["signature"] == ref_sign("k", ref_encode(msg))


class Recording:
    """A socket whose reads are counted."""

    def __init__(self, sock):
        self.sock, self.read, self.closed = sock, 0, False

    def recv(self, n):
        data = self.sock.recv(n)
        self.read += len(data)
        return data

    def getpeername(self):
        return self.sock.getpeername()

    def close(self):
        self.closed = True


def test_the_largest_frame_is_read_and_one_byte_more_is_refused_unread(agent, capsys):
    limit = 10485760
    body = b'{"x": "' + b"a" * (limit - 9) + b'"}'
    assert len(body) == limit
    a, b = socket.socketpair()
    with a, b:
        t = feed_in_pieces(b, raw_frame(body), [])
        got = agent._receive_message(a)
        t.join()
        assert got == {"x": "a" * (limit - 9)}
        rec = Recording(a)
        agent.remote_agents["peer"] = {"sock": rec, "host": "h", "port": 1}
        b.sendall(raw_frame(b"{}", length=limit + 1) + b"{}")
        assert agent._receive_message(rec) is None
    assert rec.read == 4 and rec.closed and "peer" not in agent.remote_agents
    assert agent.security_log[-1]["event"] == "message_too_large"
    assert agent.security_log[-1]["details"] == {"size": limit + 1}
    assert "[=] message size exceeds maximum to be handled" in capsys.readouterr().out


def deep(n):
    return b"[" * n + b"]" * n


BAD = [
    # (name, bytes on the wire, key, event, console line, logger line)
    ("peer closed", b"", None, None, "[=] received empty message.", None),
    ("cut prefix", b"\x00\x00", None, None, "[=] Connection closed while receiving", None),
    ("cut body", raw_frame(b'{"a": 1}')[:-2], None, None, "[=] Connection closed while receiving", None),
    ("empty body", raw_frame(b""), None, "invalid_json", None, "[=] Invalid JSON from peer: Expecting value"),
    ("bad utf-8", raw_frame(b'{"a": "\xff"}'), None, "invalid_json", None, "can't decode byte 0xff"),
    ("surrogate bytes", raw_frame(b'{"a": "\xed\xa0\x80"}'), None, "invalid_json", None, "can't decode byte 0xed"),
    ("bad json", raw_frame(b'{"a": }'), None, "invalid_json", None, "[=] Invalid JSON from peer: "),
    ("too deep", raw_frame(deep(100000)), None, "invalid_message", None, "[=] Receive error: "),
    ("unsigned", raw_frame(b'{"type": 1}'), "k", "invalid_signature", None,
     "[=] Invalid message signature from agent None"),
    ("wrong signature", raw_frame(b'{"type": 1, "signature": "' + b"0" * 64 + b'"}'), "k", "invalid_signature", None,
     "[=] Invalid message signature from agent None"),
    ("signed, no key here", raw_frame(b'{"type": 1, "signature": "' + b"0" * 64 + b'"}'), None, "invalid_signature",
     None, "Invalid message signature"),
    ("null signature", raw_frame(b'{"type": 1, "signature": null}'), "k", "invalid_message", None, "[=] Receive error: "),
    ("number body", raw_frame(b"5"), None, "invalid_message", None, "[=] Receive error: "),
    ("broken array", raw_frame(b'{"a": {"__ndarray__": true, "data": [1, 2, 3], "shape": [2]}}'), None,
     "invalid_message", None, "[=] Receive error: "),
    ("array without shape", raw_frame(b'{"a": {"__ndarray__": 1, "data": [1]}}'), None, "invalid_message", None,
     "[=] Receive error: "),
    ("huge shape", raw_frame(b'{"a": {"__ndarray__": 1, "data": [], "shape": [4294967296, 4294967296, 4294967296]}}'),
     None, "invalid_message", None, "[=] Receive error: "),
    ("unknown dtype", raw_frame(b'{"a": {"__ndarray__": 1, "data": [1], "shape": [1], "dtype": "object"}}'), None,
     "invalid_message", None, "[=] Receive error: "),
]


@pytest.mark.parametrize("name, wire, key, event, line, logged", BAD, ids=[b[0] for b in BAD])
def test_hostile_frames_give_none_and_their_event(agent, capsys, caplog, name, wire, key, event, line, logged):
    agent.secret_key = key
    a, b = socket.socketpair()
    with a, b:
        t = feed_in_pieces(b, wire, [])
        t.join()
        b.shutdown(socket.SHUT_WR)
        with caplog.at_level(logging.INFO, logger="Veskarim"):
            assert agent._receive_message(a) is None
    out = capsys.readouterr()
    assert events(agent) == ([event] if event else [])
    if line:
        assert line in out.out.splitlines()
    if logged:
        assert logged in caplog.text
    assert "[= Message received]" not in out.out


# Wire arrays as other writers may write their numbers: the signature covers the
# message as Python's json.loads reads it and json.dumps(sort_keys=True) writes it.
ARRAY_BODIES = [
    ("shortest floats", b'"__ndarray__": true, "data": [0.1, 2.5, -0.0, 1e-05, 1.5e+16], "dtype": "float64", "shape": [5]'),
    ("other float forms", b'"__ndarray__": true, "data": [1.50, 2.0E0, 1e2, 0.10000], "dtype": "float64", "shape": [4]'),
    ("non-finite", b'"__ndarray__": true, "data": [NaN, Infinity, -Infinity, 1e400], "dtype": "float64", "shape": [4]'),
    ("floats then integers", b'"__ndarray__": true, "data": [1.5, 2, 3.25], "dtype": "float64", "shape": [3]'),
    ("nested lists", b'"__ndarray__": true, "data": [[1.5], [2.5e0]], "dtype": "float32", "shape": [2]'),
    ("empty", b'"__ndarray__": true, "data": [], "dtype": "float64", "shape": [0]'),
    ("data before the marker", b'"data": [1.50, 2.5], "__ndarray__": true, "dtype": "float64", "shape": [2, 1]'),
    ("compact", b'"__ndarray__":true,"data":[1.5,2.50],"dtype":"float64","shape":[2]'),
]


@pytest.mark.parametrize("key", ["k", None])
@pytest.mark.parametrize("name, inner", ARRAY_BODIES, ids=[b[0] for b in ARRAY_BODIES])
def test_arrays_written_by_other_writers_verify_and_read_as_python_reads_them(agent, capsys, key, name, inner):
    agent.secret_key = key
    body = b'{"a": {' + inner + b'}, "type": 77}'
    msg = json.loads(body)
    if key:
        msg["signature"] = ref_sign(key, msg)
        body = body[:-1] + b', "signature": "' + msg["signature"].encode() + b'"}'
    wire = msg["a"]
    want = np.asarray(wire["data"], dtype=wire["dtype"]).reshape(wire["shape"])
    a, b = socket.socketpair()
    with a, b:
        b.sendall(raw_frame(body))
        got = agent._receive_message(a)
        assert got is not None and events(agent) == []
        assert got["a"].dtype == want.dtype
        np.testing.assert_array_equal(got["a"], want)
        if key:
            # the same numbers under a signature made with another key are refused
            bad = dict(msg, signature=ref_sign("other", msg))
            b.sendall(raw_frame(body.replace(msg["signature"].encode(), bad["signature"].encode())))
            assert agent._receive_message(a) is None
            assert events(agent) == ["invalid_signature"]


def test_a_timed_out_read_gives_none(agent, capsys):
    a, b = socket.socketpair()
    with a, b:
        a.settimeout(0.05)
        assert agent._receive_message(a) is None
    assert "[-] Socket timeout" in capsys.readouterr().out


def test_no_socket_prints_the_status_lines_first(agent, capsys):
    assert agent._receive_message(None) is None
    assert agent._send_message(None, {"type": 1}) is False
    assert capsys.readouterr().out.splitlines() == [
        "[==] Server status: False", "[=] Sock status: None", "[=] Sock is None !", "[==] Send error: socket is None"]


def test_send_failures_return_false_and_forget_the_socket(agent, capsys):
    a, b = socket.socketpair()
    agent.remote_agents["peer"] = {"sock": a, "host": "h", "port": 1}
    assert agent._send_message(a, {1: "x", "a": "y"}) is False  # names that cannot be ordered
    assert "[==] Send error: " in capsys.readouterr().out and "peer" not in agent.remote_agents
    agent.remote_agents["peer"] = {"sock": a, "host": "h", "port": 1}
    a.close()
    b.close()
    assert agent._send_message(a, {"type": 1}) is False
    assert "[==] Send error: socket is dead - " in capsys.readouterr().out and "peer" not in agent.remote_agents


def test_the_log_line_hides_the_token(agent, caplog):
    a, b = socket.socketpair()
    with a, b, caplog.at_level(logging.INFO, logger="Veskarim"):
        assert agent._send_message(a, {"type": 1, "token": "s3cret-token"})
        read_frame(b)
    assert "Message sent successfully" in caplog.text and "s3cret-token" not in caplog.text


def test_concurrent_senders_never_interleave_their_frames(agent):
    agent.secret_key = "k"
    a, b = socket.socketpair()
    n_threads, per_thread = 4, 15
    with a, b:
        def send(i):
            for j in range(per_thread):
                assert agent._send_message(a, {"type": 1, "who": i, "n": j, "pad": "x" * (j * 5000)})

        received = []

        def read():
            for _ in range(n_threads * per_thread):
                received.append(json.loads(read_frame(b)[4:]))

        reader = threading.Thread(target=read)
        reader.start()
        senders = [threading.Thread(target=send, args=(i,)) for i in range(n_threads)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        reader.join()
    assert sorted((m["who"], m["n"]) for m in received) == [(i, j) for i in range(n_threads) for j in range(per_thread)]
    assert all(m["signature"] == ref_sign("k", m) for m in received)


def test_tcp_round_trip_between_two_agents(agent, capsys):
    agent.secret_key = "k"
    server = socket.create_server(("127.0.0.1", 0))
    with server:
        client = socket.create_connection(server.getsockname())
        conn, _ = server.accept()
        with client, conn:
            msg = {"type": 1, "rows": np.arange(12, dtype=np.int32).reshape(3, 4), "text": "title"}
            assert agent._send_message(client, msg)
            got = agent._receive_message(conn)
    assert got["rows"].dtype == np.int32 and np.array_equal(got["rows"], msg["rows"])


@pytest.mark.parametrize("addr,error", [(5, TypeError), (None, TypeError), ("", IndexError), (("h",), IndexError)])
def test_a_client_address_that_is_not_a_pair_gets_the_hosts_error(agent, addr, error):
    with pytest.raises(error):
        agent._handle_client(None, addr)
