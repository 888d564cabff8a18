"""Plain NumPy/Python transcriptions of the explanation module, built with
Python's own format() and scikit-learn's vectoriser: the oracle of the tests in
this folder and the reference of bench/bench_explain.py."""
import numpy as np


# ---- measures ------------------------------------------------------------------------------------

def qvr_ref(x):
    x = np.asarray(x, dtype=float)
    grad = np.gradient(x, axis=-1)
    return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(np.mean(np.linalg.norm(grad, axis=-1)))


def anisotropy_ref(w):
    val = np.abs(np.gradient(np.ravel(w)))
    return np.std(val) / (np.mean(val) + 1e-8)


def quality_ref(w):
    eps = 1e-5
    _, _, seq_len, _ = w.shape
    with np.errstate(divide="ignore", invalid="ignore"):
        entropy = -np.sum(w * np.log(w + eps), axis=-1)
        norm_entropy = 1.0 - np.mean(entropy) / np.log(seq_len)
        avg_max = np.mean(np.max(w, axis=-1))
        norm_var = np.clip(np.var(w) * seq_len, 0, 1)
        amr = 1.0 / (1.0 + np.exp(-qvr_ref(w)) + eps)
        return float(np.clip(norm_entropy * (1.0 - amr) + avg_max * amr + norm_var * amr, 0, 1))


def focus_ref(w, text):
    if w is None or len(w) == 0:
        return text.split()[:3]
    words = text.lower().split()
    first = np.asarray(w)[0]
    attn = first.mean(axis=0) if first.ndim > 1 else first
    if attn.ndim > 1:
        attn = attn.flatten()
    top = np.argsort(attn, kind="stable")[-3:][::-1]
    return [words[int(i)] for i in top if 0 <= int(i) < len(words)] or words[:3]


def geometric_ref(tf, text):
    x = tf.transform([text]).toarray()
    names = tf.get_feature_names_out()
    return {"anisotropy": float(np.std(x) / (np.mean(x) + 1e-8)), "QVR": float(qvr_ref(x)),
            "dominant_features": [str(names[i]) for i in np.where(x[0] > 0)[0][:3]],
            "feature_energy": float(np.sum(x ** 2))}


# ---- texts ---------------------------------------------------------------------------------------

def pct(v):
    return format(v, ".1%")


def explanation_ref(d, use_transformer):
    lstm, geo = d["lstm"], d["geometric_features"]
    stable = lstm is not None and lstm["gate_stability"] > 0.6
    out = [f"📌 Decision: I think my prediction is: **{d['final_label']}**",
           f"[=] Confidence Degree: {d['final_confidence']}\n",
           "🧠 Geometric MLP Reasoning:",
           "   • Detected Detail: " + ", ".join(geo["dominant_features"][:3]),
           f"   • Geometric complexity signature: {geo['anisotropy']:.3f}",
           f"   • Energy: signature {geo['feature_energy']:.3f}",
           f"   • Confidence Focus: {pct(d['mlp']['confidence'])} to → {d['mlp']['label']}"]
    if lstm is not None:
        state = "stable memory" if stable else "actively rewriting memory — uncertain transition"
        out += ["\n⏳ LSTM Memory Reasoning:",
                f"   • MC Dropout Confidence: {pct(lstm['mc_confidence'])} (spread: ±{lstm['mc_std']:.4f})",
                f"   • Gate Stability: {pct(lstm['gate_stability'])} ({state})",
                f"   • Prediction Interval: [{lstm['interval'][0]:.4f}, {lstm['interval'][1]:.4f}]",
                f"   • Overall LSTM Confidence: {pct(lstm['overall'])}"]
        if lstm["dominant_label"]:
            out.append(f"   • Strongest Sequence Signal: {lstm['dominant_label']} ({pct(lstm['dominant_prob'])})")
    if use_transformer:
        out.append("\n🌀 Transformer Reasoning:")
        if d["transformer"]["attention_words"]:
            out.append("   • Focused on: '" + ", ".join(d["transformer"]["attention_words"]) + "'")
        out.append(f"   • Attention quality: {d.get('attention_quality', 0.5)}")
        anis = d.get("anisotropy")
        out.append(f"   • Attention anisotropy: {0.5 if anis is None else anis:.3f}")
        out.append(f"   • Confidence Focus: {pct(d['transformer']['confidence'])} to → {d['transformer']['label']}")
    lstm_line = None
    if lstm is not None:
        stance = "reinforces" if stable else "is uncertain about"
        lstm_line = f"   LSTM {stance} the sequence context (gate stability: {pct(lstm['gate_stability'])})"
    weighting = f"   I weighted them with {pct(d['final_confidence'])} confident in {d['final_label']}"
    if d["agreement"]:
        out += ["\n✅ Models Agreed:", "   Both geometric and contextual analysis point to the same conclusion",
                "[=+=] LSTM memory is stable — sequence history supports this decision" if stable
                else "[!] LSTM Uncertain - Sequence history does not supports this decision"]
    elif use_transformer:
        out += ["\n⚠️ Models Disagreed:", f"   Geometric MLP Focusing on → {d['mlp']['label']} detail",
                f"   Transformer Focusing on → {d['transformer']['label']} detail"]
        out += [lstm_line] if lstm_line else []
        out.append(weighting)
    else:
        out.append("🌀 Supporting Argument From LSTM:")
        out += [lstm_line] if lstm_line else []
        out += [f"   Geometric MLP Focusing on → {d['mlp']['label']} detail", weighting]
    if d["final_confidence"] < 0.6:
        out += ["\n🤔 Uncertainty Note:",
                f"   I'm not very confident about this prediction || Confidence: {d['final_confidence']}",
                "   • This pattern is unusual in my training data",
                "   • More same examples would help me learn enough pattern"]
    out += ["\n🔬 Geometric Signature:", f"   • QVR Signature: {geo['QVR']:.4f}",
            f"   • Anisotropy Signature: {geo['anisotropy']:.4f}"]
    return "\n".join(out)


def verdict_ref(d):
    out = []
    m, t = d["mlp"]["confidence"], d["transformer"]["confidence"]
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
    q = d.get("attention_quality")
    if q is not None and q > 0.7:
        out.append(f"[✅] High attention quality: ({pct(q)}) indicates clear consistent patterns!")
    elif q is not None and q < 0.3:
        out.append(f"[-] Low Attention Quality: ({pct(q)}) Indicates inconsistent and ambiguous patterns on seen data!")
    return "\n".join(out)


def comparison_ref(a, b):
    up = b["confidence"] > a["confidence"]
    return "\n".join([
        "🔄 Ensemble Decision Comparison", "=" * 36, "[<] Ensemble Earlier Decision:",
        f"[+] Input: {a['input']}", f"[+] Detail Focus: {a['prediction']} ({pct(a['confidence'])})",
        "🧠 Ensemble Later Decision:", f"[=] Input: {b['input']}",
        f"[=] Detail Focus: {b['prediction']} ({pct(b['confidence'])})", "🔬 Ensemble Learning Progress: ",
        f"• Confidence {'increased' if up else 'decreased'} from {pct(a['confidence'])} to {pct(b['confidence'])}",
        f"• The model is becoming {'more' if up else 'less'} certain"])
