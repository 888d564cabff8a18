"""Value sanitiser, AdamOptimizer, Dense and SoftmaxOutput."""
import math

import numpy as np
import pytest

import Veskarim as V


def _layer(rows=5, inp=4, out=3, activation=None, seed=0):
    rng = np.random.default_rng(seed)
    sample = rng.normal(size=(rows, inp))
    return V.Dense(sample, inp, out, activation=activation), rng


# ---- value sanitiser -----------------------------------------------------------------------

SAN = V.MLP()._sanitize_string_chars


@pytest.mark.parametrize(
    "value, expected",
    [
        ("[0.1 0.2 ... 0.9]", [0.1, 0.2, 0.9]),
        ("  1 2\n3  ", [1.0, 2.0, 3.0]),
        ("", []),
        ("[]", []),
        ("1 2 x 3", [1.0, 2.0]),
        ("1, 2, 3", [1.0]),
        ("12abc", [12.0]),
        ("4 \udfff 5", [4.0]),  # a lone surrogate is text like any other, not a host error
        ("-1.5e3 +.5 inf -Infinity", [-1500.0, 0.5, math.inf, -math.inf]),
        (np.str_("[4 5]"), [4.0, 5.0]),
        (np.array([["[1 2]", "3"], ["NaN", "4 ..."]]), [1.0, 2.0, 3.0, 4.0]),
        (np.array(["null", "5"]), [5.0]),
        (np.array([b"[7", b"8]"]), [7.0, 8.0]),
        (np.array([], dtype="U3"), []),
    ],
)
def test_sanitiser_reads_printed_arrays(value, expected):
    out = SAN(value)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))
    assert SAN(out) is out  # idempotent: a float array passes through


@pytest.mark.parametrize("value, nan_at", [("NaN 1", 0), (np.array(["nan", "5"]), 0)])
def test_sanitiser_nan_rules_differ_between_text_and_arrays(value, nan_at):
    out = SAN(value)
    assert len(out) == 2 and math.isnan(out[nan_at])


@pytest.mark.parametrize(
    "value",
    [["1", "2"], [[1, 2], [3, 4]], (1, 2), {"a": "1"}, b"1 2", None, 3.5,
     np.array(["1 2"], dtype=object), np.arange(6.0).reshape(2, 3), np.array([True, False])],
)
def test_sanitiser_returns_other_values_themselves(value):
    assert SAN(value) is value


def test_sanitiser_character_array_rejects_words_like_float():
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'"):
        SAN(np.array(["1", "abc"]))
    # the same function is reachable on Dense
    layer, _ = _layer()
    np.testing.assert_array_equal(layer._sanitize_string_chars(x="1 2"), [1.0, 2.0])


# ---- AdamOptimizer ---------------------------------------------------------------------------

def _adam_reference(p, grads, lr, b1, b2, eps, wd, amsgrad, clip):
    """The published Adam update (bias-corrected moments), with AMSGrad's running
    maximum of v, decoupled weight decay and per-array norm clipping."""
    p = p.copy()
    m = np.zeros_like(p)
    v = np.zeros_like(p)
    vmax = np.zeros_like(p)
    for t, g in enumerate(grads, start=1):
        if clip is not None:
            n = np.sqrt(np.sum(g * g))
            if n > clip:
                g = g * (clip / n)
        if wd > 0:
            p = p - lr * wd * p
        m = b1 * m + (1 - b1) * g
        v = b2 * v + (1 - b2) * g * g
        vmax = np.maximum(vmax, v)
        m_hat = m / (1 - b1 ** t)
        v_hat = (vmax if amsgrad else v) / (1 - b2 ** t)
        p = p - lr * m_hat / (np.sqrt(v_hat) + eps)
    return p


