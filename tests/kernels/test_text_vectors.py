"""The pipeline's TF-IDF vectoriser and standard scaler against scikit-learn's
TfidfVectorizer and StandardScaler: vocabulary, idf, rows, statistics and
errors."""
import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.preprocessing import StandardScaler

import Veskarim as V

WORDS = ["report", "lunch", "break", "meeting", "email", "code", "review", "chrome", "slack", "docs",
         "spreadsheet", "budget", "call", "design", "test", "deploy", "news", "video", "music", "game"]


def titles(n, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        k = int(rng.integers(1, 7))
        words = [WORDS[int(i)] for i in rng.zipf(1.6, size=k) % len(WORDS)]
        out.append(" - ".join(w.capitalize() if rng.random() < 0.3 else w for w in words))
    return out


def tie_free(n_words=40, seed=1):
    """A corpus in which word k occurs exactly k + 1 times: no two corpus counts are equal."""
    rng = np.random.default_rng(seed)
    tokens = [f"w{k:02d}x" for k in range(n_words) for _ in range(k + 1)]
    rng.shuffle(tokens)
    cuts = np.sort(rng.choice(np.arange(1, len(tokens)), size=60, replace=False))
    return [" ".join(part) for part in np.split(np.array(tokens), cuts)]


UNICODE = [
    "Straße İstanbul ÉCOLE café", "naïve x² résumé 東京 tokyo", "a b cc _x x_y", "ΣΟΦΙΑ σοφία — Ωμέγα",
    "Ünïcödé ünïcödé UNICODE", "emoji 🙂🙂 text_ok", "tab\tsep\nnew line", "e\u0301cole cafe\u0301",
]


def both(docs, **kw):
    ours, ref = V._TfidfVectorizer(**kw), TfidfVectorizer(**kw)
    return ours, ours.fit_transform(docs), ref, ref.fit_transform(docs)


def assert_same(ours, rows, ref, ref_rows):
    assert list(ours.get_feature_names_out()) == list(ref.get_feature_names_out())
    assert ours.vocabulary_ == {k: int(v) for k, v in ref.vocabulary_.items()}
    np.testing.assert_allclose(ours.idf_, ref.idf_, rtol=0, atol=1e-12)
    assert rows.shape == ref_rows.shape and rows.nnz == ref_rows.nnz
    np.testing.assert_allclose(rows.toarray(), ref_rows.toarray(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("name, docs, kw", [
    ("known values", ["work on report", "lunch break", "report report lunch"], {}),
    ("titles", titles(500), {}),
    ("titles, 70 features of a tie-free corpus", tie_free(), {"max_features": 70}),
    ("tie-free corpus cut to 12", tie_free(), {"max_features": 12}),
    ("unicode", UNICODE, {}),
    ("mixed case and digits", ["Q3 Report v2", "q3 REPORT V2 final", "2024 plan 10x"], {}),
])
def test_fit_transform_agrees_with_scikit_learn(name, docs, kw):
    ours, rows, ref, ref_rows = both(docs, **kw)
    assert_same(ours, rows, ref, ref_rows)
    later = ["report lunch", "nothing known here zzz", "", *docs[:3]]
    np.testing.assert_allclose(ours.transform(later).toarray(), ref.transform(later).toarray(), rtol=0, atol=1e-12)


def test_known_idf_and_row():
    v = V._TfidfVectorizer().fit(["work on report", "lunch break", "report report lunch"])
    np.testing.assert_allclose(v.idf_, [1.693147, 1.287682, 1.693147, 1.287682, 1.693147], atol=1e-6)
    np.testing.assert_allclose(v.transform(["report lunch"]).toarray(), [[0, 0.707107, 0, 0.707107, 0]], atol=1e-6)


def test_equal_counts_keep_term_order():
    docs = ["bb aa cc dd", "dd cc", "ee ee"]  # counts: aa 1, bb 1, cc 2, dd 2, ee 2
    v = V._TfidfVectorizer(max_features=4).fit(docs)
    assert list(v.get_feature_names_out()) == ["aa", "cc", "dd", "ee"]
    assert list(V._TfidfVectorizer(max_features=1).fit(docs).get_feature_names_out()) == ["cc"]


def test_rows_are_unit_or_zero_and_refit_replaces_the_vocabulary():
    v = V._TfidfVectorizer(max_features=70)
    rows = v.fit_transform(titles(300)).toarray()
    norms = np.linalg.norm(rows, axis=1)
    assert np.all(rows >= 0) and np.allclose(norms[norms > 0], 1.0)
    np.testing.assert_array_equal(v.transform(["zzz qqq"]).toarray(), np.zeros((1, rows.shape[1])))
    v.fit(["alpha beta", "beta gamma"])
    assert list(v.get_feature_names_out()) == ["alpha", "beta", "gamma"]
    assert np.asarray(v.transform(["gamma"])).shape == (1, 3)


@pytest.mark.parametrize("call, docs", [
    ("fit", "a single text"),
    ("fit", ["a b c", "! ?", ""]),           # no token of two or more word characters
    ("fit", []),
    ("transform", ["never fitted"]),
    ("fit", [np.nan]),
])
def test_value_errors_as_scikit_learn(call, docs):
    ours, ref = V._TfidfVectorizer(), TfidfVectorizer()
    with pytest.raises(ValueError) as want:
        getattr(ref, call)(docs)
    with pytest.raises(ValueError) as got:
        getattr(ours, call)(docs)
    if call == "fit" and isinstance(docs, str):
        assert str(got.value) == str(want.value)


def test_bytes_as_a_whole_is_no_document_list():
    with pytest.raises(ValueError, match="Iterable over raw text documents expected"):
        V._TfidfVectorizer().fit(b"bytes as a whole")


@pytest.mark.parametrize("doc", [None, 3, ["nested"]])
def test_a_document_that_is_no_text_is_refused(doc):
    with pytest.raises(AttributeError, match="lower"):
        TfidfVectorizer().fit(["fine text", doc])
    with pytest.raises(AttributeError, match="lower"):
        V._TfidfVectorizer().fit(["fine text", doc])


def test_documents_from_any_iterable_and_bytes():
    docs = ["alpha beta", "beta gamma"]
    a = V._TfidfVectorizer().fit(iter(docs))
    b = V._TfidfVectorizer().fit(np.array(docs))
    c = V._TfidfVectorizer().fit([d.encode() for d in docs])
    assert a.vocabulary_ == b.vocabulary_ == c.vocabulary_ == {"alpha": 0, "beta": 1, "gamma": 2}
    with pytest.raises(UnicodeDecodeError):
        V._TfidfVectorizer().fit([b"\xff\xfe bad"])


class Boasting:
    """Two documents behind a length hint of 2**60."""

    def __init__(self, docs):
        self.docs = iter(docs)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.docs)

    def __length_hint__(self):
        return 2**60


def test_a_huge_length_hint_sizes_nothing():
    docs = ["alpha beta", "beta gamma"]
    v = V._TfidfVectorizer()
    rows = v.fit_transform(Boasting(docs))
    assert v.vocabulary_ == {"alpha": 0, "beta": 1, "gamma": 2}
    np.testing.assert_allclose(rows.toarray(), V._TfidfVectorizer().fit_transform(docs).toarray())


def test_lone_surrogates_are_no_word_characters():
    v = V._TfidfVectorizer().fit(["ab\ud800cd ef"])
    assert list(v.get_feature_names_out()) == ["ab", "cd", "ef"]


@pytest.mark.parametrize("bad", [0, -3, 2.5, True, "70"])
def test_max_features_must_be_a_positive_int(bad):
    with pytest.raises(ValueError, match="max_features"):
        V._TfidfVectorizer(max_features=bad)
    v = V._TfidfVectorizer()
    with pytest.raises(ValueError, match="max_features"):
        v.max_features = bad


def test_unfitted_attributes_are_missing():
    v = V._TfidfVectorizer()
    for attr in ("vocabulary_", "idf_"):
        assert not hasattr(v, attr)
    with pytest.raises(ValueError, match="not fitted"):
        v.get_feature_names_out()


# ---- standard scaler --------------------------------------------------------------------------

def scaler_cases():
    rng = np.random.default_rng(3)
    x = rng.normal(5.0, 3.0, size=(200, 6))
    x[:, 2] = 7.25                          # constant column
    x[:, 4] = 1e8 + rng.normal(0, 1e-9, 200)  # constant up to rounding
    with_nan = x.copy()
    with_nan[::7, 1] = np.nan
    return {"mixed": x, "single row": x[:1], "ints": rng.integers(0, 5, (30, 3)), "nan": with_nan}


@pytest.mark.parametrize("name", list(scaler_cases()))
def test_scaler_agrees_with_scikit_learn(name):
    x = scaler_cases()[name]
    ours, ref = V._StandardScaler(), StandardScaler()
    assert ours.fit(x) is ours
    ref.fit(x)
    for attr in ("mean_", "var_", "scale_"):
        np.testing.assert_allclose(getattr(ours, attr), getattr(ref, attr), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(np.asarray(ours.n_samples_seen_), np.asarray(ref.n_samples_seen_))
    np.testing.assert_allclose(ours.transform(x), ref.transform(x), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(ours.fit_transform(x), ref.fit_transform(x), rtol=1e-10, atol=1e-10)
    z = ref.transform(x)
    np.testing.assert_allclose(ours.inverse_transform(z), ref.inverse_transform(z), rtol=1e-10, atol=1e-10)


def test_constant_columns_scale_by_one():
    s = V._StandardScaler().fit([[1.0, 2.0], [1.0, 4.0], [1.0, 6.0]])
    np.testing.assert_array_equal(s.scale_[0], 1.0)
    np.testing.assert_array_equal(s.transform([[1.0, 4.0]]), [[0.0, 0.0]])


@pytest.mark.parametrize("call, x", [
    ("fit", [1.0, 2.0, 3.0]),
    ("fit", np.zeros((0, 3))),
    ("fit", [[1.0, np.inf]]),
    ("transform", [[1.0, 2.0]]),
])
def test_scaler_value_errors(call, x):
    ours, ref = V._StandardScaler(), StandardScaler()
    with pytest.raises(ValueError):
        getattr(ref, call)(x)
    with pytest.raises(ValueError):
        getattr(ours, call)(x)


def test_scaler_refuses_another_width_and_unfitted_reads():
    s = V._StandardScaler()
    assert not hasattr(s, "mean_")
    s.fit(np.ones((4, 3)))
    with pytest.raises(ValueError, match="3 features"):
        s.transform(np.ones((2, 2)))
