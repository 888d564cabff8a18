"""The attention classifier's construction, forward pass, prediction, kernels and
attention measures, checked against a NumPy transcription."""
import math

import numpy as np
import pytest

import Veskarim as V
from transformer_ref import forward as np_forward, layer_norm as np_layer_norm, params


def model(vocab=40, d=16, heads=4, classes=5, **kw):
    return V.Transformer(vocab_size=vocab, d_model=d, n_heads=heads, num_classes=classes, **kw)


def random_ids(rng, B, S, vocab=40, pad_tail=True):
    ids = rng.integers(1, vocab, size=(B, S))
    if pad_tail:
        for b in range(B):
            ids[b, rng.integers(1, S + 1):] = 0  # padding at the end of each row
    return ids


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("d,heads,head_dim", [(8, 2, 4), (32, 4, 8), (10, 4, 2)])
def test_construction_shapes(d, heads, head_dim):
    m = V.Transformer(50, d_model=d, n_heads=heads)
    assert (m.d_model, m.n_heads, m.head_dim) == (d, heads, head_dim)
    expect = {"token_embedding": (50, d), "pos_embedding": (100, d), "W_q": (heads, d, head_dim),
              "W_k_fixed": (heads, d, head_dim), "W_o": (d, d), "ffn1": (d, 4 * d), "ffn2": (4 * d, d),
              "output": (d, 7), "output_bias": (7,), "ln1_scale": (d,), "ln2_shift": (d,)}
    for name, shape in expect.items():
        assert getattr(m, name).shape == shape, name
    assert len(m.cache) == 0 and m._forward_count == 0 and m._attn_quality_step == 0
    assert m.encoded is False and m._attn_scale is None
    assert isinstance(m.memory, V.PerHeadMemory) and m.memory.n_heads == heads and m.memory.head_dim == head_dim
    assert np.all(m.ln1_scale == 1) and np.all(m.ln2_shift == 0) and np.all(m.output_bias == 0)
    for attr in ("alpha", "_cached_attn_quality"):
        with pytest.raises(AttributeError):
            getattr(m, attr)


def test_frozen_copies_are_separate_and_views_reach_the_model():
    m = V.Transformer(20)
    np.testing.assert_array_equal(m.W_q, m.W_q_fixed)
    before = m.W_q_fixed.copy()
    m.W_q[0, 0, 0] += 1.0  # in-place edit through the view
    assert m.W_q[0, 0, 0] == before[0, 0, 0] + 1.0
    np.testing.assert_array_equal(m.W_q_fixed, before)
    with pytest.raises(ValueError):
        m.W_o = np.zeros((3, 3))
    m.token_embedding = np.zeros((30, 8))  # the vocabulary may grow
    assert m.token_embedding.shape == (30, 8)
    with pytest.raises(ZeroDivisionError):
        V.Transformer(10, n_heads=0)


# ---- forward pass against NumPy ----------------------------------------------------------------

# Inference passes run in blocks of whole samples, a feed-forward stage wider
# than 128 in slices of a block's rows: several blocks with a short last one,
# and sliced products.
@pytest.mark.parametrize("B,S,d,heads", [(3, 7, 16, 4), (1, 1, 8, 2), (4, 12, 12, 3), (37, 16, 32, 4), (9, 32, 64, 4),
                                         (7, 3, 48, 4)])
