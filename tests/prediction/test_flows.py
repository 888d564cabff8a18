"""The regular and simple-pass prediction flows over a stand-in pipeline whose
models answer from the sample itself (a title's keyword decides its class), so
a record paired with another title's row shows at once. Printed lines are
checked against Python's own formatting."""
import builtins
import gc

import numpy as np
import pytest

import Veskarim
from predhelp import places  # noqa: F401 (fixture)

LABELS = {"break": 0, "code": 1, "mail": 2}
KEYWORDS = {"coffee": "break", "lunch": "break", "editor": "code", "compiler": "code", "inbox": "mail",
            "reply": "mail"}
RULES = [(r"coffee|lunch", "break"), (r"editor|compiler", "code"), (r"inbox|reply", "mail")]
TITLES = ["coffee break", "editor main.cpp", "inbox (3)", "compiler errors", "lunch menu", "reply to boss",
          "coffee again", "editor notes", "inbox zero", "compiler flags", "lunch plans", "reply later"]


def keyword_class(text):
    for word in text.split():
        w = word.strip("()")
        if w in KEYWORDS:
            return LABELS[KEYWORDS[w]]
    return 0


def softmax(z):
    if z.size == 0:
        return z.copy()
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


class MLPStandIn:
    """Rows of three columns, one per class: the largest column is the class."""

    def __init__(self):
        self.seen = []

    def forward(self, x, y=None):
        x = np.asarray(x, dtype=float)
        self.seen.append((x.copy(), None if y is None else np.asarray(y).copy()))
        return softmax(3.0 * x[:, :3])


class AttentionStandIn:
    """Token ids: id 1 + class for a keyword, 0 otherwise; embedded input is refused."""

    def __init__(self, n_classes=3, rows=None):
        self.calls, self.n_classes, self.rows = [], n_classes, rows

    def QVR_Encoder(self, x):
        return 0.5

    def forward(self, input_ids, QVR=None, embedded=False, training=True):
        self.calls.append({"embedded": embedded, "training": training, "shape": np.shape(input_ids)})
        ids = np.asarray(input_ids)
        if embedded and ids.ndim != 3:
            raise ValueError("embedded input must be 3-D")
        if ids.ndim == 3:
            scores = ids.reshape(len(ids), ids.shape[1] * ids.shape[2])[:, :self.n_classes]
        else:
            scores = np.zeros((len(ids), self.n_classes))
            for r, row in enumerate(ids):
                for t in row:
                    if 1 <= t <= self.n_classes:
                        scores[r, t - 1] += 1.0
        probs = softmax(2.0 * scores)
        if self.rows is not None:
            probs = probs[: self.rows]
        return probs, np.zeros((len(probs), 2, 4, 4))


class Ensemble:
    def _get_lstm_probs(self, input_ids, X_mlp, label_bins=None, confidence_level=0.9):
        return softmax(np.asarray(X_mlp, dtype=float)[:, :3]), 0.5


class Cache:
    def __init__(self):
        self.offers = []

    def add_verified(self, x_mlp, input_ids, prediction, confidence, index, source="user_confirmed"):
        self.offers.append((np.asarray(x_mlp).copy(), prediction, index, source))


