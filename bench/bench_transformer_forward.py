"""Forward pass of the attention classifier over 256 sequences of 32 tokens
(d_model 64, 4 heads) against NumPy written with BLAS products: the three
projections as one (B*S, d) x (d, 3*H*hd) product, batched matmul for the
scores and the weighted values, in-place elementwise steps.

A second row times the evaluation pass the prediction flows make: 1,000 titles
of 16 token ids (3 to 7 tokens, the rest padding) through the pipeline's model
sizes (d_model 32, 4 heads, feed-forward 128), run in blocks of samples, with
the same reference."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, one_thread_clock, row, settle_time
from _prediction_refs import ATTENTION_NAMES as NAMES, attention_forward

B, S, D, H, VOCAB, C = 256, 32, 64, 4, 1000, 7


def numpy_forward(p, ids, qvr, pad=0, weights=False):
    return attention_forward(p, ids, qvr, pad, weights=weights)


def run():
    rng = np.random.default_rng(0)
    time_pass(rng, "attention forward", "seqs", B, S, D, H, C, shortest=S // 2, ref_weights=False, repeats=16, warmup=2,
              aim=2)
    # The flows' pass: 1,000 titles of 3 to 7 tokens at the pipeline's sizes.
    time_pass(rng, "attention pass", "titles", 1000, 16, 32, 4, 4, shortest=3, longest=7, ref_weights=True, repeats=30,
              warmup=3)


def time_pass(rng, name, what, n, s, d, h, classes, shortest, longest=None, ref_weights=False, repeats=16, warmup=2,
              aim=None):
    """Times model.forward over n sequences of s ids (padded after a random
    length from shortest to longest, s when not given) against the NumPy
    forward, after checking both answers equal on two batches taken in turn:
    the model answers a repeated call with the same input from its last pass,
    and this times the pass itself."""
    model = V.Transformer(vocab_size=VOCAB, d_model=d, n_heads=h, num_classes=classes)
    longest = s if longest is None else longest
    batches = []
    for _ in range(2):
        ids = rng.integers(1, VOCAB, size=(n, s))
        for b in range(n):
            ids[b, rng.integers(shortest, longest + 1):] = 0
        batches.append(ids)
    p = {k: np.array(getattr(model, k)) for k in NAMES}
    qvr = 0.5
    for ids in batches:
        probs, attn = model.forward(ids, QVR=qvr, training=False)
        ref_probs, ref_attn = numpy_forward(p, ids, qvr, weights=True)
        check_close(name, probs, ref_probs, rtol=1e-9, atol=1e-12)
        check_close(f"{name} weights", attn, ref_attn, rtol=1e-9, atol=1e-12)
    turn = {"ours": 0, "ref": 0}

    def take(side):
        turn[side] += 1
        return batches[turn[side] % 2]

    t = interleaved({"ours": lambda: model.forward(take("ours"), QVR=qvr, training=False),
                     "ref": lambda: numpy_forward(p, take("ref"), qvr, weights=ref_weights)},
                    repeats=repeats, warmup=warmup, clock=one_thread_clock(), settle=settle_time())
    row(name, f"{n} {what} x {s} tokens, d {d}, {h} heads", t["ours"], t["ref"], "NumPy matmul", aim=aim)


if __name__ == "__main__":
    main_guard(run)
