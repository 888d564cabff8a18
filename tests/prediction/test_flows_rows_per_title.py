"""One row per title through the advanced prediction, and token-id rows that
always pair with feature rows of the same texts, on the library's own pipeline
trained on the flows' window titles (tests/data/flows_titles.csv): the label
texts the preparation adds for training never reach the prediction, titles
given with their own rows are answered without falling back, a block of
remembered and fresh rows explains the fresh rows with their own texts, and
blocks of unequal row counts are refused with an error that names them."""
import contextlib
import io

import numpy as np
import pytest

import Veskarim
from predhelp import DATA, FLOWS_LABELS, FLOWS_RULES, FLOWS_TEXTS, needs_training_hook

pytestmark = needs_training_hook

CLASSES = sorted(set(FLOWS_LABELS))
HELD_OUT = ["refactor the parser tests in vim", "unread mail in the outlook inbox", "zoom call about the agenda",
            "lunch and spotify music", "git commit of the build fix", "forward the email to the team",
            "weekly sync meeting on teams", "youtube news during the coffee break"]


def quiet(f, *a, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        r = f(*a, **kw)
    return r, out.getvalue()


class Watched(Veskarim.IntegratedPipeline):
    """The library's pipeline, noting the token-id and feature rows the
    advanced prediction asks it about."""

    def predict_proba(self, input_ids, X, *a, **kw):
        self.asked.append((len(input_ids), len(X)))
        return super().predict_proba(input_ids, X, *a, **kw)


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        p = Watched(memory_name="rows-per-title")
        p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
        p.autonomous = True
        quiet(p.train, FLOWS_TEXTS, [CLASSES.index(label) for label in FLOWS_LABELS])
        quiet(p.transformer_utilities, datasets=list(zip(FLOWS_TEXTS, FLOWS_LABELS)), rules=[])
        yield p


@pytest.fixture
def manager(pipe, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("the flow asked at the console"))
    pipe.memory = {}
    pipe.asked = []
    m, _ = quiet(Veskarim.PipelinePredictionManager, pipe, label_csv=str(DATA / "flows_titles.csv"))
    return m


@pytest.mark.parametrize("rules", [[], FLOWS_RULES], ids=["no rules", "rules"])
def test_the_advanced_prediction_asks_about_the_titles_alone(manager, rules):
    (records, _, _), out = quiet(manager.advanced_prediction_method, titles=HELD_OUT, label_map=manager.label_map,
                                 rules=rules)
    assert "Error in advanced prediction" not in out
    assert [r["title"] for r in records] == HELD_OUT
    # The hybrid rows, and the texts the explanation step reads, are the titles'.
    assert manager.pipeline.asked == [(len(HELD_OUT), len(HELD_OUT))]
    assert list(manager.pipeline.texts) == HELD_OUT


def test_titles_given_with_their_rows_are_answered_without_falling_back(manager):
    X = manager.pipeline.tfidf.transform(HELD_OUT).toarray()
    y = np.array([CLASSES.index(c) for c in ("coding", "email", "meeting", "break")] * 2)
    for _ in range(2):
        (records, label, _), out = quiet(manager.advanced_prediction_method, titles=HELD_OUT,
                                         label_map=manager.label_map, rules=FLOWS_RULES, X=X, y=y)
        assert "Error in advanced prediction" not in out and "Error occured in probabilities batching" not in out
        assert [r["title"] for r in records] == HELD_OUT and label in CLASSES


@pytest.mark.parametrize("asked", ["block", "hybrid_prediction"])
def test_a_block_with_remembered_rows_explains_its_fresh_rows_with_their_texts(pipe, tmp_path, monkeypatch, asked):
    """More than a hundred rows go to the ensemble, which explains them; the
    row the memory gives back is not among them, nor is its text. The texts are
    the pipeline's (the flows set them for the block), or the dataset given to
    hybrid_prediction whatever the pipeline's texts last held."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    pipe.memory = {}
    titles = [f"{a} and {b}" for a, b in zip(FLOWS_TEXTS * 3, FLOWS_TEXTS[1:] + FLOWS_TEXTS[3:] + FLOWS_TEXTS[5:])]
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
    X = pipe.tfidf.transform(titles).toarray()
    remembered = np.all(np.isclose(X, X[0], rtol=0, atol=1e-9), axis=1)
    assert len(titles) > 100 and remembered.sum() == 1  # only the first title's own row comes back
    pipe.texts = titles
    pipe._cache_save_count = 0
    first, _ = quiet(pipe._batch_hybrid_prediction, ids[:1], X[:1], None, embedded=False)  # the memory keeps the first title's row
    assert pipe.memory.get("TW")
    if asked == "block":
        rows, out = quiet(pipe._batch_hybrid_prediction, ids, X, None, embedded=False)
    else:
        pipe.texts = HELD_OUT  # another call's texts
        rows, out = quiet(pipe.hybrid_prediction, FLOWS_RULES, ids, titles, X=X, use_embedded=False)
    assert "Cant get explainability" not in out and "COMPLETE EXPLAINABILITY" in out
    assert f"   Total: {len(titles) - 1} predictions" in out
    assert np.allclose(rows[0], first[0])


@pytest.mark.parametrize("call", ["predict_proba", "_batch_predict_proba", "_batch_hybrid_prediction",
                                  "_batch_prediction_core", "_process_batch_chunk"])
def test_token_ids_and_feature_rows_of_other_counts_are_refused(pipe, call):
    ids = np.array([pipe.encode(t, pipe.vocab) for t in HELD_OUT[:3]])
    X = pipe.tfidf.transform(HELD_OUT[:2]).toarray()
    args = {"predict_proba": (ids, X), "_batch_predict_proba": (ids, X, "Hybrid"),
            "_batch_hybrid_prediction": (ids, X, None), "_batch_prediction_core": (ids, X),
            "_process_batch_chunk": (ids, X)}[call]
    before = dict(pipe.memory)
    with pytest.raises(ValueError, match="3 rows of token ids but 2 feature rows"):
        quiet(getattr(pipe, call), *args)
    assert pipe.memory == before  # nothing was remembered of the refused block