class FlowPipe:
    """The pipeline operations the flows call, answering from each title's keyword."""

    def __init__(self):
        self.error_decay = 0.85
        self.confidence_threshold = 0.45
        self.titles = self.labels = None
        self.cache = {}
        self.ensemble = Ensemble()
        self.vocab = {"<pad>": 0, "coffee": 1, "editor": 2, "inbox": 3}
        self.tfidf = object()
        self.model2 = AttentionStandIn()
        self.model3 = MLPStandIn()
        self.accurate_cache_lookup = Cache()
        self.training_calls = []
        self.hybrid_calls = []
        self.hybrid_answer = None
        self.proba_answer = None
        self.mlp_training_kwargs = None

    # ---- features
    def _get_num_classes(self, label_map=None, mlp_probs=None):
        if label_map is not None:
            return len(label_map)
        return np.shape(mlp_probs)[1]

    def rows(self, texts):
        out = np.zeros((len(texts), 4))
        for i, t in enumerate(texts):
            out[i, keyword_class(t)] = 1.0
            out[i, 3] = len(t) / 10.0
        return out

    def data_preparation(self, titles, labels):
        texts = [t[0] if isinstance(t, tuple) else t for t in titles]
        return texts, self.rows(texts)

    def mlp_training_features(self, rules, dataset, label_map=None):
        self.mlp_training_kwargs = {"label_map": label_map}
        y = np.array([keyword_class(t) for t in dataset])
        return self.rows(dataset), y, 4, None

    def _ids(self, texts):
        out = np.zeros((len(texts), 4), dtype=np.int64)
        for i, t in enumerate(texts):
            out[i, 0] = keyword_class(t) + 1
        return out

    def input_encoding(self, datasets):
        return self._ids(datasets), None

    def transformer_input_encoding(self, titles):
        return self._ids(titles)

    def _features_to_sequence(self, X_provided, d_model=None, min_seq_len=2):
        x = np.asarray(X_provided, dtype=float)
        return x.reshape(len(x), 2, x.shape[1] // 2)

    def encode(self, sentence, vocab=None, max_len=None):
        return [keyword_class(sentence) + 1, 0, 0, 0]

    def initialize_fitting(self, text):
        raise AssertionError("the vectoriser is fitted")

    # ---- training and prediction core
    def _validate_onehot(self, y_true, context="train()"):
        y = np.asarray(y_true, dtype=float)
        return not (y.ndim == 2 and np.all((y == 0) | (y == 1)) and np.all(y.sum(axis=1) == 1))

    def transformer_utilities(self, **kw):
        self.training_calls.append(kw)

    def anisotropy_measurement(self, x):
        return 0.0

    def _calibrate_probs(self, probs, target_preds, attn_weights, input_ids):
        return np.asarray(probs, dtype=float).copy()

    def predict_proba(self, input_ids, X, type="Hybrid", embedded=False):
        if self.proba_answer is not None:
            return self.proba_answer
        return softmax(np.asarray(X, dtype=float)[:, :3]) if X is not None else None

    def hybrid_prediction(self, rules, input_ids, dataset, X=None, y=None, use_embedded=True):
        self.hybrid_calls.append(use_embedded)
        if self.hybrid_answer is not None:
            return self.hybrid_answer(X) if callable(self.hybrid_answer) else self.hybrid_answer
        return softmax(3.0 * np.asarray(X, dtype=float)[:, :3])


@pytest.fixture
def flows(places):
    """A manager over the stand-in pipeline with the label file's three classes."""
    lines = ["title,label"] + [f"{t},{KEYWORDS[t.split()[0].strip('()')]}" for t in TITLES]
    (places["cwd"] / "labels.csv").write_text("\n".join(lines) + "\n")
    pipe = FlowPipe()
    return Veskarim.PipelinePredictionManager(pipe), pipe


def expected_label(title):
    text = title[0] if isinstance(title, tuple) else title
    return KEYWORDS[text.split()[0].strip("()")]


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------------------------------------------------------
# regular_prediction_method


def test_titles_with_rules_answer_each_title_from_its_own_rows(flows, capsys):
    m, pipe = flows
    titles = [TITLES[0], (TITLES[1], "code"), (TITLES[2], "code"), TITLES[3], (TITLES[4], "break")]
    out = m.regular_prediction_method(titles, LABELS, RULES, show_proba=True)
    lines = out_lines(capsys)
    assert [r["predicted"] for r in out] == [expected_label(t) for t in titles]
    assert [r["index"] for r in out] == [LABELS[expected_label(t)] for t in titles]
    assert [r["title"] for r in out] == [t[0] if isinstance(t, tuple) else t for t in titles]
    assert [r["expected"] for r in out] == [None, "code", "code", None, "break"]
    # rule labels keep the label map's indices; generated rows are not split
    assert pipe.mlp_training_kwargs == {"label_map": LABELS}
    (train,) = pipe.training_calls
    assert train["X_provided"] is None and train["X_raw"].shape == (5, 4)
    # the attention classifier predicts without dropout, after the refused embedded attempt
    assert [c["embedded"] for c in pipe.model2.calls] == [True, False]
    assert all(c["training"] is False for c in pipe.model2.calls)
    # the report counts accuracy over the titles that have an expected label
    assert "📊 Accuracy: 2/3 = 66.7%" in lines
    assert "   Expected: code ✓" in lines and "   Expected: code ✗" in lines
    # each right answer is offered with its own title's row
    offers = pipe.accurate_cache_lookup.offers
    assert [(o[1], o[2]) for o in offers] == [("code", 1), ("break", 0)]
    x_rows = pipe.model3.seen[0][0]
    np.testing.assert_array_equal(offers[0][0], x_rows[1])
    np.testing.assert_array_equal(offers[1][0], x_rows[4])
    # a wrong answer is charged to the class it named (mail, for the inbox title)
    assert m.error_counts.tolist() == [0.0, 0.0, 1.0]


def test_record_keys_and_ranked_lists(flows, capsys):
    m, pipe = flows
    out = m.regular_prediction_method(TITLES[:3], LABELS, RULES, show_proba=True, top_k=2)
    lines = out_lines(capsys)
    rec = out[0]
    assert list(rec)[:9] == ["title", "expected", "predicted", "confidence", "index", "mlp_prediction",
                             "mlp_confidence", "transformer_prediction", "transformer_confidence"]
    assert set(rec) - set(list(rec)[:9]) == {"top_predictions", "mlp_top_predictions", "transformer_top_predictions"}
    for r in out:
        assert len(r["top_predictions"]) == 2
        assert r["top_predictions"][0]["label"] == r["predicted"]
        assert r["top_predictions"][0]["confidence"] >= r["top_predictions"][1]["confidence"]
    # the attention row with the dense class raised to sigmoid(anisotropy 0) = 0.5, renormalised
    trans = AttentionStandIn().forward(pipe._ids(TITLES[:3]))[0]
    for i, r in enumerate(out):
        row = trans[i].copy()
        row[r["index"]] = max(row[r["index"]], 0.5)
        row /= row.sum()
        assert r["confidence"] == pytest.approx(row[r["index"]])
        assert r["transformer_confidence"] == pytest.approx(trans[i].max())
    first = out[0]["top_predictions"][0]
    bar = "█" * int(first["confidence"] * 20)
    assert f"      1. {first['label']:<20} {bar} {first['confidence']:.1%}" in lines
    assert f"   🎯 FINAL PREDICTION: {out[0]['predicted']} ({out[0]['confidence']:.1%})" in lines


@pytest.mark.parametrize("enabled", [True, False])
def test_the_flow_leaves_the_cycle_collector_as_it_found_it(flows, capsys, enabled):
    # The records are made with the collector paused; it is on again after the
    # call, and a collector the caller turned off stays off.
    m, _ = flows
    (gc.enable if enabled else gc.disable)()
    try:
        out = m.regular_prediction_method(TITLES, LABELS, RULES, show_proba=True)
        assert len(out) == len(TITLES) and gc.isenabled() is enabled
    finally:
        gc.enable()


def test_ranked_lines_pad_labels_by_characters(flows, capsys):
    # The report pads each ranked label to 20 characters, as Python's format
    # does: a label of several-byte characters takes fewer spaces than its bytes
    # say, and one longer than 20 takes none.
    m, pipe = flows
    names = {"café ☕": 0, "a label of more than twenty": 1, "mail": 2}
    rules = [(r"coffee|lunch", "café ☕"), (r"editor|compiler", "a label of more than twenty"), (r"inbox|reply", "mail")]
    out = m.regular_prediction_method(TITLES[:3], names, rules, show_proba=True, top_k=3)
    lines = out_lines(capsys)
    ranked = [(j, t) for r in out for j, t in enumerate(r["top_predictions"], 1)]
    assert {t["label"] for _, t in ranked} == set(names)
    for j, t in ranked:
        assert f"      {j}. {t['label']:<20} {'█' * int(t['confidence'] * 20)} {t['confidence']:.1%}" in lines


def test_titles_with_rows_train_on_the_split_and_predict_every_title(flows, capsys):
    m, pipe = flows
    X = pipe.rows(TITLES) + np.linspace(0, 0.1, 12)[:, None]
    y = np.array([keyword_class(t) for t in TITLES])
    out = m.regular_prediction_method(TITLES, LABELS, None, X=X, y=y)
    assert [r["predicted"] for r in out] == [expected_label(t) for t in TITLES]
    X_train, X_val, y_train, y_val = m._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    mean, std = X_train.mean(axis=0), X_train.std(axis=0) + 1e-8
    (train,) = pipe.training_calls
    np.testing.assert_allclose(train["X_provided"], (X_train - mean) / std)
    np.testing.assert_array_equal(train["y_true"], np.eye(3)[y_train])
    x_seen, y_seen = pipe.model3.seen[0]
    np.testing.assert_allclose(x_seen, (X - mean) / std)
    np.testing.assert_array_equal(y_seen, np.eye(3)[y])


def test_rows_without_titles_report_the_held_out_rows(flows, capsys):
    m, pipe = flows
    X = pipe.rows(TITLES * 2)
    y = np.array([keyword_class(t) for t in TITLES * 2])
    out = m.regular_prediction_method(None, LABELS, None, X=X, y=y)
    X_train, X_val, _, y_val = m._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    assert len(out) == len(X_val)
    assert all(r["title"] == "Unknown" and r["expected"] == "Unknown" for r in out)
    assert [r["predicted_idx"] for r in out] == y_val.tolist()
    mean, std = X_train.mean(axis=0), X_train.std(axis=0) + 1e-8
    np.testing.assert_allclose(pipe.model3.seen[0][0], (X_val - mean) / std)


@pytest.mark.parametrize("case, call, text", [
    ("no label map", lambda m: m.regular_prediction_method(TITLES[:3], None, RULES),
     "'NoneType' object has no attribute 'items'"),
    ("rows and titles differ", lambda m: m.regular_prediction_method(TITLES[:3], LABELS, None, X=np.ones((5, 4)),
                                                                     y=np.zeros(5)),
     "X has 5 rows for 3 titles: give one feature row per title"),
    ("too few rows to hold any out", lambda m: m.regular_prediction_method(None, LABELS, None, X=np.eye(3, 4),
                                                                           y=np.arange(3)),
     "list index out of range"),
])
def test_regular_errors_print_their_line_and_answer_empty(flows, capsys, case, call, text):
    m, _ = flows
    assert call(m) == []
    printed = capsys.readouterr()
    assert "[=] Error during prediction: " + text in printed.out
    assert text in printed.err  # the traceback


def test_fewer_attention_rows_than_titles_is_an_error(flows, capsys):
    m, pipe = flows
    pipe.model2 = AttentionStandIn(rows=2)
    assert m.regular_prediction_method(TITLES[:3], LABELS, RULES) == []
    assert ("[=] Error during prediction: the attention classifier gave 2 probability rows for 3 titles"
            in capsys.readouterr().out)


def test_interrupt_passes_through_the_guard(flows):
    m, pipe = flows

    def stop(*a, **k):
        raise KeyboardInterrupt

    pipe.model3.forward = stop
    with pytest.raises(KeyboardInterrupt):
        m.regular_prediction_method(TITLES[:3], LABELS, RULES)


def test_mlp_only_records_carry_the_dense_answer_twice(flows, capsys):
    m, pipe = flows
    out = m.regular_prediction_method(TITLES[:3], LABELS, RULES, show_proba=True, use_transformer=False)
    assert "[⚡] Using MLP only for predictions" in out_lines(capsys)
    for r in out:
        assert r["transformer_prediction"] == r["mlp_prediction"] == r["predicted"]
        assert r["confidence"] == r["mlp_confidence"] == r["transformer_confidence"]
        assert "transformer_top_predictions" not in r


class Disagreeing(Veskarim.PipelinePredictionManager):
    """A fusion that always reports disagreement, with its own guess of class 0."""

    def _compute_sample_prediction(self, i, *a, **k):
        return {"is_valid": True, "predicted": "break", "predicted_idx": 0, "confidence": 0.9,
                "models_agree": False}


def test_disagreement_is_settled_by_the_mean_of_the_hybrid_rows(places, capsys):
    lines = ["title,label"] + [f"{t},{KEYWORDS[t.split()[0].strip('()')]}" for t in TITLES]
    (places["cwd"] / "labels.csv").write_text("\n".join(lines) + "\n")
    pipe = FlowPipe()
    m = Disagreeing(pipe)
    rows = np.array([[0.1, 0.5, 0.4], [0.1, 0.2, 0.7], [0.2, 0.2, 0.6]])
    pipe.hybrid_answer = rows
    X = pipe.rows(TITLES * 2)
    y = np.array([keyword_class(t) for t in TITLES * 2])
    out = m.regular_prediction_method(None, LABELS, None, X=X, y=y)
    mean = rows.mean(axis=0)
    assert out[0]["predicted"] == "mail" and out[0]["predicted_idx"] == 2
    assert out[0]["confidence"] == pytest.approx(mean[2])
    text = capsys.readouterr().out
    assert f"[🎯] Final chosen label for input: mail || Confidence: {mean[2]:.1%}" in text


def test_a_wrong_answer_is_charged_by_the_label_map_of_its_own_call(flows, capsys):
    # The call's label map holds a fourth class its rule labels added; another
    # call (here: one the pipeline's step makes in between) leaves its own
    # label map on the shared pipeline. The wrong answer of the fourth class is
    # charged by the call's own map: the tallies widen to its four classes.
    m, pipe = flows

    class Wider(MLPStandIn):
        def forward(self, x, y=None):
            x = np.asarray(x, dtype=float)
            return softmax(3.0 * np.column_stack([x[:, :3], 2.0 * (x[:, 3] > 1.2)]))

    class Between(type(pipe)):
        def anisotropy_measurement(self, x):
            self.labels = {"break": 0}
            return 0.0

    pipe.__class__ = Between
    pipe.model3 = Wider()
    names = dict(LABELS, meeting=3)
    assert m.error_counts.tolist() == [0, 0, 0]
    out = m.regular_prediction_method([("compiler errors", "code")], names, RULES)
    assert out[0]["index"] == 3
    assert m.error_counts.tolist() == [0, 0, 0, 1]


def test_uncertain_verdict_below_the_threshold(flows, capsys):
    m, pipe = flows
    pipe.confidence_threshold = 0.99
    out = m.regular_prediction_method(TITLES[:3], LABELS, RULES)
    first = out[0]
    assert (f"[⚠️] Final prediction is {first['predicted']} with uncertain confidence: {first['confidence']:.1%}. "
            "Consider collecting more data or adjusting the model.") in out_lines(capsys)


# ---------------------------------------------------------------------------------------------------------------
# simple_pass_prediction


def test_simple_pass_reads_probability_rows_as_rows(flows, capsys):
    m, pipe = flows
    titles = TITLES[:6]
    label, conf = m.simple_pass_prediction(pipe, titles, LABELS, RULES, show_proba=True, top_k=2)
    lines = out_lines(capsys)
    assert "✅ Single value return" in lines
    # each title is answered with its own row's class (not class 0 for all), the answer the most confident one
    answered = [ln for ln in lines if ln.startswith("   → ")]
    assert [a.split()[1] for a in answered] == [expected_label(t) for t in titles]
    best = [a for a in answered if a.endswith("[🏆] BEST")]
    assert len(best) == 1 and best[0].split()[1] == label
    assert lines[-1].startswith("✨ Most confident: '") and lines[-1].endswith(f" → {label} ({conf:.1%})")
    tops = [ln for ln in lines if ln.startswith("      1. ")]
    assert len(tops) == len(titles)
    for ln in tops:
        value = float(ln.rsplit(" ", 1)[1].rstrip("%")) / 100
        assert ln.endswith(f" {value:.1%}") and not ln.endswith(" %")


@pytest.mark.parametrize("answer, printed", [
    (lambda rows: (rows.argmax(axis=1), rows, np.zeros((len(rows), 1, 1, 1))), "✅ Extracted: indices, probs, attention"),
    (lambda rows: (rows.argmax(axis=1), rows), "✅ Extracted: indices, probs"),
    (lambda rows: (rows.argmax(axis=1), rows, None, None), "⚠️ Unknown tuple format with 4 elements"),
    (lambda rows: [[int(c)] for c in rows.argmax(axis=1)], "✅ Single value return"),
])
def test_simple_pass_accepts_each_hybrid_form(flows, capsys, answer, printed):
    m, pipe = flows
    titles = TITLES[:6]

    def hybrid(X):
        return answer(softmax(3.0 * np.asarray(X)[:, :3]))

    pipe.hybrid_answer = hybrid
    label, conf = m.simple_pass_prediction(pipe, titles, LABELS, RULES)
    lines = out_lines(capsys)
    assert printed in lines
    answered = [ln.split()[1] for ln in lines if ln.startswith("   → ")]
    assert answered == [expected_label(t) for t in titles]
    assert label in LABELS and 0.0 <= conf <= 1.0


@pytest.mark.parametrize("case, setup, text", [
    ("cascade call without rows", lambda p: {"X_raw": None}, "no feature rows to predict"),
    ("fewer indices than titles", lambda p: setattr(p, "hybrid_answer", (np.array([1]), None)) or {},
     "the hybrid prediction gave 1 class indices for 6 titles"),
    ("fewer rows than titles", lambda p: setattr(p, "hybrid_answer", (np.zeros(6, dtype=int), np.ones((2, 3)) / 3))
     or {}, "the hybrid prediction gave 2 probability rows for 6 titles"),
])
def test_simple_pass_errors_answer_none(flows, capsys, case, setup, text):
    m, pipe = flows
    kw = setup(pipe)
    if "X_raw" in kw:
        result = m.simple_pass_prediction(pipe, titles=TITLES[:6], label_map=LABELS, X_raw=None, y=None)
    else:
        result = m.simple_pass_prediction(pipe, TITLES[:6], LABELS, RULES)
    assert result == (None, None)
    printed = capsys.readouterr()
    assert "[=] Error during robust prediction: " + text in printed.out
    assert "Traceback" not in printed.out + printed.err


def test_simple_pass_out_of_range_classes_take_no_part_in_the_choice(flows, capsys):
    m, pipe = flows
    probs = np.array([[0.05, 0.05, 0.9], [0.6, 0.3, 0.1]])
    pipe.hybrid_answer = (np.array([7, 0]), probs)
    label, conf = m.simple_pass_prediction(pipe, TITLES[:2], LABELS, RULES)
    assert (label, conf) == ("break", 0.6)
    lines = out_lines(capsys)
    assert "   → unknown_7 (0.9)" in lines and "   → break (0.6)[🏆] BEST" in lines


def test_simple_pass_rows_only_answers_the_last_fused_sample(flows, capsys):
    m, pipe = flows
    X = pipe.rows(TITLES * 2)
    y = np.array([keyword_class(t) for t in TITLES * 2])
    label, conf = m.simple_pass_prediction(pipe, None, LABELS, None, X=X, X_raw=X[:5], y=y)
    assert "[=] No titles provided for prediction, skipping accuracy validation." in out_lines(capsys)
    # the probability call's whole matrix (five rows) makes five samples; the last is row 4's class
    assert label == expected_label(TITLES[4]) and 0.0 < conf <= 1.0


def test_flows_ask_nothing_at_the_console(flows, monkeypatch, capsys):
    m, pipe = flows

    def refuse(*a):
        raise AssertionError("the flow asked at the console")

    monkeypatch.setattr(builtins, "input", refuse)
    assert m.regular_prediction_method(TITLES[:3], LABELS, RULES)
    assert m.simple_pass_prediction(pipe, TITLES[:3], LABELS, RULES)[0] is not None


def test_first_instance_of_a_subclass_survives_a_collection_while_it_is_made(flows):
    import gc

    _, pipe = flows
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(3):
            cls = type("Fresh", (Veskarim.PipelinePredictionManager,), {})
            assert cls(pipe).label_map == LABELS
    finally:
        gc.set_threshold(*threshold)
