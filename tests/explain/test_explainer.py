"""ExplainabilityModule: its state and records, the final-output rule, the recurrent
model's explanation record and the prediction details of one decision."""
import datetime
import math

import numpy as np
import pytest


def lstm_report(**kw):
    r = {"mc_confidence": [0.1, 0.7], "gate_uncertainty": [0.5, 0.25], "overall": 0.6, "interval_low": [0.0, 0.2],
         "interval_high": [1.0, 0.9], "mc_std": [0.3, 0.1], "label_confidence": {"Low": 0.2, "High": 0.5}}
    r.update(kw)
    return r


def test_new_module(mod, pipe):
    assert mod.decision_history == [] and mod.pending_queries == [] and mod.learned_from_feedback == []
    assert mod.feedback_buffer == [] and mod.buffer_size == 10 and mod.uncertainty_threshold == 0.2
    assert mod.supervised_learning is True and mod.pipeline is pipe
    assert mod.explain_decision() == "Decision not found"


def test_lstm_explanation(mod):
    assert mod._get_lstm_explanation(None) is None
    e = mod._get_lstm_explanation(lstm_report())
    assert list(e) == ["mc_confidence", "gate_stability", "gate_uncertainty", "overall", "interval", "mc_std",
                       "dominant_label", "dominant_prob", "label_confidence"]
    assert e["gate_stability"] == 0.75 and e["interval"] == (0.2, 0.9) and e["mc_confidence"] == 0.7
    assert (e["dominant_label"], e["dominant_prob"]) == ("High", 0.5)
    e = mod._get_lstm_explanation(lstm_report(label_confidence={"a": 0.4, "b": 0.4}))
    assert e["dominant_label"] == "a"
    e = mod._get_lstm_explanation(lstm_report(label_confidence={}))
    assert (e["dominant_label"], e["dominant_prob"], e["label_confidence"]) == (None, 0.0, {})
    with pytest.raises(TypeError):
        mod._get_lstm_explanation(type("D", (dict,), {})(lstm_report()))
    with pytest.raises(KeyError):
        mod._get_lstm_explanation({"overall": 1.0})


def test_final_output_when_the_models_agree(mod, capsys):
    assert mod._get_final_output(2, 0.6, 2, 0.9, None) == (2, pytest.approx(0.8))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mlp_conf,trans_conf,cls,final", [(0.8, 0.6, 0, 0.1600068), (0.6, 0.8, 1, 0.1600132)])
def test_final_output_worked_disagreement(mod, pipe, capsys, mlp_conf, trans_conf, cls, final):
    pipe.anisotropy = 0.0
    attn = np.zeros((1, 2, 3, 3))  # the first head's first query row is zeros: growth 0.5
    got = mod._get_final_output(0, mlp_conf, 1, trans_conf, attn)
    assert got == (cls, pytest.approx((mlp_conf + trans_conf + final) / 3, abs=1e-7))
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["=" * 50, "===== TOLVICION LAYER ======", "=" * 50]
    assert out[3] == "[= TOLVICION =] Consistency of tolvicion transformation: 0.0"
    assert out[5] == "[= TOLVICION =] Sigmoid growth of Attention weight consistency: 0.0"
    assert out[6] == "[=] Note: Very little Consistency meaning Transformer attention quality is Healthy and focused"


def test_final_output_guards(mod, pipe):
    assert mod._get_final_output(1, np.array([0.2, 1.4]), 1, 0.5, None) == (1, pytest.approx((0.8 + 0.5 + 0.8) / 3))
    assert mod._get_final_output(1, float("nan"), 1, 0.5, None) == (1, 0.45)  # NaN: the threshold
    with pytest.raises(TypeError):
        mod._get_final_output(0, 0.6, 1, 0.5, None)  # disagreement needs attention weights


def test_attention_quality_of_the_report(mod, pipe, capsys):
    pipe.anisotropy = 0.0
    uniform = np.full((1, 2, 4, 4), 0.25)
    mod._get_final_output(0, 0.6, 1, 0.5, uniform)
    amr = 1 / (1 + 1 + 1e-5)  # a constant tensor: QVR 0
    norm_entropy = 1 - (-np.sum(uniform[0, 0, 0] * np.log(uniform[0, 0, 0] + 1e-5))) / np.log(4)
    quality = float(capsys.readouterr().out.splitlines()[4].rsplit(": ", 1)[1])
    assert quality == pytest.approx(norm_entropy * (1 - amr) + 0.25 * amr, rel=1e-12)
    assert quality == pytest.approx(0.1250138, abs=1e-7)
    pipe.model2.attention_quality_computing = lambda w: 0.75  # the classifier's own measure when it has one
    mod._get_final_output(0, 0.6, 1, 0.5, uniform)
    assert capsys.readouterr().out.splitlines()[4] == "[= TOLVICION =] Attention Quality: 0.75"


