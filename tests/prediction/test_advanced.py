"""advanced_prediction_method over a stand-in pipeline whose outputs are
functions of each sample's own input: its paths (verified answer, vote, the
error fallback through the regular flow, the finish), the records per title,
the request forms and the mended rules."""
import threading

import numpy as np
import pytest

from advhelp import (C, FEATURES, IDS, LABEL_MAP, RULES, Manager, attention_rows, dense_rows,  # noqa: F401
                     manager, pipe, rule_label)
from predhelp import places  # noqa: F401 (fixture)

TEXTS = list(FEATURES)
REVERSE = {v: k for k, v in LABEL_MAP.items()}
VERIFIED = {"similarity": 0.97, "prediction": "work", "confidence": 0.8, "index": 2, "hit_count": 3,
            "source": "automatic_verified", "match_type": "feature_similarity"}


def run(m, **kw):
    kw.setdefault("label_map", LABEL_MAP)
    return m.advanced_prediction_method(**kw)


def set_up(pipe, m, case):
    if case == "verified":
        pipe.accurate_cache_lookup.answer = dict(VERIFIED)
    elif case == "ensemble":
        pipe.anisotropy = 0.9
    elif case == "failing stage":
        pipe.fail = "predict_proba"
    elif case == "both failing":
        pipe.fail = "predict_proba"
        m.regular_answer = "raise"
    elif case == "regular gives nothing":
        pipe.fail = "predict_proba"
        m.regular_answer = "empty"


# case, call keywords, expected label, expected confidence (None: the vote's), finish ran
PATHS = [
    ("verified", {}, "work", 0.8, False),
    ("vote", {}, None, None, False),
    ("ensemble", {}, None, None, True),
    ("missing label map", {"label_map": None}, "work", 0.66, True),
    ("failing stage", {"top_k": 5, "show_proba": True, "batch_size": 7}, "work", 0.66, True),
    ("both failing", {}, None, 0.0, True),
    ("regular gives nothing", {}, None, 0.0, True),
]


@pytest.mark.parametrize("case,kw,label,confidence,finished", PATHS, ids=[p[0] for p in PATHS])
def test_paths(manager, pipe, capsys, case, kw, label, confidence, finished):
    set_up(pipe, manager, case)
    results, chosen, conf = run(manager, titles=TEXTS, rules=RULES, **kw)
    out = capsys.readouterr().out
    if label is not None:
        assert chosen == label
    if confidence is not None:
        assert conf == confidence
    # Only a call that reaches the finish empties the pipeline's run-time cache.
    assert pipe.cache == ({} if finished else {"run": "state"})
    assert ("[🔍] Pipelines Cache Cleaned!" in out) == finished
    if case == "verified":
        # Looked up one title at a time, as the result display stores: one record per title.
        assert results == [{"title": t, "predicted": "work", "confidence": 0.8, "index": 2, "models_agree": True}
                           for t in TEXTS]
        assert pipe.accurate_cache_lookup.lookups == len(TEXTS)
        assert "predict_proba" not in pipe.calls
        assert f"[💎] Using verified cache (combined_sim=97.0%, titles={len(TEXTS)})" in out
    elif case in ("vote", "ensemble"):
        assert [r["title"] for r in results] == TEXTS
        assert chosen in LABEL_MAP and isinstance(conf, float)
        assert "[🚀] Starting Advanced Hybrid Prediction Method" in out
    else:
        call = manager.regular_calls[0]
        assert {k: call[k] for k in ("show_proba", "top_k", "batch_size", "use_transformer")} == {
            "show_proba": False, "top_k": 3, "batch_size": 2, "use_transformer": True}
        assert call["label_map"] == kw.get("label_map", LABEL_MAP)
        assert "[!] Error in advanced prediction method: " in out
        if case == "missing label map":
            assert "[!] label_map must be provided for all prediction methods!" in out
            assert "Starting Advanced Hybrid" not in out
        if results is None:
            assert chosen is None and "[= ! =] Error in all prediction method: " in out
            assert "[⚡] Final Prediction: None with confidence: 0.00%" in out
        else:
            assert results == [{"predicted": "work", "confidence": 0.66, "title": "x"}]
            # The regular flow shows and confirms its own records: the finish does not.
            assert pipe.accurate_cache_lookup.offers == [] and "PREDICTION RESULTS" not in out


