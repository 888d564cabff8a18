"""The memory-augmented attention classifier: construction, the gated memory
attention against a NumPy transcription, the empty memory against the base
classifier, the memory attention's and the gate's gradients, and predict's
write switch."""
import threading

import numpy as np
import pytest

import Veskarim as V
import knn_ref
import transformer_ref as ref
from test_transformer_train import random_model

SHARED = ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
          "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias")
MEMORY_KEYS = ("local_out", "K_mem", "V_mem", "mem_mask", "mem_out", "mem_weights", "gate", "has_memory")


def knn_model(rng, **kw):
    return random_model(rng, cls=V.KNNAugmentedTransformer, **kw)


def write(m, rng, counts, scale=1.5):
    """Writes counts[h] random entries into head h (counts non-increasing: a write
    reaches a leading run of heads) and returns each head's keys and values."""
    dh = m.head_dim
    keys, values = [[] for _ in counts], [[] for _ in counts]
    for j in range(len(counts), 0, -1):
        n = counts[j - 1] - (counts[j] if j < len(counts) else 0)
        if n <= 0:
            continue
        K = rng.normal(size=(1, j, n, dh)) * scale
        Vv = rng.normal(size=(1, j, n, dh))
        m.memory.write(K, Vv)
        for h in range(j):
            keys[h].extend(K[0, h])
            values[h].extend(Vv[0, h])
    return keys, values


# ---- construction --------------------------------------------------------------------------------

@pytest.mark.parametrize("kw,min_nb", [
    ({}, 4), ({"memory_k": 1}, 1), ({"memory_k": 3}, 1), ({"memory_k": 0}, 1), ({"memory_k": 9}, 4),
    ({"memory_min_neighbors": 7}, 7), ({"memory_k": 2, "memory_min_neighbors": 0}, 0),
])
def test_construction_settings(kw, min_nb):
    m = V.KNNAugmentedTransformer(50, d_model=12, n_heads=3, num_classes=5, **kw)
    assert isinstance(m, V.Transformer) and m.head_dim == 4
    assert m.memory_min_neighbors == min_nb and m.memory_k == kw.get("memory_k", 8)
    np.testing.assert_array_equal(m.mem_gate, [3.0, 3.0, 3.0])
    assert m.memory_write_enabled is True
    mem = m.memory
    assert (mem.n_heads, mem.head_dim, mem.capacity, mem.memory_k, mem.metric) == (3, 4, 4000, kw.get("memory_k", 8),
                                                                                    "euclidean")
    assert m.output.shape == (12, 5) and m.W_q.shape == (3, 12, 4)


def test_constructor_keywords_and_refusals():
    m = V.KNNAugmentedTransformer(20, 8, 2, 3, 0.05, memory_capacity=10, memory_k=3, memory_metric="cosine",
                                  mem_gate_init_bias=-1.5)
    assert (m.memory.capacity, m.memory.memory_k, m.memory.metric) == (10, 3, "cosine")
    assert m.transformer_lr == 0.05 and m.output.shape == (8, 3)
    np.testing.assert_array_equal(m.mem_gate, [-1.5, -1.5])
    with pytest.raises(TypeError):
        V.KNNAugmentedTransformer(20, 8, 2, 3, 0.05, 0.0, 0.0, 1e-4, 10)  # the memory settings are keywords
    with pytest.raises(ValueError):
        V.KNNAugmentedTransformer(20, mem_gate_init_bias=float("nan"))
    with pytest.raises(ValueError):
        V.KNNAugmentedTransformer(20, memory_k=-1)
    # mem_gate is a parameter like the others: a writable view, shape fixed.
    m.mem_gate[0] = 0.25
    m.mem_gate = np.array([1.0, 2.0])
    np.testing.assert_array_equal(m.mem_gate, [1.0, 2.0])
    with pytest.raises(ValueError):
        m.mem_gate = np.zeros(3)


# ---- the empty memory ----------------------------------------------------------------------------

def twins(rng, **kw):
    base = random_model(rng, **kw)
    knn = knn_model(rng, **kw)
    for name in SHARED:
        getattr(knn, name)[:] = getattr(base, name)
    return base, knn