def test_forward_matches_numpy(B, S, d, heads):
    rng = np.random.default_rng(B * 100 + S)
    m = model(d=d, heads=heads)
    for name in ("ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output_bias"):
        getattr(m, name)[:] = rng.normal(size=getattr(m, name).shape)
    m.W_q[:] = rng.normal(size=m.W_q.shape) * 0.3  # trainable and frozen projections differ
    ids = random_ids(rng, B, S)
    qvr = 0.3
    probs, w = m.forward(ids, QVR=qvr, training=False)
    ref = np_forward(params(m), ids, qvr)
    np.testing.assert_allclose(probs, ref["probs"], rtol=0, atol=1e-10)
    np.testing.assert_allclose(w, ref["attn_weights"], rtol=0, atol=1e-10)
    for key in ("Q", "K", "V", "attn_output", "attn_concat", "attn_out", "x_ln1_input", "x_after_ln1", "ln1_mean",
                "ln1_var", "ffn_pre", "ffn_act", "x_ln2_input", "x_after_ln2", "ln2_var", "x_pooled", "logits"):
        np.testing.assert_allclose(m.cache[key], ref[key], rtol=0, atol=1e-10, err_msg=key)
    np.testing.assert_array_equal(m.cache["mask"], ref["mask"])
    assert m.cache["mask"].dtype == np.float32
    assert m.cache["seq_len"] == S and m.cache["batch_size"] == B
    assert m.cache["embedded_input"] is None and m.cache["attn_drop_mask"] is None
    np.testing.assert_array_equal(m.cache["x_token"], m.cache["x_attn_input"])


@pytest.mark.parametrize("B,S,embedded", [(37, 16, False), (1, 16, False), (20, 23, True)])
def test_inference_pass_equals_the_stage_by_stage_pass(B, S, embedded):
    # A pass without training runs the encoder over blocks of samples; a training
    # pass without dropout runs it stage by stage: the same numbers to the bit.
    rng = np.random.default_rng(B + S)
    m = model(vocab=60, d=32, heads=4)
    for name in ("ln1_scale", "ln2_shift", "output_bias", "W_q", "W_o", "ffn1"):
        getattr(m, name)[:] += rng.normal(size=getattr(m, name).shape) * 0.3
    x = rng.normal(size=(B, S, 32)) if embedded else random_ids(rng, B, S, vocab=60)
    staged = m.forward(x, QVR=0.3, embedded=embedded, training=True)
    keys = list(m.cache)
    arrays = {k: np.array(v) for k, v in m.cache.items() if isinstance(v, np.ndarray)}
    blocked = m.forward(x, QVR=0.3, embedded=embedded, training=False)
    for a, b in zip(blocked, staged):
        np.testing.assert_array_equal(a, b)
    assert list(m.cache) == keys
    for k, v in arrays.items():
        np.testing.assert_array_equal(m.cache[k], v, err_msg=k)


def test_embedded_pass_has_no_mask_and_pools_by_mean():
    rng = np.random.default_rng(3)
    m = model(d=8, heads=2)
    x = rng.normal(size=(5, 8))  # one sequence of 5 embedded positions
    probs, w = m.forward(x, QVR=-0.4, embedded=True, training=False)
    ref = np_forward(params(m), x=x[None], qvr=-0.4)
    np.testing.assert_allclose(probs, ref["probs"], atol=1e-10)
    assert m.cache["input_ids"] is None and m.cache["mask"] is None
    assert m.cache["embedded_input"].shape == (1, 5, 8)


def test_blend_state_across_passes():
    m = model()
    ids = np.array([[3, 4, 5]])
    # First pass of a model: previous weight 0, training pass uses quality 0.5.
    m.forward(ids, QVR=0.0)
    assert m.alpha == pytest.approx(0.95 * 0.5 + 0.025)
    assert m._attn_quality_step == 1 and m._forward_count == 1
    # An inference pass: quality = alpha * (1 - previous blended weight).
    prev = m.cache["alpha"]
    m.forward(ids, QVR=1.0, training=False)
    a = 1 / (1 + math.exp(-1.0))
    assert m._cached_attn_quality == pytest.approx(a * (1 - prev))
    assert m.cache["alpha"] == pytest.approx(0.95 * a + 0.05 * a * (1 - prev))
    assert m._attn_quality_step == 0
    # A score that is not a number falls back to 1 - consistency, from the spread of the ids.
    m.forward(ids, QVR=float("nan"), training=False)
    a = 1 / (1 + math.exp(-(1 - 1 / (1 + np.std(ids)))))
    assert m.cache["alpha"] == pytest.approx(0.95 * a + 0.05 * m._cached_attn_quality)


# ---- prediction --------------------------------------------------------------------------------