@pytest.mark.parametrize(
    "amsgrad, wd, clip, lr",
    [(False, 0.0, None, 0.001), (True, 0.0, None, 0.001), (False, 1e-4, 0.5, 0.01), (True, 1e-2, 2.0, 0.05)],
)
def test_adam_matches_published_update(amsgrad, wd, clip, lr):
    rng = np.random.default_rng(1)
    w0 = rng.normal(size=(3, 4))
    b0 = rng.normal(size=(1, 4))
    # Shrinking gradients make AMSGrad's maximum differ from plain v.
    gw = [rng.normal(size=(3, 4)) * s for s in (3.0, 1.0, 0.2, 0.05, 2.0, 0.01)]
    gb = [rng.normal(size=(1, 4)) * s for s in (3.0, 1.0, 0.2, 0.05, 2.0, 0.01)]
    opt = V.AdamOptimizer({"W1": (3, 4), "b1": (1, 4)}, lr=lr, weight_decay=wd, amsgrad=amsgrad)
    params = {"W1": w0.copy(), "b1": b0.copy()}
    w_arr = params["W1"]
    for g1, g2 in zip(gw, gb):
        out = opt.step(params, {"W1": g1, "b1": g2}, clip_norm=clip)
        assert out is params and params["W1"] is w_arr  # updated in place
    for key, p0, gs in (("W1", w0, gw), ("b1", b0, gb)):
        ref = _adam_reference(p0, gs, lr, 0.9, 0.999, 1e-8, wd, amsgrad, clip)
        np.testing.assert_allclose(params[key], ref, rtol=1e-12, atol=1e-12)
    assert opt.t == len(gw)
    if amsgrad:
        assert np.all(opt.v_max["W1"] >= opt.v["W1"]) and np.any(opt.v_max["W1"] > opt.v["W1"])
    else:
        with pytest.raises(AttributeError):
            opt.v_max


def test_adam_first_step_moves_by_lr_and_leaves_zero_gradients():
    opt = V.AdamOptimizer({"w": (2, 2)})
    p = {"w": np.ones((2, 2))}
    g = np.array([[3.0, -2.0], [0.0, 1e3]])
    opt.step(p, {"w": g}, lr=0.01)
    np.testing.assert_allclose(p["w"], [[0.99, 1.01], [1.0, 0.99]], rtol=0, atol=1e-8)
    assert opt.lr == 0.001  # the call's lr did not replace the stored one


def test_adam_repairs_stale_buffers_and_guards_shapes(capsys):
    opt = V.AdamOptimizer({"W1": (3, 4)})
    params = {"W1": np.zeros((5, 4)), "other": np.ones(2)}
    opt.step(params, {"W1": np.ones((5, 4))})
    out = capsys.readouterr().out
    assert '[⚠️] Adam: "m" buffer for "W1" stale shape (3, 4) != expected (5, 4) — reinitializing to zeros' in out
    assert '"v" buffer for "W1"' in out
    assert opt.m["W1"].shape == (5, 4)
    np.testing.assert_array_equal(params["other"], np.ones(2))  # no gradient, untouched

    with pytest.raises(ValueError) as err:
        opt.step({"W1": np.zeros((3, 4))}, {"W1": np.ones((5, 4))})
    assert str(err.value) == ('[!] params["W1"] shape (3, 4) != grads["W1"] shape (5, 4) — trace backward() '
                              'for key "W1", this is not a stale-buffer issue.')
    assert opt.t == 1  # the refused step left the count as it was
    with pytest.raises(KeyError):
        opt.step({}, {"W1": np.ones((5, 4))})
    opt.step({}, {})
    assert opt.t == 2


