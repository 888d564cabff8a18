"""The explanation module's measures, each against a NumPy (or scikit-learn)
transcription: the QVR score, the anisotropy and attention quality of attention
weights, the focus words of a text and the geometric features of its TF-IDF row."""
import textwrap

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim
from pipeline_standin import StandInPipeline


class WithoutMeasure(StandInPipeline):
    """A pipeline that offers no anisotropy measure of its own."""

    def __getattribute__(self, name):
        if name == "anisotropy_measurement":
            raise AttributeError(name)
        return super().__getattribute__(name)


@pytest.fixture
def pipe():
    return StandInPipeline()


@pytest.fixture
def mod(pipe, capsys):
    m = Veskarim.ExplainabilityModule(pipe, None)
    capsys.readouterr()
    return m


# ---- NumPy transcriptions ----------------------------------------------------------------------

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


# ---- QVR ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("x,want", [
    ([0, 1, 2], 1.180292),
    ([[0, 1, 2], [2, 1, 0]], 1.180292),
    ([[3, 3, 3], [-1, -1, -1]], 0.0),  # constant along each row
])
def test_qvr_worked_values(mod, x, want):
    assert mod.QVR_Encoder(x) == pytest.approx(want, abs=1e-6)
    assert mod.QVR_Encoder(np.array(x)) == pytest.approx(qvr_ref(x), rel=1e-12)


@pytest.mark.parametrize("shape", [(7,), (5, 9), (2, 3, 4), (2, 2, 3, 5)])
def test_qvr_matches_numpy(mod, shape):
    x = np.random.default_rng(1).normal(size=shape)
    assert mod.QVR_Encoder(x) == pytest.approx(qvr_ref(x), rel=1e-12)


def test_qvr_of_empty_and_unusable_inputs(mod, pipe, capsys):
    pipe.confidence_threshold = 0.45
    assert mod.QVR_Encoder([]) == 0.45
    assert capsys.readouterr().out == "[!] X size is 0, QVR Will be replaced by minimum confidence threshold\n"
    assert mod.QVR_Encoder(np.zeros((0, 4))) == 0.45
    with pytest.raises(ValueError):
        mod.QVR_Encoder([1.0])  # no gradient along any axis
    with pytest.raises(TypeError):
        mod.QVR_Encoder(3.0)


def test_qvr_hands_matrices_to_the_kernel(run_python, tmp_path):
    import os
    from fake_kernels import FAKE
    (tmp_path / "Olbrethis.py").write_text(FAKE)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent("""
        import numpy as np, Veskarim as V
        from pipeline_standin import StandInPipeline
        m = V.ExplainabilityModule(StandInPipeline(), None)
        print("matrix", m.QVR_Encoder([[0, 1, 2]]), m.QVR_Encoder(np.zeros((0, 3))))
        print("vector", round(m.QVR_Encoder([0, 1, 2]), 6), round(m.QVR_Encoder(np.ones((1, 1, 1, 3))), 6))
        V._OPT_AVAILABLE = False
        print("off", round(m.QVR_Encoder([[0, 1, 2]]), 6))
    """)
    r = run_python(code, path=[tmp_path, tests_dir])
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert "matrix 7.5 7.5" in out  # even without rows
    assert "vector 1.180292 0.0" in out and "off 1.180292" in out


# ---- anisotropy ----------------------------------------------------------------------------------

@pytest.mark.parametrize("w,want", [
    (None, 0.45), (np.zeros((0, 3)), 0.45), ([], 0.45),
    ([0.5], 0.45),                     # no gradient: the threshold, silently
    ([0, 1, 0], 0.7071068),
    ([0.3, 0.3, 0.3, 0.3], 0.0),
])
def test_own_anisotropy(capsys, w, want):
    mod = Veskarim.ExplainabilityModule(WithoutMeasure(), None)
    capsys.readouterr()
    assert mod._compute_anisotropy(w) == pytest.approx(want, abs=1e-7)
    assert capsys.readouterr().out == ""