def test_predict_rows_sum_to_one_and_padding_gets_no_weight():
    rng = np.random.default_rng(11)
    m = model()
    ids = random_ids(rng, 6, 9)
    ids[0, :] = 0  # a row of padding only pools to zero: softmax of the bias
    labels, probs, w = m.predict(ids)
    assert probs.shape == (6, 5) and labels.shape == (6,)
    np.testing.assert_allclose(probs.sum(1), 1.0, atol=1e-12)
    np.testing.assert_array_equal(labels, probs.argmax(1))
    pad = ids == 0
    for b in range(1, 6):
        assert np.all(w[b][:, :, pad[b]] < 1e-300)  # hidden keys: exactly no weight
    np.testing.assert_allclose(probs[0], 1 / 5, atol=1e-12)


@pytest.mark.parametrize("ids,rows", [
    (np.array([4, 5, 6]), 1),                 # one sequence as a 1-D array
    ([[1, 2, 3], [4, 5]], 2),                  # ragged: padded, not merged into one row
    ([[7], [1, 2, 3, 4], [9, 9]], 3),
    (np.array([[5]]), 1),                      # one token
    (np.zeros((1, 0), dtype=np.int64), 1),     # an empty sequence
])
def test_predict_gives_one_row_per_sample(ids, rows):
    m = model()
    labels, probs, w = m.predict(ids)
    assert probs.shape == (rows, 5)
    assert np.all(np.isfinite(probs))
    np.testing.assert_allclose(probs.sum(1), 1.0, atol=1e-12)


def test_ragged_batch_equals_padded_batch():
    m = model()
    m2_probs = m.predict(np.array([[1, 2, 3], [4, 5, 0]]))[1]
    probs = m.predict([[1, 2, 3], [4, 5]])[1]
    np.testing.assert_allclose(probs, m2_probs, atol=1e-12)


@pytest.mark.parametrize("ids,exc", [
    (np.array([[1, 40]]), IndexError),          # beyond the vocabulary
    (np.array([[1, -1]]), IndexError),          # negative ids do not wrap around
    (np.ones((1, 101), dtype=np.int64), ValueError),  # more positions than the position table
    (np.array([[1.5, 2.0]]), IndexError),       # ids must be integers
])
def test_bad_ids_raise_clear_errors(ids, exc):
    m = model()
    with pytest.raises(exc):
        m.predict(ids)
    assert m.predict(np.ones((1, 100), dtype=np.int64))[1].shape == (1, 5)


# ---- kernels -----------------------------------------------------------------------------------

def test_layer_norm_family_matches_numpy_and_finite_differences():
    rng = np.random.default_rng(5)
    m = model()
    x, scale, shift = rng.normal(size=(2, 3, 6)), rng.normal(size=6), rng.normal(size=6)
    out, mean, var = m.layer_norm_with_cache(x, scale, shift)
    ref, rmean, rvar = np_layer_norm(x, scale, shift)
    np.testing.assert_allclose(out, ref, atol=1e-10)
    np.testing.assert_allclose(m.layer_norm(x, scale, shift), ref, atol=1e-10)
    np.testing.assert_allclose(var, rvar, atol=1e-12)
    d_out = rng.normal(size=x.shape)
    dx = m.layer_norm_backward(d_out, x, scale, shift, mean=mean, var=var)
    np.testing.assert_allclose(dx, m.layer_norm_backward(d_out, x, scale, shift), atol=1e-12)
    np.testing.assert_allclose(dx.sum(-1), 0.0, atol=1e-10)
    num, h = np.zeros_like(x), 1e-6
    for i in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[i] += h
        xm[i] -= h
        num[i] = (np.sum(d_out * m.layer_norm(xp, scale, shift)) - np.sum(d_out * m.layer_norm(xm, scale, shift))) / (2 * h)
    np.testing.assert_allclose(dx, num, rtol=1e-6, atol=1e-8)
    # Constant rows normalise to the shift.
    np.testing.assert_allclose(m.layer_norm(np.full((2, 6), 3.0), scale, shift), np.tile(shift, (2, 1)), atol=1e-12)


