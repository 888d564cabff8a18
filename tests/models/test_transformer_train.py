"""Backward passes, training step and epoch loop of the attention classifier:
finite-difference gradients, learning a small task, and finite weights."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import Veskarim as V
from subproc_env import subprocess_env
from transformer_ref import params, smoothed_loss

TRAINED = ("output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v", "token_embedding", "pos_embedding")
FROZEN = ("W_q_fixed", "W_k_fixed", "W_v_fixed", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output_bias")


def random_model(rng, vocab=12, d=8, heads=2, classes=3, cls=V.Transformer, **kw):
    m = cls(vocab, d_model=d, n_heads=heads, num_classes=classes, weight_decay=0.0, **kw)
    for n in ("W_q", "W_k", "W_v", "output", "ffn1", "ffn2", "W_o"):
        getattr(m, n)[:] = rng.normal(size=getattr(m, n).shape) * 0.5
    # The frozen projections are the constructor's own draws (unseeded): fixed here
    # too, from a generator of their own so rng's stream stays as it was, or every
    # run would test a different model.
    fixed = np.random.default_rng(7)
    for n in ("W_q_fixed", "W_k_fixed", "W_v_fixed"):
        getattr(m, n)[:] = fixed.normal(size=getattr(m, n).shape)
    m.token_embedding[:] = rng.normal(size=m.token_embedding.shape)
    m.pos_embedding[:] = rng.normal(size=m.pos_embedding.shape) * 0.3
    return m


def numeric_grad(p, name, loss, rows=None, h=1e-6):
    g = np.zeros_like(p[name])
    for idx in np.ndindex(g.shape):
        if rows is not None and idx[0] >= rows:
            continue
        plus = {k: v.copy() for k, v in p.items()}
        minus = {k: v.copy() for k, v in p.items()}
        plus[name][idx] += h
        minus[name][idx] -= h
        g[idx] = (loss(plus) - loss(minus)) / (2 * h)
    return g


def fd_atol(num, loss_value, h=1e-6):
    """Tolerance for comparing a gradient with numeric_grad's: a relative part for
    the group's own scale, and a floor for what the central difference cannot
    resolve, the loss's rounding divided by the step (the reference loss's 1e-8
    inside the log shifts it by less). Without the floor a group whose gradient
    happens to be tiny is held to a bound below the difference's own noise."""
    return 1e-5 * np.abs(num).max() + 16 * np.finfo(float).eps * abs(loss_value) / h


def step_gradients(m, run):
    """Runs one backward pass with rate 1, no decay and no clipping; the change of
    each parameter is then minus its gradient."""
    before = params(m)
    run()
    after = params(m)
    return before, {k: before[k] - after[k] for k in before}


# ---- gradients ---------------------------------------------------------------------------------

@pytest.mark.parametrize("ids,d,heads", [
    (np.array([[3, 5, 0, 0], [1, 2, 7, 4]]), 8, 2),   # padding, two heads
    (np.array([[6, 6, 9]]), 6, 3),                     # a repeated token, three heads
    (np.array([[4]]), 4, 1),                           # one token
])
def test_dynamic_backward_matches_finite_differences(ids, d, heads):
    rng = np.random.default_rng(ids.size)
    m = random_model(rng, d=d, heads=heads)
    y = np.eye(3)[rng.integers(0, 3, size=ids.shape[0])]
    ys = y * 0.9 + 0.1 / 3
    qvr = 0.4
    probs, _ = m.forward(ids, QVR=qvr)
    before, g = step_gradients(m, lambda: m.dynamic_backward((probs - ys) / len(ys), 1.0, max_norm=1e12))
    loss = lambda p: smoothed_loss(p, ids, ys, qvr)
    for name in TRAINED:
        num = numeric_grad(before, name, loss, rows=ids.shape[1] if name == "pos_embedding" else None)
        scale = np.abs(num).max()
        np.testing.assert_allclose(g[name], num, rtol=0, atol=1e-5 * scale + 1e-9, err_msg=name)
    for name in FROZEN:
        assert np.all(g[name] == 0), name


