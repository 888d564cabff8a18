"""Hostile values on the library's own trained pipeline (the prediction flows'
window titles): memory entries the gates could not read (ragged token ids,
label texts or single numbers as outputs, values that are not finite, pairs
that are no pairs) are refused where they come in — a session import, the
store's row read back at construction, the savers — so predictions keep
working; predict_single takes texts only; predict_proba refuses rows that are
not finite and stores nothing for them; update_weights checks names, shapes
and element kinds on the arrays' headers before converting anything."""
import json
import os
import sqlite3

import numpy as np
import pytest

import Veskarim as V
from predhelp import FLOWS_LABELS, FLOWS_TEXTS, needs_training_hook

pytestmark = needs_training_hook


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def rows(sql, *params):
    con = sqlite3.connect(os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db"))
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


@pytest.fixture(scope="module")
def data_home(tmp_path_factory):
    return str(tmp_path_factory.mktemp("xdg"))


@pytest.fixture(scope="module")
def trained(data_home):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", data_home)
        pipe = V.IntegratedPipeline("hostile")
    pipe.autonomous = True
    classes = sorted(set(FLOWS_LABELS))
    pipe.train(list(FLOWS_TEXTS), [str(classes.index(label)) for label in FLOWS_LABELS])
    pipe.text_encoder(list(FLOWS_TEXTS))
    pipe.model2 = V.Transformer(len(pipe.vocab) + 2, d_model=16, n_heads=2, num_classes=len(classes))
    return pipe


@pytest.fixture
def p(trained, data_home, capsys, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", data_home)
    monkeypatch.chdir(tmp_path)
    trained.memory = {}
    trained.batcher.max_wait_ms = 5
    lines(capsys)
    return trained


def answers_right(pipe):
    record = pipe.predict_single(FLOWS_TEXTS[0])
    probs = np.asarray(record["probabilities"])
    assert probs.shape == (len(set(FLOWS_LABELS)),) and np.isfinite(probs).all()
    return record


RAGGED = [[1, 2], [3]]
POISON = [
    pytest.param({"TW": [RAGGED, [0.5, 0.5]]}, "its input is no rectangular block of numbers", id="ragged-ids"),
    pytest.param({"MW": [[[0.1, 0.2]], [[0.5], [0.25, 0.25]]]}, "its output is no rectangular block", id="ragged-out"),
    pytest.param({"TP": [[1, 2, 3], "work"]}, "its output is a text that is no list of numbers", id="label-text"),
    pytest.param({"TW": [[1, 2, 3], 0.75]}, "its output must be an array, a list or a text, not float", id="scalar-out"),
    pytest.param({"MP": [[1, 2, 3], [float("nan"), 0.5]]}, "its output holds values that are not finite", id="nan-out"),
    pytest.param({"TW": [[], [0.5, 0.5]]}, "its input is empty", id="empty-ids"),
    pytest.param({"TW": [[[[1]]], [0.5, 0.5]]}, "its input must be 1-D or 2-D, not 3-D", id="3d-ids"),
    pytest.param({"TW": [[1, 2], [0.5, 0.5], [1]]}, "an entry must be a pair (input, output), not 3 items", id="three"),
    pytest.param({"TWx": {"a": 1}}, "an entry must be a pair (input, output), not dict", id="dict"),
]


def write_session(path, memories):
    with open(path, "w") as f:
        json.dump({"session_id": "x", "session_name": "s", "timestamp": "t", "memories": memories}, f)


@pytest.mark.parametrize("memories, why", POISON)
def test_an_import_refuses_entries_the_gates_cannot_read(p, capsys, memories, why):
    good = {"MW": [[[0.5, 0.25]], [[0.1, 0.2, 0.3, 0.4]]], "supervised_memory": [[0.5, 0.25], "break"]}
    write_session("in.json", {**good, **memories})
    p.session_automation.import_session("in.json")
    (key,) = memories
    refused = [x for x in lines(capsys) if x.startswith("[!] Session entry ")]
    assert len(refused) == 1 and refused[0].startswith(f"[!] Session entry '{key}' refused: {why}")
    assert key not in p.memory and set(good) - set(memories) <= set(p.memory)
    answers_right(p)
    answers_right(p)  # and again, as after any number of predictions


@pytest.mark.parametrize("memories, why", POISON[:4])
def test_the_stores_row_read_back_drops_what_the_gates_cannot_read(p, capsys, data_home, memories, why):
    (key,) = memories
    good = {"MP": [[1, 2, 3], [0.1, 0.2, 0.3, 0.4]]}
    p.storage.save_model_dict("poisoned", {**good, **memories}, type="Pipeline", model_type="prediction")
    lines(capsys)
    again = V.IntegratedPipeline("poisoned")
    out = lines(capsys)
    assert any(x.startswith(f"[!] Dropping unreadable memory entry '{key}': {why}") for x in out), out
    assert key not in again.memory and "MP" in again.memory
    p.memory = again.memory  # the restored memory serves the trained models
    answers_right(p)


@pytest.mark.parametrize("saver, ids, rows_, out, why", [
    ("modular_prediction_saving", RAGGED, [[0.5, 0.5]], [[0.5, 0.5]], "entry 'TW' refused: its input"),
    ("modular_prediction_saving", [[1, 2]], [[0.5], [0.5, 0.5]], [[0.5, 0.5]], "entry 'MW' refused: its input"),
    ("modular_probability_saving", [[1, 2]], [[0.5, 0.5]], "work", "entry 'TP' refused: its output"),
    ("modular_probability_saving", [[1, 2]], [[0.5, 0.5]], [np.inf, 0.0], "entry 'TP' refused: its output"),
    # Arrays are judged from their buffers: whole numbers of any width, floats of
    # either width and of the other byte order, a layout that is not C-ordered.
    ("modular_prediction_saving", np.ones((1, 1, 2), dtype=np.int64), [[0.5, 0.5]], [[0.5, 0.5]],
     "entry 'TW' refused: its input must be 1-D or 2-D, not 3-D"),
    ("modular_prediction_saving", np.array([], dtype=np.int32), [[0.5, 0.5]], [[0.5, 0.5]],
     "entry 'TW' refused: its input is empty"),
    ("modular_probability_saving", [[1, 2]], [[0.5, 0.5]], np.array([np.nan, 0.5], dtype=np.float32),
     "entry 'TP' refused: its output holds values that are not finite"),
    ("modular_probability_saving", [[1, 2]], [[0.5, 0.5]], np.array([0.5, np.inf], dtype=">f8"),
     "entry 'TP' refused: its output holds values that are not finite"),
    ("modular_probability_saving", [[1, 2]], np.array([[0.5, np.nan], [0.5, 0.5]]).T, [[0.5, 0.5]],
     "entry 'MP' refused: its input holds values that are not finite"),
])
def test_the_savers_refuse_entries_the_gates_cannot_read(p, capsys, saver, ids, rows_, out, why):
    p.memory = {"TW": ([[1, 2]], [[0.5, 0.5]])}
    before = rows("SELECT COUNT(*), MAX(id) FROM model_storage")
    getattr(p, saver)(ids, rows_, out)
    said = lines(capsys)
    assert len(said) == 1 and why in said[0]
    assert p.memory == {"TW": ([[1, 2]], [[0.5, 0.5]])}
    assert rows("SELECT COUNT(*), MAX(id) FROM model_storage") == before
    answers_right(p)


@pytest.mark.parametrize("text", [None, 123, 1.5, b"mail", ["mail"], ("mail",)])
def test_predict_single_takes_texts_only(p, text):
    with pytest.raises(TypeError, match=f"text must be str, not {type(text).__name__}"):
        p.predict_single(text)
    assert p.memory == {}
    answers_right(p)


class Text(str):
    pass


def test_predict_single_takes_a_text_of_a_str_subclass(p):
    assert answers_right(p)["prediction"] == p.predict_single(Text(FLOWS_TEXTS[0]))["prediction"]


@pytest.mark.parametrize("fill, where", [(np.nan, "X"), (np.inf, "X"), (-np.inf, "X"), (np.nan, "input_ids")])
def test_predict_proba_refuses_rows_that_are_not_finite_and_stores_nothing(p, fill, where):
    ids = np.asarray(p.transformer_input_encoding([FLOWS_TEXTS[0]]))[:1]
    X = np.asarray(p.tfidf.transform([FLOWS_TEXTS[0]]).toarray(), dtype=np.float64)
    bad_ids, bad_X = ids, X.copy()
    if where == "X":
        bad_X[:] = fill
    else:
        bad_ids = ids.astype(np.float64)
        bad_ids[0, 0] = fill
    before = rows("SELECT COUNT(*), MAX(id) FROM model_storage")
    history = list(p.storage.id_history)
    with pytest.raises(ValueError, match=f"{where} holds values that are not finite"):
        p.predict_proba(bad_ids, bad_X)
    assert p.memory == {} and rows("SELECT COUNT(*), MAX(id) FROM model_storage") == before
    assert list(p.storage.id_history) == history
    assert np.isfinite(p.predict_proba(ids, X)).all()


# ---- update_weights -------------------------------------------------------------------------------

def test_update_weights_checks_headers_before_converting(p):
    W_o = p.model2.W_o.copy()
    huge = np.broadcast_to(np.int8(1), (1 << 15, 1 << 15))  # 1 GiB as the host sees it, no memory behind it
    with pytest.raises(ValueError, match=r"parameter 'W_o' of model2 has shape \(16, 16\), not \(32768, 32768\)"):
        p.update_weights({"model2": {"W_o": huge}})
    with pytest.raises(KeyError, match="'nope' is not a parameter of model2"):
        p.update_weights({"model2": {"nope": huge}})
    with pytest.raises(TypeError, match="parameter 'W_o' must be an array of numbers, not of dtype object"):
        p.update_weights({"model2": {"W_o": np.full((16, 16), None, dtype=object)}})
    with pytest.raises(TypeError, match="not of dtype complex128"):
        p.update_weights({"model2": {"W_o": np.ones((16, 16), dtype=complex)}})
    assert np.array_equal(p.model2.W_o, W_o)
    # a sound update, of any numeric kind, still applies
    p.update_weights({"model2": {"W_o": np.ones((16, 16), dtype=np.int8)}})
    assert np.array_equal(p.model2.W_o, np.ones((16, 16)))
    p.update_weights({"model2": {"W_o": W_o}})


@pytest.mark.skipif(bool(os.environ.get("VESKARIM_SANITIZER")), reason="address-space limits and sanitizers")
def test_a_wrong_huge_update_is_refused_within_a_small_address_space(run_python):
    # Converting the 1 GiB of int8 first would need 8 GiB of float64 more than
    # the child may map: a refusal on the header alone is what passes.
    code = (
        "import resource, numpy as np, Veskarim as V\n"
        "p = V.IntegratedPipeline('w')\n"
        "p.model2 = V.Transformer(50, d_model=8, n_heads=2, num_classes=3)\n"
        "big = np.broadcast_to(np.int8(1), (1 << 15, 1 << 15))\n"
        "vm = int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize'))) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.RLIM_INFINITY))\n"
        "for w in ({'model2': {'W_o': big}}, {'model2': {'nope': big}}, {'model9': {'W_o': big}}):\n"
        "    try:\n"
        "        p.update_weights(w)\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__)\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[-3:] == ["ValueError", "KeyError", "KeyError"]
