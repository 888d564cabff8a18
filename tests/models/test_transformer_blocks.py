"""An evaluation pass of the attention classifier over many samples runs in blocks
of them: its answers are those of passes over any split of the samples, and the
model keeps the per-sample results of the pass, not the activations of every
position."""
import numpy as np
import pytest

import Veskarim as V
from Veskarim import _testing as T

D, H, S, VOCAB, C = 32, 4, 16, 60, 5
BIG = 700  # 11,200 positions: more than one block
# 70,336 positions: the blocks run in more than one round (of 65,536 positions).
ROUNDS = 4396
# Passes this small run whole; 96 samples are whole blocks of the encoder's own
# (16 samples of 16 positions at this width), so each row meets the same
# arithmetic as in the large pass.
PART = 96


def make_model():
    m = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    rng = np.random.default_rng(11)
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output"):
        a = getattr(m, name)
        a[...] = rng.normal(scale=0.4, size=a.shape)
    return m


def token_batch(n, seed=1):
    rng = np.random.default_rng(seed)
    ids = rng.integers(1, VOCAB, size=(n, S))
    for b in range(n):
        ids[b, rng.integers(2, S + 1):] = 0
    return ids


def embedded_batch(n, seed=2):
    return np.random.default_rng(seed).normal(size=(n, S, D))


def in_parts(call, x):
    """The call's arrays over slices of x, joined along the samples."""
    parts = [call(x[i:i + PART]) for i in range(0, len(x), PART)]
    return [np.concatenate([p[k] for p in parts]) for k in range(len(parts[0]))]


# The attention weights go to the caller, not into the cache.
PER_SAMPLE = {"alpha", "attn_drop_mask", "batch_size", "ffn_drop_mask", "input_ids", "logits", "mask",
              "probs", "seq_len", "x_pooled"}


@pytest.mark.parametrize("n", [BIG, ROUNDS], ids=["one-round", "rounds"])
@pytest.mark.parametrize("embedded", [False, True], ids=["ids", "embedded"])
def test_a_large_pass_answers_as_passes_over_its_parts(embedded, n):
    m = make_model()
    x = embedded_batch(n) if embedded else token_batch(n)
    # The blend weight follows the input's score: fixed by QVR for forward, the
    # whole input's score for predict.
    q = m.QVR_Encoder(x)
    fwd = lambda v: m.forward(v, QVR=q, embedded=embedded, training=False)
    probs, attn = fwd(x)
    want_probs, want_attn = in_parts(fwd, x)
    # The output head's product over all rows may round its last bit unlike
    # the parts' shorter ones.
    np.testing.assert_allclose(probs, want_probs, rtol=1e-13, atol=0)
    np.testing.assert_array_equal(attn, want_attn)
    labels, p_probs, p_attn = m.predict(x, embedded=embedded)
    np.testing.assert_array_equal(p_probs, probs)
    np.testing.assert_array_equal(p_attn, want_attn)
    np.testing.assert_array_equal(labels, np.argmax(probs, axis=1))


@pytest.mark.parametrize("embedded", [False, True], ids=["ids", "embedded"])
def test_a_large_pass_keeps_per_sample_results_in_the_cache(embedded):
    m = make_model()
    x = embedded_batch(BIG) if embedded else token_batch(BIG)
    small = embedded_batch(4) if embedded else token_batch(4)
    m.forward(small, QVR=0.2, embedded=embedded, training=False)
    assert "Q" in m.cache and "ffn_act" in m.cache
    probs, attn = m.forward(x, QVR=0.2, embedded=embedded, training=False)
    # The input's own key is None for the other kind of input.
    assert set(m.cache.keys()) == PER_SAMPLE | (set() if embedded else {"embedded_input"})
    assert m.cache["batch_size"] == BIG and m.cache["seq_len"] == S
    np.testing.assert_array_equal(m.cache["probs"], probs)
    assert attn.shape == (BIG, H, S, S) and attn.flags.writeable
    assert m.cache["x_pooled"].shape == (BIG, D)
    if embedded:
        assert m.cache["input_ids"] is None and m.cache["mask"] is None
    else:
        assert m.cache["embedded_input"] is None
        np.testing.assert_array_equal(m.cache["input_ids"], x)
        np.testing.assert_array_equal(m.cache["mask"][:, 0, 0, :], (x != 0).astype(np.float32))
    # The state a pass leaves (the next blend weight) is that of a whole pass.
    other = make_model()
    other.forward(small, QVR=0.2, embedded=embedded, training=False)
    other.forward(x[:PART], QVR=0.2, embedded=embedded, training=False)
    assert m.cache["alpha"] == other.cache["alpha"]
    # A small pass brings every key back.
    _, small_attn = m.forward(small, QVR=0.2, embedded=embedded, training=False)
    assert "Q" in m.cache and m.cache["batch_size"] == 4
    np.testing.assert_array_equal(m.cache["attn_weights"], small_attn)