def test_fixed_backward_matches_finite_differences_and_trains_four_matrices():
    rng = np.random.default_rng(7)
    m = random_model(rng)
    ids = np.array([[3, 5, 8, 0], [1, 2, 7, 4]])
    ys = np.eye(3)[[1, 2]] * 0.9 + 0.1 / 3
    probs, _ = m.forward(ids, QVR=-0.3)
    before, g = step_gradients(m, lambda: m.fixed_attention_backward((probs - ys) / 2, 1.0, max_norm=1e12))
    loss = lambda p: smoothed_loss(p, ids, ys, -0.3)
    for name in ("output", "ffn2", "ffn1", "W_o"):
        num = numeric_grad(before, name, loss)
        np.testing.assert_allclose(g[name], num, rtol=0, atol=1e-5 * np.abs(num).max(), err_msg=name)
    for name in ("W_q", "W_k", "W_v", "token_embedding", "pos_embedding") + FROZEN:
        assert np.all(g[name] == 0), name


def test_dropout_is_undone_with_the_scale_the_pass_used():
    rng = np.random.default_rng(3)
    m = random_model(rng, attn_dropout=0.5, ffn_dropout=0.3)
    ids = np.array([[3, 5, 8, 2, 9], [1, 2, 7, 4, 0]])
    ys = np.eye(3)[[0, 1]] * 0.9 + 0.1 / 3
    m.forward(ids, QVR=0.2)  # a first pass sets the blend weight that scales the rates
    prev = m.cache["alpha"]
    probs, _ = m.forward(ids, QVR=0.2)
    amask, fmask = m.cache["attn_drop_mask"], m.cache["ffn_drop_mask"]
    assert amask is not None and fmask is not None
    drop = (amask, 1 / (1 - 0.5 * prev), fmask, 1 / (1 - 0.3 * prev))
    before, g = step_gradients(m, lambda: m.dynamic_backward((probs - ys) / 2, 1.0, max_norm=1e12))
    loss = lambda p: smoothed_loss(p, ids, ys, 0.2, drop=drop)
    for name in ("ffn1", "W_o", "W_v"):
        num = numeric_grad(before, name, loss)
        np.testing.assert_allclose(g[name], num, rtol=0, atol=1e-5 * np.abs(num).max(), err_msg=name)


def test_embedded_pass_returns_the_input_gradient():
    rng = np.random.default_rng(5)
    m = random_model(rng)
    x = rng.normal(size=(2, 3, 8))
    ys = np.eye(3)[[0, 2]] * 0.9 + 0.1 / 3
    probs, _ = m.forward(x, QVR=0.1, embedded=True)
    pos = m.pos_embedding.copy()
    dx = m.dynamic_backward((probs - ys) / 2, 0.0, max_norm=1e12)
    p = params(m)
    num = np.zeros_like(x)
    for idx in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[idx] += 1e-6
        xm[idx] -= 1e-6
        num[idx] = (smoothed_loss(p, None, ys, 0.1, x=xp) - smoothed_loss(p, None, ys, 0.1, x=xm)) / 2e-6
    np.testing.assert_allclose(dx, num, rtol=0, atol=1e-5 * np.abs(num).max())
    np.testing.assert_array_equal(m.pos_embedding, pos)  # the table took no part in the pass


def test_clipping_limits_the_step_and_backward_needs_a_pass():
    rng = np.random.default_rng(9)
    m = V.Transformer(12, num_classes=3)
    with pytest.raises(KeyError):
        m.dynamic_backward(np.zeros((1, 3)))
    ids = np.array([[1, 2, 3]])
    probs, _ = m.forward(ids, QVR=0.0)
    before = params(m)
    norm = m.dynamic_backward((probs - np.eye(3)[[0]]) * 1e3, 0.1, max_norm=0.5)
    after = params(m)
    assert norm > 0.5
    step = math.sqrt(sum(((before[k] - after[k]) ** 2).sum() for k in ("output", "ffn2", "ffn1", "W_o", "W_q", "W_k",
                                                                        "W_v")))
    # The step is lr times the clipped gradients plus the decay term.
    assert step == pytest.approx(0.1 * 0.5, rel=1e-2)
    with pytest.raises(ValueError):
        m.dynamic_backward(np.zeros((2, 3)))


def test_non_finite_gradients_are_not_applied(capsys):
    m = V.Transformer(12, num_classes=3)
    m.forward(np.array([[1, 2, 3]]), QVR=0.0)
    before = params(m)
    m.dynamic_backward(np.array([[np.nan, 0.0, 0.0]]), 0.1)
    assert "skipping this update" in capsys.readouterr().out
    after = params(m)
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])


