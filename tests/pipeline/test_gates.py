"""Stored-entry matching and the two memory gates over the pipeline's
prediction memory: array, list and dictionary forms, inclusive thresholds,
removal of corrupted entries in place, text outputs, and memories flagged
corrupted that never answer."""
import numpy as np
import pytest

import Veskarim
from pipehelp import module_pipeline

START = "[=] Extracting from list memory.. handling possible corruption..."
CHECK = "[=] Checking similarity from stored X data..."
NONE_LEFT = "[=] Cant get item from memory, possible dangerous data corruption!"


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    yield from module_pipeline(tmp_path_factory)


@pytest.fixture
def p(pipe, capsys):
    """The shared pipeline whose models tell two classes."""
    pipe.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=2)
    pipe.memory = {}
    capsys.readouterr()
    return pipe


def out(capsys):
    return capsys.readouterr().out.splitlines()


def unit(angle):
    """A vector whose cosine with (1, 0) is cos(angle)."""
    return [float(np.cos(angle)), float(np.sin(angle))]


# ---- _to_array and _gate_from_list -------------------------------------------------------------------

@pytest.mark.parametrize("value, want, dtype", [
    ("1 2 3]", [1, 2, 3], np.float32),
    ("[1, 2, 3]", [1, 2, 3], np.float32),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], np.float32),
    ((1.5,), [1.5], np.float32),
    ([], [], np.float32),
    (True, [1.0], np.float32),
    (np.array([1.0, 2.0]), [1.0, 2.0], np.float64),
])
def test_to_array(p, value, want, dtype):
    got = p._to_array(value)
    assert got.dtype == dtype and np.array_equal(got, np.array(want, dtype=dtype))
    if isinstance(value, np.ndarray):
        assert got is not value


@pytest.mark.parametrize("value, line", [
    ("", None), ("   ", None), ("[1 2 3]", None), ("1,2", None), ([[1], [2, 3]], None), (np.array([]), None),
    (None, "[!] Value is None!"), ({}, "[!] Cannot convert to array: <class 'dict'>"),
])
def test_to_array_gives_none(p, capsys, value, line):
    assert p._to_array(value) is None
    assert out(capsys) == ([line] if line else [])


def test_gate_from_list_takes_the_first_match(p, capsys):
    mem = [7, [5.0, [0.0, 1.0]], [None, [1]], [[1]], [unit(0.5), [0.3, 0.7]], [unit(0.0), [0.9, 0.1]],
           ([1.0, 0.0], [0.5, 0.5])]
    got = p._gate_from_list(mem, [1, 0], "ignored")
    assert np.allclose(got, [0.3, 0.7]) and got.dtype == np.float32
    lines = out(capsys)
    assert lines[0] == START and "[!] Skipping corrupted entry — stored_x is scalar: 5.0" in lines
    assert lines[-1] == CHECK
    assert p._gate_from_list(mem, [1, 0], None) is not None  # x2 plays no part


@pytest.mark.parametrize("angle, hit", [(np.arccos(0.776), True), (np.arccos(0.774), False)])
def test_gate_from_list_threshold(p, capsys, angle, hit):
    got = p._gate_from_list([[unit(angle), np.array([0.25, 0.75])]], [1, 0], None)
    assert (got is not None) == hit
    if hit:
        assert got.dtype == np.float64
    assert out(capsys)[-1] == (CHECK if hit else NONE_LEFT)


@pytest.mark.parametrize("memory", [None, {}, (1, 2)])
def test_gate_from_list_wants_a_list(p, capsys, memory):
    with pytest.raises(TypeError, match="memory"):
        p._gate_from_list(memory, [1], None)
    assert out(capsys) == []


# ---- the gates -----------------------------------------------------------------------------------------

GATES = {"memory": ("model_memory_gate", "TW", "MW", 0.8), "probability": ("model_probability_gate", "TP", "MP", 0.85)}


@pytest.mark.parametrize("kind", GATES)
@pytest.mark.parametrize("offset, hit", [(0.001, True), (-0.001, False)])
def test_thresholds_are_inclusive(p, kind, offset, hit):
    gate, t, _, threshold = GATES[kind]
    p.memory = {t: [unit(np.arccos(threshold + offset)), [0.1, 0.9]]}
    got = getattr(p, gate)([1, 0], [0.0, 0.0])
    assert (got == [0.1, 0.9]) if hit else got is None


@pytest.mark.parametrize("kind", GATES)
def test_tuple_entries_match_like_lists(p, kind):
    gate, t, m, _ = GATES[kind]
    p.memory = {t: ([1.0, 0.0], [0.4, 0.6])}
    assert getattr(p, gate)([1, 0], [9, 9]) == [0.4, 0.6]