def test_a_large_pass_with_ids_out_of_range_reports_them():
    m = make_model()
    ids = token_batch(BIG)
    ids[BIG - 1, 0] = VOCAB
    with pytest.raises(IndexError):
        m.forward(ids, training=False)


PARAMS = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
          "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def test_passes_in_blocks_one_after_another_answer_as_a_fresh_model_does():
    """Each pass in blocks reuses the buffers the last one left: passes of other
    sizes (a shorter last block), over embedded rows, or with weights changed in
    between, answer bit for bit as a fresh model of the same weights does."""
    m = make_model()
    passes = [(token_batch(BIG), False), (token_batch(BIG + 37, seed=3), False), (embedded_batch(BIG), True),
              (token_batch(BIG, seed=4), False), ("change", None), (token_batch(BIG), False)]
    for x, embedded in passes:
        if isinstance(x, str):
            m.W_q[...] *= 0.5
            continue
        fresh = make_model()
        for name in PARAMS:
            getattr(fresh, name)[...] = getattr(m, name)
        got = m.forward(x, QVR=0.3, embedded=embedded, training=False)
        want = fresh.forward(x, QVR=0.3, embedded=embedded, training=False)
        assert all(np.array_equal(g, w) for g, w in zip(got, want))
        assert np.array_equal(m.predict(x, embedded=embedded)[1], fresh.predict(x, embedded=embedded)[1])



def padded_batch(n, lengths, seed=5):
    """n samples of S positions whose token counts cycle through `lengths` (0: all
    padding), padded at the end; without lengths, padding anywhere (about 3 in 5)."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(1, VOCAB, size=(n, S))
    if lengths is None:
        ids[rng.random(size=ids.shape) < 0.6] = 0
    for b in range(n if lengths else 0):
        ids[b, lengths[b % len(lengths)]:] = 0
    return ids


# The samples of one block of the large pass at this width (240 of its 244
# rows): a pass over just these runs stage by stage with every row, through
# products of the same shapes.
PER_BLOCK = 15
# Token counts per sample: mostly padding (as window titles are), none at all,
# no padding, and blocks so sparse (a sample with 3 or 4 tokens among 14 of
# padding alone) that their rows at tokens make products at and below the
# bound of the kernel for tiny ones.
LAYOUTS = {
    "titles": (BIG, [4, 3, 5, 7, 2, 4]),
    "some-empty": (BIG, [0, 3, 0, 16, 1]),
    "unpadded": (BIG, [S]),
    "gaps": (BIG, None),
    "single-tokens": (BIG + 1, [1]),
    "below-the-tiny-bound": (BIG, [3] + [0] * 15),
    "at-the-tiny-bound": (BIG, [4] + [0] * 15),
}


@pytest.mark.parametrize("n,lengths", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_a_large_pass_skipping_the_padding_rows_answers_to_the_bit(n, lengths):
    """Past the heads the large pass takes only the rows at tokens: its pooled
    rows are those of passes over its blocks (which take every row) bit for
    bit, its weights too, and the regular flow's titled pass, which keeps no
    weights, gives its very probabilities."""
    ids = padded_batch(n, lengths)
    m, bare = make_model(), make_model()
    for name in PARAMS:
        getattr(bare, name)[...] = getattr(m, name)
    probs, attn = m.forward(ids, QVR=0.3, training=False)
    pooled = m.cache["x_pooled"].copy()
    parts_pooled, parts_attn = [], []
    for i in range(0, n, PER_BLOCK):
        parts_attn.append(m.forward(ids[i:i + PER_BLOCK], QVR=0.3, training=False)[1])
        parts_pooled.append(m.cache["x_pooled"])
    np.testing.assert_array_equal(pooled, np.concatenate(parts_pooled))
    np.testing.assert_array_equal(attn, np.concatenate(parts_attn))
    np.testing.assert_array_equal(V._testing.titled_probs(bare, ids, 0.3), probs)
    np.testing.assert_array_equal(bare.cache["x_pooled"], pooled)


def scattered_batch(n, seed=6):
    """Padding anywhere in a sample, and samples of padding alone."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(1, VOCAB, size=(n, S))
    ids[rng.random((n, S)) < 0.4] = 0
    ids[::50] = 0
    return ids