def test_softmax_and_attention_kernels():
    rng = np.random.default_rng(8)
    m = model()
    x = rng.normal(size=(3, 4, 5)) * 10
    e = np.exp(x - x.max(-1, keepdims=True))
    np.testing.assert_allclose(m.softmax(x), e / e.sum(-1, keepdims=True), atol=1e-10)
    Q, K, Vv = (rng.normal(size=(2, 2, 3, 4)) for _ in range(3))
    mask = np.array([[[[1, 0, 1]]], [[[1, 1, 1]]]], dtype=np.float32)
    out, w = m.attention(Q, K, Vv, mask)
    assert m._get_attn_scale(16) == 0.5  # fixed by the first call (d_k 4)
    s = np.clip(np.einsum("bhqd,bhkd->bhqk", Q, K) * 0.5, -50, 50) + (1 - mask) * -1e9
    s = np.exp(s - s.max(-1, keepdims=True))
    ref = s / (s.sum(-1, keepdims=True) + 1e-8)
    np.testing.assert_allclose(w, ref, atol=1e-12)
    np.testing.assert_allclose(out, ref @ Vv, atol=1e-12)
    assert np.all(w[0, :, :, 1] == 0)
    # Scores of 70 and 55 both clip to 50 and share the row equally.
    q = np.array([[[[1.0]]]])
    k = np.array([[[[140.0], [110.0]]]])
    _, w = model(d=2, heads=2).attention(q, k, np.ones((1, 1, 2, 1)))
    np.testing.assert_allclose(w[0, 0, 0], [0.5, 0.5], atol=1e-8)


def test_dropout_and_padding_mask():
    m = model()
    x = np.ones((50, 40))
    same, none = m.dropout(x, rate=0.5, training=False)
    assert same is x and none is None
    assert m.dropout(x, rate=0.5, alpha=0.0)[1] is None
    out, mask = m.dropout(x, rate=0.5, alpha=0.2)
    assert mask.dtype == np.float32 and set(np.unique(mask)) <= {0.0, 1.0}
    np.testing.assert_allclose(out[mask == 1], 1 / 0.9)
    assert np.all(out[mask == 0] == 0)
    np.testing.assert_array_equal(m.padding_mask_utility(np.array([[5, 0, 7]])), [[[[1, 0, 1]]]])
    np.testing.assert_array_equal(m.padding_mask_utility(np.array([[5, 0, 7]]), 7), [[[[1, 1, 0]]]])


def test_multi_head_attention_blend():
    rng = np.random.default_rng(2)
    m = model(d=8, heads=2)
    m.W_q[:] = rng.normal(size=m.W_q.shape)
    x = rng.normal(size=(2, 3, 8))
    _, w1 = m.multi_head_attention(x, alpha=1.0)
    np.testing.assert_allclose(m.cache["Q"], np.einsum("bsd,hdm->bhsm", x, m.W_q), atol=1e-12)
    m.multi_head_attention(x, alpha=0.0)
    np.testing.assert_allclose(m.cache["Q"], np.einsum("bsd,hdm->bhsm", x, m.W_q_fixed), atol=1e-12)
    with pytest.raises(TypeError):
        m.multi_head_attention(x)


# ---- scores ------------------------------------------------------------------------------------

E = 1e-5


@pytest.mark.parametrize("x,exact,rounded", [
    ([[0, 1, 2]], math.log1p(math.sqrt(5) + E) * math.log1p(math.sqrt(3) + E) + E, 1.18031),
    ([3, 4], math.log1p(5 + E) * math.log1p(math.sqrt(2) + E) + E, 1.57923),
    ([[0, 1, 2], [2, 2, 2]], math.log1p((math.sqrt(5) + math.sqrt(12)) / 2 + E) * math.log1p(math.sqrt(3) / 2 + E) + E,
     0.84098),
    (np.zeros((3, 4)), math.log1p(E) ** 2 + E, 1.00001e-5),
    ([[1, 1, 1, 1]], math.log1p(2 + E) * math.log1p(E) + E, 2.0986e-5),
    ("[1 2 3]", math.log1p(math.sqrt(14) + E) * math.log1p(math.sqrt(3) + E) + E, None),  # text, sanitised
])
def test_qvr_worked_values(x, exact, rounded):
    got = model().QVR_Encoder(x)
    assert got == pytest.approx(exact, rel=1e-12)
    if rounded is not None:
        assert got == pytest.approx(rounded, abs=5e-6)