def test_which_output_wins(p, capsys):
    p.memory = {"TW": [[1, 0], [0.9, 0.1]], "MW": [[0.5, 0.5], [0.2, 0.8]], "MW2": [[0.5, 0.5], [0.3, 0.7]]}
    assert p.model_memory_gate([1, 0], [0.5, 0.5]) == [0.3, 0.7]  # the last dense-network match
    assert out(capsys) == []
    p.memory = {"TP": [[1, 0], [0.9, 0.1]], "MP": [[0.5, 0.5], [0.2, 0.8]]}
    assert p.model_probability_gate([1, 0], [0.5, 0.5]) == [0.9, 0.1]
    assert out(capsys) == ["[+] Memory length found:", "[=] MLP Memory length: 1", "[=] Transformer Memory length: 1"]
    p.memory = {"MW": ([0.5, 0.5], "[0.25, 0.75]")}
    got = p.model_memory_gate([1, 0], [0.5, 0.5])
    assert got.dtype == np.float64 and np.array_equal(got, [0.25, 0.75])
    assert out(capsys) == ["[+] Found matching memory from mlp past memory!"]


def test_no_match_lines(p, capsys):
    p.memory = {"supervised_memory": [1, 2]}
    assert p.model_memory_gate([1, 0], [1, 0]) is None
    assert out(capsys)[-1] == "🔄 No Matching Memory!"
    p.memory = {}
    assert p.model_probability_gate([1, 0], [1, 0]) is None
    assert out(capsys) == ["🔄 No Matching Probability!"]


def test_corrupted_entries_are_removed_in_place(p, capsys):
    memory = {"TP": [[1, 0], [0.9, 0.1]], "supervised_memory": None, "MP": float("nan")}
    p.memory = memory
    p.model_memory_gate([1, 0], [1, 0])
    assert "supervised_memory" in memory and "MP" not in memory
    p.model_probability_gate([1, 0], [1, 0])
    assert "supervised_memory" not in memory and p.memory is memory
    assert any(l.startswith("[!] Removing corrupted entry supervised_memory: ") for l in out(capsys))


@pytest.mark.parametrize("kind", GATES)
def test_direct_array_forms(p, capsys, kind):
    gate = GATES[kind][0]
    p.memory = np.array([0.3, 0.7])
    got = getattr(p, gate)([1, 0], [1, 0])
    assert got.shape == (1, 2) and np.shares_memory(got, p.memory)
    assert out(capsys)[-1] == "[+] Memory converted to shape (1, 2), returning it."
    p.memory = np.array([[0.3, 0.7]])
    assert getattr(p, gate)([1, 0], [1, 0]) is p.memory
    p.memory = np.zeros(3)
    assert getattr(p, gate)([1, 0], [1, 0]) is None
    assert out(capsys)[-1] == "[!] Memory shape mismatch! shape: (3,), No matching memory! "


@pytest.mark.parametrize("kind", GATES)
def test_a_memory_flagged_corrupted_never_answers(p, capsys, kind):
    gate = GATES[kind][0]
    p.memory = np.zeros((1, 1, 2))
    assert getattr(p, gate)([1, 0], [1, 0]) is None
    reason = "Unexpected array shape: (1, 1, 2) for 2 classes"
    assert out(capsys) == ["[!] Memory corruption detected, Trying possible conversion to extract memory...",
                           ("[REASON]: " if kind == "memory" else "[MEMORY FAULT REASON]: ") + reason]


def test_list_forms(p, capsys):
    first = np.array([0.6, 0.4])
    p.memory = [first]
    got = p.model_probability_gate([1, 0], [1, 0])
    assert np.array_equal(got, first) and got is not first
    assert out(capsys) == ["[==] Memory is a list, checking contents...", "[+] Got probability features inside list!"]
    p.memory = [[[1, 0], [0.2, 0.8]]]
    assert np.allclose(p.model_memory_gate([1, 0], None), [0.2, 0.8])
    assert out(capsys).count(START) == 2  # the memory gate scans twice
    p.memory = [[[0, 1], [0.2, 0.8]]]
    assert p.model_memory_gate([1, 0], None) is None
    assert out(capsys)[-1] == "[!] No matching item from memory!"
    assert p.model_probability_gate([1, 0], None) is None
    assert out(capsys)[-1] == "[!] No matching memory types!"


@pytest.mark.parametrize("memory", [None, 3, "text"])
def test_other_memories(p, capsys, memory):
    p.memory = memory
    assert p.model_memory_gate([1], [1]) is None and p.model_probability_gate([1], [1]) is None
    lines = out(capsys)
    assert lines.count("[!] No matching memory types!") == 2 and lines[-1] == "[!] No matching memory types!"
