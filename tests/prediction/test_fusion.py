"""Per-sample fusion: the dense network's, the attention classifier's, the
recurrent model's and the reference's rows become one decision record."""
import numpy as np
import pytest

from predhelp import manager, places  # noqa: F401 (fixtures)

MAIN_KEYS = ["is_valid", "predicted", "predicted_idx", "confidence", "mlp_class", "mlp_prediction", "mlp_confidence",
             "trans_class", "trans_prediction", "trans_confidence", "lstm_class", "lstm_confidence", "models_agree",
             "final_probs"]
NAMES = {0: "break", 1: "meeting", 2: "work"}


def row(best, conf, n=3):
    """A probability row whose largest value `conf` sits at `best`."""
    r = np.full(n, (1.0 - conf) / (n - 1))
    r[best] = conf
    return r


def fuse(manager, mlp, target, target_idx, **kw):
    kw.setdefault("reverse_map", NAMES)
    return manager._compute_sample_prediction(0, np.atleast_2d(mlp), np.atleast_2d(target), [target_idx], **kw)


def test_labels_and_class_count_defaults(manager):
    f = manager._compute_sample_prediction(0, np.array([[0.2, 0.5, 0.3]]), np.array([[0.2, 0.5, 0.3]]), [1])
    assert list(f) == MAIN_KEYS
    assert (f["predicted"], f["mlp_prediction"], f["predicted_idx"]) == ("unknown_1", "unknown_1", 1)
    assert f["trans_class"] is f["trans_prediction"] is f["lstm_class"] is f["lstm_confidence"] is None
    assert f["models_agree"] is False and f["confidence"] == 0.5
    np.testing.assert_array_equal(f["final_probs"], [0.2, 0.5, 0.3])


def test_out_of_range_dense_class_gives_the_error_form(manager):
    mlp = np.array([[0.1, 0.2, 0.7]])
    f = manager._compute_sample_prediction(0, mlp, mlp, [2], num_classes=2)
    assert list(f) == ["predicted", "confidence", "mlp_class", "predicted_idx", "models_agree", "final_probs",
                       "is_valid", "error"]
    assert f["error"] == "class_index_out_of_range(idx=2, num_classes=2)" and f["is_valid"] is False
    assert f["final_probs"] is mlp and f["predicted"] is None and f["confidence"] == 0.0


def test_equal_maxima_pick_the_lower_class(manager):
    f = fuse(manager, [0.4, 0.4, 0.2], [0.4, 0.4, 0.2], 0)
    assert f["mlp_class"] == 0 and f["mlp_prediction"] == "break"


T = np.array([0.1, 0.3, 0.6])  # the reference row, class 2 at 0.6


@pytest.mark.parametrize(
    "mlp, trans, lstm, lstm_idx, want_idx, want_conf, want_row",
    [
        # the dense network wins up to 0.95 inclusive
        (row(0, 0.95), row(1, 0.90), row(2, 0.80), 2, 0, 0.95, "mlp"),
        # above the cap the attention classifier wins
        (row(0, 0.96), row(1, 0.90), row(2, 0.80), 2, 1, 0.90, "trans"),
        # attention equal to recurrent: the recurrent branch
        (row(0, 0.5), row(1, 0.8), row(2, 0.8), 2, 2, 0.8, "lstm"),
        # recurrent above 0.95 with its own shape: the reference decides, shown with its own row
        (row(0, 0.5), row(1, 0.6), row(2, 0.98, n=4)[None], 2, 2, 0.6 * 0.98, "target"),
        # no recurrent rows, dense 0.97 above attention: the reference decides
        (row(0, 0.97), row(1, 0.5), None, None, 2, 0.6 * 0.97, "target"),
        # no recurrent rows, attention above dense: attention wins
        (row(0, 0.5), row(1, 0.7), None, None, 1, 0.7, "trans"),
    ],
    ids=["dense at cap", "dense above cap", "attention ties recurrent", "recurrent other shape",
         "dense confident, no recurrent", "attention, no recurrent"],
)
def test_rule_based_selection(manager, mlp, trans, lstm, lstm_idx, want_idx, want_conf, want_row):
    lstm_rows = None if lstm is None else np.atleast_2d(lstm)
    f = fuse(manager, mlp, T, 2, trans_probs=np.atleast_2d(trans), attn_weights=np.ones((1, 2, 3, 3)),
             lstm_probs=lstm_rows, lstm_pred_indices=None if lstm_idx is None else [lstm_idx], num_classes=3)
    assert f["predicted_idx"] == want_idx and f["predicted"] == NAMES[want_idx]
    assert f["confidence"] == pytest.approx(want_conf)
    rows = {"mlp": mlp, "trans": trans, "lstm": lstm, "target": T}
    np.testing.assert_allclose(f["final_probs"], np.ravel(rows[want_row]))
    assert f["trans_class"] == 1 and f["models_agree"] is False
    if lstm is None:
        assert f["lstm_class"] is None and f["lstm_confidence"] == f["mlp_confidence"]