def test_qvr_matches_numpy_on_3d_and_fallback(capsys):
    rng = np.random.default_rng(4)
    m = model()
    for shape in [(3, 4, 5), (70, 3, 5), (1003, 32, 32)]:  # the gradient's rows go through a buffer of 64 rows
        x = rng.normal(size=shape)
        g = np.gradient(x, axis=-1)
        ref = (np.log1p(np.linalg.norm(x, axis=-1).mean() + 1e-5) * np.log1p(np.linalg.norm(g, axis=-1).mean() + 1e-5)
               + 1e-5)
        assert m.QVR_Encoder(x) == pytest.approx(ref, rel=1e-12)
    y = rng.normal(size=(3, 4, 1))  # last axis too short: gradient of the (3, 4) reshape
    g = np.gradient(y.reshape(3, -1), axis=-1)
    ref = np.log1p(np.abs(y).mean() + 1e-5) * np.log1p(np.linalg.norm(g, axis=-1).mean() + 1e-5) + 1e-5
    assert m.QVR_Encoder(y) == pytest.approx(ref, rel=1e-12)
    assert V.Transformer(10, attn_dropout=0.3).QVR_Encoder([]) == 0.3
    assert "[!] X size is 0, QVR Will be replaced by minimum confidence threshold" in capsys.readouterr().out
    with pytest.raises(ValueError):
        m.QVR_Encoder(np.ones((4, 1)))


def test_qvr_reads_the_input_in_place_and_leaves_it_alone():
    # A float64 C-ordered block is scored where it lies; every other layout is
    # converted first. Each gives the score of its own values, bit for bit, and
    # the caller's array is left as it was.
    rng = np.random.default_rng(9)
    base = rng.normal(size=(130, 6, 8))
    m = model()
    want = m.QVR_Encoder(base.copy())
    layouts = [
        base,                                        # in place
        np.asfortranarray(base),                     # converted
        base.astype(np.float32).astype(np.float64),  # other values: checked against NumPy below
        base[:, :, ::-1].copy()[:, :, ::-1],         # a strided view of the same values
        base.tolist(),
    ]
    for k, x in enumerate(layouts):
        before = np.array(x, copy=True)
        got = m.QVR_Encoder(x)
        vals = np.asarray(x, dtype=float)
        g = np.gradient(vals, axis=-1)
        ref = (np.log1p(np.linalg.norm(vals, axis=-1).mean() + 1e-5)
               * np.log1p(np.linalg.norm(g, axis=-1).mean() + 1e-5) + 1e-5)
        assert got == pytest.approx(ref, rel=1e-12), k
        if k != 2:
            assert got == want, k
        assert np.array_equal(np.asarray(x), before), k
    # the block freed right after the call: the score is kept, nothing dangles
    assert m.QVR_Encoder(rng.normal(size=(64, 2, 3))) > 0


def test_qvr_is_the_same_number_on_any_count_of_threads(run_python):
    # A large input's rows are scored in pieces on the compute pool; the norms
    # still add in row order, so the score has the same bits on 1 or 4 threads.
    code = """
import numpy as np, Veskarim as V
from Veskarim import _testing as T
rng = np.random.default_rng(5)
m = V.Transformer(40, d_model=16, n_heads=4, num_classes=5)
print(T.pool_width(), *[repr(m.QVR_Encoder(rng.normal(size=s))) for s in [(1003, 32, 32), (4099, 129), (200003, 3, 1)]])
"""
    out = [run_python(code, env={"OPENBLAS_NUM_THREADS": n}) for n in ("1", "4")]
    for r in out:
        assert r.returncode == 0, r.stderr
    one, four = (r.stdout.splitlines()[-1].split() for r in out)
    assert (one[0], four[0]) == ("1", "4")
    assert one[1:] == four[1:]
    # the last of them against NumPy: the gradient of its (rows, -1) form, the norms of its own rows
    rng = np.random.default_rng(5)
    for s in [(1003, 32, 32), (4099, 129)]:
        rng.normal(size=s)
    y = rng.normal(size=(200003, 3, 1))
    g = np.gradient(y.reshape(len(y), -1), axis=-1)
    ref = np.log1p(np.abs(y).mean() + 1e-5) * np.log1p(np.linalg.norm(g, axis=-1).mean() + 1e-5) + 1e-5
    assert float(four[3]) == pytest.approx(ref, rel=1e-12)


