"""The host bridge: array conversions, free-form values, console, logger, and the
catch-all fallback with its tracebacks."""
import io
import logging
import os
import sys

import numpy as np
import pytest

import Veskarim as V
from pipeline_standin import StandInPipeline
from Veskarim import _testing as T

CONVERT_OK = [
    ("float64 2-D", np.arange(6.0).reshape(2, 3), T.as_mat, np.arange(6.0).reshape(2, 3)),
    ("int8", np.array([[1, -2]], dtype=np.int8), T.as_mat, np.array([[1.0, -2.0]])),
    ("uint16", np.array([7, 9], dtype=np.uint16), T.as_vec, np.array([7.0, 9.0])),
    ("bool", np.array([True, False]), T.as_vec, np.array([1.0, 0.0])),
    ("float32", np.array([[0.5]], dtype=np.float32), T.as_mat, np.array([[0.5]])),
    ("nested list", [[1, 2], [3, 4]], T.as_mat, np.array([[1.0, 2.0], [3.0, 4.0]])),
    ("1-D becomes one row", [1, 2, 3], T.as_mat, np.array([[1.0, 2.0, 3.0]])),
    ("scalar", 2.5, T.as_mat, np.array([[2.5]])),
    ("non-contiguous", np.arange(12.0).reshape(3, 4)[:, ::2], T.as_mat, np.arange(12.0).reshape(3, 4)[:, ::2]),
    ("3-D", np.ones((2, 3, 4), dtype=np.int64), T.as_nd, np.ones((2, 3, 4))),
]


@pytest.mark.parametrize("case,value,fn,expected", CONVERT_OK, ids=[c[0] for c in CONVERT_OK])
def test_numeric_inputs_convert(case, value, fn, expected):
    out = fn(value)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


CONVERT_BAD = [
    ("text", ["a", "b"], T.as_vec, TypeError),
    ("complex", np.array([1j]), T.as_vec, TypeError),
    ("objects", np.array([object()]), T.as_vec, ValueError),
    ("ragged", [[1, 2], [3]], T.as_mat, ValueError),
    ("3-D to matrix", np.ones((2, 2, 2)), T.as_mat, ValueError),
    ("2-D to vector", np.ones((2, 2)), T.as_vec, ValueError),
]


@pytest.mark.parametrize("case,value,fn,error", CONVERT_BAD, ids=[c[0] for c in CONVERT_BAD])
def test_bad_inputs_raise_clear_errors(case, value, fn, error):
    with pytest.raises(error):
        fn(value)


def _huge(dtype=np.float64, shape=(2**28, 2**28)):
    """A read-only broadcast whose C-ordered copy no machine can hold."""
    return np.broadcast_to(np.zeros(1, dtype=dtype), shape)


def _index():
    idx = V.HNSW(4, M=4, ef_construction=8)
    idx.insert(np.ones(4))
    return idx


# Every kind of entry that copies its input into a C-ordered array: the copy of an
# input too large to hold is NumPy's MemoryError, never a crash of the process.
TOO_LARGE = [
    ("as_mat", lambda: T.as_mat(_huge())),
    ("as_vec", lambda: T.as_vec(_huge(shape=(2**40,)))),
    ("activation", lambda: V.Activation.relu(_huge())),
    ("float32 activation", lambda: V.Activation.sigmoid(_huge(np.float32))),
    ("loss", lambda: V.Loss.categorical_crossentropy(_huge(), np.ones((2, 2)))),
    ("index insert", lambda: _index().insert(_huge(np.float32, (2**40,)))),
    ("index search", lambda: _index().search(_huge(shape=(2**40,)))),
    ("index distance", lambda: _index()._distance(_huge(shape=(2**40,)), np.ones(4))),
]


@pytest.mark.skipif(bool(os.environ.get("VESKARIM_SANITIZER")), reason="the sanitizer's allocator aborts instead")
@pytest.mark.parametrize("case,call", TOO_LARGE, ids=[c[0] for c in TOO_LARGE])
def test_inputs_too_large_to_copy_raise_memory_error(case, call):
    with pytest.raises(MemoryError):
        call()


@pytest.mark.parametrize("value", [None, True, 3, 2 ** 70, 1.5, "text", "\ud800", {"k": [1]}, (1, 2), object])
def test_values_come_back_unchanged(value):
    out = T.value_roundtrip(value)
    assert out is value or (out == value and type(out) is type(value))


def test_json_roundtrip_of_nested_data():
    data = {"a": [1, 2.5, None, True, "x"], "b": {"c": np.array([1.0, 2.0])}}
    assert T.json_roundtrip(data) == {"a": [1, 2.5, None, True, "x"], "b": {"c": [1.0, 2.0]}}
    with pytest.raises(TypeError):
        T.json_roundtrip({"bad": object()})


