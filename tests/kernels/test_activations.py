import math

import numpy as np
import pytest

import Veskarim as V


@pytest.mark.parametrize(
    "fn, x, expected",
    [
        (V.Activation.relu, np.array([-1, 0, 2]), np.array([0, 0, 2])),
        (V.Activation.relu_derivative, np.array([-1, 0, 2]), np.array([0.0, 0.0, 1.0])),
        (V.Activation.sigmoid, -1000.0, 0.0),
        (V.Activation.sigmoid, 1000.0, 1.0),
        (V.sigmoid, -1000.0, 1.0 / (1.0 + math.exp(500.0))),
        (V.sigmoid, 1000.0, 1.0),
        (V.Activation.sigmoid_derivative, 0.0, 0.25),
        (V.sigmoid_deriv, 0.5, 0.25),
        (V.tanh_deriv, 0.0, 1.0),
        (V.tanh_deriv, 1.0, 0.0),
    ],
)
def test_elementwise_worked_values(fn, x, expected):
    got = fn(x)
    np.testing.assert_array_equal(got, expected)
    if isinstance(x, np.ndarray):
        assert np.asarray(got).shape == x.shape


def test_elementwise_types_and_reference():
    x = np.linspace(-30, 30, 61)
    np.testing.assert_allclose(V.Activation.sigmoid(x), 1 / (1 + np.exp(-x)), rtol=1e-15)
    np.testing.assert_allclose(V.sigmoid(x), 1 / (1 + np.exp(-np.clip(x, -500, 500))), rtol=1e-15)
    s = 1 / (1 + np.exp(-x))
    np.testing.assert_allclose(V.Activation.sigmoid_derivative(x), s * (1 - s), rtol=1e-13, atol=1e-300)
    assert V.Activation.relu(np.array([-1, 3], dtype=np.int32)).dtype == np.int32
    assert V.Activation.relu_derivative(np.array([1, -1])).dtype == np.float64
    assert V.Activation.sigmoid(np.zeros(3, np.float32)).dtype == np.float32
    assert math.isnan(V.Activation.relu(float("nan")))
    # Static methods answer the same through an instance.
    np.testing.assert_array_equal(V.Activation().relu(x), V.Activation.relu(x))


@pytest.mark.parametrize(
    "x",
    [
        np.array([[1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [1000.0, 1001.0, 999.0]]),
        np.array([0.5, -1.0, 3.0]),
        np.random.default_rng(0).normal(size=(2, 3, 4)),
    ],
)
def test_softmax_matches_reference_along_last_axis(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    got = V.Activation.softmax(x)
    np.testing.assert_allclose(got, e / e.sum(axis=-1, keepdims=True), rtol=1e-14)
    assert got.shape == x.shape
    assert np.all(np.isfinite(got))


def test_softmax_empty_axis_is_an_error():
    with pytest.raises(ValueError):
        V.Activation.softmax(np.zeros((2, 0)))


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([0, 1, 0], [0.2, 0.7, 0.1], -math.log(0.7)),
        ([[0, 1, 0]], [[0.0, 1.0, 0.0]], -math.log(0.99999)),
        ([[0, 1, 0]], [[0.5, 0.0, 0.5]], -math.log(1e-5)),
        ([[1, 0], [0, 1]], [[0.6, 0.4], [0.3, 0.7]], -(math.log(0.6) + math.log(0.7)) / 2),
    ],
)
def test_crossentropy_worked_values(y_true, y_pred, expected, capsys):
    assert V.Loss.categorical_crossentropy(y_true, y_pred) == pytest.approx(expected, rel=1e-12)
    assert capsys.readouterr().out == ""


def test_crossentropy_matches_sklearn():
    from sklearn.metrics import log_loss

    rng = np.random.default_rng(3)
    p = rng.uniform(0.05, 1.0, size=(20, 4))
    p /= p.sum(axis=1, keepdims=True)
    labels = rng.integers(0, 4, size=20)
    onehot = np.eye(4)[labels]
    assert V.Loss.categorical_crossentropy(onehot, p) == pytest.approx(log_loss(labels, p, labels=range(4)), rel=1e-10)
    # Class indices for a multi-row prediction read as one-hot rows.
    assert V.Loss.categorical_crossentropy(labels, p) == pytest.approx(log_loss(labels, p, labels=range(4)), rel=1e-10)
    np.testing.assert_allclose(V.Loss.softmax_crossentropy_derivative(labels, p), (p - onehot) / 20)


def test_crossentropy_alignment_and_defaults(capsys):
    yt, yp = np.eye(4)[:, :3], np.full((4, 5), 0.2)
    loss = V.Loss.categorical_crossentropy(yt, yp)
    assert loss == pytest.approx(-0.75 * math.log(0.2))  # the fourth row of eye(4)[:, :3] is all zero
    out = capsys.readouterr().out
    assert out == "[!] Shape mismatch in crossentropy: y_true=(4, 3) y_pred=(4, 5) — aligning to (4, 3)\n"

    assert V.Loss.categorical_crossentropy(np.zeros((0, 3)), np.zeros((0, 3))) == 1.0
    assert capsys.readouterr().out == "[!] Empty arrays after alignment — returning safe default loss\n"
    g = V.Loss.softmax_crossentropy_derivative(np.zeros((0, 3)), np.zeros((4, 3)))
    np.testing.assert_array_equal(g, np.zeros((1, 1)))
    assert capsys.readouterr().out.splitlines() == [
        "[!] Shape mismatch in crossentropy derivative: y_true=(0, 3) y_pred=(4, 3) — aligning to (0, 3)",
        "[!] Empty arrays after alignment — returning zero gradient",
    ]


def test_crossentropy_does_not_hide_a_diverged_prediction():
    # A NaN prediction is reported as NaN, not as a perfect 0.0 loss.
    assert math.isnan(V.Loss.categorical_crossentropy([[0, 1]], [[float("nan"), 0.5]]))


@pytest.mark.parametrize("y_true, y_pred", [(5.0, [[0.5, 0.5]]), (np.zeros((2, 2, 2)), np.zeros((2, 2, 2)))])
def test_crossentropy_rejects_bad_ranks(y_true, y_pred):
    with pytest.raises(ValueError):
        V.Loss.categorical_crossentropy(y_true, y_pred)


def test_gradient_worked_values():
    np.testing.assert_allclose(V.Loss.softmax_crossentropy_derivative([[0, 1]], [[0.3, 0.7]]), [[0.3, -0.3]])
    g = V.Loss.softmax_crossentropy_derivative([0, 1], [0.3, 0.7])
    assert g.shape == (1, 2)
    two = V.Loss.softmax_crossentropy_derivative([[0, 1], [0, 1]], [[0.3, 0.7], [0.3, 0.7]])
    np.testing.assert_allclose(two, [[0.15, -0.15], [0.15, -0.15]])