def test_attention_quality_measures():
    m = model()
    # Worked value of the direct measure (all axes even).
    uniform = np.full((2, 2, 2, 2), 0.5)
    assert m.attention_quality_computing(uniform) == pytest.approx(0.250018, abs=1e-6)
    assert m.attention_quality_computing(uniform, QVR=0.0) == pytest.approx(0.250018, abs=1e-6)
    assert m.anisotropy_measurement(np.array([[0, 1], [2, 3]])) == pytest.approx(1 / 3 + 1e-5, abs=1e-12)
    # Robust measure against a NumPy transcription (odd axes take it).
    rng = np.random.default_rng(9)
    w = rng.random((1, 3, 5, 5))
    w /= w.sum(-1, keepdims=True)
    block = w.reshape(1, -1)[:10, :10].ravel()
    val = np.abs(np.gradient(block))
    anis = val.std() / val.mean() + 1e-5
    ent = -(w * np.log(w + 1e-5)).sum(-1)
    amr = 1 / (1 + np.exp(-0.7))
    qualified = (1 - amr) + 1e-5 * anis
    ref = qualified * (1 - ent.mean() / np.log(5)) + qualified * w.max(-1).mean() + anis * min(1, w.var() * 5)
    assert m.robust_attention_quality_computing(w, QVR=0.7) == pytest.approx(np.clip(ref, 0, 1), rel=1e-12)
    assert m.attention_quality_computing(w, QVR=0.7) == pytest.approx(np.clip(ref, 0, 1), rel=1e-12)
    # A mask renormalises the rows before the measure.
    mask = np.array([[[[1, 1, 1, 1, 0]]]], dtype=np.float32)
    mw = w * mask
    mw = mw / (mw.sum(-1, keepdims=True) + 1e-5)
    assert m.attention_quality_computing(w, QVR=0.7, mask=mask) == pytest.approx(
        m.robust_attention_quality_computing(mw, QVR=0.7), rel=1e-12)
    with pytest.raises(ValueError):
        m.attention_quality_computing(w[0])


def test_uniform_maps_do_not_poison_the_blend_weight():
    # One-token samples give uniform (1, H, 1, 1) maps whose quality is not a
    # number; every tenth training pass measures it.
    m = model()
    for _ in range(25):
        m.forward(np.array([[7]]), QVR=0.5)
    assert math.isfinite(m.cache["alpha"]) and math.isfinite(getattr(m, "_cached_attn_quality", 0.5))
    probs = m.predict(np.array([[7, 8]]))[1]
    assert np.all(np.isfinite(probs))


# ---- cache pruning -----------------------------------------------------------------------------

def test_cache_pruning_rules():
    m = model()
    c = m.cache
    for k in ("attn_weights_f3", "probs_f4", "attn_weights_f5", "probs_f10", "x_f1_f2", "x_fabc", "x_f", "x_f-3",
              "latest_probs", "latest_foo", "latest_mask", "latest_ffn_out", "plain"):
        c[k] = 1
    c["mask_f7"] = 2
    m._forward_count = 10
    m._clear_forward_cache()
    assert set(c.keys()) == {"attn_weights_f5", "probs_f10", "x_f1_f2", "x_fabc", "x_f", "latest_probs",
                             "latest_foo", "latest_mask", "latest_ffn_out", "plain", "mask_f7"}
    m._forward_count = 20
    m._clear_forward_cache(keep_essential=False)
    assert "latest_probs" in c and "probs_f10" not in c
    m._clear_forward_cache(max_age_forward_passes=0)
    assert "latest_probs" not in c and "latest_mask" not in c and "latest_foo" in c
    # A forward pass leaves the other keys in place and writes its own.
    m.forward(np.array([[1, 2]]))
    assert "plain" in c and "probs" in c
    del c["plain"]
    assert "plain" not in c