def test_prediction_details(mod, pipe, capsys):
    attn = np.full((1, 2, 3, 3), 1 / 3)
    details, text = mod._get_prediction_details("Inbox - Mail", np.array([0.1, 0.7, 0.2]),
                                                np.array([[0.2, 0.7, 0.1]]), attn)
    assert list(details) == ["input_text", "final_label", "final_confidence", "final_class", "mlp", "transformer",
                             "lstm", "geometric_features", "agreement", "anisotropy", "attention_quality"]
    assert details["final_label"] == "break" and details["final_class"] == 1 and details["agreement"] is True
    assert details["final_confidence"] == pytest.approx(0.7)
    assert details["mlp"] == {"label": "break", "confidence": 0.7, "class": 1}
    assert details["transformer"]["attention_weights"] is attn
    assert details["transformer"]["attention_words"] == ["inbox", "-", "mail"]
    assert details["lstm"] is None and details["geometric_features"]["dominant_features"] == ["inbox", "mail"]
    assert details["anisotropy"] == 0.0 and 0.0 <= details["attention_quality"] <= 1.0
    assert "break" in text and "70.0%" in text
    assert pipe.final_conf_score == details["final_confidence"]
    assert capsys.readouterr().out.splitlines()[-1] == f"[||] Final confidence set to:  {details['final_confidence']!r}"
    (rec,) = mod.decision_history
    assert list(rec) == ["timestamp", "input", "prediction", "confidence", "explanation", "details"]
    assert isinstance(rec["timestamp"], datetime.datetime) and rec["timestamp"].tzinfo is None
    assert abs(rec["timestamp"] - datetime.datetime.now()) < datetime.timedelta(seconds=5)
    assert rec["explanation"] == text == mod.explain_decision(0) == mod.explain_decision(-1)
    assert mod.explain_decision(1) == mod.explain_decision(-2) == "Decision not found"


@pytest.mark.parametrize("mlp,trans,want_mlp,want_trans", [
    (np.array([0.6, 0.4]), np.array([[0.6, 0.4]]), (0, 0.6), (0, 0.6)),
    (2.7, np.array([0.3, 0.1, 0.6]), (2, 0.15), (2, 0.6)),           # a plain number: class 2, confidence 0.15
    ([np.array([0.2, 0.8]), np.array([1.0])], np.array([0.3, 0.7]), (1, 0.8), (1, 0.7)),
])
def test_rows_of_the_decision(mod, mlp, trans, want_mlp, want_trans):
    details, _ = mod._get_prediction_details("t", mlp, trans, None)
    assert (details["mlp"]["class"], details["mlp"]["confidence"]) == pytest.approx(want_mlp)
    assert (details["transformer"]["class"], details["transformer"]["confidence"]) == pytest.approx(want_trans)
    assert details["anisotropy"] is None and details["attention_quality"] is None


def test_unknown_class_label_and_zero_confidence(mod, pipe, capsys, monkeypatch):
    monkeypatch.setattr("builtins.input", lambda prompt="": "skip")  # the zero-confidence decision asks
    details, _ = mod._get_prediction_details("t", np.eye(8)[7], np.eye(8)[7], None)
    assert details["final_label"] == details["mlp"]["label"] == "class_7"
    capsys.readouterr()
    zero, _ = mod._get_prediction_details("t", np.zeros(3), np.zeros(3), None, lstm_result=lstm_report())
    assert zero["final_confidence"] == 0.0 and zero["lstm"]["overall"] == 0.6
    assert "[||] Final confidence set to:" not in capsys.readouterr().out
    assert math.isclose(pipe.final_conf_score, 1.0)  # left as the last non-zero decision set it


def test_final_output_of_numpy_classes(mod):
    assert mod._get_final_output(np.int64(2), np.float32(0.6), np.intp(2), 0.9, None) == (2, pytest.approx(0.8))
    with pytest.raises(TypeError):
        mod._get_final_output("2", 0.6, 2, 0.9, None)
