"""A restart that loads what training stored (freeze_learning) checks what it
is given against what is stored: labels of other classes than the stored
models', or a memory name nothing was stored under, are errors that name the
difference, not rows of NaN or answers of untrained models."""
import contextlib
import csv
import io
import pathlib
import re

import numpy as np
import pytest

import Veskarim

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
with open(DATA / "flows_titles.csv", newline="") as f:
    ROWS = [(r["title"], r["label"]) for r in csv.DictReader(f)]
CLASSES = sorted({label for _, label in ROWS})
NEW = ["fix the failing unit tests", "reply to the client email"]


def quiet(fn, *args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kw)


def pipeline(name="titles", freeze=False):
    p = quiet(Veskarim.IntegratedPipeline, memory_name=name)
    p.autonomous = True
    p.freeze_learning = freeze
    p.mlp_training_epochs = 200
    p.transformer_training_epochs = 10
    p.lstm_training_epochs = 10
    return p


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A store holding a pipeline trained on the four classes of the titles, and its answers."""
    data = tmp_path_factory.mktemp("xdg")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(data))
        p = pipeline()
        texts = [t for t, _ in ROWS]
        quiet(p.train, texts, [CLASSES.index(label) for _, label in ROWS])
        quiet(p.transformer_utilities, datasets=ROWS, rules=[])
        rows = quiet(p.prediction_batch, NEW)
    return data, rows


@pytest.fixture
def restart(trained, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(trained[0]))
    return trained[1]


def test_a_restart_with_the_same_labels_answers_as_before(restart):
    p = pipeline(freeze=True)
    quiet(p.transformer_utilities, datasets=ROWS, rules=[])
    rows = quiet(p.prediction_batch, NEW)
    assert not np.isnan(rows).any()
    np.testing.assert_allclose(rows, restart)


@pytest.mark.parametrize("rows, message", [
    ([r for r in ROWS if r[1] != "break"], r"trained on 4 classes \('break', 'coding', 'email', 'meeting'\), but the "
                                           r"labels given lack 'break':"),
    ([r for r in ROWS if r[1] in ("coding", "email")], r"lack 'break', 'meeting':"),
    ([(t, "pause" if label == "break" else label) for t, label in ROWS], r"lack 'break', and add 'pause':"),
])
def test_a_restart_with_other_classes_names_them(restart, capsys, rows, message):
    p = pipeline(freeze=True)
    with pytest.raises(ValueError, match=r"^the state stored under memory name 'titles' was trained on 4 classes") as err:
        p.transformer_utilities(datasets=rows, rules=[])
    assert re.search(message, str(err.value))
    assert "Transformer weight load failed" not in capsys.readouterr().out


def test_a_restart_under_a_mistyped_memory_name_says_so(restart):
    p = pipeline("titels", freeze=True)
    with pytest.raises(ValueError, match="nothing is stored under memory name 'titels' and freeze_learning is set"):
        quiet(p.transformer_utilities, datasets=ROWS, rules=[])
    with pytest.raises(RuntimeError, match="not trained: .*memory name 'titels'"):
        quiet(p.prediction_batch, NEW)


def test_a_restart_without_data_says_what_to_give(restart):
    p = pipeline(freeze=True)
    with pytest.raises(ValueError, match=r"Cannot proceed with Full Training! \(give datasets=\[\(text, label\), \.\.\.\]"):
        p.transformer_utilities()