def test_console_goes_through_host_streams(capsys, monkeypatch):
    T.print_line("[=] status ✅")
    assert capsys.readouterr().out == "[=] status ✅\n"
    monkeypatch.setattr("builtins.input", lambda prompt: f"answer to {prompt}")
    assert T.ask("|| Label? ") == "answer to || Label? "


def test_console_lines_keep_a_lone_surrogate_of_a_host_text(tmp_path, monkeypatch):
    # The store prints the file name it was given; a line quoting a host text must not be lost.
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    path = str(tmp_path / "store\ud800.db")
    V.ModelStorage(StandInPipeline(), "m", db_path=path)
    assert f"Looking for database at: {path}\n" in out.getvalue()


def test_logger_is_the_module_logger(caplog):
    with caplog.at_level(logging.INFO, logger="Veskarim"):
        T.log(logging.WARNING, "[-] something failed")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("Veskarim", logging.WARNING, "[-] something failed")]


def test_fallback_prints_one_tagged_line(capsys):
    assert T.guarded(lambda: "fine", "[!] Error: ", False) == "fine"
    assert T.guarded(None, "[!] Error: ", False) == "fallback"
    assert capsys.readouterr().out == "[!] Error: bad value from C++\n"


def test_fallback_traceback_of_a_host_error(capsys):
    def failing_host_code():
        raise KeyError("missing")

    assert T.guarded(failing_host_code, "[!] Failed: ", True) == "fallback"
    captured = capsys.readouterr()
    assert captured.out == "[!] Failed: 'missing'\n"
    assert "failing_host_code" in captured.err and captured.err.rstrip().endswith("KeyError: 'missing'")


def test_fallback_traceback_of_a_cpp_error(capsys):
    T.guarded(None, "[!] ", True)
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):") and "ValueError: bad value from C++" in err


def test_host_calls_from_a_cpp_thread():
    assert T.call_from_thread(lambda: [1, 2]) == [1, 2]
    with pytest.raises(ValueError, match="host call failed: boom"):
        T.call_from_thread(lambda: (_ for _ in ()).throw(RuntimeError("boom")))


# (threads, GIL takes per thread): one thread taking it many times, many
# threads side by side, many threads taking it once.
TAKES = [(1, 10_000), (32, 100), (300, 1)]


@pytest.mark.parametrize("threads,takes", TAKES, ids=[f"{n}x{k}" for n, k in TAKES])
def test_native_threads_keep_one_thread_state_and_free_it_when_they_end(threads, takes):
    import collections
    import threading
    import weakref

    class Held:
        pass

    local, held = threading.local(), []
    states = collections.defaultdict(set)

    def take(i, k):
        states[i].add(T.thread_state_id())
        if k == 0:
            local.value = Held()  # kept in the thread's own state
            held.append(weakref.ref(local.value))

    before = T.thread_states()
    T.native_gil_takes(take, threads=threads, takes=takes)
    # Every take of a thread ran in the same state, each thread its own ...
    assert sorted(states) == list(range(threads))
    assert all(len(s) == 1 for s in states.values())
    assert len(set().union(*states.values())) == threads
    # ... and the states are gone with their threads, their data released.
    assert T.thread_states() == before
    assert len(held) == threads and all(r() is None for r in held)


def test_shared_executor_threads_keep_their_thread_state():
    import collections
    import threading

    states = collections.defaultdict(set)
    T.executor_gil_takes(lambda k: states[threading.get_ident()].add(T.thread_state_id()), takes=2000)
    assert states and all(len(s) == 1 for s in states.values())


def test_host_threads_taking_the_gil_back_in_native_code_keep_their_own_state(capsys):
    # Training prints its epochs from native code that released the GIL: the
    # print takes it again on the host's own thread state, which stays the
    # host's to delete when its thread ends.
    import threading

    import Veskarim as V

    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(20, 4)), np.eye(2)[rng.integers(0, 2, size=20)]

    def train():
        net = V.MLP()
        net.add(V.Dense(X, 4, 2, activation="relu"))
        net.train(X, y, epochs=1, verbose=True)

    before = T.thread_states()
    for _ in range(3):
        threads = [threading.Thread(target=train) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert T.thread_states() == before
    assert capsys.readouterr().out.count("[=] Epoch 0") == 24


def test_fallback_lets_host_interrupts_through(capsys):
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        T.guarded(interrupted, "[!] ", False)
    assert capsys.readouterr().out == ""
