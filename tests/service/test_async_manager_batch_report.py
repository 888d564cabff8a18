"""The advanced batch report over stand-ins, against a NumPy transcription of
its re-scoring: the advanced prediction's boost, the per-class reputation
learned within the call, the 0.8 boundary, the top three and their bars."""
import numpy as np
import pytest

from predhelp_async import Pipe, PredictionManager, started

LABELS = {"work": 0, "break": 1, "meeting": 2, "mail": 3}
REVERSE = {v: k for k, v in LABELS.items()}
ROWS = {
    "t0": [0.10, 0.70, 0.15, 0.05],   # predicted break, expected work: break loses reputation
    "t1": [0.05, 0.50, 0.40, 0.05],   # break's reputation lets meeting win
    "t2": [0.85, 0.05, 0.05, 0.05],   # above 0.8: raised, kept within 1
    "t3": [0.80, 0.10, 0.05, 0.05],
    "t4": [0.25, 0.25, 0.25, 0.25],   # a tie: the lowest index
    "t5": [0.02, 0.03, 0.05, 0.90],
}
EXPECTED = ["work", "meeting", "work", "break", "work", "mail"]
WEIGHTS = np.linspace(-2, 2, 2 * 2 * 3 * 3).reshape(2, 2, 3, 3)


class Transformer:
    def __init__(self, cache):
        self.cache = cache


class RowPipe(Pipe):
    """A pipeline whose text road answers the record of a fixed row per title."""

    def __init__(self, model2=None, intents=("x",), performance=0.3):
        super().__init__()
        self.model2, self.intents = model2, list(intents)
        self.performance_result, self.error_decay, self.timeout = performance, 0.85, 5

    async def predict_async_await(self, text, timeout=30):
        row = ROWS[text]
        return {"prediction": REVERSE[int(np.argmax(row))], "confidence": max(row), "probabilities": np.array(row)}


def transcription(conf, attn, final_idx, perf, decay=0.85):
    err, pred, out = np.zeros(len(LABELS)), np.zeros(len(LABELS)), []
    for title, expected in zip(ROWS, EXPECTED):
        p = np.array(ROWS[title], dtype=np.float64)
        if conf is not None and attn is not None and final_idx is not None:
            boost = (1.0 - attn) * conf
            if 0 <= final_idx < len(p):
                p[final_idx] = min(p[final_idx] + boost, 0.95)
            else:
                p = np.clip(p + boost, 0.0, 0.95)
        for c in range(len(LABELS)):
            if pred[c] > 0:
                p[c] *= 1.0 / (1.0 + err[c] / (pred[c] + 1e-08))
        if p.sum() > 1e-08:
            p = p / p.sum()
        i = int(np.argmax(p))
        pc = float(p[i])
        if pc > 0.8:
            pc = min(1.0, pc + perf + 5e-06)
        top = [(REVERSE[j], float(p[j])) for j in np.argsort(-p, kind="stable")[:3]]
        err *= decay
        pred *= decay
        pred[i] += 1.0
        if REVERSE[i] != expected:
            err[i] += 1.0
        out.append((title, REVERSE[i], pc, top))
    return out


def report_lines(out):
    lines = out.splitlines()
    tops = [line for line in lines if line.startswith("[•]   ")]
    return lines, tops


@pytest.mark.parametrize("model2, intents, answer, boosted", [
    (Transformer({"attn_weights": WEIGHTS}), ("x",), ([{"index": 1, "predicted": "break"}], "break", 0.6), 1),
    (Transformer({"attn_weights": WEIGHTS}), ("x",), ({"index": 7, "predicted": "?"}, "?", 0.9), 7),
    (Transformer({"attn_weights": WEIGHTS}), ("x",), ([{"predicted": "break"}], "break", 0.6), None),
    (None, ("x",), ([{"index": 1, "predicted": "break"}], "break", 0.6), None),          # no attention classifier
    (Transformer({}), ("x",), ([{"index": 1, "predicted": "break"}], "break", 0.6), None),
    (Transformer({"attn_weights": WEIGHTS}), (), None, None),                          # the predict road
])
def test_report_matches_the_numpy_transcription(model2, intents, answer, boosted, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pipe = RowPipe(model2=model2, intents=intents)
    pm = PredictionManager(answer=answer)
    mgr = started(pipe, pm=pm)
    try:
        titles = [(t, e) for t, e in zip(ROWS, EXPECTED)]
        summary = mgr.advanced_batch_prediction(titles, LABELS, [])
        out = capsys.readouterr().out
    finally:
        mgr.stop()
    attn = float(np.mean(1.0 / (1.0 + np.exp(-WEIGHTS[0])))) if boosted is not None else None
    conf = answer[2] if answer is not None else None
    expected = transcription(conf, attn, boosted, pipe.performance_result)
    assert summary == [f"{t} -> {label} With {pc:.1%} Confidence" for t, label, pc, _ in expected]
    lines, tops = report_lines(out)
    want_tops = [f"[•]   {label:<25} {'█' * int(c * 20)} {c:.1%}" for *_, top in expected for label, c in top]
    assert tops == want_tops
    verdicts = [line for line in lines if line.startswith("[✅]") or line.startswith("[❌]")]
    assert verdicts == ["[✅] CORRECT!" if label == e else f"[❌] INCORRECT (expected: {e})"
                        for (_, label, _, _), e in zip(expected, EXPECTED)]
    assert all(0.0 <= pc <= 1.0 for _, _, pc, _ in expected)
    assert "[=] Batch complete" in lines and lines[-1] == "[=] Returning predicted output."
    if not intents:
        assert "[=+=] Local single advanced prediction: ('results', 'label', 0.5) With confidence: N/A" in lines


def test_report_failures_return_an_empty_list(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    mgr = started(RowPipe(model2=None), pm=PredictionManager())
    try:
        assert mgr.advanced_batch_prediction([("unknown title", "work")], LABELS, []) == []
        assert "[=] Error in advanced batch prediction: " in capsys.readouterr().out
        assert mgr.advanced_batch_prediction([], None, []) == []
        assert mgr.advanced_batch_prediction([], LABELS, []) == []
    finally:
        mgr.stop()