def assert_same_cache(base, knn):
    for key in base.cache.keys():
        a, b = base.cache[key], knn.cache[key]
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype, key
            np.testing.assert_allclose(b, a, rtol=0, atol=1e-12, err_msg=key)
        else:
            assert a == b, key


@pytest.mark.parametrize("embedded", [False, True])
def test_empty_memory_computes_what_the_base_computes(embedded):
    rng = np.random.default_rng(11)
    base, knn = twins(rng, d=8, heads=2)
    ids = np.array([[3, 5, 0, 0], [1, 2, 7, 4], [9, 9, 9, 0]])
    x = rng.normal(size=(3, 4, 8)) if embedded else ids
    for m in (base, knn):
        m.forward(x, QVR=0.3, embedded=embedded)  # a first pass sets the blend state
    pb, wb = base.forward(x, QVR=0.3, embedded=embedded)
    pk, wk = knn.forward(x, QVR=0.3, embedded=embedded)
    np.testing.assert_allclose(pk, pb, rtol=0, atol=1e-12)
    np.testing.assert_allclose(wk, wb, rtol=0, atol=1e-12)
    assert_same_cache(base, knn)
    # The memory path: nothing retrieved, the gate applies nowhere.
    c = knn.cache
    for key in ("K_mem", "V_mem", "mem_mask", "mem_out", "mem_weights", "has_memory"):
        assert not np.any(c[key]), key
    assert c["K_mem"].dtype == c["mem_mask"].dtype == c["has_memory"].dtype == np.float32
    assert c["K_mem"].shape == (3, 2, 4, 8, 4) and c["has_memory"].shape == (3, 2, 4, 1)
    np.testing.assert_allclose(c["gate"], np.full((1, 2, 1, 1), knn_ref.sigmoid(3.0)), rtol=0, atol=1e-15)
    np.testing.assert_array_equal(c["local_out"], c["attn_output"])
    # Predictions and one training step of each pass stay equal.
    for got, want in zip(knn.predict(x, embedded=embedded), base.predict(x, embedded=embedded)):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    y = np.eye(3)[[0, 2, 1]]
    gate = knn.mem_gate.copy()
    for mode in ("fixed_backward", None):
        rb = base.train_step(x, 0, y, 0.1, QVR=0.2, mode=mode, embedded=embedded)
        rk = knn.train_step(x, 0, y, 0.1, QVR=0.2, mode=mode, embedded=embedded)
        np.testing.assert_allclose(rk, rb, rtol=0, atol=1e-12)
    for name in SHARED:
        np.testing.assert_allclose(getattr(knn, name), getattr(base, name), rtol=0, atol=1e-12, err_msg=name)
    np.testing.assert_array_equal(knn.mem_gate, gate)  # no gradient, no decay (weight_decay 0)


# ---- the gated memory attention ------------------------------------------------------------------