def test_own_anisotropy_matches_numpy(capsys):
    mod = Veskarim.ExplainabilityModule(WithoutMeasure(), None)
    w = np.random.default_rng(2).dirichlet(np.ones(6), (2, 3, 6))
    assert mod._compute_anisotropy(w) == pytest.approx(anisotropy_ref(w), rel=1e-12)


def test_anisotropy_of_the_pipeline(mod, pipe):
    pipe.anisotropy = 0.625
    seen = []
    pipe.anisotropy_measurement = lambda x: seen.append(np.array(x)) or 0.625
    w = np.arange(12.0).reshape(1, 2, 2, 3)
    assert mod._compute_anisotropy(w) == 0.625
    np.testing.assert_array_equal(seen[0], w.ravel())  # flattened, row-major
    pipe.anisotropy_measurement = lambda x: 1 / 0
    assert mod._compute_anisotropy(w) == 0.45          # any error: the threshold
    with pytest.raises(TypeError):
        mod._compute_anisotropy(3.0)                   # no length: outside the guard


# ---- attention quality --------------------------------------------------------------------------

def one_hot(shape):
    w = np.zeros(shape)
    w[..., 0] = 1.0
    return w


@pytest.mark.parametrize("w,want", [
    (np.full((1, 2, 4, 4), 0.25), 0.1250138),
    (one_hot((2, 2, 3, 3)), 1.0),
    (one_hot((1, 1, 1, 3)), 1.0),   # a single query position: ln(1) = 0
    (np.random.default_rng(3).dirichlet(np.ones(5), (2, 3, 5)), None),
])
def test_own_attention_quality(mod, pipe, capsys, w, want):
    pipe.model2 = None
    got = mod._compute_attention_quality(w)
    assert got == pytest.approx(quality_ref(w), rel=1e-12, abs=1e-15)
    if want is not None:
        assert got == pytest.approx(want, abs=1e-7)
    assert capsys.readouterr().out == ""


def test_attention_quality_fallbacks(mod, pipe, capsys):
    assert mod._compute_attention_quality(None) == 0.5
    assert mod._compute_attention_quality(np.zeros((0, 2, 2, 2))) == 0.5
    pipe.model2.attention_quality_computing = lambda w, QVR=None, mask=None: 0.875
    assert mod._compute_attention_quality(np.full((1, 1, 2, 2), 0.5)) == 0.875
    pipe.model2 = None
    w = np.random.default_rng(4).dirichlet(np.ones(4), (1, 4))   # 3-D: cannot be unpacked
    got = mod._compute_attention_quality(w)
    assert got == pytest.approx(1 / (1 + np.exp(-qvr_ref(w)) + 1e-5), rel=1e-12)
    first, second = capsys.readouterr().out.splitlines()
    assert first.startswith("[-] Error occurred while computing attention quality: ")
    assert second == "[-] Attention weights shape: (1, 4, 4)"
    with pytest.raises(AttributeError):   # a plain list has no shape to print
        mod._compute_attention_quality([[0.5, 0.5]])
    assert capsys.readouterr().out.startswith("[-] Error occurred while computing attention quality: ")


# ---- focus words -------------------------------------------------------------------------------

ROW = np.array([[0.1, 0.5, 0.2, 0.15, 0.05]])


@pytest.mark.parametrize("w,text,want", [
    (None, "Alpha Beta Gamma Delta", ["Alpha", "Beta", "Gamma"]),
    (np.zeros((0, 3)), "Alpha Beta Gamma Delta", ["Alpha", "Beta", "Gamma"]),
    (None, "", []),
    (ROW, "   \t ", []),
    (ROW, "One TWO Three Four Five", ["two", "three", "four"]),
    (np.array([[0, 0, 0, 0.2, 0.3, 0.5]]), "Only Two", ["only", "two"]),
    (np.array([[[[0.9, 0.1], [0.3, 0.7]]]]), "First Second", ["first"]),
    (ROW, "la LA la la x", ["la", "la", "la"]),
    (np.full((1, 4), 0.25), "a b c d", ["d", "c", "b"]),   # ties: the later position first
])
def test_focus_words(mod, w, text, want):
    assert mod._get_attention_focus(w, text) == want == focus_ref(w, text)


