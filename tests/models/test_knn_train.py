"""Backward passes and training of the memory-augmented attention classifier:
central differences of the step's loss for every trained group (the gate logits
and the memory's share of the query projections included), joint clipping, the
non-finite skip, and learning a small task with an empty and a filled memory."""
import math

import numpy as np
import pytest

import Veskarim as V
import knn_ref
import transformer_ref as ref
from test_knn_transformer import knn_model, write
from test_transformer_train import fd_atol, marker_task, numeric_grad

GROUPS = ("output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v", "mem_gate")
FIXED_GROUPS = ("output", "ffn2", "ffn1", "W_o", "mem_gate")
FROZEN = ("W_q_fixed", "W_k_fixed", "W_v_fixed", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output_bias")


def frozen_slots(m):
    """The neighbours the last pass retrieved: the step's loss as a function of the
    weights keeps them (the neighbour choice is locally constant)."""
    return tuple(m.cache[k] for k in ("K_mem", "V_mem", "mem_mask"))


def changes(m, run):
    before = knn_ref.params(m)
    out = run()
    after = knn_ref.params(m)
    return before, {k: before[k] - after[k] for k in before}, out


def filled(rng, min_nb=None, **kw):
    m = knn_model(rng, memory_k=4, **({} if min_nb is None else {"memory_min_neighbors": min_nb}), **kw)
    m.mem_gate[:] = [0.6, -0.2]
    write(m, rng, [6, 1])  # head 0 finds four neighbours (gated), head 1 one (gated only with min 0 or 1)
    return m


@pytest.mark.parametrize("min_nb", [None, 0])
def test_dynamic_backward_matches_finite_differences(min_nb):
    rng = np.random.default_rng(31)
    m = filled(rng, min_nb)
    ids = np.array([[3, 5, 8, 0], [1, 2, 7, 4]])
    ys = np.eye(3)[[1, 2]] * 0.9 + 0.1 / 3
    qvr = 0.4  # blend weight sigmoid(0.4): projection and input gradients go through the blend
    probs, _ = m.forward(ids, QVR=qvr)
    assert m.cache["has_memory"][:, 0].all() and m.cache["mem_weights"].any()
    attend = knn_ref.knn_attend(frozen_slots(m), m.memory_min_neighbors)
    before, g, norm = changes(m, lambda: m.dynamic_backward((probs - ys) / 2, 1.0, max_norm=1e12))
    loss = lambda p: ref.smoothed_loss(p, ids, ys, qvr, attend=attend)
    for name in GROUPS + ("token_embedding", "pos_embedding"):
        num = numeric_grad(before, name, loss, rows=ids.shape[1] if name == "pos_embedding" else None)
        np.testing.assert_allclose(g[name], num, rtol=0, atol=fd_atol(num, loss(before)), err_msg=name)
    for name in FROZEN:
        assert np.all(g[name] == 0), name
    # The returned norm is the joint norm of the eight groups, the gate's included.
    assert norm == pytest.approx(math.sqrt(sum((g[k] ** 2).sum() for k in GROUPS)), rel=1e-10)


def test_memory_path_reaches_the_query_weights_and_the_embedded_input():
    rng = np.random.default_rng(32)
    m = filled(rng, min_nb=0)
    x = rng.normal(size=(2, 3, 8))
    ys = np.eye(3)[[0, 2]] * 0.9 + 0.1 / 3
    probs, _ = m.forward(x, QVR=-0.2, embedded=True)
    slots = frozen_slots(m)
    attend = knn_ref.knn_attend(slots, 0)
    before, g, dx = changes(m, lambda: m.dynamic_backward((probs - ys) / 2, 1.0, max_norm=1e12))
    loss = lambda p, x=x: ref.smoothed_loss(p, None, ys, -0.2, x=x, attend=attend)
    num = np.zeros_like(x)
    for idx in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[idx] += 1e-6
        xm[idx] -= 1e-6
        num[idx] = (loss(before, xp) - loss(before, xm)) / 2e-6
    np.testing.assert_allclose(dx, num, rtol=0, atol=fd_atol(num, loss(before, x)))
    # Without the memory's query gradient, W_q's step would differ.
    no_memory = knn_ref.knn_attend((slots[0], slots[1], np.zeros_like(slots[2])), 0)
    num_q = numeric_grad(before, "W_q", loss)
    num_local = numeric_grad(before, "W_q", lambda p: ref.smoothed_loss(p, None, ys, -0.2, x=x, attend=no_memory))
    np.testing.assert_allclose(g["W_q"], num_q, rtol=0, atol=fd_atol(num_q, loss(before)))
    assert np.abs(num_q - num_local).max() > 1e-3 * np.abs(num_q).max()
    np.testing.assert_array_equal(g["token_embedding"], 0)


def test_fixed_backward_matches_finite_differences_and_trains_five_groups():
    rng = np.random.default_rng(33)
    m = filled(rng)
    ids = np.array([[3, 5, 8, 0], [1, 2, 7, 4]])
    ys = np.eye(3)[[1, 0]] * 0.9 + 0.1 / 3
    probs, _ = m.forward(ids, QVR=-0.3)
    attend = knn_ref.knn_attend(frozen_slots(m), m.memory_min_neighbors)
    before, g, norm = changes(m, lambda: m.fixed_attention_backward((probs - ys) / 2, 1.0, max_norm=1e12))
    assert norm.shape == (2, 4, 8)  # the gradient at the attention output
    loss = lambda p: ref.smoothed_loss(p, ids, ys, -0.3, attend=attend)
    for name in FIXED_GROUPS:
        num = numeric_grad(before, name, loss)
        np.testing.assert_allclose(g[name], num, rtol=0, atol=fd_atol(num, loss(before)), err_msg=name)
    assert g["mem_gate"][0] != 0 and g["mem_gate"][1] == 0
    for name in ("W_q", "W_k", "W_v", "token_embedding", "pos_embedding") + FROZEN:
        assert np.all(g[name] == 0), name


@pytest.mark.parametrize("mode", ["fixed_backward", "dynamic_backward"])
def test_gate_gradient_is_clipped_with_the_others(mode):
    rng = np.random.default_rng(34)
    ids = np.array([[3, 5, 8, 0], [1, 2, 7, 4]])
    d_logits = np.array([[0.3, -0.5, 0.2], [-0.4, 0.1, 0.3]])
    m = filled(rng, min_nb=0)
    start = {k: getattr(m, k).copy() for k in knn_ref.params(m)}
    steps = {}
    for limit in (1e12, 0.05):
        for k, v in start.items():
            setattr(m, k, v)
        m.forward(ids, QVR=0.1)
        run = m.fixed_attention_backward if mode == "fixed_backward" else m.dynamic_backward
        _, g, _ = changes(m, lambda: run(d_logits, 1.0, max_norm=limit))
        steps[limit] = g
    trained = FIXED_GROUPS if mode == "fixed_backward" else GROUPS
    norm = math.sqrt(sum((steps[1e12][k] ** 2).sum() for k in trained))
    assert norm > 0.05
    for k in trained:
        np.testing.assert_allclose(steps[0.05][k], steps[1e12][k] * 0.05 / (norm + 1e-6), rtol=1e-9, atol=1e-15,
                                   err_msg=k)


def test_empty_memory_gate_moves_by_decay_alone():
    rng = np.random.default_rng(36)
    m = V.KNNAugmentedTransformer(12, num_classes=3, weight_decay=0.01)
    ids = np.array([[1, 2, 3]])
    for mode in ("fixed_backward", None):
        gate = m.mem_gate.copy()
        m.train_step(ids, 0, np.eye(3)[[1]], 0.5, QVR=0.0, mode=mode)
        np.testing.assert_allclose(m.mem_gate, gate * (1 - 0.5 * 0.01), rtol=1e-15)


def test_non_finite_gradients_leave_every_group_unchanged(capsys):
    rng = np.random.default_rng(37)
    m = filled(rng)
    ids = np.array([[1, 2, 3]])
    for run in (m.dynamic_backward, m.fixed_attention_backward):
        m.forward(ids, QVR=0.0)
        before = knn_ref.params(m)
        run(np.array([[np.nan, 0.0, 0.0]]), 0.1)
        assert "skipping this update" in capsys.readouterr().out
        for k, v in knn_ref.params(m).items():
            np.testing.assert_array_equal(v, before[k], err_msg=k)
    # A gate logit set to NaN by the host poisons only the gated heads' outputs; the step is skipped.
    m.mem_gate[0] = np.nan
    before = knn_ref.params(m)
    loss, _ = m.train_step(ids, 0, np.eye(3)[[0]], 0.1, QVR=0.0)
    assert math.isnan(loss) and "skipping this update" in capsys.readouterr().out
    for k, v in knn_ref.params(m).items():
        np.testing.assert_array_equal(v, before[k], err_msg=k)


@pytest.mark.parametrize("labels,ok", [
    (np.eye(2)[[1]], True),                      # fewer columns: zero columns added
    (np.array([[0, 1, 0, 0, 0, 0]]), True),      # surplus columns without a label in them: cut
    (np.eye(6)[[5]], False),                     # a label beyond the classes: refused, nothing changes
])
def test_train_step_aligns_or_refuses_label_columns(labels, ok):
    m = V.KNNAugmentedTransformer(20, num_classes=4)
    before = knn_ref.params(m)
    if ok:
        loss, acc = m.train_step(np.array([3, 4, 5]), 0, labels, 0.05, QVR=0.3)
        assert math.isfinite(loss) and acc in (0.0, 1.0)
    else:
        with pytest.raises(ValueError):
            m.train_step(np.array([3, 4, 5]), 0, labels, 0.05, QVR=0.3)
        for k, v in knn_ref.params(m).items():
            np.testing.assert_array_equal(v, before[k], err_msg=k)


# ---- the training loop ---------------------------------------------------------------------------

def fill_from_passes(m, xs, batch=50):
    """Fills the memory with the keys and values of the model's own passes over xs."""
    for i in range(0, len(xs), batch):
        m.forward(xs[i:i + batch], QVR=0.0, training=False)
        m.memory.write(m.cache["K"], m.cache["V"])


@pytest.mark.parametrize("memory", ["empty", "filled"])
@pytest.mark.parametrize("mode,epochs,lr", [("fixed_backward", 20, 0.3), ("dynamic_backward", 10, 0.1)])
def test_training_learns_a_marker_task(mode, epochs, lr, memory, capsys):
    rng = np.random.default_rng(1)
    xs, ys = marker_task(400, rng)
    m = V.KNNAugmentedTransformer(vocab_size=30, d_model=32, n_heads=2, num_classes=4)
    if memory == "filled":
        fill_from_passes(m, xs[:300])
        assert min(m.memory._count) >= 2000
    gate = m.mem_gate.copy()
    losses, accs = m.train(xs[:300], ys[:300], epochs=epochs, mode=mode, lr=lr)
    assert len(losses) == len(accs) == epochs and losses[-1] < losses[0]
    labels = m.predict(xs[300:])[0]
    assert (labels == np.argmax(ys[300:], axis=1)).mean() >= 0.95
    for name in GROUPS + ("token_embedding", "pos_embedding"):
        assert np.all(np.isfinite(getattr(m, name))), name
    # With an empty memory no gradient reaches the gate: weight decay alone, once per step.
    rates = [m.learning_rate_warm_up(e, epochs, lr) for e in range(epochs)]
    decayed = gate * np.prod([(1 - r * 1e-4) ** 300 for r in rates])
    if memory == "filled":
        assert m.cache["has_memory"].any() and np.abs(m.mem_gate - decayed).max() > 1e-3
    else:
        np.testing.assert_allclose(m.mem_gate, decayed, rtol=1e-12)
    assert capsys.readouterr().out.splitlines()[0].startswith("[==] Starting comprehensive training for ")
