"""1,000 explained decisions of the explanation module (banners off, printed lines
going to a null stream) against a plain NumPy/Python transcription of the same
steps: the two models' rows, the final output with its layer report, the focus
words, the geometric features of the text's TF-IDF row under scikit-learn's
TfidfVectorizer(max_features=70), the attention measures, the explanation texts,
the confidence verdict, the comparison and the history record. Attention weights
of 4 heads over 16 positions, 3 classes, half of the decisions with disagreeing
models. Both sides use the same pipeline, whose anisotropy measure is the
library's own (as the pipeline's is), and the same fitted vectoriser."""
import contextlib
import datetime
import os
import re

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim as V
from _harness import check_close, interleaved, main_guard, row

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


# ---- the transcription ---------------------------------------------------------------------------

def pct(v):
    return format(v, ".1%")


class Reference:
    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.decision_history = []
        self.uncertainty_threshold = 0.2

    def qvr(self, x):
        x = np.asarray(x)
        if x.shape[0] == 0:
            print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold")
            return self.pipeline.confidence_threshold
        grad = np.gradient(x, axis=-1)
        return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(np.mean(np.linalg.norm(grad, axis=-1)))

    def quality(self, w):
        eps = 1e-5
        _, _, seq_len, _ = w.shape
        entropy = -np.sum(w * np.log(w + eps), axis=-1)
        norm_entropy = 1.0 - np.mean(entropy) / np.log(seq_len)
        avg_max = np.mean(np.max(w, axis=-1))
        norm_var = np.clip(np.var(w) * seq_len, 0, 1)
        amr = 1.0 / (1.0 + np.exp(-self.qvr(w)) + eps)
        return float(np.clip(norm_entropy * (1.0 - amr) + avg_max * amr + norm_var * amr, 0, 1))

    def final_output(self, mp, mc, tp, tc, w):
        if mp == tp:
            fp, fc = mp, max(mc, tc)
        else:
            row = w[0][:, 0][0]
            aniso = self.pipeline.anisotropy_measurement(row)
            growth = 1 / (1 + np.exp(-row))
            quality = self.quality(w)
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

    def focus(self, w, text):
        words = text.lower().split()
        attn = w[0].mean(axis=0).flatten()
        top = np.argsort(attn, kind="stable")[-3:][::-1]
        return [words[int(i)] for i in top if 0 <= int(i) < len(words)] or words[:3]

    def geometric(self, text):
        x = self.pipeline.tfidf.transform([text]).toarray()
        names = self.pipeline.tfidf.get_feature_names_out()
        return {"anisotropy": float(np.std(x) / (np.mean(x) + 1e-8)), "QVR": float(self.qvr(x)),
                "dominant_features": [str(names[i]) for i in np.where(x[0] > 0)[0][:3]],
                "feature_energy": float(np.sum(x ** 2))}

    def text(self, d):
        geo, use_t = d["geometric_features"], self.pipeline.use_transformer
        out = [f"📌 Decision: I think my prediction is: **{d['final_label']}**",
               f"[=] Confidence Degree: {d['final_confidence']}\n", "🧠 Geometric MLP Reasoning:",
               "   • Detected Detail: " + ", ".join(geo["dominant_features"][:3]),
               f"   • Geometric complexity signature: {geo['anisotropy']:.3f}",
               f"   • Energy: signature {geo['feature_energy']:.3f}",
               f"   • Confidence Focus: {pct(d['mlp']['confidence'])} to → {d['mlp']['label']}"]
        if use_t:
            out.append("\n🌀 Transformer Reasoning:")
            if d["transformer"]["attention_words"]:
                out.append("   • Focused on: '" + ", ".join(d["transformer"]["attention_words"]) + "'")
            out += [f"   • Attention quality: {d['attention_quality']}",
                    f"   • Attention anisotropy: {d['anisotropy']:.3f}",
                    f"   • Confidence Focus: {pct(d['transformer']['confidence'])} to → {d['transformer']['label']}"]
        if d["agreement"]:
            out += ["\n✅ Models Agreed:", "   Both geometric and contextual analysis point to the same conclusion",
                    "[!] LSTM Uncertain - Sequence history does not supports this decision"]
        else:
            out += ["\n⚠️ Models Disagreed:", f"   Geometric MLP Focusing on → {d['mlp']['label']} detail",
                    f"   Transformer Focusing on → {d['transformer']['label']} detail",
                    f"   I weighted them with {pct(d['final_confidence'])} confident in {d['final_label']}"]
        if d["final_confidence"] < 0.6:
            out += ["\n🤔 Uncertainty Note:",
                    f"   I'm not very confident about this prediction || Confidence: {d['final_confidence']}",
                    "   • This pattern is unusual in my training data",
                    "   • More same examples would help me learn enough pattern"]
        out += ["\n🔬 Geometric Signature:", f"   • QVR Signature: {geo['QVR']:.4f}",
                f"   • Anisotropy Signature: {geo['anisotropy']:.4f}"]
        return "\n".join(out)

    def verdict(self, d):
        out = []
        m, t, q = d["mlp"]["confidence"], d["transformer"]["confidence"], d["attention_quality"]
        if m > 0.8:
            out.append(f"✅ MLP is very confident ({pct(m)}) due to strong geometric patterns")
        elif m < 0.5:
            out.append(f"🤔 MLP is uncertain ({pct(m)}) due to ambiguous geometric patterns")
        if t > 0.8:
            out.append(f"✅ Transformer is confident ({pct(t)}) with focused attention")
        elif t < 0.5:
            out.append(f"🤔 Transformer is uncertain with uncertainty up to: ({pct(t)}), due to scattered attention")
        out.append("[✅] Both Models agree, reinforcing confidence" if d["agreement"]
                   else "[⚠️] Both Models disagree, reducing overall confidence")
        if q is not None and q > 0.7:
            out.append(f"[✅] High attention quality: ({pct(q)}) indicates clear consistent patterns!")
        elif q is not None and q < 0.3:
            out.append(f"[-] Low Attention Quality: ({pct(q)}) Indicates inconsistent and ambiguous patterns on "
                       "seen data!")
        return "\n".join(out)

    def comparison(self):
        h = self.decision_history
        if len(h) < 2:
            return "Need at least two decisions to compare"
        a, b = h[-2], h[-1]
        up = b["confidence"] > a["confidence"]
        return "\n".join([
            "🔄 Ensemble Decision Comparison", "=" * 36, "[<] Ensemble Earlier Decision:",
            f"[+] Input: {a['input']}", f"[+] Detail Focus: {a['prediction']} ({pct(a['confidence'])})",
            "🧠 Ensemble Later Decision:", f"[=] Input: {b['input']}",
            f"[=] Detail Focus: {b['prediction']} ({pct(b['confidence'])})", "🔬 Ensemble Learning Progress: ",
            f"• Confidence {'increased' if up else 'decreased'} from {pct(a['confidence'])} to "
            f"{pct(b['confidence'])}",
            f"• The model is becoming {'more' if up else 'less'} certain"])

    def details(self, text, mlp_probs, trans_probs, w):
        p = self.pipeline
        t_row, m_row = trans_probs.reshape(1, -1)[0], mlp_probs.reshape(1, -1)[0]
        tp, mp = int(np.argmax(t_row)), int(np.argmax(m_row))
        tc, mc = float(t_row[tp]), float(m_row[mp])
        label = p.reverse_map
        fp, fc = self.final_output(mp, mc, tp, tc, w)
        words = self.focus(w, text)
        geo = self.geometric(text)
        d = {"input_text": text, "final_label": label.get(fp, f"class_{fp}"), "final_confidence": fc,
             "final_class": fp, "mlp": {"label": label.get(mp, f"class_{mp}"), "confidence": mc, "class": mp},
             "transformer": {"label": label.get(tp, f"class_{tp}"), "confidence": tc, "class": tp,
                             "attention_words": words, "attention_weights": w},
             "lstm": None, "geometric_features": geo, "agreement": mp == tp,
             "anisotropy": p.anisotropy_measurement(w.ravel()), "attention_quality": self.quality(w)}
        text_out, _verdict, _comparison = self.text(d), self.verdict(d), self.comparison()
        self.decision_history.append({"timestamp": datetime.datetime.now(), "input": text,
                                      "prediction": d["final_label"], "confidence": fc, "explanation": text_out,
                                      "details": d})
        if fc:
            print("[||] Final confidence set to: ", fc)
            p.final_conf_score = fc
        return d, text_out