@pytest.mark.parametrize("min_nb,gated_heads", [
    (None, [True, False]),   # default 2 of k=4: head 0 holds 3 entries, head 1 one
    (3, [True, False]),      # exactly the neighbours head 0 finds
    (4, [False, False]),     # one more than head 0 finds
    (5, [False, False]),     # above memory_k: never
    (0, [True, True]),       # everywhere
])
def test_attention_step_matches_numpy(min_nb, gated_heads):
    rng = np.random.default_rng(21)
    kw = {"memory_k": 4} if min_nb is None else {"memory_k": 4, "memory_min_neighbors": min_nb}
    m = knn_model(rng, **kw)
    m.mem_gate[:] = [0.7, -0.4]
    keys, values = write(m, rng, [3, 1])
    ids = np.array([[3, 5, 8, 0], [1, 2, 7, 4]])
    probs, w = m.forward(ids, QVR=0.4)
    slots = lambda Q: knn_ref.nearest_slots(Q, keys, values, 4)
    want = ref.forward(knn_ref.params(m), ids, 0.4, attend=knn_ref.knn_attend(slots, m.memory_min_neighbors))
    c = m.cache
    for key in ("K_mem", "V_mem", "mem_mask"):
        np.testing.assert_array_equal(c[key], want[key], err_msg=key)
    for key in ("Q", "K", "V", "local_out", "attn_weights", "mem_out", "mem_weights", "gate", "has_memory",
                "attn_output", "attn_concat", "attn_out", "x_pooled", "probs"):
        np.testing.assert_allclose(c[key], want[key], rtol=0, atol=1e-10, err_msg=key)
    np.testing.assert_allclose(probs, want["probs"], rtol=0, atol=1e-10)
    np.testing.assert_array_equal(w, c["attn_weights"])
    assert [bool(c["has_memory"][:, h].all()) for h in range(2)] == gated_heads
    assert [bool(c["has_memory"][:, h].any()) for h in range(2)] == gated_heads
    # Where the gate does not apply, the head output is the ordinary attention's, exactly.
    for h, on in enumerate(gated_heads):
        if not on:
            np.testing.assert_array_equal(c["attn_output"][:, h], c["local_out"][:, h])
    # The cache shows the attention keys in the order the step writes them.
    keys_in_order = [k for k in c.keys() if k in MEMORY_KEYS + ("Q", "K", "V", "x_attn_input", "attn_weights",
                                                                  "attn_output", "attn_concat", "attn_out")]
    assert keys_in_order == ["Q", "K", "V", "x_attn_input", "local_out", "attn_weights", "K_mem", "V_mem",
                             "mem_mask", "mem_out", "mem_weights", "gate", "has_memory", "attn_output",
                             "attn_concat", "attn_out"]


def test_min_neighbors_zero_gates_an_empty_memory():
    rng = np.random.default_rng(4)
    m = knn_model(rng, memory_min_neighbors=0)
    ids = np.array([[1, 2, 3]])
    m.forward(ids, QVR=0.1)
    c = m.cache
    assert np.all(c["has_memory"] == 1)
    gate = knn_ref.sigmoid(m.mem_gate).reshape(1, 2, 1, 1)
    np.testing.assert_allclose(c["attn_output"], gate * c["local_out"], rtol=0, atol=1e-15)


def test_multi_head_attention_blends_from_alpha_and_takes_given_weights():
    rng = np.random.default_rng(5)
    m = knn_model(rng, memory_k=3, memory_min_neighbors=1)
    keys, values = write(m, rng, [5, 5])
    x = rng.normal(size=(2, 3, 8))
    p = knn_ref.params(m)
    attend = knn_ref.knn_attend(lambda Q: knn_ref.nearest_slots(Q, keys, values, 3), 1)
    mix = {k: 0.3 * p[k + "_fixed"] + 0.7 * p[k] for k in ("W_q", "W_k", "W_v")}
    want = attend(p, x, None, mix, 1 / np.sqrt(4))
    junk = np.zeros((2, 8, 4))
    out, w = m.multi_head_attention(x, alpha=0.7, W_k_mix=junk)  # no W_q_mix: all three blended
    np.testing.assert_allclose(out, want["attn_out"], rtol=0, atol=1e-10)
    np.testing.assert_allclose(w, want["attn_weights"], rtol=0, atol=1e-10)
    out2, _ = m.multi_head_attention(x, W_q_mix=mix["W_q"], W_k_mix=mix["W_k"], W_v_mix=mix["W_v"])
    np.testing.assert_allclose(out2, out, rtol=0, atol=1e-12)
    np.testing.assert_allclose(m.cache["mem_out"], want["mem_out"], rtol=0, atol=1e-10)
    with pytest.raises(TypeError):
        m.multi_head_attention(x)
    with pytest.raises(ValueError):
        m.multi_head_attention(x[0], alpha=0.5)


# ---- memory attention and its gradient -----------------------------------------------------------

def slot_case(rng, B=2, H=2, S=3, k=4, dh=5):
    Q = rng.normal(size=(B, H, S, dh))
    K = rng.normal(size=(B, H, S, k, dh)).astype(np.float32)
    Vv = rng.normal(size=(B, H, S, k, dh)).astype(np.float32)
    mask = (rng.random(size=(B, H, S, k)) < 0.7).astype(np.float32)
    mask[0, 1, 2] = 0  # a query with no slot at all
    mask[1, 0, 0] = 1
    return Q, K, Vv, mask