# A step refused for one key leaves every parameter, moment and the step count as
# they were, whatever keys came before it.
@pytest.mark.parametrize("params, grads, err", [
    ({"W1": np.ones((2, 2)), "b1": np.ones(2)}, {"W1": np.ones((2, 2)), "b1": np.ones(3)}, ValueError),
    ({"W1": np.ones((2, 2))}, {"W1": np.ones((2, 2)), "b1": np.ones(2)}, KeyError),
    ({"W1": [[1.0, 1.0], [1.0, 1.0]], "b1": np.ones(2)}, {"W1": np.ones((2, 2)), "b1": np.ones((1, 2))}, ValueError),
], ids=["shape_mismatch", "missing_key", "converted_param"])
@pytest.mark.parametrize("amsgrad", [False, True])
def test_a_refused_step_changes_nothing(params, grads, err, amsgrad):
    opt = V.AdamOptimizer({"W1": (2, 2), "b1": (2,)}, weight_decay=0.1, amsgrad=amsgrad)
    opt.step({"W1": np.ones((2, 2)), "b1": np.ones(2)}, {"W1": np.full((2, 2), 0.5), "b1": np.ones(2)})
    moments = {name: {k: a.copy() for k, a in getattr(opt, name).items()}
               for name in ("m", "v") + (("v_max",) if amsgrad else ())}
    before = {k: np.array(v, copy=True) for k, v in params.items()}
    with pytest.raises(err):
        opt.step(params, grads)
    assert opt.t == 1
    for k, v in before.items():
        np.testing.assert_array_equal(params[k], v)
    for name, kept in moments.items():
        now = getattr(opt, name)
        assert list(now) == list(kept)
        for k in kept:
            np.testing.assert_array_equal(now[k], kept[k])


# With a clip norm the gradient's norm is taken first; a non-finite entry must
# still keep its key out of the step.
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("clip_norm", [None, 5.0])
def test_adam_skips_a_non_finite_gradient(capsys, bad, clip_norm):
    opt = V.AdamOptimizer({"W1": (2,), "b1": (2,)}, weight_decay=0.1)
    params = {"W1": np.array([1.0, 2.0]), "b1": np.array([1.0, 1.0])}
    opt.step(params, {"W1": np.array([bad, 1.0]), "b1": np.array([1.0, 1.0])}, clip_norm=clip_norm)
    assert "non-finite gradient" in capsys.readouterr().out
    np.testing.assert_array_equal(params["W1"], [1.0, 2.0])
    assert np.all(np.isfinite(opt.m["W1"])) and np.all(opt.m["W1"] == 0)
    assert np.all(params["b1"] < 1.0)  # the finite key still stepped


def test_adam_constructor():
    with pytest.raises(AttributeError):
        V.AdamOptimizer(None)
    opt = V.AdamOptimizer({"a": (2, 3), "b": (3,)}, amsgrad=True)
    assert list(opt.m) == ["a", "b"] and opt.v_max["b"].shape == (3,)
    assert (opt.lr, opt.beta1, opt.beta2, opt.eps, opt.weight_decay, opt.t) == (0.001, 0.9, 0.999, 1e-08, 0.0, 0)


# ---- Dense -------------------------------------------------------------------------------------------

def test_dense_construction():
    layer, _ = _layer(activation="relu")
    assert layer.W.shape == (4, 3) and layer.W.dtype == np.float64
    assert np.all(layer.W >= 0) and np.all(layer.W < 1)
    np.testing.assert_array_equal(layer.b, np.zeros((1, 3)))
    assert layer.params_shape == {"W1": (4, 3), "b1": (1, 3)}
    assert layer.activation_name == "relu"
    assert isinstance(layer.opt, V.AdamOptimizer)
    assert (layer.opt.lr, layer.opt.weight_decay) == (0.001, 0.0001)
    assert (layer.special_weight.input_size, layer.special_weight.output_size) == (4, 3)
    for name in ("x", "z", "a"):
        with pytest.raises(AttributeError):
            getattr(layer, name)


@pytest.mark.parametrize("name", ["relu", "sigmoid", None])
def test_dense_activation_and_its_derivative_are_the_named_functions(name):
    layer, _ = _layer(activation=name)
    if name is None:
        assert layer.activation is None and layer.activation_derivative is None
        return
    x = np.array([-2.0, -0.5, 0.0, 0.5, 3.0])
    np.testing.assert_array_equal(layer.activation(x), getattr(V.Activation, name)(x))
    np.testing.assert_array_equal(layer.activation_derivative(x), getattr(V.Activation, name + "_derivative")(x))