def test_confident_product_takes_class_from_product(manager):
    mlp, lstm = np.array([0.5, 0.49, 0.01]), np.array([0.005, 0.99, 0.005])
    f = fuse(manager, mlp, T, 2, trans_probs=row(0, 0.3)[None], attn_weights=np.ones(1), lstm_probs=lstm[None],
             lstm_pred_indices=[1])
    product = mlp * lstm
    np.testing.assert_allclose(f["final_probs"], product)
    assert f["predicted_idx"] == 1 and f["confidence"] == pytest.approx(product[1])
    assert (f["mlp_class"], f["lstm_class"], f["lstm_confidence"]) == (0, 1, 0.99)


def test_recurrent_rows_without_classes(manager):
    lstm = row(2, 0.7)
    f = fuse(manager, row(0, 0.6), T, 2, trans_probs=row(1, 0.5)[None], attn_weights=np.ones(1), lstm_probs=lstm[None])
    # the recurrent class is the dense network's, its confidence the dense network's too: the recurrent branch
    assert (f["lstm_class"], f["lstm_confidence"], f["predicted_idx"], f["confidence"]) == (0, 0.6, 0, 0.6)
    np.testing.assert_array_equal(f["final_probs"], lstm)


def test_attention_ignored_without_weights(manager):
    f = fuse(manager, row(0, 0.6), T, 2, trans_probs=row(1, 0.9)[None])
    assert f["trans_class"] is None and f["models_agree"] is False and f["predicted_idx"] == 0


def test_one_value_attention_row_stands_for_the_reference(manager):
    f = fuse(manager, row(0, 0.6), T, 2, trans_probs=np.array([0.42]), attn_weights=np.ones(1))
    assert (f["trans_class"], f["trans_confidence"]) == (2, 0.6)


class Calibrating:
    """A pipeline whose calibration records its inputs and returns them unchanged."""

    error_decay = 0.85

    def __init__(self):
        self.calls = []

    def _calibrate_probs(self, probs, target_preds, attn_weights, input_ids):
        self.calls.append((np.array(probs), target_preds, attn_weights, input_ids))
        return np.array(probs, dtype=float)


def test_calibrated_ensemble(manager):
    pipe = manager.pipeline = Calibrating()
    mlp, trans, target = row(0, 0.6), row(1, 0.8), np.array([[0.2, 0.1, 0.7], [0.5, 0.3, 0.2]])
    attn, ids = np.ones((2, 1, 2, 2)), np.array([[3, 4], [5, 6]])
    f = manager._compute_sample_prediction(0, np.stack([mlp, mlp]), target, np.array([2, 0]),
                                           trans_probs=np.stack([trans, trans]), attn_weights=attn, input_ids=ids,
                                           need_ensemble_method=True, reverse_map=NAMES)
    (p1, t1, a1, i1), (p2, t2, a2, i2) = pipe.calls
    np.testing.assert_array_equal(p1, target)
    np.testing.assert_array_equal(t1, [2, 0])
    assert a1 is attn and i1 is ids and a2 is attn and t2 == 0
    mlp_w, trans_w = 0.6 / (0.7 + 0.8 + 1e-8), 0.8 / (0.7 + 0.8 + 1e-8)
    assert (mlp_w, trans_w) == pytest.approx((0.4, 0.53333333))
    np.testing.assert_allclose(p2, mlp_w * target[0] + trans_w * target[0])
    # class and confidence from the fused row
    assert f["predicted_idx"] == int(np.argmax(p2)) == 2 and f["confidence"] == pytest.approx(p2.max())
    assert f["models_agree"] is False and f["lstm_confidence"] is None


def test_errors_reach_the_caller(manager):
    with pytest.raises(IndexError):
        manager._compute_sample_prediction(5, np.ones((2, 3)) / 3, np.ones((2, 3)) / 3, [0, 0])
    with pytest.raises(IndexError):
        fuse(manager, row(0, 0.6), T, 7)
