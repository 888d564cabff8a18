"""Decisions explained through the weighted ensemble's predict_single (stand-in
pipeline with a fitted TF-IDF vectoriser): one history record per decision,
banners only on request, the pipeline's final confidence, predictions without
attention weights, the bounded live history and explanations from many threads."""
import datetime
import threading

import numpy as np
import pytest

import Veskarim
from pipeline_standin import TITLES, StandInPipeline

BOUND = 1000


@pytest.fixture
def pipe():
    p = StandInPipeline()
    p.show_explainability_details = False
    return p


@pytest.fixture
def ens(pipe, capsys):
    e = Veskarim.WeightedEnsemblePredictor(pipe, None, "mem")
    capsys.readouterr()
    return e


def decision(i, attn=True):
    rng = np.random.default_rng(i)
    mlp, trans = rng.dirichlet(np.ones(3), 1), rng.dirichlet(np.ones(3), 1)
    if not attn:  # without weights only agreeing models can be explained (disagreement reads them)
        return TITLES[i % len(TITLES)], mlp, mlp.copy(), None
    return TITLES[i % len(TITLES)], mlp, trans, rng.dirichlet(np.ones(5), (1, 2, 5))


def record(i):
    return {"timestamp": datetime.datetime(2025, 1, 1), "input": f"host {i}", "prediction": "work",
            "confidence": 0.5, "explanation": f"host explanation {i}", "details": {"final_confidence": 0.5}}


def test_each_decision_is_recorded(ens, pipe, capsys):
    x = ens.explainer
    for i in range(5):
        r = ens.predict_single(*decision(i))
        assert list(r) == ["prediction", "confidence", "explanation", "details"]
        assert r["prediction"] == r["details"]["final_label"] and r["confidence"] == r["details"]["final_confidence"]
        assert pipe.final_conf_score == r["confidence"]
        assert x.decision_history[-1]["explanation"] == r["explanation"] == x.explain_decision()
        assert x.decision_history[-1]["details"] == r["details"]
    assert len(x.decision_history) == 5
    out = capsys.readouterr().out
    assert "🤖 AI EXPLANATION" not in out and out.count("[||] Final confidence set to:  ") == 5
    hist = x.get_decision_history()
    assert [h["input"] for h in hist] == [decision(i)[0] for i in range(5)]


def test_banners_only_on_request(ens, pipe, capsys):
    pipe.show_explainability_details = True
    for i in range(2):
        ens.predict_single(*decision(i))
    out = capsys.readouterr().out
    assert out.count("🤖 AI EXPLANATION") == 6  # explanation, verdict, comparison, per decision
    assert out.count("uncertain predictions:") == 2
    assert "Need at least two decisions to compare" in out and "🔄 Ensemble Decision Comparison" not in out
    ens.predict_single(*decision(2))
    assert "🔄 Ensemble Decision Comparison" in capsys.readouterr().out


def test_a_prediction_without_attention_weights(ens, pipe, capsys):
    pipe.show_explainability_details = True
    r = ens.predict_single(*decision(3, attn=False))
    d = r["details"]
    assert d["anisotropy"] is None and d["attention_quality"] is None
    assert d["transformer"]["attention_weights"] is None
    assert d["transformer"]["attention_words"] == d["input_text"].split()[:3]
    assert "   • Attention quality: None" in r["explanation"]
    assert "   • Attention anisotropy: 0.500" in r["explanation"]
    assert "Attention Quality" not in ens.explainer.explain_confidence(d)
    _, mlp, trans, _ = decision(4)
    with pytest.raises(TypeError):  # disagreeing models need the weights
        ens.predict_single("t", mlp, trans[:, ::-1], None)


def test_the_cached_recurrent_report_is_explained(ens, pipe):
    pipe.cache = {"lstm_result": {"mc_confidence": [0.7], "gate_uncertainty": [0.2], "overall": 0.65,
                                  "interval_low": [0.1], "interval_high": [0.9], "mc_std": [0.05],
                                  "label_confidence": {"Deep": 0.75}}}
    r = ens.predict_single(*decision(1))
    assert r["details"]["lstm"]["gate_stability"] == pytest.approx(0.8)
    assert "   • Strongest Sequence Signal: Deep (75.0%)" in r["explanation"]


