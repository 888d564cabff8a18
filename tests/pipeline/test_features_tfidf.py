"""TF-IDF features of the pipeline (scikit-learn's TfidfVectorizer as the
reference), the repair of rows without terms (MD5-seeded rows, hashlib as the
digest's reference), the dense network's set-up and the host's train entry."""
import hashlib
import random

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

from pipehelp import build, lines


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


def test_fit_and_rows_match_scikit_learn(pipe):
    rng = random.Random(5)
    # Fewer terms than the limit: the kept vocabulary does not depend on how ties are ranked.
    words = ["w%02d" % i for i in range(50)] + ["Éclair", "straße", "İzmir"]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randrange(1, 9))) for _ in range(80)]
    assert pipe.initialize_fitting(texts) is None
    ref = TfidfVectorizer(max_features=70).fit(texts)
    assert pipe.vocab_size == len(ref.get_feature_names_out())
    datasets, X = pipe.data_preparation(texts[:60], texts[60:])
    assert datasets == texts
    ref.fit(texts)
    assert X.dtype == np.float32
    np.testing.assert_allclose(X, ref.transform(texts).toarray(), rtol=1e-6, atol=1e-7)


def test_data_preparation_with_a_label_map(pipe):
    datasets, X = pipe.data_preparation(["Work on report", "Lunch break", "report report lunch"],
                                        {"work": 0, "break": 1})
    assert datasets == ["Work on report", "Lunch break", "report report lunch", "work", "break"]
    assert X.shape == (5, pipe.vocab_size) and pipe.vocab_size == 5


@pytest.mark.parametrize("zeros, threshold, refit", [(3, 0.3, False), (4, 0.3, True), (1, 0.0, True),
                                                     (10, 1.0, False)])
def test_repair_threshold(pipe, capsys, zeros, threshold, refit):
    X = np.ones((10, 4))
    X[:zeros] = 0
    texts = ["text%d" % i for i in range(10)]
    out = pipe._refit_sparse_data(X, texts, threshold)
    printed = lines(capsys)
    if refit:
        assert printed[0] == "[!] %d zero rows (%s), refitting on current batch" % (zeros, format(zeros / 10, ".0%"))
        assert out.dtype == np.float64 and out.shape == (10, 10) and pipe.vocab_size == 10
    else:
        assert printed == [] and out.dtype == np.float32
        np.testing.assert_array_equal(out, X)


def test_rows_still_zero_get_checksum_rows(pipe, capsys):
    X = np.zeros((3, 5))
    first = pipe._refit_sparse_data(X, [1, "two", 3.5])
    again = pipe._refit_sparse_data(X, [1, "two", 3.5])
    out = lines(capsys)
    assert out[1:4] == ["[!] Row %d still zero after refit, checksum fallback applied" % i for i in range(3)]
    assert first.dtype == np.float32 and first.shape == (3, 5)
    assert ((first >= 0.01) & (first < 0.1)).all()
    np.testing.assert_array_equal(first, again)
    assert len({tuple(r) for r in first}) == 3
    assert not X.any()  # the caller's array is left alone


def test_checksum_rows_follow_the_text_only(pipe, capsys):
    # After the refit, rows of texts without any term are checksum rows.
    a = pipe._refit_sparse_data(np.zeros((3, 3)), ["ab cd", "!", "?"])
    assert lines(capsys)[1:] == ["[!] Row 1 still zero after refit, checksum fallback applied",
                                 "[!] Row 2 still zero after refit, checksum fallback applied"]
    assert a.dtype == np.float64 and a.shape == (3, 2) and pipe.vocab_size == 2
    assert ((a[1:] >= 0.01) & (a[1:] < 0.1)).all()
    assert hashlib.md5("!".encode()).digest() != hashlib.md5("?".encode()).digest()
    assert not np.array_equal(a[1], a[2])
    b = pipe._refit_sparse_data(np.zeros((2, 2)), [1, "!"])
    np.testing.assert_array_equal(b[1], a[1].astype(np.float32))


def test_repair_errors(pipe):
    with pytest.raises(ZeroDivisionError):
        pipe._refit_sparse_data(np.zeros((0, 3)), [])
    with pytest.raises(ValueError):
        pipe.initialize_fitting([])
    with pytest.raises(ValueError):
        pipe.initialize_fitting("a bare string")


TITLES = {0: ["report", "excel", "budget", "invoice", "spreadsheet", "quarterly"],
          1: ["youtube", "music", "lunch", "game", "netflix", "break"],
          2: ["zoom", "meeting", "standup", "call", "teams", "sync"]}
