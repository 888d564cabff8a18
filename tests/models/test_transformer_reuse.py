"""A repeated inference call of the attention classifier (same input, options and
parameter values) is answered from its last pass: the same values as a pass run
anew, in arrays of the caller's own, and any change the pass would see runs it
again."""
import threading

import numpy as np
import pytest

import Veskarim as V

B, S, D, H, VOCAB, C = 6, 9, 16, 4, 40, 5


def make_model():
    return V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)


def token_batch(seed):
    rng = np.random.default_rng(seed)
    ids = rng.integers(1, VOCAB, size=(B, S))
    for b in range(B):
        ids[b, rng.integers(2, S + 1):] = 0
    return ids


def embedded_batch(seed):
    return np.random.default_rng(seed).normal(size=(B, S, D))


# Each entry: the call under test with its input, and another input that makes
# the model run a pass of its own in between.
CALLS = {
    "forward ids": (lambda m, x: m.forward(x, QVR=0.4, training=False), token_batch),
    "forward embedded": (lambda m, x: m.forward(x, QVR=0.4, embedded=True, training=False), embedded_batch),
    "predict ids": (lambda m, x: m.predict(x), token_batch),
    "predict embedded": (lambda m, x: m.predict(x, embedded=True), embedded_batch),
}


def arrays(result):
    return [np.array(a, copy=True) for a in result]


def run_anew(m, call, x, other):
    """The call's result from a pass run now (another input first replaces the last pass)."""
    call(m, other)
    return arrays(call(m, x))


def assert_same(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_call_gives_the_pass_values_in_fresh_arrays(name):
    call, batch = CALLS[name]
    m = make_model()
    x, other = batch(1), batch(2)
    first = call(m, x)
    kept = arrays(first)
    for a in first:
        a[...] = 7  # the caller's arrays are its own
    count = m._forward_count
    again = call(m, x)
    assert m._forward_count == count + 1  # the repeated call counts as a pass
    assert_same(arrays(again), kept)
    assert not any(np.shares_memory(a, b) for a in again for b in first)
    for key in ("probs", "attn_weights", "x_after_ln2"):
        assert m.cache[key] is not None
    np.testing.assert_array_equal(m.cache["probs"], kept[-2] if name.startswith("predict") else kept[0])
    assert_same(run_anew(m, call, x, other), kept)


def test_forward_then_predict_over_the_same_block():
    # The advanced prediction's two passes: a forward with the model's own score,
    # then the pipeline's predict of the same embedded block.
    m = make_model()
    x, other = embedded_batch(3), embedded_batch(4)
    probs, attn = m.forward(x, QVR=m.QVR_Encoder(x), embedded=True, training=False)
    labels, p2, a2 = m.predict(x, embedded=True)
    np.testing.assert_array_equal(p2, probs)
    np.testing.assert_array_equal(a2, attn)
    np.testing.assert_array_equal(labels, probs.argmax(1))
    m.predict(other, embedded=True)
    _, p3, a3 = m.predict(x, embedded=True)
    np.testing.assert_array_equal(p3, probs)
    np.testing.assert_array_equal(a3, attn)


def _train(m, x):
    m.train_step(x, 0, np.eye(C)[np.arange(B) % C], 0.05, QVR=0.3)


# Changes that the pass reads: each makes the next call run a pass of its own.
CHANGES = {
    "W_o through its view": lambda m, x: m.W_o.__setitem__((0, 0), m.W_o[0, 0] + 0.5),
    "frozen projection through its view": lambda m, x: m.W_k_fixed.__setitem__((1, 2, 0), 0.9),
    "output bias through its view": lambda m, x: m.output_bias.__setitem__(0, 1.5),
    "layer norm scale": lambda m, x: m.ln2_scale.__setitem__(3, 2.0),
    "token row of the input through its view": lambda m, x: m.token_embedding.__setitem__(int(x[0, 0]), 0.3),
    "position table replaced": lambda m, x: setattr(m, "pos_embedding", m.pos_embedding + 0.01),
    "a training step": _train,
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_changed_parameters_run_the_pass_again(change):
    call, batch = CALLS["forward ids"]
    m = make_model()
    x, other = batch(5), batch(6)
    before = arrays(call(m, x))
    CHANGES[change](m, x)
    after = arrays(call(m, x))
    assert not np.array_equal(after[0], before[0])
    assert_same(after, run_anew(m, call, x, other))


@pytest.mark.parametrize("name,second", [
    ("QVR", lambda m, x: m.forward(x, QVR=-1.5, training=False)),
    ("padding id", lambda m, x: m.forward(x, QVR=0.4, training=False, pad_token_id=int(x[0, 0]))),
    ("one token", lambda m, x: m.forward(np.where(np.arange(S) == 0, (x + 1) % VOCAB, x), QVR=0.4, training=False)),
    ("training pass", lambda m, x: m.forward(x, QVR=0.4, training=True, attn_dropout=0.0, ffn_dropout=0.0)),
])
def test_other_options_or_input_run_the_pass_again(name, second):
    call, batch = CALLS["forward ids"]
    m, ref = make_model(), make_model()
    for p in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
              "ffn1", "ffn2", "output"):
        setattr(ref, p, getattr(m, p).copy())
    x = batch(7)
    call(m, x)
    got = arrays(second(m, x))
    want = arrays(second(ref, x))  # a model that never saw x
    assert_same(got, want)


def test_threads_repeating_and_changing_calls():
    m = make_model()
    xs = [embedded_batch(s) for s in (10, 11)]
    want = [arrays(m.predict(x, embedded=True)) for x in xs]
    errors = []

    def worker(i):
        try:
            for k in range(20):
                x = xs[(i + k) % 2]
                got = m.predict(x, embedded=True) if k % 3 else m.forward(x, QVR=m.QVR_Encoder(x), embedded=True,
                                                                          training=False)
                np.testing.assert_array_equal(got[-2] if len(got) == 3 else got[0], want[(i + k) % 2][1])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
