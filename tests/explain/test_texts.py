"""The texts of the explanation module against a plain-Python transcription built
with Python's own format(): the explanation blocks, the confidence verdict, the
comparison of two decisions, the history queries, the banner and the bar."""
import datetime

import numpy as np
import pytest
from explain_transcription import comparison_ref, explanation_ref, pct, verdict_ref


# ---- records to explain -------------------------------------------------------------------------

LSTM_STABLE = {"mc_confidence": 0.8123, "gate_stability": 0.75, "gate_uncertainty": 0.25, "overall": 0.66,
               "interval": (0.12345, 0.98765), "mc_std": 0.04321, "dominant_label": "Focus", "dominant_prob": 0.5,
               "label_confidence": {"Focus": 0.5}}
LSTM_EDGE = dict(LSTM_STABLE, gate_stability=0.6, dominant_label=None, dominant_prob=0.0)


def details(final=0.7, mlp=("work", 0.9), trans=("break", 0.3), agree=False, lstm=None, words=("inbox", "mail"),
            dominant=("inbox", "mail"), quality=0.42, anis=0.125):
    d = {"input_text": "Inbox - Mail", "final_label": mlp[0] if agree else trans[0], "final_confidence": final,
         "final_class": 1, "mlp": {"label": mlp[0], "confidence": mlp[1], "class": 0},
         "transformer": {"label": trans[0], "confidence": trans[1], "class": 1, "attention_words": list(words),
                         "attention_weights": None},
         "lstm": lstm, "geometric_features": {"anisotropy": 3.16227, "QVR": 0.370712,
                                              "dominant_features": list(dominant), "feature_energy": 1.0},
         "agreement": agree, "anisotropy": anis, "attention_quality": quality}
    return d


CASES = {
    "agreed, no lstm": details(agree=True),
    "agreed, stable lstm, uncertain": details(agree=True, lstm=LSTM_STABLE, final=0.59),
    "disagreed, edge lstm": details(lstm=LSTM_EDGE, final=0.6),
    "five features, no words": details(dominant=("a", "b", "c", "d", "e"), words=()),
    "no features": details(dominant=()),
    "no attention weights": details(quality=None, anis=None),
    "keys absent": details(),
    "unicode labels": details(mlp=("Straße ✓", 0.5), trans=("日本", 0.8), words=("straße",), final=1e-7),
}
CASES["keys absent"].pop("anisotropy")
CASES["keys absent"].pop("attention_quality")


@pytest.mark.parametrize("use_transformer", [True, False])
@pytest.mark.parametrize("name", sorted(CASES))
def test_explanation_blocks(mod, pipe, name, use_transformer):
    pipe.use_transformer = use_transformer
    d = CASES[name]
    text, verdict, comparison = mod._generate_explanation(d)
    assert text == explanation_ref(d, use_transformer)
    assert verdict == verdict_ref(d)
    assert comparison == "Need at least two decisions to compare"


def test_explanation_errors(mod):
    d = details()
    del d["geometric_features"]["QVR"]
    with pytest.raises(KeyError):
        mod._generate_explanation(d)
    d = details(lstm={"mc_confidence": 0.5})
    with pytest.raises(KeyError):
        mod._generate_explanation(d)


# ---- the confidence verdict ----------------------------------------------------------------------

@pytest.mark.parametrize("mlp,trans,agree,quality,lines", [
    (0.8, 0.5, False, 0.5, 1),        # every threshold strict: only the agreement line
    (0.95, 0.3, True, 0.75, 4),
    (0.81, 0.81, True, 0.71, 4),
    (0.49, 0.49, False, 0.29, 4),
    (0.7, 0.7, True, 0.3, 1),
    (0.7, 0.7, True, None, 1),        # no attention weights: no quality line
])
def test_confidence_verdict(mod, mlp, trans, agree, quality, lines):
    d = details(mlp=("a", mlp), trans=("b", trans), agree=agree, quality=quality)
    got = mod.explain_confidence(d)
    assert got == verdict_ref(d) and len(got.splitlines()) == lines
    d.pop("attention_quality")
    assert mod.explain_confidence(d) == verdict_ref(d)  # an absent quality gives no line either
    with pytest.raises(KeyError):
        mod.explain_confidence({"mlp": {"confidence": 0.5}})


# ---- the history ---------------------------------------------------------------------------------

def record(i, conf, when=None):
    return {"timestamp": when or datetime.datetime(2025, 3, 14, 9, 15, 2, i * 1000), "input": f"title {i}",
            "prediction": f"label {i % 3}", "confidence": conf, "explanation": f"explained {i}",
            "details": {"final_confidence": conf}}