# ---- input handling and sanitiser --------------------------------------------------------------

def test_handle_indices_and_sanitiser():
    m = model()
    a = np.array([[1, 2]], dtype=np.int64)
    assert m._handle_indices(a) is a
    assert m._handle_indices([[1, 2], [3, 4]]).dtype == np.int64
    np.testing.assert_array_equal(m._handle_indices([[1, 2, 3], [4, 5]]), [[1, 2, 3], [4, 5, 0]])
    np.testing.assert_array_equal(m._handle_indices(([1, (2, 3)], [4])), [[1, 2, 3], [4, 0, 0]])
    assert m._handle_indices([]).dtype == np.float64
    s = m._sanitize_string_chars
    np.testing.assert_array_equal(s("[0.1 0.2 ... 0.9]"), [0.1, 0.2, 0.9])
    np.testing.assert_array_equal(s("1 2 x 3"), [1.0, 2.0])
    np.testing.assert_array_equal(s("1, 2, 3"), [1.0])
    np.testing.assert_array_equal(s(np.array([["[1 2]", "3"], ["NaN", "4 ..."]])), [1, 2, 3, 4])
    lst = ["1", "2"]
    assert s(lst) is lst
    with pytest.raises(ValueError):
        s(np.array(["abc"]))


# ---- schedules and batch utilities -------------------------------------------------------------

@pytest.mark.parametrize("schedule,epochs,epoch,rate", [
    ("cosine_warmup", 100, 0, 0.001), ("cosine_warmup", 100, 9, 0.01), ("cosine_warmup", 100, 55, 0.005),
    ("cosine_warmup", 100, 99, 3.0458649045211896e-06), ("cosine_warmup", 5, 1, 0.009045084971874737),
    ("step", 100, 30, 0.005), ("step", 100, 90, 0.00125), ("step", 4, 3, 0.00125), ("other", 7, 3, 0.01),
])
def test_learning_rate_schedules(schedule, epochs, epoch, rate):
    assert model().learning_rate_warm_up(epoch, epochs, 0.01, schedule) == pytest.approx(rate, rel=1e-12)


def _python_rate(epoch, epochs, lr, warmup_frac):
    # the warm-up schedule with Python's own integers, which never overflow
    warmup = int(epochs * warmup_frac)
    if epoch < warmup:
        return lr * (epoch + 1) / warmup
    return lr * 0.5 * (1 + math.cos(math.pi * ((epoch - warmup) / (epochs - warmup))))


@pytest.mark.parametrize("epoch,epochs,warmup_frac,error", [
    (-2**63, 2, 0.1, ZeroDivisionError), (-2**63, 20, 0.1, None), (2**63 - 1, 2, 0.1, None), (5, 2**63 - 1, 0.1, None), (5, -2**63, 0.5, None),
    (2, 10, 1e300, None), (2, 10, -1e300, None), (2, 10, math.inf, OverflowError), (2, 10, math.nan, ValueError),
])
def test_warmup_schedule_at_extreme_values(epoch, epochs, warmup_frac, error):
    m = model()
    if error:
        with pytest.raises(error):
            m.learning_rate_warm_up(epoch, epochs, 0.01, "cosine_warmup", warmup_frac)
    else:
        assert m.learning_rate_warm_up(epoch, epochs, 0.01, "cosine_warmup", warmup_frac) == pytest.approx(
            _python_rate(epoch, epochs, 0.01, warmup_frac), rel=1e-9, abs=1e-300)