def test_host_edits_reach_the_history(ens):
    x = ens.explainer
    hist = x.decision_history
    hist.append(record(0))
    ens.predict_single(*decision(0))
    assert len(hist) == 2 and hist[0]["input"] == "host 0"
    assert x.explain_decision(0) == "host explanation 0"
    assert "[+] Input: host 0" in x.compare_decisions()
    x.decision_history = [record(1)]
    assert [h["input"] for h in hist] == ["host 1"]  # the same live list
    del hist[0]
    assert x.compare_decisions() == "Need at least two decisions to compare"
    x.feedback_buffer.append(("row", "target"))
    x.learned_from_feedback.append({"input": "t"})
    x.pending_queries.extend([1, 2])
    assert (x.feedback_buffer, x.learned_from_feedback, x.pending_queries) == ([("row", "target")], [{"input": "t"}],
                                                                            [1, 2])
    with pytest.raises(TypeError):
        hist.append("not a record")


def test_history_keeps_the_most_recent_decisions(ens):
    x = ens.explainer
    x.decision_history.extend(record(i) for i in range(BOUND + 3))
    assert len(x.decision_history) == BOUND and x.decision_history[0]["input"] == "host 3"
    ens.predict_single(*decision(0))
    assert len(x.decision_history) == BOUND and x.decision_history[0]["input"] == "host 4"
    x.decision_history = [record(i) for i in range(BOUND + 1)]
    assert len(x.decision_history) == BOUND and x.decision_history[-1]["input"] == f"host {BOUND}"


def test_threads_explaining_at_once_lose_no_record(ens, pipe):
    errors, n = [], 60

    def explain(k):
        try:
            for i in range(n):
                ens.predict_single(*decision(k * n + i, attn=i % 3 != 0))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def host_edits():
        try:
            for i in range(n):
                ens.explainer.decision_history.append(record(i))
                ens.explainer.get_decision_history(3)
                ens.explainer.compare_decisions()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=explain, args=(k,)) for k in range(2)] + [threading.Thread(target=host_edits)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors
    hist = list(ens.explainer.decision_history)
    assert len(hist) == 3 * n
    assert sorted(h["input"] for h in hist if h["input"].startswith("host")) == sorted(f"host {i}" for i in range(n))


def test_records_leaving_the_history_may_read_it(ens):
    """A record's host value released as it leaves may read the history (no lock is held then)."""
    x, seen = ens.explainer, []

    class Probe:
        def __del__(self):
            seen.append(len(x.decision_history))

    def probed(i):
        return dict(record(i), details=Probe())

    x.decision_history.extend(probed(i) for i in range(BOUND))
    x.decision_history.append(record(BOUND))
    x.decision_history = [probed(i) for i in range(BOUND + 1)]
    ens.predict_single(*decision(0))
    x.decision_history.clear()
    assert seen[:3] == [BOUND, BOUND, BOUND] and len(seen) == 2 * BOUND + 1


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        p = Veskarim.IntegratedPipeline()
        p.tfidf.fit(TITLES)
        p.reverse_map = {0: "work", 1: "break", 2: "meeting"}
        p.show_explainability_details = False
        yield p


@pytest.mark.parametrize("text", ["Quarterly report – Excel", "Team meeting - ZOOM", "nothing known"])
def test_decisions_of_the_library_pipeline(native, capsys, text):
    from explain_transcription import geometric_ref
    from sklearn.feature_extraction.text import TfidfVectorizer
    x = native.ensemble.explainer
    n = len(x.decision_history)
    mlp = np.array([[0.1, 0.7, 0.2]])
    r = native.ensemble.predict_single(text, mlp, mlp.copy(), np.full((1, 2, 3, 3), 1 / 3))  # models agree
    assert r["prediction"] == "break" and native.final_conf_score == r["confidence"]
    assert len(x.decision_history) == n + 1 and x.decision_history[-1]["explanation"] == r["explanation"]
    got = r["details"]["geometric_features"]
    want = geometric_ref(TfidfVectorizer(max_features=70).fit(TITLES), text)
    assert got["dominant_features"] == want["dominant_features"]
    for k in ("anisotropy", "QVR", "feature_energy"):
        assert got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-15)
    assert "🤖 AI EXPLANATION" not in capsys.readouterr().out