def test_comparison(mod):
    assert mod.compare_decisions() == "Need at least two decisions to compare"
    mod.decision_history.append(record(0, 0.6))
    assert mod.compare_decisions() == "Need at least two decisions to compare"
    mod.decision_history.append(record(1, 0.9))
    hist = list(mod.decision_history)
    assert mod.compare_decisions() == comparison_ref(hist[0], hist[1])
    assert "• Confidence increased from 60.0% to 90.0%" in mod.compare_decisions()
    assert mod.compare_decisions(1, 0) == comparison_ref(hist[1], hist[0])
    mod.decision_history.append(record(2, 0.9))
    assert mod.compare_decisions().endswith("• Confidence decreased from 90.0% to 90.0%\n"
                                            "• The model is becoming less certain")
    with pytest.raises(IndexError):
        mod.compare_decisions(0, 3)
    with pytest.raises(IndexError):
        mod.compare_decisions(-4)


@pytest.mark.parametrize("n,limit,want", [(0, 10, 0), (25, 10, 10), (3, 10, 3), (5, 0, 5), (5, -2, 3), (5, 1, 1)])
def test_decision_history(mod, capsys, n, limit, want):
    for i in range(n):
        mod.decision_history.append(record(i, i / 100))
    got = mod.get_decision_history(limit)
    window = list(mod.decision_history)[-limit:]
    assert len(got) == want == len(window)
    assert [list(s) for s in got] == [["id", "timestamp", "input", "prediction", "confidence"]] * want
    assert [s["id"] for s in got] == list(range(want))
    expected = ""
    for i, r in enumerate(window):
        assert got[i]["input"] == r["input"] and got[i]["timestamp"] == r["timestamp"]
        expected += (f"=== DECISION HISTORY REPORT ===\n[=] ID: {i}\n[=] Timestamp: {r['timestamp']}\n"
                     f"[=] Processed Input: {r['input']}\n[=] Prediction: {r['prediction']}\n"
                     f"[=] Confidence: {r['confidence']}\n")
    assert capsys.readouterr().out == expected
    if n == 25:
        assert got[0]["input"] == "title 15"  # the 16th record


def test_history_default_limit(mod):
    for i in range(12):
        mod.decision_history.append(record(i, 0.5, when=datetime.datetime(2025, 1, 1, 0, 0, i)))
    assert [s["input"] for s in mod.get_decision_history()] == [f"title {i}" for i in range(2, 12)]


@pytest.mark.parametrize("conf,found", [(0.15, 1), (0.2, 0), (0.199999, 1), (0.9, 0)])
def test_uncertain_predictions(mod, capsys, conf, found):
    d = details(final=conf)
    got = mod.get_uncertain_predictions(d)
    want = [{"text": d["input_text"], "prediction": d["final_label"], "confidence": conf,
             "attention_quality": d["attention_quality"]}] if found else []
    assert got == want and all(list(u) == ["text", "prediction", "confidence", "attention_quality"] for u in got)
    out = f"\n🔍 Found {found} uncertain predictions:\n"
    if found:
        out += f"   • '{d['input_text']}' → {d['final_label']} ({pct(conf)})\n"
    assert capsys.readouterr().out == out
    mod.uncertainty_threshold = 0.95
    assert len(mod.get_uncertain_predictions(d)) == 1


# ---- banner and bar ------------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["", "two\nlines", 0.25, None])
def test_display_explanation(mod, capsys, text):
    assert mod._display_explanation(text) is None
    bar = "=" * 80
    assert capsys.readouterr().out == f"\n{bar}\n🤖 AI EXPLANATION\n{bar}\n{text}\n{bar}\n"


@pytest.mark.parametrize("value,width", [(0.5, 20), (1.7, 20), (-0.3, 20), (0.999, 20), (0.25, 10), (float("nan"), 8),
                                         (0.5, 0), (0.5, -3), (np.float64(0.75), 4), (1, 5)])
def test_draw_bar(mod, value, width):
    v = max(min(1, value), 0)
    filled = int(v * width)
    assert mod.draw_bar(value, width) == "█" * filled + "░" * (width - filled)
    assert mod.draw_bar(value) == mod.draw_bar(value, 20)


def test_draw_bar_errors(mod):
    with pytest.raises(TypeError):
        mod.draw_bar("x")
    with pytest.raises(TypeError):
        mod.draw_bar(0.5, 2.5)


def test_history_positions_beyond_64_bits(mod, capsys):
    for i in range(3):
        mod.decision_history.append(record(i, 0.5))
    assert len(mod.get_decision_history(10**30)) == 3 and mod.get_decision_history(-(10**30)) == []
    assert mod.explain_decision(10**30) == mod.explain_decision(-(10**30)) == "Decision not found"
    assert mod.explain_decision(np.int64(-1)) == "explained 2"
    with pytest.raises(IndexError):
        mod.compare_decisions(10**30)