def test_fallback_gets_the_rows_as_the_stages_left_them(manager, pipe):
    pipe.fail = "predict_proba"
    run(manager, titles=TEXTS, rules=RULES)
    call = manager.regular_calls[0]
    # The automatic path replaced X by the generated rows and y by the rule labels.
    np.testing.assert_array_equal(call["X"], np.array([FEATURES[t] for t in TEXTS]))
    np.testing.assert_array_equal(call["y"], [LABEL_MAP[rule_label(t)] for t in TEXTS])
    assert call["titles"] == TEXTS and call["rules"] == RULES


def test_records_per_title_carry_their_own_samples_values(manager, pipe, capsys):
    titles = [TEXTS[2], TEXTS[0], TEXTS[1], TEXTS[0]]
    results, chosen, conf = run(manager, titles=titles, rules=RULES, show_proba=True)
    assert len(results) == len(titles)
    for text, r in zip(titles, results):
        dense = dense_rows([FEATURES[text]])[0]
        att = attention_rows(np.array(IDS[text], dtype=float).reshape(1, 2, 2))[0]
        assert r["title"] == text and r["expected"] is None
        assert r["mlp_prediction"] == REVERSE[int(dense.argmax())]
        assert r["mlp_confidence"] == pytest.approx(dense.max())
        assert r["transformer_prediction"] == REVERSE[int(att.argmax())]
        assert r["transformer_confidence"] == pytest.approx(att.max())
        assert r["models_agree"] == (dense.argmax() == att.argmax())
        assert [t["label"] for t in r["mlp_top"]] == [REVERSE[k] for k in np.argsort(dense, kind="stable")[::-1]]
        assert r["predicted"] == REVERSE[r["predicted_idx"]]
    # The rule labels keep the label map's indices, and the hook trains on them,
    # as one-hot rows over the label map's classes (the classifier reads rows).
    assert pipe.training_label_map == LABEL_MAP
    np.testing.assert_array_equal(pipe.hook["y_true"], np.eye(C)[[LABEL_MAP[rule_label(t)] for t in titles]])
    assert pipe.hook["X_provided"] is None and pipe.hook["max_samples_for_focused_fit"] == len(titles)
    out = capsys.readouterr().out
    assert "[🔍] Using sequence encoding for transformer input due to low anisotropy." in out
    assert pipe.attention_training == [False]  # an inference pass, without dropout
    assert "[🎯] == PREDICTION RESULTS == " in out and chosen in LABEL_MAP and conf > 0


def test_expected_labels_are_shown_confirmed_and_charged_per_sample(manager, pipe, capsys):
    titles = [(TEXTS[0], "work"), (TEXTS[1], "break"), (TEXTS[2], "work")]
    results, chosen, conf = run(manager, titles=titles, rules=RULES)
    out = capsys.readouterr().out
    assert "[🎯] == PREDICTION RESULTS == " in out
    assert [r["expected"] for r in results] == ["work", "break", "work"]
    right = [i for i, r in enumerate(results) if r["predicted"] == r["expected"]]
    offers = pipe.accurate_cache_lookup.offers
    assert len(offers) == len(right)
    for i, offer in zip(right, offers):
        # Each confirmed answer goes with its own sample's rows.
        np.testing.assert_array_equal(offer["x"], FEATURES[titles[i][0]])
        assert offer["prediction"] == results[i]["predicted"] and offer["source"] == "automatic_verified"
    wrong = [r["predicted_idx"] for r in results if r["predicted"] != r["expected"]]
    assert manager.error_counts.sum() == len(wrong)
    assert f"📊 Accuracy: {len(right)}/3 = {len(right) / 3:.1%}" in out


