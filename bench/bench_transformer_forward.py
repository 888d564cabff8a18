"""Forward pass of the attention classifier over 256 sequences of 32 tokens
(d_model 64, 4 heads) against NumPy written with BLAS products: the three
projections as one (B*S, d) x (d, 3*H*hd) product, batched matmul for the
scores and the weighted values, in-place elementwise steps."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, row
from _prediction_refs import ATTENTION_NAMES as NAMES, attention_forward

B, S, D, H, VOCAB, C = 256, 32, 64, 4, 1000, 7


def numpy_forward(p, ids, qvr, pad=0):
    return attention_forward(p, ids, qvr, pad)


def run():
    rng = np.random.default_rng(0)
    model = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    ids = rng.integers(1, VOCAB, size=(B, S))
    for b in range(B):
        ids[b, rng.integers(S // 2, S + 1):] = 0
    p = {n: np.array(getattr(model, n)) for n in NAMES}
    qvr = 0.5
    probs, _ = model.forward(ids, QVR=qvr, training=False)
    check_close("attention forward", probs, numpy_forward(p, ids, qvr), rtol=1e-9, atol=1e-12)
    t = interleaved({"ours": lambda: model.forward(ids, QVR=qvr, training=False),
                     "ref": lambda: numpy_forward(p, ids, qvr)}, repeats=15, warmup=2)
    row("attention forward", f"{B} seqs x {S} tokens, d {D}, {H} heads", t["ours"], t["ref"], "NumPy matmul", aim=2)


if __name__ == "__main__":
    main_guard(run)
