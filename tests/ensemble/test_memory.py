"""The attention memory (sanitiser, gate, saving, reload by a new predictor) and the
explanation hand-off (credibility summary, batch and single explanation, past-memory
explanation), with a real store file."""
import json
import sqlite3

import numpy as np
import pytest

import Veskarim
from ensemblehelp import _shared, ens, fresh, lines, pipeline  # noqa: F401
from pipeline_standin import StandInPipeline

IDS = np.arange(12).reshape(4, 3)
ELLIPSIS_LINE = "[⚠️] _sanitize_for_storage: found literal Ellipsis, replacing with None"
KEY_LINE = '[⚠️] _sanitize_for_storage: dropping key that is Ellipsis/"..."'


# ---- the storage sanitiser --------------------------------------------------------------------

@pytest.mark.parametrize("value,want,printed", [
    (..., None, [ELLIPSIS_LINE]),
    ("wait...", "wait...", []),                   # texts stay as given
    (" ... ", " ... ", []),
    ({"a": 1, ...: 2, "b": ..., "c": None, "...": 4}, {"a": 1, "c": None, "...": 4}, [KEY_LINE, ELLIPSIS_LINE]),
    ([1, "...", ..., "x...y", None], [1, "...", "x...y", None], [ELLIPSIS_LINE]),
    ((1, ..., (2, ...)), (1, (2,)), [ELLIPSIS_LINE] * 2),
    ({1, 2}, {1, 2}, []),
    (3.5, 3.5, []),
])
def test_sanitiser(ens, capsys, value, want, printed):
    got = ens._sanitize_for_storage(value)
    assert got == want and type(got) is type(want)
    assert lines(capsys) == printed


def test_sanitiser_arrays(ens, capsys):
    a = np.array([1.0, 2.0])
    assert ens._sanitize_for_storage(a) is a
    obj = np.array([[1, ...], [3, 4]], dtype=object)
    got = ens._sanitize_for_storage(obj)
    np.testing.assert_array_equal(got, [[1.0, 0.0], [3.0, 4.0]])
    assert got.dtype == np.float64 and obj[0, 1] is ...
    assert lines(capsys) == ["[⚠️] _sanitize_for_storage: array contains Ellipsis objects, replacing with 0.0"]


def test_sanitiser_has_no_depth_cut_and_refuses_only_cycles(ens):
    deep = leaf = []
    for _ in range(20000):
        leaf.append([])
        leaf = leaf[0]
    leaf.append(...)
    got = ens._sanitize_for_storage(deep)
    for _ in range(20000):
        got = got[0]
    assert got == []
    shared = [1, 2]
    assert ens._sanitize_for_storage({"a": shared, "b": shared}) == {"a": [1, 2], "b": [1, 2]}
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        ens._sanitize_for_storage(loop)
    d = {}
    d["me"] = [d]
    with pytest.raises(ValueError, match="Circular reference detected"):
        ens._sanitize_for_storage(d)


# ---- the gate ----------------------------------------------------------------------------------

def test_gate_without_a_match(ens, capsys):
    assert ens.attention_memory_gate(None, IDS) == (None, None, None, None)
    assert lines(capsys) == ["🔄 No Matching Attention Weights!"]
    w = np.ones((1, 2, 2))
    ens.self_attn_weights = w
    got = ens.attention_memory_gate(None, IDS)
    assert got[:3] == (None, None, None) and got[3] is w
    assert lines(capsys) == ["🔄 No Matching Attention Weights!",
                             "|| Using current attention weights because of no matches found."]


def test_gate_matches_from_similarity_point_eighty_five(ens, pipeline, capsys):
    ens.memory = {"TA": ("texts", IDS, "M", "T", "A"), "XA": ("t2", IDS, "m2", "t2", "a2")}
    pipeline.similarity = 0.85
    assert ens.attention_memory_gate("ignored", np.zeros(3)) == ("texts", "M", "T", "A")
    assert lines(capsys) == ["[+] Found matching attention memory!"]
    pipeline.similarity = 0.8499
    assert ens.attention_memory_gate(None, IDS)[0] is None
    pipeline.similarity = float("nan")
    assert ens.attention_memory_gate(None, IDS)[0] is None


def test_gate_last_matching_entry_wins_and_entries_must_hold_five_items(ens, pipeline, capsys):
    pipeline.similarity = 1.0
    ens.memory = {"TA1": (1, IDS, 2, 3, 4), "TA2": (5, IDS, 6, 7, 8)}
    assert ens.attention_memory_gate(None, IDS) == (5, 6, 7, 8)
    assert lines(capsys).count("[+] Found matching attention memory!") == 1
    ens.memory = {"other": (1, 2)}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ens.attention_memory_gate(None, IDS)


