"""Arrays in the agents' wire form against numpy: the element types, storage
orders and shapes, nested values, refusals, and the probability and attention
blocks of the library's own trained pipeline carried across a socket."""
import pathlib
import shutil
import socket
import sys
import threading

import numpy as np
import pytest

import Veskarim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "prediction"))
from predhelp import DATA, FLOWS_RULES, FLOWS_TEXTS, needs_training_hook, places, quick_pipeline  # noqa: F401
from wirehelp import agent, read_frame, ref_encode, ref_frame  # noqa: F401

ARRAYS = {
    "float64 2x3": np.arange(6.0).reshape(2, 3) / 7,
    "float32": np.array([0.1, -2.5, 1e-30], dtype=np.float32),
    "int64": np.array([[-(2**62), 5]], dtype=np.int64),
    "int32": np.array([1, -2, 3], dtype=np.int32),
    "bool": np.array([[True, False], [False, True]]),
    "fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "transposed": np.arange(6).reshape(2, 3).T,
    "0-d": np.array(3.5),
    "empty 0x3": np.zeros((0, 3)),
    "strided": np.arange(20.0)[::3],
    "uint8": np.array([0, 255], dtype=np.uint8),
    "float16": np.array([0.1, 65504], dtype=np.float16),
    "texts": np.array(["a", "é", "\U0001F600"]),
}


@pytest.mark.parametrize("arr", ARRAYS.values(), ids=ARRAYS.keys())
def test_arrays_round_trip_through_the_wire_form(agent, arr):
    enc = agent._encode_arrays_for_wire({"a": arr})
    assert enc == {"a": ref_encode(arr)}
    dec = agent._decode_arrays_from_wire(enc)["a"]
    assert dec.dtype == arr.dtype and dec.shape == arr.shape
    np.testing.assert_array_equal(dec, arr)
    a, b = socket.socketpair()
    with a, b:
        assert agent._send_message(a, {"a": arr})
        frame = read_frame(b)
        assert frame == ref_frame({"a": arr})
        b.sendall(frame)
        got = agent._receive_message(a)["a"]
    assert got.dtype == arr.dtype and got.shape == arr.shape and got.flags.writeable
    np.testing.assert_array_equal(got, arr)


def test_nested_values_keep_their_order_and_the_callers_message(agent):
    msg = {"z": (1, 2), "a": [{"y": np.eye(2), "b": (np.int64(4),)}], "s": np.float64(0.5)}
    enc = agent._encode_arrays_for_wire(msg)
    assert list(enc) == ["z", "a", "s"] and enc["z"] == [1, 2] and list(enc["a"][0]) == ["y", "b"]
    assert enc["a"][0]["b"][0] is msg["a"][0]["b"][0] and isinstance(msg["z"], tuple)
    assert isinstance(msg["a"][0]["y"], np.ndarray)
    dec = agent._decode_arrays_from_wire(enc)
    np.testing.assert_array_equal(dec["a"][0]["y"], np.eye(2))
    assert dec["z"] == [1, 2]
    t = (1, {"__ndarray__": True, "data": [1], "shape": [1]})
    assert agent._decode_arrays_from_wire(t) is t  # tuples never come from JSON


@pytest.mark.parametrize("wire, expected", [
    ({"__ndarray__": True, "data": [1, 2, 3], "shape": [3]}, np.array([1.0, 2.0, 3.0])),
    ({"__ndarray__": 1, "data": [[1, 2], [3, 4]], "shape": [4], "dtype": "int32"}, np.array([1, 2, 3, 4], np.int32)),
    ({"__ndarray__": True, "data": [None, True, 2], "shape": [3]}, np.array([np.nan, 1.0, 2.0])),
    ({"__ndarray__": "yes", "data": [1.9, -1.9], "shape": [2], "dtype": "int64"}, np.array([1, -1])),
])
def test_wire_arrays_decode_as_numpy_builds_them(agent, wire, expected):
    got = agent._decode_arrays_from_wire(wire)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(np.asarray(wire["data"], dtype=expected.dtype).reshape(wire["shape"]), expected)


@pytest.mark.parametrize("flag", [False, 0, None, "", [], {}])
def test_an_unset_marker_is_a_plain_dict(agent, flag):
    wire = {"__ndarray__": flag, "data": [1, 2]}
    assert agent._decode_arrays_from_wire(wire) == wire


@pytest.mark.parametrize("wire, error", [
    ({"__ndarray__": True, "data": [1, 2, 3], "shape": [2]}, ValueError),
    ({"__ndarray__": True, "data": [1, 2, 3]}, KeyError),
    ({"__ndarray__": True, "shape": [1]}, KeyError),
    ({"__ndarray__": True, "data": [1], "shape": [1], "dtype": "object"}, TypeError),
    ({"__ndarray__": True, "data": ["a"], "shape": [1]}, ValueError),
    ({"__ndarray__": True, "data": [300], "shape": [1], "dtype": "uint8"}, OverflowError),
    ({"__ndarray__": True, "data": [], "shape": [-1]}, ValueError),
    ({"__ndarray__": True, "data": [1], "shape": [2**32, 2**32, 2**32]}, ValueError),
    ({"__ndarray__": True, "data": [{"x": 1}], "shape": [1]}, TypeError),
])
def test_broken_wire_arrays_raise(agent, wire, error):
    with pytest.raises(error):
        agent._decode_arrays_from_wire({"outer": [wire]})


def test_self_containing_values_fail_cleanly(agent):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        agent._encode_arrays_for_wire(loop)


@needs_training_hook
def test_blocks_of_a_trained_pipeline_survive_the_wire(places, monkeypatch, capsys):
    import builtins
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    monkeypatch.setattr(builtins, "input", lambda *a: (_ for _ in ()).throw(AssertionError("asked at the console")))
    manager = Veskarim.PipelinePredictionManager(quick_pipeline())
    manager.regular_prediction_method(list(FLOWS_TEXTS), manager.label_map, FLOWS_RULES)
    pipe = manager.pipeline
    probs = np.asarray(pipe.model2.output)
    attn = np.asarray(pipe.model2.cache["attn_weights"])
    assert probs.ndim == 2 and attn.ndim == 4
    agent = pipe.distribution
    agent.secret_key = "k"
    capsys.readouterr()
    a, b = socket.socketpair()
    with a, b:
        msg = {"type": 2, "probabilities": probs, "attn": attn, "ids": [np.arange(3)]}
        frames = []
        reader = threading.Thread(target=lambda: frames.append(read_frame(b)))
        reader.start()
        assert agent._send_message(a, msg)
        reader.join()
        echo = threading.Thread(target=b.sendall, args=(frames[0],))
        echo.start()
        got = agent._receive_message(a)
        echo.join()
    np.testing.assert_array_equal(got["probabilities"], probs)
    np.testing.assert_array_equal(got["attn"], attn)
    assert got["attn"].dtype == attn.dtype and got["ids"][0].dtype == np.int64