# ---- training step -----------------------------------------------------------------------------

def test_train_step_modes_labels_and_messages(capsys):
    m = V.Transformer(20, num_classes=4)
    ids = np.array([3, 4, 5])
    y = np.eye(4)[[2]]
    emb = m.token_embedding.copy()
    wq = m.W_q.copy()
    loss, acc = m.train_step(ids, 0, y, 0.05, QVR=0.3, mode="fixed_backward")
    assert isinstance(loss, np.float64) and acc in (0.0, 1.0)
    np.testing.assert_array_equal(m.token_embedding, emb)
    np.testing.assert_array_equal(m.W_q, wq)
    m.train_step(ids, 0, y, 0.05, QVR=0.3, y_true_smooth=0.5)
    assert "[!] y_true_smooth was scalar (0.5000) — recomputing" in capsys.readouterr().out
    assert not np.array_equal(m.token_embedding, emb) and not np.array_equal(m.W_q, wq)
    # Fewer label columns: zero columns are added; a label beyond the classes is refused.
    m.train_step(ids, 0, np.eye(2)[[1]], 0.05, QVR=0.3)
    m.train_step(ids, 0, np.array([[0, 1, 0, 0, 0, 0]]), 0.05, QVR=0.3)
    with pytest.raises(ValueError):
        m.train_step(ids, 0, np.eye(6)[[5]], 0.05, QVR=0.3)


# ---- training loop -----------------------------------------------------------------------------

def marker_task(n, rng):
    """Sequences of filler tokens 5..29 holding one marker token 1..4; the marker is the class."""
    xs, ys = [], []
    for _ in range(n):
        c = rng.integers(4)
        seq = rng.integers(5, 30, size=rng.integers(3, 11))
        seq[rng.integers(len(seq))] = 1 + c
        xs.append(seq)
        ys.append(np.eye(4)[c])
    return xs, ys


@pytest.mark.parametrize("mode,epochs,lr", [("fixed_backward", 20, 0.3), ("dynamic_backward", 10, 0.1)])
def test_training_learns_a_marker_task(mode, epochs, lr, capsys):
    rng = np.random.default_rng(1)
    xs, ys = marker_task(400, rng)
    m = V.Transformer(vocab_size=30, d_model=32, n_heads=2, num_classes=4)
    losses, accs = m.train(xs[:300], ys[:300], epochs=epochs, mode=mode, lr=lr)
    assert len(losses) == len(accs) == epochs and losses[-1] < losses[0]
    labels = m.predict(xs[300:])[0]
    assert (labels == np.argmax(ys[300:], axis=1)).mean() >= 0.95
    for name in TRAINED:
        assert np.all(np.isfinite(getattr(m, name))), name
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"[==] Starting comprehensive training for {epochs} epochs with mode: {mode}, learning rate: {lr}, schedule: cosine_warmup"
    assert out[1].startswith("[=] Epoch 0 | loss: ") and out[1].endswith("%")
    assert out[-1].startswith("[=] Epoch 10" if epochs > 10 else "[=] Epoch 0")


def test_training_stays_finite_on_one_token_samples():
    rng = np.random.default_rng(2)
    xs = [np.array([t]) for t in rng.integers(1, 9, size=20)] + [np.array([1, 2]), np.array([3, 3, 3])]
    ys = [np.eye(3)[t % 3] for t in range(len(xs))]
    m = V.Transformer(vocab_size=10, num_classes=3, attn_dropout=0.2, ffn_dropout=0.2)
    losses, accs = m.train(xs, ys, epochs=12, lr=0.5)
    assert all(math.isfinite(v) for v in losses)
    for name in TRAINED:
        assert np.all(np.isfinite(getattr(m, name))), name
    assert math.isfinite(m.cache["alpha"])
    assert np.all(np.isfinite(m.predict(np.array([[4]]))[1]))