@pytest.mark.parametrize("d_model", [D, 64, 128], ids=["d32", "d64", "d128"])
@pytest.mark.parametrize(
    "kind, n",
    [
        ("trailing", 704),
        ("scattered", 704),
        ("trailing", 705),
        ("scattered", 709),
        ("no padding", 709),
        ("embedded", 709),
    ],
)
def test_a_samples_rows_do_not_depend_on_the_samples_passed_with_it(kind, n, d_model):
    """The same samples in another order share their blocks with other samples
    (other numbers of tokens): each sample's pooled row and weights keep their
    bits, and so do those of the first samples passed alone (a pass too small
    to skip its padding rows, in a shorter block). At d_model 64 the
    feed-forward stage's second product (256 deep) runs in slices of its inner
    size sized by the block's rows, which the rows at tokens alone must keep;
    at d_model 128 its first is 512 wide, past what the library's own kernel
    takes in the plain products. Blocks hold 15, 8 and 3 samples of 16
    positions at d_model 32, 64 and 128: 704 samples fill whole blocks at
    d_model 64, 705 at 32 and 128, and the others leave a shorter last block,
    whose rows must take a full block's slices too, with padding or without
    (ids without padding, embedded rows without a mask)."""
    if d_model > D and not T.row_exact_products():
        pytest.skip("OpenBLAS's packed kernels, which form a row's sums by where it lies, run these products "
                    "(a core without small-matrix kernels, below the level of the library's own kernel)")
    m = V.Transformer(vocab_size=VOCAB, d_model=d_model, n_heads=H, num_classes=C)
    rng = np.random.default_rng(12)
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output"):
        a = getattr(m, name)
        a[...] = rng.normal(scale=0.4, size=a.shape)
    x = {
        "trailing": lambda: token_batch(n),
        "scattered": lambda: scattered_batch(n),
        "no padding": lambda: np.random.default_rng(7).integers(1, VOCAB, size=(n, S)),
        "embedded": lambda: np.random.default_rng(8).normal(size=(n, S, d_model)),
    }[kind]()
    order = np.roll(np.arange(n), 4)
    fwd = lambda v: m.forward(v, QVR=0.4, embedded=kind == "embedded", training=False)
    _, attn = fwd(x)
    pooled = np.array(m.cache["x_pooled"])
    _, attn_moved = fwd(x[order])
    np.testing.assert_array_equal(m.cache["x_pooled"], pooled[order])
    np.testing.assert_array_equal(attn_moved, attn[order])
    _, attn_few = fwd(x[:5])
    np.testing.assert_array_equal(m.cache["x_pooled"], pooled[:5])
    np.testing.assert_array_equal(attn_few, attn[:5])


@pytest.mark.parametrize("num_classes", [4, 5, 7])
@pytest.mark.parametrize("kind", ["trailing", "embedded"])
def test_a_samples_probabilities_do_not_depend_on_its_place_in_the_pass(kind, num_classes):
    """Passed one place later (every sample at the other parity of its index),
    each sample keeps its logits and its probabilities bit for bit: a row of an
    odd number of classes starts off the alignment of the row before it, and
    its exponentials and their sum must be formed as an aligned row's are.
    704 samples keep the output head's product in whole tiles of rows (at the
    baseline level OpenBLAS rounds a last partial tile's rows its own way)."""
    n = 704
    m = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=num_classes)
    rng = np.random.default_rng(13)
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output"):
        a = getattr(m, name)
        a[...] = rng.normal(scale=0.4, size=a.shape)
    m.output_bias[...] = rng.normal(size=num_classes)
    embedded = kind == "embedded"
    x = embedded_batch(n) if embedded else token_batch(n)
    order = np.roll(np.arange(n), 1)
    probs, _ = m.forward(x, QVR=0.4, embedded=embedded, training=False)
    logits = np.array(m.cache["logits"])
    moved, _ = m.forward(x[order], QVR=0.4, embedded=embedded, training=False)
    np.testing.assert_array_equal(m.cache["logits"], logits[order])
    np.testing.assert_array_equal(moved, probs[order])