FILL = ["window", "app", "the", "new", "tab", "document", "online", "v2"]


def titles(seed, n):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        c = i % 3
        out.append((" ".join(rng.sample(TITLES[c], 2) + rng.sample(FILL, 2)), c))
    return out


def test_train_gives_an_mlp_that_classifies_held_out_titles(pipe, capsys):
    train, test = titles(0, 60), titles(1, 30)
    pipe.train([t for t, _ in train], [str(c) for _, c in train])
    out = lines(capsys)
    assert out[:4] == ["", "🚀 Separate Modular MLP Pipeline:", " Samples: 60",
                       "[⚠️] Batch contains 3 unique classes but model only supports 1 — expanding to 3"]
    assert out[-1] == "✅ Done Training MLP Model! "
    w = pipe.vocab_size
    h = w * 3 // 2
    assert [l.W.shape for l in pipe.mlp.layers] == [(w, h), (h, 3)] and pipe.embedding_dim == h
    assert pipe.X.shape == (60, w)
    rows = pipe.tfidf.transform([t for t, _ in test]).toarray()
    accuracy = (pipe.mlp.forward(rows).argmax(1) == [c for _, c in test]).mean()
    assert accuracy >= 0.9
    # A second train replaces the layers: still a working two-layer network.
    pipe.train([t for t, _ in train], [c for _, c in train])
    assert len(pipe.mlp.layers) == 2
    assert (pipe.mlp.forward(rows).argmax(1) == [c for _, c in test]).mean() >= 0.9


@pytest.mark.parametrize("labels, width, rows, printed", [
    ([0, 1, 1, 2], 3, [[1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 1]],
     ["[⚠️] Batch contains 3 unique classes but model only supports 1 — expanding to 3"]),
    (["0", 1, 2.7, True], 3, [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0]],
     ["[⚠️] Batch contains 3 unique classes but model only supports 1 — expanding to 3"]),
])
def test_initialize_model_encoding(pipe, capsys, labels, width, rows, printed):
    pipe.initialize_fitting(["a1 b1 c1 d1 e1"])
    X = np.ones((len(labels), 5))
    y = pipe.initialize_model_encoding(X, labels)
    assert lines(capsys) == printed
    np.testing.assert_array_equal(y, rows)
    assert pipe.embedding_dim == 5 * width // 2


@pytest.mark.parametrize("labels, message, printed", [
    ([0, 5], "must run from 0 to 1 for 2 classes, but 1 label\\(s\\) lie outside, the first 5 at sample 1",
     ["[⚠️] Batch contains 2 unique classes but model only supports 1 — expanding to 2",
      "[⚠️] Label 5 out of range for 2 classes at sample 1 — skipping onehot assignment"]),
    ([-1, "1", 2.7, True], "must run from 0 to 3 for 4 classes, but 1 label\\(s\\) lie outside, the first -1 at sample 0",
     ["[⚠️] Batch contains 4 unique classes but model only supports 1 — expanding to 4",
      "[⚠️] Label -1 out of range for 4 classes at sample 0 — skipping onehot assignment"]),
])
def test_labels_outside_the_classes_are_refused(pipe, capsys, labels, message, printed):
    # A row without a class would leave that class unlearnt while training goes on.
    pipe.initialize_fitting(["a1 b1 c1 d1 e1"])
    capsys.readouterr()
    with pytest.raises(ValueError, match=message):
        pipe.initialize_model_encoding(np.ones((len(labels), 5)), labels)
    assert lines(capsys) == printed
    assert pipe.mlp.layers == []


def test_label_that_is_no_whole_number(pipe):
    pipe.initialize_fitting(["a1 b1"])
    with pytest.raises(ValueError):
        pipe.initialize_model_encoding(np.ones((1, 2)), ["2.5"])


def test_layer_sizes(pipe):
    assert pipe.automatic_parameterization(5, 3) == 7 and pipe.automatic_parameterization(70, 2) == 70
    X = np.random.default_rng(0).random((4, 70))
    first, second = pipe.automatic_dense_layer(X, 70, 2)
    assert first.W.shape == (70, 70) and second.W.shape == (70, 2)
    pipe.initialize_model_(X, 70, 2)
    old = pipe.model3
    assert [l.W.shape for l in old.layers] == [(70, 70), (70, 2)]
    pipe.initialize_model_(X, 70, 2)
    assert pipe.model3 is not old
