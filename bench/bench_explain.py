"""1,000 explained decisions of the explanation module (banners off, printed lines
going to a null stream) against a plain NumPy/Python transcription of the same
steps: the two models' rows, the final output with its layer report, the focus
words, the geometric features of the text's TF-IDF row under scikit-learn's
TfidfVectorizer(max_features=70), the attention measures, the explanation texts,
the confidence verdict, the comparison and the history record. Attention weights
of 4 heads over 16 positions, 3 classes, half of the decisions with disagreeing
models. Both sides use the same pipeline, whose anisotropy measure is the
library's own (as the pipeline's is), and the same fitted vectoriser (the module
computes the row from the vectoriser's analyzer, vocabulary and idf weights
where its weighting allows; the third case shows the bound where it does not)."""
import contextlib
import datetime
import os
import re
import sys

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim as V
from _harness import check_close, interleaved, main_guard, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "explain"))
import explain_transcription as ref  # noqa: E402

RUN_ONCE = True  # one decision after another on the calling thread, no BLAS work
N, C, H, S = 1000, 3, 4, 16
WORDS = ("inbox mail report quarterly excel youtube music video team meeting zoom pull request review github "
         "lunch menu browser sprint planning jira news weekly draft word playlist spotify terminal bash build log "
         "calendar invite slack channel design figma budget sheet notes wiki deploy pipeline ticket bug fix "
         "release notes standup retro chart dashboard metrics alert server cluster docker image shell editor "
         "python script test suite coverage report invoice payment bank statement travel booking hotel flight").split()


class Pipeline:
    confidence_threshold = 0.45
    show_explainability_details = False
    use_transformer = True
    autonomous = False
    model2 = None
    anisotropy_measurement = V.GeometricWeightShaping(1, 1).anisotropy_measurement

    def __init__(self, tfidf):
        self.tfidf = tfidf
        self.reverse_map = {0: "work", 1: "break", 2: "meeting"}
        self.final_conf_score = 0.0


def data():
    rng = np.random.default_rng(7)
    titles = [" ".join(rng.choice(WORDS, size=rng.integers(3, 9))).title() for _ in range(N)]
    mlp = rng.dirichlet(np.ones(C), N)
    trans = rng.dirichlet(np.ones(C), N)
    trans[::2] = mlp[::2]  # every other decision: the models agree
    attn = rng.dirichlet(np.ones(S), (N, H, S))
    return titles, mlp, trans, attn


# ---- the transcription (shared with the tests) -------------------------------------------------