def test_memory_attention_matches_numpy_and_handles_empty_rows():
    rng = np.random.default_rng(8)
    Q, K, Vv, mask = slot_case(rng)
    w, out = V.KNNAugmentedTransformer.memory_attention(Q, K, Vv, mask)
    ww, wout = knn_ref.memory_attention(Q, K, Vv, mask)
    np.testing.assert_allclose(w, ww, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out, wout, rtol=0, atol=1e-12)
    assert np.all(w[mask == 0] == 0) and np.all(w[0, 1, 2] == 0) and np.all(out[0, 1, 2] == 0)
    np.testing.assert_allclose(w.sum(-1)[mask.sum(-1) > 0], 1.0, atol=1e-7)
    with pytest.raises(ValueError):
        V.KNNAugmentedTransformer.memory_attention(Q, K[:, :, :, :2], Vv, mask)


def test_memory_attention_backward_matches_finite_differences():
    rng = np.random.default_rng(9)
    Q, K, Vv, mask = slot_case(rng)
    K, Vv = K.astype(np.float64), Vv.astype(np.float64)  # any float type is accepted
    G = rng.normal(size=Q.shape)
    w, _ = V.KNNAugmentedTransformer.memory_attention(Q, K, Vv, mask)
    dQ = V.KNNAugmentedTransformer.memory_attention_backward(G, Q, K, Vv, w)
    num = np.zeros_like(Q)
    for idx in np.ndindex(Q.shape):
        qp, qm = Q.copy(), Q.copy()
        qp[idx] += 1e-6
        qm[idx] -= 1e-6
        num[idx] = ((G * knn_ref.memory_attention(qp, K, Vv, mask)[1]).sum()
                    - (G * knn_ref.memory_attention(qm, K, Vv, mask)[1]).sum()) / 2e-6
    # The 1e-8 of the normalisation is left out of the gradient, a relative 1e-8 at most.
    np.testing.assert_allclose(dQ, num, rtol=0, atol=1e-7)
    assert np.all(dQ[0, 1, 2] == 0)  # no slot, no gradient
    zero = V.KNNAugmentedTransformer.memory_attention_backward(G, Q, K, Vv, np.zeros_like(w))
    assert not np.any(zero)


def test_sigmoid_numbers_and_arrays():
    m = V.KNNAugmentedTransformer(10)
    assert m._sigmoid(3.0) == pytest.approx(0.9525741268224334, abs=1e-15)
    assert isinstance(m._sigmoid(0), float)
    np.testing.assert_allclose(m._sigmoid(np.array([[-800.0, 0.0, 800.0]])), [[0.0, 0.5, 1.0]])


# ---- the gate's gradient -------------------------------------------------------------------------

def test_gate_gradients_match_the_formulas_and_finite_differences():
    rng = np.random.default_rng(12)
    m = knn_model(rng, memory_k=4)
    m.mem_gate[:] = [0.9, -0.3]
    write(m, rng, [3, 1])  # head 0 gated, head 1 not
    m.forward(np.array([[3, 5, 8, 0], [1, 2, 7, 4]]), QVR=0.4)
    c = m.cache
    G = rng.normal(size=c["attn_output"].shape)
    d_local, d_mem, d_gate = m._gate_and_local_mem_grads(G)
    local, mem, has = c["local_out"], c["mem_out"], c["has_memory"]

    def combined(logits):
        gate = knn_ref.sigmoid(logits).reshape(1, -1, 1, 1)
        g = has * gate + (1 - has)
        return g * local + (1 - g) * mem

    num = np.zeros(2)
    for h in range(2):
        lp, lm = m.mem_gate.copy(), m.mem_gate.copy()
        lp[h] += 1e-6
        lm[h] -= 1e-6
        num[h] = ((G * combined(lp)).sum() - (G * combined(lm)).sum()) / 2e-6
    np.testing.assert_allclose(d_gate, num, rtol=1e-7, atol=1e-10)
    assert d_gate[1] == 0  # head 1 never took the gate
    g = has * c["gate"] + (1 - has)
    np.testing.assert_allclose(d_local, G * g, rtol=0, atol=1e-15)
    np.testing.assert_allclose(d_mem, G * has * (1 - c["gate"]), rtol=0, atol=1e-15)
    np.testing.assert_allclose((d_local + d_mem)[:, 0], G[:, 0], rtol=0, atol=1e-14)
    np.testing.assert_array_equal(d_local[:, 1], G[:, 1])
    with pytest.raises(ValueError):
        m._gate_and_local_mem_grads(G[:, :1])