def main():
    titles, mlp, trans, attn = data()
    tfidf = TfidfVectorizer(max_features=70).fit(titles)
    rows = [(titles[i], mlp[i:i + 1], trans[i:i + 1], attn[i:i + 1]) for i in range(N)]

    def ours():
        m = V.ExplainabilityModule(Pipeline(tfidf), None)
        return [m._get_prediction_details(*r) for r in rows]

    def ref():
        m = Reference(Pipeline(tfidf))
        return [m.details(*r) for r in rows]

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        a, b = ours(), ref()
    def texts(results):  # numbers shown in full may differ in their last digit (compared below)
        return [re.sub(r"\d\.\d{12,}", lambda m: m.group()[:12], t) for _, t in results]

    if texts(a) != texts(b):
        raise SystemExit("explain: the explanation texts differ; not timing")
    keys = ("final_confidence", "anisotropy", "attention_quality")
    check_close("explain", [[d[k] for k in keys] for d, _ in a], [[d[k] for k in keys] for d, _ in b])
    check_close("explain geometry", [list(d["geometric_features"].values())[:2] for d, _ in a],
                [list(d["geometric_features"].values())[:2] for d, _ in b])

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        t = interleaved({"ours": ours, "ref": ref}, repeats=5)
    row("explain", f"{N} decisions, {H}x{S}x{S} attention", t["ours"], t["ref"], "numpy+sklearn", aim=10,
        thread_count=1)


if __name__ == "__main__":
    main_guard(main)