@pytest.mark.parametrize("name, err", [("softmax", AttributeError), ("tanh", AttributeError), (3, TypeError)])
def test_dense_rejects_activations_without_a_derivative(name, err):
    with pytest.raises(err):
        V.Dense(np.ones((3, 3)), 3, 2, activation=name)


def test_params_are_views_of_the_layer_weights():
    layer, _ = _layer()
    layer.params["W1"][0, 0] = 42.0
    assert layer.W[0, 0] == 42.0
    layer.opt.step(layer.params, {"W1": np.ones((4, 3)), "b1": np.ones((1, 3))})
    assert layer.W[0, 0] < 42.0 and np.all(layer.b < 0)
    with pytest.raises(ValueError):
        layer.W = np.zeros((2, 2))


def _close(actual, expected):
    # Products summed in another order differ in the last bits; entries that
    # nearly cancel are compared against the array's scale, not their own.
    expected = np.asarray(expected)
    np.testing.assert_allclose(actual, expected, rtol=1e-11, atol=1e-12 * max(1.0, np.abs(expected).max()))


@pytest.mark.parametrize(
    "activation, rows, inp, out",
    [(None, 6, 4, 3), ("relu", 6, 4, 3), ("sigmoid", 6, 4, 3),
     # widths that take the vectorised product kernels and their edge blocks
     ("relu", 37, 70, 19), (None, 9, 5, 8), ("relu", 3, 3, 70), ("sigmoid", 41, 13, 140),
     # several blocks of rows, and a width past the vectorised kernel's (the
     # library's product, then the bias and ReLU on its rows)
     ("relu", 450, 70, 70), ("relu", 40, 30, 300)],
)
def test_dense_forward_and_backward_match_numpy(activation, rows, inp, out):
    layer, rng = _layer(rows=rows, inp=inp, out=out, activation=activation)
    x = rng.normal(size=(rows, inp))
    W0, b0 = layer.W.copy(), layer.b.copy()
    z = x @ W0 + b0
    act = {None: lambda v: v, "relu": lambda v: np.maximum(v, 0), "sigmoid": lambda v: 1 / (1 + np.exp(-v))}
    _close(layer.forward(x, 0.5), act[activation](z))
    np.testing.assert_array_equal(layer.x, x)

    da = rng.normal(size=(rows, out)) * 3
    deriv = {None: np.ones_like(z), "relu": (z > 0).astype(float),
             "sigmoid": act["sigmoid"](z) * (1 - act["sigmoid"](z))}[activation]
    dz = da * deriv
    dW, db = x.T @ dz, dz.sum(axis=0, keepdims=True)
    norm = np.sqrt(np.sum(dW ** 2) + np.sum(db ** 2))
    scale = 1.0 / (norm + 1e-5) if norm > 1.0 else 1.0
    dx, grads = layer.backward(da, 0.1, 0.5)
    _close(dx, dz @ W0.T)  # weights before the step
    _close(grads["W1"], dW * scale)
    _close(grads["b1"], db * scale)
    _close(layer.W, W0 - 0.1 * dW * scale)
    _close(layer.b, b0 - (0.1 * db * scale + 1.5e-5))