UNICODE = [
    "ÉCOLE Straße ΣΑΣ ΟΔΥΣΣΕΥΣ",
    "İSTANBUL\u00a0Ǆemal\u2003ᾼ word\u3000END",
    "tab\tnew\nline\u2028para\u2029x\u0085y",
    "日本語 テキスト ＡＢＣ Ωmega",
    "emoji 😀 Ǳ ǲ \u1680 last",
]


@pytest.mark.parametrize("text", UNICODE)
@pytest.mark.parametrize("shape", [(1, 8), (1, 6, 6), (1, 2, 3, 4)])
def test_focus_words_on_unicode_texts(mod, text, shape):
    w = np.random.default_rng(len(text)).random(shape)
    assert mod._get_attention_focus(w, text) == focus_ref(w, text)
    w = np.zeros(shape)
    w.reshape(-1)[: len(text.split())] = np.arange(len(text.split()), 0, -1)  # the leading words win
    assert mod._get_attention_focus(w, text) == focus_ref(w, text)


def test_focus_words_errors(mod):
    with pytest.raises(TypeError):
        mod._get_attention_focus(3.0, "a b")
    with pytest.raises(AttributeError):
        mod._get_attention_focus([[0.1, 0.2]], "a b")  # its first element has no shape
    with pytest.raises(AttributeError):
        mod._get_attention_focus(ROW, 42)


# ---- geometric features --------------------------------------------------------------------------

CORPUS = ["Inbox - Mail", "Quarterly report - Excel", "YouTube - music video", "Team meeting - Zoom",
          "Pull request review - GitHub", "Lunch menu - Browser", "Sprint planning - Jira", "News - Browser",
          "Weekly report draft - Word", "Music playlist - Spotify", "Terminal - bash build log"]


def geometric_ref(tf, text):
    x = tf.transform([text]).toarray()
    names = tf.get_feature_names_out()
    return {"anisotropy": float(np.std(x) / (np.mean(x) + 1e-8)), "QVR": float(qvr_ref(x)),
            "dominant_features": [str(names[i]) for i in np.where(x[0] > 0)[0][:3]],
            "feature_energy": float(np.sum(x ** 2))}


@pytest.mark.parametrize("text", ["Quarterly report - Excel", "weekly music report review meeting build",
                                  "nothing known here", "", "Münchner Straße – Browser"])
def test_geometric_features_match_scikit_learn(mod, pipe, text):
    pipe.tfidf = TfidfVectorizer(max_features=70).fit(CORPUS)
    got = mod._get_geometric_features(text)
    want = geometric_ref(pipe.tfidf, text)
    assert list(got) == ["anisotropy", "QVR", "dominant_features", "feature_energy"]
    assert got["dominant_features"] == want["dominant_features"]
    for k in ("anisotropy", "QVR", "feature_energy"):
        assert type(got[k]) is float and got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("text,weight,anis", [("w05", 1.0, 8.30662), ("w05 w05 w05", 1.0, 8.30662)])
def test_geometric_features_of_one_term(mod, pipe, text, weight, anis):
    pipe.tfidf = TfidfVectorizer(max_features=70).fit([f"w{i:02d}" for i in range(70)])
    got = mod._get_geometric_features(text)
    assert got["dominant_features"] == ["w05"]
    assert got["anisotropy"] == pytest.approx(anis, abs=1e-5)
    assert got["feature_energy"] == pytest.approx(weight ** 2)
    none = mod._get_geometric_features("unknown")
    assert (none["anisotropy"], none["dominant_features"], none["feature_energy"]) == (0.0, [], 0.0)


def test_geometric_features_errors(mod, pipe):
    pipe.tfidf = TfidfVectorizer(max_features=70)
    with pytest.raises(Exception, match="not fitted"):
        mod._get_geometric_features("a b")
