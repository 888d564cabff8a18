"""Learning from corrections on the library's own trained pipeline, on two
labelled sets (generated window titles whose held-out titles carry words no
training title has, and the `pyjokes` package's jokes labelled by language):
20 corrections of wrong held-out answers through the explanation module's
learning step. Every road then answers the corrected titles with the label
taught, the other held-out answers keep their accuracy, and a restarted
pipeline (a new object loading what the store keeps) answers as before; beside
them scikit-learn refitted with the corrections added."""
import contextlib
import io
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

from _corrections import SHORT, correct, joke_languages, road_labels, run, train_pipeline  # noqa: E402
from _titles import generate  # noqa: E402


@pytest.fixture(scope="module")
def titles():
    t, y = generate(1000, seed=3)
    return t[:600], y[:600], t[600:], y[600:]


def jokes():
    from sklearn.model_selection import train_test_split

    t, y = joke_languages()
    a, b, ya, yb = train_test_split(t, y, test_size=0.25, random_state=0, stratify=y)
    return a, ya, b, yb


@pytest.mark.parametrize("data", ["titles", "jokes"])
def test_corrections_teach_every_road_and_survive_a_restart(data, titles, tmp_path):
    a, ya, b, yb = titles if data == "titles" else jokes()
    r = run(str(tmp_path), a, ya, b, yb, SHORT, n_fix=20)
    assert r["n_fix"] == 20
    for key in ("right_after", "right_restart"):
        for road, right in r[key].items():
            assert right >= 18, (key, road, r)
    # The other held-out texts: no accuracy lost beyond half a point.
    assert r["acc_after"] >= r["acc_before"] - 0.005, r
    assert r["acc_restart"] >= r["acc_before"] - 0.005, r
    # Never behind scikit-learn refitted with the corrections added.
    assert min(r["right_after"].values()) >= r["sklearn_right_after"], r
    # A line says the weights were updated only as often as a fine-tune was kept.
    assert r["updated_lines"] + r["unchanged_lines"] == 20


def _weights(pipe):
    return [np.array(l.W, copy=True) for l in pipe.model3.layers]


def test_the_learned_line_tells_whether_the_weights_changed(titles, tmp_path):
    a, ya, b, yb = titles
    manager = train_pipeline(str(tmp_path), a, ya, SHORT, memory_name="corr-lines")
    pipe = manager.pipeline
    for text, label in zip(b[:6], yb[:6]):
        before = _weights(pipe)
        out = correct(pipe, [text], [label], ["?"])
        changed = any(not np.array_equal(x, y) for x, y in zip(before, _weights(pipe)))
        assert ("(model weights updated)" in out) == changed, out


def test_a_new_label_moves_no_other_column(titles, tmp_path):
    a, ya, b, yb = titles
    manager = train_pipeline(str(tmp_path), a, ya, SHORT, memory_name="corr-new-label")
    pipe = manager.pipeline
    others = list(b[10:40])
    with contextlib.redirect_stdout(io.StringIO()):
        rows_before = pipe.prediction_batch(others)
    classes = rows_before.shape[1]
    correct(pipe, [b[0]], ["gardening"], ["?"])
    with contextlib.redirect_stdout(io.StringIO()):
        rows_after = pipe.prediction_batch(others)
        taught = pipe.prediction_batch([b[0]])
    assert rows_after.shape == (len(others), classes + 1)
    np.testing.assert_array_equal(rows_after[:, :classes], rows_before)
    np.testing.assert_array_equal(rows_after[:, classes], 0.0)
    assert pipe.reverse_map[int(taught[0].argmax())] == "gardening"
    assert road_labels(manager, [b[0]], roads=("predict_single",))["predict_single"] == ["gardening"]
