"""advanced_prediction_method on 1,000 window titles (models trained and stored
beforehand by a first call) against a NumPy transcription of the same work
from the forward runs to the vote: the dense network's forward pass over the
TF-IDF rows, its class repair, the decision target and its correction by the
manager's tallies, one record per title and the vote, written as a competent
NumPy user would (vectorised, BLAS products). Both print nothing; the
finish's evaluation and the training hook's reload are left out of ours.

The run uses the dense-network road of the cascade (the call's and the
pipeline's attention flag off): the attention classifier's forward pass draws
dropout masks in the mode the cascade calls it, so no reference can equal it,
and the hybrid probabilities of a batch go row by row through the prediction
memory and the model store, which no NumPy transcription shares. Our side also
does what the reference is handed ready: the TF-IDF rows and rule labels of the
titles, their token ids, the verified-answer lookup and the result display."""
import numpy as np

from _harness import check_close, interleaved, main_guard, quiet, row
from _prediction_refs import dense_forward, fresh_pipeline, silent_manager_class

N = 1000
WORK = ["report", "code", "email", "review", "design", "debug", "tests", "client", "server", "deploy"]
BREAK = ["coffee", "lunch", "youtube", "game", "music", "social", "walk", "news", "chat", "snack"]
FILL = ["the", "with", "team", "new", "my", "for", "and", "today"]
RULES = [("|".join(WORK + ["work"]), "work"), ("|".join(BREAK + ["break"]), "break")]


def titles(n, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(n):
        words = WORK if k % 2 == 0 else BREAK
        out.append(" ".join(list(rng.choice(words, 2)) + list(rng.choice(FILL, 2))))
    return out


def reference(X, layers, num_classes, errors, preds, decay, reverse, texts):
    P = dense_forward(layers, X)
    cls = P.argmax(axis=1)
    if (cls >= num_classes).any():
        cls = P[:, :num_classes].argmax(axis=1)
    mlp_conf = P[np.arange(len(P)), cls]
    # Decision target: the dense rows corrected by the class reputations.
    target = P.copy()
    preds += np.bincount(cls, minlength=len(preds))
    seen = preds > 0
    rep = np.where(seen, 1.0 / (1.0 + errors / (preds + 1e-08)), 1.0)
    target *= rep
    s = target.sum(axis=1, keepdims=True)
    np.divide(target, s, out=target, where=s > 1e-08)
    preds *= decay
    errors *= decay
    tcls = target.argmax(axis=1)
    tconf = target[np.arange(len(target)), tcls]
    labels = [reverse.get(k, f"unknown_{k}") for k in range(max(num_classes, target.shape[1]))]
    records = [{"title": t, "expected": None, "predicted": labels[c], "confidence": float(f), "predicted_idx": int(c),
                "mlp_prediction": labels[m], "mlp_confidence": float(mc), "models_agree": False,
                "sec_predicted": None, "sec_confidence": 0.0, "sec_index": None}
               for t, c, f, m, mc in zip(texts, tcls.tolist(), tconf.tolist(), cls.tolist(), mlp_conf.tolist())]
    # The vote: the label met most often (first met among equals), its most frequent confidence.
    votes = np.bincount(tcls)
    order = np.unique(tcls, return_index=True)
    winner = order[0][np.lexsort((order[1], -votes[order[0]]))[0]]
    conf = tconf[tcls == winner]
    vals, first, counts = np.unique(conf, return_index=True, return_counts=True)
    voted = vals[np.lexsort((first, -counts))[0]]
    return records, labels[winner], float(voted)


def run():
    import Veskarim as V

    if not hasattr(V.IntegratedPipeline, "transformer_utilities"):
        print("advanced: the pipeline's training hook is not built yet; skipped")
        return

    Unshown = silent_manager_class(V)
    texts = titles(N)
    pipe = fresh_pipeline(V, [(t, ("work", "break")[k % 2]) for k, t in enumerate(texts[:40])]
                          + [("a plain window", "other")])
    with quiet():
        m = V.PipelinePredictionManager(pipe)
        m.advanced_prediction_method(titles=texts[:200], label_map=m.label_map, rules=RULES)
    # The models are trained and stored: the timed calls neither reload nor evaluate.
    pipe.transformer_utilities = lambda **kw: None
    pipe.evaluate_mlp_performance = lambda *a, **kw: None
    pipe.use_transformer = False
    label_map = m.label_map
    reverse = {v: k for k, v in label_map.items()}

    with quiet():
        unshown = Unshown(pipe)
    unshown.error_counts = m.error_counts
    unshown.pred_counts = m.pred_counts

    def call(manager):
        pipe.cache.clear()
        with quiet():
            return manager.advanced_prediction_method(titles=texts, label_map=label_map, rules=RULES,
                                                      use_transformer=False)

    def ours():
        return call(m)

    # What the reference is handed: the TF-IDF rows of the titles, the trained layers, the tallies.
    with quiet():
        X = np.asarray(pipe.data_preparation(texts, label_map)[1], dtype=float)
    layers = [(L.W.copy(), L.b.copy(), L.activation_name) for L in pipe.model3.layers]
    num_classes = pipe._get_num_classes(label_map=label_map)

    def ref():
        errors = np.array(m.error_counts, dtype=float)
        preds = np.array(m.pred_counts, dtype=float)
        return reference(X, layers, num_classes, errors, preds, m.decay, reverse, texts)

    mine, theirs = ours(), ref()
    check_close("dense rows", dense_forward(layers, X), pipe.model3.forward(X))
    check_close("confidences", [r["confidence"] for r in mine[0]], [r["confidence"] for r in theirs[0]])
    check_close("dense confidences", [r["mlp_confidence"] for r in mine[0]], [r["mlp_confidence"] for r in theirs[0]])
    if [r["predicted"] for r in mine[0]] != [r["predicted"] for r in theirs[0]] or mine[1] != theirs[1]:
        raise SystemExit("labels differ; not timing")
    check_close("vote", [mine[2]], [theirs[2]])
    t = interleaved({"ours": ours, "unshown": lambda: call(unshown), "ref": ref}, repeats=7)
    row("advanced", f"{N} titles, dense road", t["ours"], t["ref"], "numpy", aim=10)
    row("advanced", f"{N} titles, dense road, no display", t["unshown"], t["ref"], "numpy", aim=10,
        note="the result display replaced by a no-op")


if __name__ == "__main__":
    main_guard(run)