@pytest.mark.parametrize(
    "rows, inp, out",
    [(32, 70, 70), (32, 70, 2), (7, 70, 3), (13, 30, 5), (33, 20, 9), (9, 16, 17), (50, 8, 22), (200, 70, 70),
     (3, 3, 70)],
)
def test_dense_forward_keeps_the_product_bits_with_bias_and_relu(rows, inp, out):
    # The bias (and ReLU) may be taken as the product's tiles store their sums:
    # every entry is still the library's own row-by-row product plus the bias,
    # the ReLU that of it, for whole and part-width column panels and the last
    # rows' tiles. Signed zeros, infinities and NaN go through as the plain add does.
    from Veskarim import _testing as T

    for activation in ("relu", None):
        layer, rng = _layer(rows=rows, inp=inp, out=out, activation=activation, seed=rows + out)
        x = rng.normal(size=(rows, inp))
        x[0, :] = 0.0
        x[-1, 0] = np.inf if rows > 2 else 0.0
        layer.b[0, :] = rng.normal(size=out)
        layer.b[0, 0] = -0.0
        if out > 2:
            layer.b[0, 1] = np.nan
        z = T.matmul_exact_rows(x, layer.W) + layer.b
        a = np.asarray(layer.forward(x, 0.5))
        np.testing.assert_array_equal(np.asarray(layer.z).view(np.uint64), z.view(np.uint64))
        expected = np.where(z < 0.0, 0.0, z) if activation == "relu" else z
        np.testing.assert_array_equal(a.view(np.uint64), expected.view(np.uint64))


def test_dense_backward_zero_gradient_only_shifts_the_bias():
    layer, rng = _layer()
    layer.forward(rng.normal(size=(3, 4)), 0.0)
    W0 = layer.W.copy()
    layer.backward(np.zeros((3, 3)), 0.1, 1.0)
    np.testing.assert_array_equal(layer.W, W0)
    np.testing.assert_allclose(layer.b, np.full((1, 3), -2e-5))
    layer.backward(np.zeros((3, 3)), 0.1, -1.0)
    np.testing.assert_allclose(layer.b, np.full((1, 3), -2e-5))


def test_dense_backward_does_not_apply_a_non_finite_gradient():
    layer, rng = _layer()
    layer.forward(rng.normal(size=(3, 4)), 0.0)
    W0, b0 = layer.W.copy(), layer.b.copy()
    da = np.zeros((3, 3))
    da[1, 2] = np.nan
    layer.backward(da, 0.1, 0.0)
    np.testing.assert_array_equal(layer.W, W0)
    np.testing.assert_array_equal(layer.b, b0)


@pytest.mark.parametrize("perf", [0.0, 2.0, None])
def test_linear_transformation_adapts_the_input_not_the_weights(perf):
    layer, rng = _layer()
    W, b = layer.W.copy(), layer.b.copy()
    narrow = rng.normal(size=(5, 2))
    np.testing.assert_allclose(layer.multi_modal_linear_transformation(narrow, perf), narrow @ W[:2] + b, rtol=1e-12)
    wide = rng.normal(size=(5, 6))
    np.testing.assert_allclose(layer.multi_modal_linear_transformation(wide, perf), wide[:, :4] @ W + b, rtol=1e-12)
    np.testing.assert_allclose(layer.multi_modal_linear_transformation("1 2 3 4", perf),
                               np.array([[1.0, 2, 3, 4]]) @ W + b, rtol=1e-12)
    assert layer.W.shape == (4, 3) and layer.params["W1"].shape == (4, 3)
    # the layer still trains with the full weights after a narrower input
    layer.forward(narrow, 1.0)
    dx, grads = layer.backward(np.ones((5, 3)), 0.1, 0.0)
    assert dx.shape == (5, 2) and grads["W1"].shape == (4, 3)
    with pytest.raises(AttributeError):
        layer.multi_modal_linear_transformation([1.0, 2.0, 3.0, 4.0], perf)


def test_softmax_output():
    s = V.SoftmaxOutput()
    with pytest.raises(AttributeError):
        s.out
    x = np.array([[1.0, 2.0, 3.0], [1000.0, 0.0, -1000.0]])
    e = np.exp(x - x.max(axis=1, keepdims=True))
    np.testing.assert_allclose(s.forward(x), e / e.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(s.out.sum(axis=1), 1.0)
    g = np.ones((2, 3))
    assert s.backward(g) is g
