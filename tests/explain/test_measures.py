"""The explanation module's measures, each against a NumPy (or scikit-learn)
transcription: the QVR score, the anisotropy and attention quality of attention
weights, the focus words of a text and the geometric features of its TF-IDF row."""
import textwrap

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim
from explain_transcription import anisotropy_ref, focus_ref, geometric_ref, quality_ref, qvr_ref
from pipeline_standin import StandInPipeline


class WithoutMeasure(StandInPipeline):
    """A pipeline that offers no anisotropy measure of its own."""

    def __getattribute__(self, name):
        if name == "anisotropy_measurement":
            raise AttributeError(name)
        return super().__getattribute__(name)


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


class OwnVectorizer(TfidfVectorizer):
    def transform(self, raw_documents):
        return super().transform([d.upper() for d in raw_documents])


@pytest.mark.parametrize("make", [
    lambda: TfidfVectorizer(max_features=70),
    lambda: TfidfVectorizer(max_features=70, sublinear_tf=True),
    lambda: TfidfVectorizer(max_features=70, norm="l1"),
    lambda: TfidfVectorizer(max_features=70, ngram_range=(1, 2)),
    lambda: TfidfVectorizer(max_features=70, lowercase=False),
    lambda: TfidfVectorizer(max_features=70, binary=True),
    lambda: TfidfVectorizer(max_features=70, use_idf=False),
    lambda: TfidfVectorizer(max_features=70, token_pattern=r"(?u)\b\w+\b"),
    lambda: TfidfVectorizer(max_features=70, dtype=np.float32),
    lambda: TfidfVectorizer(max_features=70, stop_words="english", strip_accents="unicode"),
    lambda: TfidfVectorizer(max_features=70, analyzer="char_wb", ngram_range=(2, 3)),
    lambda: OwnVectorizer(max_features=70),
])
def test_geometric_features_under_vectoriser_settings(mod, pipe, make):
    pipe.tfidf = make().fit(CORPUS)
    for text in ("Weekly report: report_draft v2 -- WORD", "music  music\tplaylist", "a b c", "Spotify's 2nd_build",
                 "Café – Münchner Straße report — Mozilla Firefox", "ΣΑΣ music ÉCOLE"):
        got, want = mod._get_geometric_features(text), geometric_ref(pipe.tfidf, text)
        assert got["dominant_features"] == want["dominant_features"]
        for k in ("anisotropy", "QVR", "feature_energy"):
            assert got[k] == pytest.approx(want[k], rel=1e-6 if make().dtype == np.float32 else 1e-12, abs=1e-15)


def test_geometric_features_follow_a_refit(mod, pipe):
    pipe.tfidf = TfidfVectorizer(max_features=70).fit(CORPUS)
    first = mod._get_geometric_features("music report")
    pipe.tfidf.fit(["music video", "report draft", "music report"])  # the same object, a new vocabulary
    got, want = mod._get_geometric_features("music report"), geometric_ref(pipe.tfidf, "music report")
    assert got["dominant_features"] == want["dominant_features"]
    assert got["anisotropy"] == pytest.approx(want["anisotropy"]) and got["QVR"] == pytest.approx(want["QVR"])
    assert first["anisotropy"] != pytest.approx(got["anisotropy"])
    pipe.tfidf.set_params(norm=None)
    assert mod._get_geometric_features("music report")["feature_energy"] == pytest.approx(
        geometric_ref(pipe.tfidf, "music report")["feature_energy"])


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
