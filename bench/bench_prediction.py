"""The prediction manager's batch blocks on 100,000 probability rows of 8
classes against NumPy written as a competent user would (checked equal first):
the entropy of every row, the class reputation penalty of a probability matrix
(each row's column c scaled by class c's reputation, every row renormalised, the
tallies decayed and every prediction counted) and the vote over the rows."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, quiet, row

N, C = 100_000, 8
DECAY = 0.85


class Pipe:
    error_decay = DECAY


def entropy_ref(p):
    return -np.sum(p * np.log(p + 1e-10), axis=-1)


def penalty_ref(probs, predicted, errors, preds):
    errors *= DECAY
    preds *= DECAY
    np.add.at(preds, predicted, 1.0)
    rep = np.where(preds > 0, 1.0 / (1.0 + errors / (preds + 1e-8)), 1.0)
    probs *= rep
    s = probs.sum(axis=1, keepdims=True)
    np.divide(probs, s, out=probs, where=s > 1e-8)
    return probs


def vote_ref(p, n):
    idx = p[:n].argmax(axis=1)
    conf = p[np.arange(n), idx]
    winner = np.bincount(idx).argmax()
    vals, first, counts = np.unique(conf[idx == winner], return_index=True, return_counts=True)
    best = np.lexsort((first, -counts))[0]
    return winner, vals[best]


def main():
    rng = np.random.default_rng(5)
    P = rng.dirichlet(np.ones(C), N)
    predicted = P.argmax(axis=1)
    import os
    import tempfile
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "labels.csv"), "w") as f:
        f.write("title,label\n" + "".join(f"t{k},c{k}\n" for k in range(C)))
    with quiet():
        m = V.PipelinePredictionManager(Pipe(), os.path.join(d, "labels.csv"))

    check_close("entropy", m.calculate_entropy(P), entropy_ref(P), rtol=1e-12, atol=1e-12)
    t = interleaved({"ours": lambda: m.calculate_entropy(P), "ref": lambda: entropy_ref(P)}, repeats=15, warmup=2)
    row("prediction", f"entropy, {N} rows x {C}", t["ours"], t["ref"], "numpy")

    errors0 = rng.random(C) * 3
    preds0 = rng.random(C) * 5

    def ours_penalty():
        m.error_counts[:] = errors0
        m.pred_counts[:] = preds0
        return m.calibration_penalized_check(P.copy(), predicted)

    def ref_penalty():
        return penalty_ref(P.copy(), predicted, errors0.copy(), preds0.copy())

    check_close("penalty", ours_penalty(), ref_penalty(), rtol=1e-10, atol=1e-13)
    t = interleaved({"ours": ours_penalty, "ref": ref_penalty}, repeats=15, warmup=2)
    row("prediction", f"reputation penalty, {N} rows x {C}", t["ours"], t["ref"], "numpy")

    ours_vote, ref_vote = m._get_voted_results(P, None, N), vote_ref(P, N)
    if ours_vote[0] != ref_vote[0] or ours_vote[1] != ref_vote[1]:
        raise SystemExit(f"vote: Veskarim {ours_vote} and the reference {ref_vote} differ; not timing")
    t = interleaved({"ours": lambda: m._get_voted_results(P, None, N), "ref": lambda: vote_ref(P, N)},
                    repeats=15, warmup=2)
    row("prediction", f"vote, {N} rows x {C}", t["ours"], t["ref"], "numpy")


if __name__ == "__main__":
    main_guard(main)