def test_gate_gradients_with_the_gate_everywhere_and_nowhere():
    rng = np.random.default_rng(13)
    m = knn_model(rng, memory_min_neighbors=0)
    m.forward(np.array([[1, 2, 3]]), QVR=0.0)
    G = rng.normal(size=m.cache["attn_output"].shape)
    d_local, d_mem, d_gate = m._gate_and_local_mem_grads(G)
    s = knn_ref.sigmoid(3.0)
    assert s * (1 - s) == pytest.approx(0.045177, abs=1e-6)
    local = m.cache["local_out"]
    np.testing.assert_allclose(d_gate, (G * local).sum(axis=(0, 2, 3)) * s * (1 - s), rtol=1e-12)
    np.testing.assert_allclose(d_local + d_mem, G, rtol=0, atol=1e-15)
    m.memory_min_neighbors = 1
    m.forward(np.array([[1, 2, 3]]), QVR=0.0)
    d_local, d_mem, d_gate = m._gate_and_local_mem_grads(G)
    np.testing.assert_array_equal(d_local, G)
    assert not np.any(d_mem) and not np.any(d_gate)


def test_gate_gradients_and_backward_need_a_pass():
    m = V.KNNAugmentedTransformer(12, num_classes=3)
    with pytest.raises(KeyError):
        m._gate_and_local_mem_grads(np.zeros((1, 2, 3, 4)))
    with pytest.raises(KeyError):
        m.fixed_attention_backward(np.zeros((1, 3)))
    probs, _ = m.forward(np.array([[1, 2, 3]]), QVR=0.0)
    del m.cache["mem_out"]
    w_o = m.W_o.copy()
    with pytest.raises(KeyError):
        m.dynamic_backward(probs)
    np.testing.assert_array_equal(m.W_o, w_o)


# ---- predict and the write switch ----------------------------------------------------------------

def test_predict_switches_memory_writes_off_and_restores_them():
    rng = np.random.default_rng(14)
    m = knn_model(rng, vocab=40)
    ids = rng.integers(1, 40, size=(400, 30))
    labels = m.predict(ids[:2])[0]
    assert labels.shape == (2,) and m.memory_write_enabled is True
    with pytest.raises(IndexError):
        m.predict(np.array([[1, 99]]))
    assert m.memory_write_enabled is True
    m.memory_write_enabled = False
    m.predict(ids[:2])
    assert m.memory_write_enabled is False
    m.memory_write_enabled = True
    # Seen from another thread, the switch is off while predictions run and back on after.
    seen, stop = set(), threading.Event()

    def watch():
        while not stop.is_set():
            seen.add(m.memory_write_enabled)

    t = threading.Thread(target=watch)
    t.start()
    try:
        for _ in range(20):
            m.predict(ids)
    finally:
        stop.set()
        t.join()
    assert False in seen
    assert m.memory_write_enabled is True


def test_passes_after_the_memory_empties_read_nothing_stale():
    rng = np.random.default_rng(15)
    m = knn_model(rng, memory_k=3, memory_min_neighbors=1)
    write(m, rng, [4, 4])
    ids = np.array([[1, 2, 3, 4]])
    m.forward(ids, QVR=0.0)
    assert m.cache["mem_mask"].all() and m.cache["has_memory"].all()
    m.memory._restore(V.PerHeadMemory(2, 4).to_dict())  # the memory loses every entry
    for _ in range(2):  # the second pass reuses the first empty pass's buffers
        probs, _ = m.forward(ids, QVR=0.0)
        for key in ("K_mem", "V_mem", "mem_mask", "mem_out", "mem_weights", "has_memory"):
            assert not np.any(m.cache[key]), key
        np.testing.assert_array_equal(m.cache["attn_output"], m.cache["local_out"])
    m.dynamic_backward(probs - np.eye(3)[[1]], 0.1)