def labelled_rows(n=20, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.arange(n) % C
    return X, y


@pytest.mark.parametrize("attention_leads", [False, True])
def test_rows_only_predict_the_standardised_validation_rows(manager, pipe, attention_leads):
    manager.attention_leads = attention_leads
    X, y = labelled_rows()
    Xtr, Xva, ytr, yva = manager._prepare_train_val_split(X, y, 5, 0.1, 0.3)
    mean, std = Xtr.mean(axis=0), Xtr.std(axis=0) + 1e-8
    results, chosen, conf = run(manager, X=X, y=y)
    Xs = (Xva - mean) / std
    expected, attention = dense_rows(Xs), attention_rows(Xs[:, None, :])
    assert len(results) == len(Xva)
    for r, row, att in zip(results, expected, attention):
        assert r["title"] == "Unknown" and r["expected"] == "Unknown"
        # The dense network's own rows, compared with the attention classifier's.
        assert r["mlp_confidence"] == pytest.approx(row.max())
        assert r["mlp_class"] == row.argmax() and r["trans_class"] == att.argmax()
        assert r["models_agree"] == (row.argmax() == att.argmax())
    # The hook trains on the standardised training rows with one-hot labels.
    np.testing.assert_allclose(pipe.hook["X_provided"], (Xtr - mean) / std)
    np.testing.assert_array_equal(pipe.hook["y_true"], np.eye(C)[ytr])
    assert pipe.hook["datasets"] is None


def test_labels_past_the_label_map_train_the_classifier_on_rows_of_their_own_width(manager, pipe, capsys):
    # Three classes but a two-label map: the split's one-hot encoding gives up and
    # keeps the class indices; the hook still hands the training step rows.
    X, y = labelled_rows()
    Xtr, Xva, ytr, yva = manager._prepare_train_val_split(X, y, 5, 0.1, 0.3)
    run(manager, X=X, y=y, label_map={"break": 0, "meeting": 1})
    assert "[⚠️] Warning: Y onehot encoding fails" in capsys.readouterr().out
    np.testing.assert_array_equal(pipe.hook["y_true"], np.eye(C)[ytr])


# Row shapes the standardisation meets: several features (numpy sums each
# column row after row), one feature (numpy sums it pairwise) and more rows than
# one pairwise block holds.
ROW_SHAPES = [(20, 4), (40, 1), (300, 3), (300, 1)]


@pytest.mark.parametrize("shape", ROW_SHAPES, ids=str)
def test_the_hook_trains_on_the_rows_numpy_standardises(manager, pipe, shape):
    rng = np.random.default_rng(7)
    X = rng.normal(size=shape) * 1e3 + 0.1
    y = np.arange(shape[0]) % C
    Xtr = manager._prepare_train_val_split(X, y, 5, 0.1, 0.3)[0]
    run(manager, X=X, y=y)
    # Bit for bit: the same sums in the same order.
    np.testing.assert_array_equal(pipe.hook["X_provided"], (Xtr - Xtr.mean(axis=0)) / (Xtr.std(axis=0) + 1e-8))


def test_titles_with_labelled_rows_are_predicted_on_their_own_rows(manager, pipe):
    X, y = labelled_rows(12)
    titles = [(TEXTS[i % 4], REVERSE[int(y[i])]) for i in range(12)]
    Xtr = manager._prepare_train_val_split(X, y, 5, 0.1, 0.3)[0]
    mean, std = Xtr.mean(axis=0), Xtr.std(axis=0) + 1e-8
    results, _, _ = run(manager, titles=titles, X=X, y=y, rules=RULES)
    expected = dense_rows((X - mean) / std)
    assert [r["title"] for r in results] == [t for t, _ in titles]
    for r, row in zip(results, expected):
        assert r["mlp_confidence"] == pytest.approx(row.max())


def test_titles_and_rows_of_other_counts_are_refused(manager, pipe, capsys):
    X, y = labelled_rows(12)
    run(manager, titles=TEXTS[:3], X=X, y=y)
    assert "3 titles but 12 labelled rows" in capsys.readouterr().out
    assert manager.regular_calls


FORMS = [
    # X, y, text in the error fallback (None: no fallback)
    ("[[0.5 1.5] [2.5]]", "[0. 1. 2.]", None),
    (np.array(["[1.0", "4.0]", "2.0"]), np.array(["0", "1", "2"]), None),
    ("[[0.1 0.2] ... [0.5 0.6]]", "[0 1 2]", "summarised array print"),
    ("[0.1 0.2 0.3]", "[0.5 1 2]", "labels must be whole class indices"),
    ("[0.1 0.2 x]", "[0 1 2]", "could not convert string to float: 'x'"),
    (np.empty((0, 4)), np.empty(0), "X has zero samples in the total shapes, X shapes: (0, 4)"),
]


@pytest.mark.parametrize("X,y,error", FORMS)
def test_text_forms_and_empty_rows(manager, pipe, capsys, X, y, error):
    run(manager, X=X, y=y)
    out = capsys.readouterr().out
    if error is None:
        # Text is read as a flat vector of numbers; its labels become class indices.
        assert "[⚠️] Warning: Only 3 samples provided." in out
        for refusal in ("summarised", "whole class", "could not convert", "zero samples"):
            assert refusal not in out
    else:
        assert "[!] Error in advanced prediction method: " in out and error in out
        assert manager.regular_calls


def test_texts_that_encode_to_nothing_skip_the_attention_classifier_for_that_call_only(manager, pipe, capsys):
    pipe.encode_nothing = True  # the preparation finds the rows but gives no texts
    pipe.fail = "_features_to_sequence"  # not reached: the dataset gives the sequences
    results, _, _ = run(manager, titles=TEXTS, rules=RULES)
    out = capsys.readouterr().out
    assert "[⚠️] input_encoding produced no samples" in out
    assert "Error in advanced prediction method" not in out
    assert [r["mlp_prediction"] for r in results] == [rule_label(t) for t in TEXTS]
    assert "[⚡] Running MLP-only predictions" in out
    assert "predict_proba" not in pipe.calls
    assert pipe.use_transformer is True


def test_an_unknown_label_keeps_the_votes_confidence(manager, pipe, capsys):
    # The call's label map lacks "work", the class the dense network finds.
    titles = [TEXTS[0], TEXTS[3]]
    results, chosen, conf = run(manager, titles=titles, rules=[("mail|code", "break")],
                                label_map={"break": 0, "meeting": 1}, use_transformer=False)
    out = capsys.readouterr().out
    assert [r["predicted"] for r in results] == ["unknown_2", "unknown_2"]
    assert chosen == "Unknown"
    assert conf == results[0]["confidence"]
    assert f"Frequent predicted label is Unknown with uncertain confidence: {conf:.1%}" in out


def test_an_unknown_label_is_no_certain_answer(manager, pipe, capsys):
    pipe.anisotropy = 0.9
    run(manager, titles=[TEXTS[0], TEXTS[3]], rules=[("mail|code", "break")], label_map={"break": 0, "meeting": 1},
        use_transformer=False)
    out = capsys.readouterr().out
    assert "Proper Confidence of Final chosen label" not in out
    assert "[🔍] Pipelines Cache Cleaned!" in out


def test_labels_that_are_not_texts_are_rebuilt_from_the_dense_network(manager, pipe, capsys):
    # Most rows are class 0, some class 2, which the call's label map does not name.
    rng = np.random.default_rng(5)
    cls = np.array([0] * 14 + [2] * 6)
    X = rng.normal(scale=0.2, size=(20, 4))
    X[np.arange(20), cls] += 3.0
    y = np.eye(C)[cls]  # one-hot already: the class count stays 3
    results, chosen, conf = run(manager, X=X, y=y, label_map={10: 0, 20: 1})
    out = capsys.readouterr().out
    Xtr, Xva, _, _ = manager._prepare_train_val_split(X, y, 5, 0.1, 0.3)
    probs = dense_rows((Xva - Xtr.mean(axis=0)) / (Xtr.std(axis=0) + 1e-8))
    assert (probs.argmax(axis=1) == 2).any()
    assert len(results) == len(probs)
    for r, row in zip(results, probs):
        idx = int(row.argmax()) if row.argmax() < 2 else int(row[:2].argmax())
        assert r["index"] == r["mlp_class"] == idx
        assert r["predicted"] == (10, 20)[idx] and r["confidence"] == pytest.approx(row[idx])
        assert r["title"] == "Unknown" and r["mlp_prediction"] == r["predicted"]
    assert "[⚠️] Clamping index 2 → " in out
    assert chosen == str(results[0]["predicted"]) and conf == results[0]["confidence"]


def test_the_calibrated_ensemble_keeps_every_class(manager, pipe):
    pipe.anisotropy = 0.9
    results, _, _ = run(manager, titles=[TEXTS[0], TEXTS[3]], rules=RULES)
    # Two samples, three classes: the fused rows keep class 2.
    assert [r["predicted"] for r in results] == ["work", "work"]
    assert pipe.calls.count("calibrate") == 1 + len(results)


def test_results_stage_shows_the_mean_of_vote_and_attention_mode(manager, pipe, capsys):
    results, chosen, conf = run(manager, titles=[TEXTS[0], TEXTS[0], TEXTS[1]], rules=RULES)
    out = capsys.readouterr().out
    assert results[0]["models_agree"] is False
    mode = results[0]["transformer_confidence"]
    assert f"Transformer confidence distributions: {(conf + mode) / 2:.1%}" in out


def test_large_error_tallies_still_call_for_the_ensemble(manager, pipe, capsys):
    manager.error_counts[:] = [5.0, 0.0, 0.0]
    run(manager, titles=TEXTS, rules=RULES)
    assert "[=] Ensemble method triggered by: error_rate(class=0, value=5.00)" in capsys.readouterr().out


def test_a_hybrid_result_smaller_than_the_dense_matrix_is_refused(manager, pipe, capsys):
    pipe.predict_proba = lambda ids, X, type="Hybrid", embedded=False: np.full((1, C), 1 / C)
    run(manager, titles=TEXTS, rules=RULES)
    out = capsys.readouterr().out
    assert "the hybrid probabilities have the shape (1, 3), smaller than the dense network's (4, 3)" in out


def test_two_threads_at_once(manager, pipe):
    out = [None, None]

    def call(k):
        out[k] = run(manager, titles=TEXTS[k:k + 2], rules=RULES)

    threads = [threading.Thread(target=call, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for k in range(2):
        results, chosen, conf = out[k]
        assert [r["title"] for r in results] == TEXTS[k:k + 2] and chosen in LABEL_MAP


def test_interrupts_pass_through(manager, pipe):
    def stop(**kw):
        raise KeyboardInterrupt

    pipe.transformer_utilities = stop
    with pytest.raises(KeyboardInterrupt):
        run(manager, titles=TEXTS, rules=RULES)
    assert not getattr(manager, "regular_calls", [])


@pytest.mark.parametrize("order,winner", [([1, 0, 1, 0], "break"), ([0, 1, 0, 1], "work")])
def test_equal_votes_go_to_the_first_label_met(manager, pipe, order, winner):
    pipe.use_transformer = False
    titles = [TEXTS[k] for k in order]
    results, chosen, conf = run(manager, titles=titles, rules=RULES, use_transformer=False)
    assert [r["predicted"] for r in results] == [REVERSE[int(dense_rows([FEATURES[t]])[0].argmax())] for t in titles]
    assert chosen == winner
    assert conf == results[0]["confidence"]


def test_the_ensemble_road_never_gives_a_sure_dense_network_up_for_a_less_sure_fused_row(manager, pipe):
    # The ensemble road fuses the decision target with its calibrated form; a
    # calibration that flattens the rows made every record answer a class the
    # fused row was hardly sure of, over a dense network that was sure of its own.
    pipe.anisotropy = 0.9
    pipe._calibrate_probs = lambda probs, target_preds, attn_weights, input_ids: np.full(
        np.atleast_2d(np.asarray(probs, dtype=float)).shape, 1.0 / C)
    results, _, _ = run(manager, titles=TEXTS, rules=RULES, show_proba=True)
    assert [r["title"] for r in results] == TEXTS
    for r in results:
        assert r["predicted"] == r["mlp_prediction"] and r["confidence"] == pytest.approx(r["mlp_confidence"])
        assert r["mlp_confidence"] > 1.0 / C