def test_schedule_errors_and_utilities():
    m = model()
    with pytest.raises(ZeroDivisionError):
        m.learning_rate_warm_up(0, 3, 0.01, "step")
    np.testing.assert_allclose(m.smoothing_labels_utility(np.eye(7)[[2]])[0, [2, 0]],
                               [0.9142857142857143, 0.014285714285714287])
    np.testing.assert_allclose(m.smoothing_labels_utility(np.array([1.0, 0.0])), [1.0, 0.1])
    padded = m.batch_padding_utility([[1, 2, 3], [4], [5, 6]], pad_token_id=5)
    assert padded.dtype == np.int32
    np.testing.assert_array_equal(padded, [[1, 2, 3], [4, 5, 5], [5, 6, 5]])
    g = {"a": np.full(4, 3.0), "b": np.full(2, 4.0)}
    arr = g["a"]
    out, norm = m.clip_gradients(g, max_norm=1.0)
    assert norm == pytest.approx(math.sqrt(36 + 32)) and out["a"] is arr
    assert np.sqrt(sum((v ** 2).sum() for v in out.values())) == pytest.approx(1.0, rel=1e-5)
    with pytest.raises(TypeError):
        m.clip_gradients([np.ones(2)])
    p = np.ones(3)
    np.testing.assert_allclose(m.apply_update(p, np.zeros(3), 0.01), 1 - 1e-6)


def _first_items(items, limit=100):
    """The items, failing the test when read past the first `limit` of them (a
    group that is refused must be refused at its first item, not read to its end)."""
    for i, x in enumerate(items):
        if i >= limit:
            raise AssertionError("the group was read on past its first items")
        yield x


class _EndlessNumbers:
    """Numbers at every index (read by the old sequence protocol, which never ends
    here) and a length that raises."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i >= 100:
            raise AssertionError("the group was read on past its first items")
        return 1.0


# Groups whose items are not token sequences: refused at the first such item.
BAD_PADDING_GROUPS = [
    ("the numbers of a huge 1-d array", lambda: _first_items(np.broadcast_to(np.zeros(1), (2**40,))), TypeError,
     "has no len"),
    ("an object yielding numbers without end", _EndlessNumbers, TypeError, "has no len"),
    ("a number after a sequence", lambda: [[1, 2], 3], TypeError, "has no len"),
    ("0-d arrays", lambda: _first_items(iter(lambda: np.array(3), None)), TypeError, "unsized"),
    ("an item whose length raises", lambda: [[1], _EndlessNumbers()], RuntimeError, "no length"),
    ("a sequence of two axes", lambda: [[1, 2], np.ones((2, 2))], ValueError, r"shape \(2, 2\)"),
    ("nested rows", lambda: [[[1], [2]]], ValueError, r"shape \(2, 1\)"),
]


@pytest.mark.parametrize("case,group,error,match", BAD_PADDING_GROUPS, ids=[c[0] for c in BAD_PADDING_GROUPS])
def test_padding_refuses_items_that_are_not_sequences(case, group, error, match):
    m = model()
    with pytest.raises(error, match=match):
        m.batch_padding_utility(group())
    # Sequences of any kind with a length still pad, read as they come.
    rows = (np.array([1, 2]), [3], range(4), (5, 6))
    np.testing.assert_array_equal(m.batch_padding_utility(_first_items(rows), pad_token_id=9),
                                  [[1, 2, 9, 9], [3, 9, 9, 9], [0, 1, 2, 3], [5, 6, 9, 9]])


def _cyclic():
    ids = [1, 2]
    ids.append(ids)
    return ids


# Token ids that hold themselves: refused as nested too deeply, never an endless descent.
CYCLIC_IDS = [
    ("_handle_indices", lambda m: m._handle_indices(_cyclic())),
    ("forward", lambda m: m.forward(_cyclic())),
    ("predict", lambda m: m.predict(_cyclic())),
    ("a cyclic row in a ragged batch", lambda m: m.predict([[1, 2], [3, _cyclic()]])),
]


@pytest.mark.parametrize("case,call", CYCLIC_IDS, ids=[c[0] for c in CYCLIC_IDS])
def test_token_ids_that_hold_themselves_are_refused(case, call):
    m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
    with pytest.raises(ValueError, match="nested too deeply"):
        call(m)