# ---- saving, summary, reload --------------------------------------------------------------------

class LabelExplainer:
    """Explains the i-th call with the i-th (label, confidence) and records the rows it got."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def _get_prediction_details(self, text, mlp, trans, attn, **kw):
        label, conf = self.answers[len(self.calls) % len(self.answers)]
        self.calls.append((text, mlp, trans, attn, kw))
        return {"final_label": label, "final_confidence": conf}, f"{text} is {label}"


def test_summary_lines(ens, pipeline, capsys):
    ens.explainer = LabelExplainer([("work", 0.9), ("work", 0.8), ("break", 0.7)])
    pipeline.texts = ["a", "b", "c"]
    ens.credibility_summarized_prediction(IDS[:3], np.ones((3, 2)), np.ones((3, 2)), np.ones((3, 1, 2, 2)))
    out = lines(capsys)
    assert out[:3] == ["[+] Explanation: a is work", "[+] Explanation: b is work", "[+] Explanation: c is break"]
    assert out[3:7] == ["", "📊 Batch Summary:", "   Total: 3 predictions", "   Avg Confidence: 80.0%"]
    assert out[7] == "   Distribution: {'work': 2, 'break': 1}"
    assert out[-1] == "🚀 Memory Probability Added!"
    pipeline.texts = []
    ens.credibility_summarized_prediction(IDS[:0], np.ones((0, 2)), np.ones((0, 2)), None)
    assert lines(capsys)[1:5] == ["📊 Batch Summary:", "   Total: 0 predictions", "   Avg Confidence: nan%",
                                  "   Distribution: {}"]


def test_each_text_is_explained_with_its_own_row(ens, pipeline):
    ens.explainer = x = LabelExplainer([("work", 0.5)])
    M, T = np.arange(8.0).reshape(4, 2), np.arange(8.0, 16.0).reshape(4, 2)
    A = np.arange(16.0).reshape(4, 1, 2, 2)
    ens.explainability_prediction_batch(["a", "b", "c", "d"], M, T, A)
    for i, (text, m, t, a, _) in enumerate(x.calls):
        np.testing.assert_array_equal(m, M[i:i + 1])
        np.testing.assert_array_equal(t, T[i:i + 1])
        np.testing.assert_array_equal(a, A[i:i + 1])
    one = np.array([[0.2, 0.8]])
    x.calls.clear()
    ens.explainability_prediction_batch(["a", "b"], one, one, None)  # a single row serves every text
    assert all(c[1] is one and c[3] is None for c in x.calls)
    with pytest.raises(ValueError, match="3 texts but mlp_probs holds 2 rows"):
        ens.explainability_prediction_batch(["a", "b", "c"], M[:2], T, A)


def test_predict_single_passes_the_cached_report(ens, pipeline):
    ens.explainer = x = LabelExplainer([("break", 0.25)])
    r = ens.predict_single("t", 1, 2, 3)
    assert r == {"prediction": "break", "confidence": 0.25, "explanation": "t is break",
                 "details": {"final_label": "break", "final_confidence": 0.25}}
    assert list(r) == ["prediction", "confidence", "explanation", "details"]
    assert x.calls[-1][4] == {"batch_size": 2}
    pipeline.cache = {"lstm_result": {"overall": 0.5}}
    assert ens.predict_single("t", 1, 2, 3, show_explanation=False, batch_size=5) == r
    assert x.calls[-1][4] == {"lstm_result": {"overall": 0.5}, "batch_size": 5}
    ens.explainer = type("Bad", (), {"_get_prediction_details": lambda *a, **k: (1, 2, 3)})()
    with pytest.raises(ValueError, match="too many values to unpack"):
        ens.predict_single("t", 1, 2, 3)


def active_attention_rows(memory_name="mem"):
    import os
    db = os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT model_type, model_data FROM model_attn_storage WHERE memory_name = ? "
                           "AND is_active = 1", (memory_name,)).fetchall()
    finally:
        con.close()


def test_memory_is_saved_and_recalled_by_a_new_predictor(fresh, pipeline, capsys):
    fresh.explainer = LabelExplainer([("work", 0.9)])
    M, T, A = np.full((4, 3), 0.2), np.full((4, 3), 0.3), np.full((4, 2, 3, 3), 0.1)
    fresh.credibility_summarized_prediction(IDS, M, T, A, type="pipeline")
    fresh.credibility_summarized_prediction(IDS + 1, M, T, A)  # the second save replaces the first
    ((kind, data),) = active_attention_rows()
    assert kind == "attention" and json.loads(data)["TA"][1] == (IDS + 1).tolist()
    assert list(fresh.memory) == ["TA"] and fresh.memory["TA"][0] == pipeline.texts

    again = Veskarim.WeightedEnsemblePredictor(pipeline, None, "mem")
    assert lines(capsys)[-1] == "    [4]: <class 'list'>"  # the store's inventory of the recalled entry
    texts, m, t, a = again.attention_memory_gate(None, IDS + 1)
    assert texts == pipeline.texts and m == M.tolist() and t == T.tolist() and a == A.tolist()
    pipeline.similarity = 0.5
    assert again.attention_memory_gate(None, IDS + 1)[0] is None


def test_transformer_type_explains_the_remembered_batch(ens, pipeline):
    ens.explainer = x = LabelExplainer([("work", 0.9)])
    pipeline.similarity = 1.0
    ens.memory = {"TA": (["old a", "old b"], IDS[:2], [[0.1, 0.9], [0.2, 0.8]], [[0.3, 0.7], [0.4, 0.6]], None)}
    ens.credibility_summarized_prediction(IDS[:2], "unused", "unused", "unused", type="Transformer")
    assert [c[0] for c in x.calls] == ["old a", "old b"]
    assert ens.memory["TA"][0] == ["old a", "old b"] and ens.memory["TA"][2] == [[0.1, 0.9], [0.2, 0.8]]


# ---- past-memory explanation --------------------------------------------------------------------

class Agent:
    def __init__(self, fail=False):
        self.fail, self.requests, self.failures = fail, [], []

    def _handle_peer_agent_request(self, probs, attn, ids, type="DevicePeer", agreement=True):
        self.requests.append((probs, attn, ids, type, agreement))
        if self.fail:
            raise ConnectionError("no peer")
        return "peer rows"

    def report_failure(self, agent_id, task_type, reason="unknown"):
        self.failures.append((agent_id, task_type, reason))


def test_past_memory_without_a_match_asks_the_peer(ens, capsys):
    ens.inference = agent = Agent()
    probs = np.full((4, 3), 1 / 3)
    assert ens.explain_past_memory(probs, IDS) == "peer rows"
    assert agent.requests == [(probs, None, IDS, "DevicePeer", False)]
    ens.inference = agent = Agent(fail=True)
    assert ens.explain_past_memory(probs, IDS) is probs
    assert lines(capsys)[-1] == "|| Error initiating peer request: no peer, returning regular probs."
    assert agent.failures == [(id(ens), "processing", "no peer")]


def test_past_memory_reuses_a_remembered_batch_of_the_same_size(fresh, pipeline, capsys):
    fresh.explainer = LabelExplainer([("work", 0.9)])
    fresh.inference = agent = Agent()
    pipeline.similarity = 1.0
    rng = np.random.default_rng(5)
    M, T, A = rng.dirichlet(np.ones(3), 4), rng.dirichlet(np.ones(3), 4), rng.dirichlet(np.ones(3), (4, 2, 3))
    fresh.credibility_summarized_prediction(IDS, M, T, A)
    saved = active_attention_rows()
    capsys.readouterr()
    got = fresh.explain_past_memory(np.full((4, 3), 1 / 3), IDS + 100)
    out = lines(capsys)
    assert "[+] Attention memory retrieved! " in out and "   Total: 4 predictions" in out
    assert "🚀 Memory Probability Added!" not in out and active_attention_rows() == saved  # nothing re-saved
    np.testing.assert_allclose(got, fresh._dynamic_weighted_ensemble(T, M, A, None), rtol=1e-12)
    assert not agent.requests and fresh.self_attn_weights is A

    got = fresh.explain_past_memory(np.full((2, 3), 1 / 3), IDS[:2])  # another batch size: not reused
    assert got == "peer rows" and len(agent.requests) == 1
    assert "|| Remembered batch holds 4 samples, this batch 2: not reused." in lines(capsys)


def test_a_host_edited_memory_is_what_gets_saved(ens, pipeline):
    ens.memory["note"] = ("kept", [0], None, None, None)
    ens.explainer = LabelExplainer([("work", 0.9)])
    ens.credibility_summarized_prediction(IDS, np.ones((4, 2)), np.ones((4, 2)), None)
    assert set(ens.memory) == {"note", "TA"}


def test_memory_survives_threads_saving(fresh, pipeline):
    import threading
    fresh.explainer = LabelExplainer([("work", 0.9)])
    errors = []

    def work(k):
        try:
            for _ in range(3):
                fresh.credibility_summarized_prediction(IDS + k, np.ones((4, 2)), np.ones((4, 2)), None)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors and len(active_attention_rows()) == 1