def test_train_shapes_w_o_once_groups_and_refuses(capsys):
    m = V.Transformer(vocab_size=20, num_classes=3)
    xs = [np.array([1, 2, 3]), np.array([4, 5]), np.array([6]), np.array([7, 8, 9, 1]), np.array([2, 2])]
    ys = [np.eye(3)[i % 3] for i in range(5)]
    w_o = m.W_o.copy()
    assert m.train(xs, ys, epochs=0) == ([], [])
    assert m.encoded and not np.array_equal(m.W_o, w_o) and m.shaping.input_size == 8
    shaped = m.W_o.copy()
    count = m._forward_count
    losses, _ = m.train(xs, ys, epochs=2, mode="fixed_backward", batch_size=2)
    assert m._forward_count - count == 6  # groups of 2, 2 and 1 in each epoch
    assert not np.array_equal(m.W_o, shaped)  # trained, not reshaped
    capsys.readouterr()
    emb = [np.full((2, 8), np.nan)]
    assert m.train(emb, [np.eye(3)[0]], epochs=3, embedded=True) == (None, None)
    assert capsys.readouterr().out.strip() == (
        "[!] Transformer Training not allowed due to low AMR or invalid value, AMR: nan. Skipping training.")
    capsys.readouterr()
    with pytest.raises(ZeroDivisionError):
        m.train(xs, ys, epochs=3, schedule="step")
    assert capsys.readouterr().out == ""  # the schedule fails before the start line


def test_embedded_training_and_two_row_samples():
    rng = np.random.default_rng(6)
    m = V.Transformer(vocab_size=20, num_classes=3)
    xs = [rng.normal(size=(int(rng.integers(2, 6)), 8)) for _ in range(5)]
    ys = [np.eye(3)[i % 3] for i in range(5)]
    tok, pos = m.token_embedding.copy(), m.pos_embedding.copy()
    count = m._forward_count
    losses, accs = m.train(xs, ys, epochs=2, embedded=True, batch_size=2)
    assert m._forward_count - count == 10  # one step per entry: no grouping of embedded samples
    assert all(math.isfinite(v) for v in losses)
    np.testing.assert_array_equal(m.token_embedding, tok)
    np.testing.assert_array_equal(m.pos_embedding, pos)  # embedded passes use no table
    # A sample may itself be a batch of rows with one label row each.
    losses, accs = m.train([np.array([[1, 2, 3], [4, 5, 0]])], [np.eye(3)[[0, 1]]], epochs=1)
    assert 0.0 <= accs[0] <= 1.0 and m.cache["batch_size"] == 2


def test_backward_after_the_token_table_shrank_is_refused():
    m = V.Transformer(30, num_classes=3)
    probs, _ = m.forward(np.array([[25, 3]]), QVR=0.0)
    m.token_embedding = np.zeros((10, 8))
    w_o = m.W_o.copy()
    with pytest.raises(IndexError):
        m.dynamic_backward(probs)
    np.testing.assert_array_equal(m.W_o, w_o)


LONG_LABEL_LIST = """
import resource
import numpy as np
import Veskarim as V
m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
ids = np.array([[1, 2, 3], [4, 5, 6]])
m.train(ids, np.eye(2), epochs=1)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
m.train(ids, np.broadcast_to(np.eye(2)[:1], (1_000_000, 2)), epochs=1, batch_size={batch_size})
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("batch_size", [None, 2])
def test_labels_past_the_inputs_are_checked_but_not_kept(batch_size, tmp_path):
    """A label list far longer than the inputs (or one without end) is read to its
    end, as each label is converted, but holds no memory: a million extra labels
    would have taken about a hundred megabytes. A fresh interpreter gives the
    high-water mark of this call alone."""
    if not os.environ.get("VESKARIM_SANITIZER"):  # the sanitizer's quarantine holds freed memory for a while
        out = subprocess.run([sys.executable, "-c", LONG_LABEL_LIST.format(batch_size=batch_size)],
                             capture_output=True, text=True, env=subprocess_env(), cwd=tmp_path, timeout=120)
        assert out.returncode == 0, out.stderr
        assert int(out.stdout.split()[-1]) < 30, "megabytes the call's peak memory grew by"
    # A label past the inputs that is not numeric still fails the call.
    m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
    with pytest.raises(TypeError, match="y_true"):
        m.train([[1, 2], [3, 4]], [np.eye(2)[0], np.eye(2)[1], np.eye(2)[0], "x"], epochs=1, batch_size=batch_size)
    # A batch size that forms no groups is refused before the labels are read.
    def endless_labels():
        for _ in range(100):
            yield np.eye(2)[0]
        raise AssertionError("the labels were read before the batch size was checked")

    with pytest.raises(ValueError, match="batch_size"):
        m.train([[1, 2]], endless_labels(), epochs=1, batch_size=0)