class Reference:
    """The steps of one explained decision in NumPy and Python, as the module takes them."""

    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.decision_history = []

    def final_output(self, mp, mc, tp, tc, w):
        if mp == tp:
            fp, fc = mp, max(mc, tc)
        else:
            row = w[0][:, 0][0]
            aniso = self.pipeline.anisotropy_measurement(row)
            growth = 1 / (1 + np.exp(-row))
            quality = ref.quality_ref(w)
            aat = growth * (1.0 - aniso) + 1e-5
            if mc > tc:
                fp, fc = mp, mc * (1.0 - tc) * (1.0 - np.mean(aat)) + 1e-5
            else:
                fp, fc = tp, tc * (1.0 - mc) * np.mean(aat) + 1e-5
            print("=" * 50 + "\n===== TOLVICION LAYER ======\n" + "=" * 50)
            print(f"[= TOLVICION =] Consistency of tolvicion transformation: {np.std(aat)}")
            print(f"[= TOLVICION =] Attention Quality: {quality}")
            print(f"[= TOLVICION =] Sigmoid growth of Attention weight consistency: {np.std(growth)}")
            print("[=] Note: Very little Consistency meaning Transformer attention quality is Healthy and focused")
        fc = float(np.clip(fc, 0.0, 1.0))
        consensus = (mc + tc + fc) / 3
        if not np.isfinite(consensus):
            consensus = self.pipeline.confidence_threshold
        return fp, consensus

    def comparison(self):
        h = self.decision_history
        return "Need at least two decisions to compare" if len(h) < 2 else ref.comparison_ref(h[-2], h[-1])

    def details(self, text, mlp_probs, trans_probs, w):
        p = self.pipeline
        t_row, m_row = trans_probs.reshape(1, -1)[0], mlp_probs.reshape(1, -1)[0]
        tp, mp = int(np.argmax(t_row)), int(np.argmax(m_row))
        tc, mc = float(t_row[tp]), float(m_row[mp])
        label = p.reverse_map
        fp, fc = self.final_output(mp, mc, tp, tc, w)
        words = ref.focus_ref(w, text)
        geo = ref.geometric_ref(p.tfidf, text)
        d = {"input_text": text, "final_label": label.get(fp, f"class_{fp}"), "final_confidence": fc,
             "final_class": fp, "mlp": {"label": label.get(mp, f"class_{mp}"), "confidence": mc, "class": mp},
             "transformer": {"label": label.get(tp, f"class_{tp}"), "confidence": tc, "class": tp,
                             "attention_words": words, "attention_weights": w},
             "lstm": None, "geometric_features": geo, "agreement": mp == tp,
             "anisotropy": p.anisotropy_measurement(w.ravel()), "attention_quality": ref.quality_ref(w)}
        text_out = ref.explanation_ref(d, p.use_transformer)
        _verdict, _comparison = ref.verdict_ref(d), self.comparison()
        self.decision_history.append({"timestamp": datetime.datetime.now(), "input": text,
                                      "prediction": d["final_label"], "confidence": fc, "explanation": text_out,
                                      "details": d})
        if fc:
            print("[||] Final confidence set to: ", fc)
            p.final_conf_score = fc
        return d, text_out


def texts(results):
    """The explanation texts, numbers shown in full cut to 10 decimals (their last digit may
    differ with the summation order; the numbers themselves are compared separately)."""
    return [re.sub(r"\d\.\d{12,}", lambda m: m.group()[:12], t) for _, t in results]


def bench(case, titles, mlp, trans, attn, aim, note="", **settings):
    tfidf = TfidfVectorizer(max_features=70, **settings).fit(titles)
    rows = [(titles[i], mlp[i:i + 1], trans[i:i + 1], attn[i:i + 1]) for i in range(N)]

    def ours():
        m = V.ExplainabilityModule(Pipeline(tfidf), None)
        return [m._get_prediction_details(*r) for r in rows]

    def ref():
        m = Reference(Pipeline(tfidf))
        return [m.details(*r) for r in rows]

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        a, b = ours(), ref()
    if texts(a) != texts(b):
        raise SystemExit("explain: the explanation texts differ; not timing")
    keys = ("final_confidence", "anisotropy", "attention_quality")
    check_close("explain", [[d[k] for k in keys] for d, _ in a], [[d[k] for k in keys] for d, _ in b])
    check_close("explain geometry", [list(d["geometric_features"].values())[:2] for d, _ in a],
                [list(d["geometric_features"].values())[:2] for d, _ in b])

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        t = interleaved({"ours": ours, "ref": ref}, repeats=5)
    row("explain", case, t["ours"], t["ref"], "numpy+sklearn", aim=aim, thread_count=1, note=note)


def main():
    titles, mlp, trans, attn = data()
    bench(f"{N} decisions, {H}x{S}x{S} attention", titles, mlp, trans, attn, aim=10)
    bench(f"{N} titles with non-ASCII text", [t + " – Café Straße" for t in titles], mlp, trans, attn, aim=10)
    # A weighting the module does not reproduce itself: the vectoriser's transform on both sides.
    bench(f"{N} decisions, sublinear tf", titles, mlp, trans, attn, aim=None, sublinear_tf=True,
          note="rows from scikit-learn's transform on both sides")


if __name__ == "__main__":
    main_guard(main)
