"""The prediction memory's savers: the two keys each writes with one shared
output and the label signature they were written under, memories of other
kinds replaced, other keys kept, the whole memory stored in the model store's
file (read back with sqlite3 and by a new pipeline), and a failing store
reported without losing the entries."""
import json

import numpy as np
import pytest

import Veskarim

from pipehelp import build, lines, rows

GUARD = "answer_labels"
SAVERS = {"prediction": ("modular_prediction_saving", "TW", "MW", "🚀 Memory Prediction Added!"),
          "probability": ("modular_probability_saving", "TP", "MP", "🚀 Memory Probability Added!")}


@pytest.fixture
def p(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe, _ = build(capsys, "mem")
    return pipe


def stored(kind):
    (text,) = rows("SELECT model_data FROM model_storage WHERE memory_name = 'mem' AND is_active = 1 "
                   "AND model_type = ?", kind)[0]
    return json.loads(text)


@pytest.mark.parametrize("kind", SAVERS)
def test_a_save_writes_its_two_keys_and_stores_the_memory(p, capsys, kind):
    method, t, m, added = SAVERS[kind]
    p.memory = None
    ids, feats, out = np.array([3, 4, 0]), np.array([0.5, 0.25]), np.array([0.1, 0.9])
    getattr(p, method)(ids, feats, out)
    assert set(p.memory) == {t, m, GUARD}
    assert set(p.memory[GUARD]) == {t, m} and p.memory[GUARD][t] == p.memory[GUARD][m]
    assert p.memory[t][1] is p.memory[m][1]
    assert np.array_equal(p.memory[t][0], ids) and np.array_equal(p.memory[m][0], feats)
    assert added in lines(capsys)
    again, _ = build(capsys, "mem")
    assert set(again.memory) == {t, m, GUARD} and np.allclose(np.asarray(again.memory[m][1], dtype=float), out)


def test_a_save_keeps_the_other_keys(p, capsys):
    p.memory = {"TW": ([1], [0.2, 0.8]), "MW": ([0.5], [0.2, 0.8]), "supervised_memory": [[[0.5], 1]],
                "TP": ([9], [0.5, 0.5])}
    p.modular_probability_saving([1, 2], [0.1, 0.2], [0.3, 0.7])
    assert set(p.memory) == {"TW", "MW", "TP", "MP", "supervised_memory", GUARD} and set(p.memory[GUARD]) == {"TP", "MP"}
    assert p.memory["TP"] == ([1, 2], [0.3, 0.7]) and p.memory["MW"] == ([0.5], [0.2, 0.8])
    rows_kind = {r[0] for r in rows("SELECT model_type FROM model_storage WHERE memory_name = 'mem' AND is_active = 1")}
    assert rows_kind == {"probs"}


@pytest.mark.parametrize("memory, extra", [([1, 2], None), (np.zeros((3, 4)), "(3, 4)"), ("text", None)])
def test_a_memory_of_another_kind_is_replaced(p, capsys, memory, extra):
    p.memory = memory
    p.modular_prediction_saving([1], [0.5], [0.4, 0.6])
    out = lines(capsys)
    assert out[0] == f"[!] Warning: memory was {type(memory).__name__}, converting to dict"
    if extra:
        assert out[1] == f"[!] Converting memory from array to dict, old shape: {extra}"
    assert set(p.memory) == {"TW", "MW", GUARD}


def test_the_ellipsis_is_dropped(p):
    p.modular_prediction_saving([1, ..., 2], (0.25, ..., 0.5), [0.4, 0.6])
    assert p.memory["TW"][0] == [1, 2] and p.memory["MW"][0] == (0.25, 0.5)


@pytest.mark.parametrize("kind, failure", [("prediction", "[!] Cant save model memory: "),
                                           ("probability", "[!] Failed to save memory: ")])
def test_a_failing_store_keeps_the_entries(p, capsys, kind, failure):
    method, t, m, added = SAVERS[kind]

    class Broken:
        def save_model_dict(self, *a, **k):
            raise OSError("disk full")

    p.storage = Broken()
    getattr(p, method)([1], [0.5], [0.4, 0.6])
    out = lines(capsys)
    assert out[-1] == failure + "disk full"
    assert (added in out) == (kind == "prediction")
    assert set(p.memory) == {t, m, GUARD}


def test_a_saved_answer_serves_the_same_query(p):
    p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=2)
    p.modular_probability_saving([3, 4, 0], [0.5, 0.25], [0.1, 0.9])
    assert p.model_probability_gate([3, 4, 0], [0.5, 0.25]) == [0.1, 0.9]
    assert p.model_probability_gate([0, 0, 7], [-0.5, 0.25]) is None


@pytest.mark.parametrize("reverse_map, label_map", [
    (None, None),
    ({2: "email", 0: "coding", 1: "break"}, {"email": 2, "coding": 0, "break": 1}),
    # Texts the host quotes otherwise, labels beyond ASCII and keys of mixed kinds.
    ({10: "it's", 9: 'say "hi"', 1: "café ☕", 0: "tab\there"}, {"b": 1, 2: "a", "é": 0, "Z": None}),
    ({}, "not a mapping"),
])
def test_a_hand_saved_answer_is_signed_by_the_classes_and_labels(p, reverse_map, label_map):
    import hashlib

    for name, value in (("reverse_map", reverse_map), ("label_map", label_map)):
        if value is not None:
            setattr(p, name, value)

    def text(m):
        if not isinstance(m, dict):
            return "None"
        return repr(sorted((repr(k), repr(v)) for k, v in m.items()))

    p.modular_prediction_saving([1], [0.5], [0.4, 0.6])
    # Saved outside every road: the host's own lesson, signed without a road or state mark.
    want = (f"classes={p._get_num_classes()};reverse_map={text(reverse_map)};label_map={text(label_map)};road=")
    assert p.memory[GUARD]["TW"] == hashlib.sha256(want.encode()).hexdigest()
