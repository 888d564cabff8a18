"""The feature steps with host objects in the pipeline's slots: the class count
from a stand-in classifier, a stand-in dense network and the prediction
manager's label map, and the sequence width of a stand-in classifier."""
import types

import numpy as np
import pytest

import Veskarim
from pipehelp import build, lines


def classifier(classes, d_model=6):
    return types.SimpleNamespace(output=types.SimpleNamespace(shape=(4, classes)), d_model=d_model)


def dense(classes):
    layer = types.SimpleNamespace(b=np.zeros((1, classes)))
    return types.SimpleNamespace(layers=[layer])


@pytest.mark.parametrize("slots, args, count, said", [
    # A stand-in classifier's output columns; a stand-in dense network's last layer wins over it.
    ({"model2": classifier(3)}, {}, 3, []),
    ({"model2": classifier(3), "mlp": dense(5)}, {}, 5, []),
    ({"model2": None, "mlp": types.SimpleNamespace(layers=[])}, {}, 1, []),
    # The models' count wins over a label map, with its line.
    ({"model2": classifier(3)}, {"label_map": {"a": 0}},
     3, ["[⚠️] num_classes mismatch: model=3 label_map=1 — using model output as source of truth"]),
    # Without a model's count: the rows' width, else the manager's label map.
    ({"model2": None, "mlp": types.SimpleNamespace(layers=[])}, {"mlp_probs": np.zeros((2, 7))}, 7, []),
    ({"model2": None, "mlp": types.SimpleNamespace(layers=[]),
      "manager": types.SimpleNamespace(label_map={"a": 0, "b": 1, "c": 2, "d": 3})}, {}, 4, []),
])
def test_class_count_of_host_models(capsys, slots, args, count, said):
    p, _ = build(capsys)
    for name, value in slots.items():
        setattr(p, name, value)
    assert p._get_num_classes(**args) == count
    assert lines(capsys) == said


def test_class_count_errors_of_host_models_reach_the_caller(capsys):
    p, _ = build(capsys)
    p.model2 = types.SimpleNamespace()
    with pytest.raises(AttributeError, match="output"):
        p._get_num_classes()
    p.model2 = None
    p.mlp = types.SimpleNamespace(layers=[])
    with pytest.raises(TypeError, match="label_map must be dict"):
        p._get_num_classes(label_map=[1])


def test_sequence_width_of_a_host_classifier(capsys):
    p, _ = build(capsys)
    p.model2 = classifier(3, d_model=6)
    seq = p._features_to_sequence(np.arange(12.0).reshape(2, 6))
    assert seq.shape == (2, 2, 6) and np.array_equal(seq[:, 0], np.arange(12.0).reshape(2, 6))
    assert lines(capsys) == ["[=] Converted X_provided (2, 6) → sequence_inputs (2, 2, 6) (d_model=6, T=2, padded 6 values)"]
    p.model2 = types.SimpleNamespace(d_model="wide")
    with pytest.raises(TypeError):
        p._features_to_sequence(np.arange(12.0).reshape(2, 6))
    # A classifier of another kind cannot take the sequence encoding.
    with pytest.raises(TypeError, match="model2 is not an attention classifier"):
        p.sequence_encoding(["a title"], None, 8)
