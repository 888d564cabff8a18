"""MLP: measures, performance score, forward/backward, training, evaluation
utilities and the error-count correction."""
import hashlib
import math
import os
import textwrap
import threading
import types

import numpy as np
import pytest
from sklearn.datasets import make_blobs, make_moons
from sklearn.metrics import accuracy_score, confusion_matrix
from sklearn.model_selection import KFold, train_test_split
from sklearn.preprocessing import StandardScaler

import Veskarim as V


def pipeline_mlp(X, n_classes):
    """Two relu layers shaped from the data, as the pipeline builds them."""
    w = X.shape[1]
    h = int(w * n_classes / 2)
    net = V.MLP()
    net.add(V.Dense(X, w, h, activation="relu"))
    net.add(V.Dense(X, h, n_classes, activation="relu"))
    return net


def test_new_network_attributes():
    net = V.MLP()
    assert net.layers == [] and net.lr == 0.1
    assert net.error_counts is None and net.pred_counts is None and net.error_decay is None
    assert net.temp_QVR_sample == 0 and net.temp_anisotropy_sample == 0
    assert isinstance(net.softmax, V.SoftmaxOutput)
    with pytest.raises(AttributeError):
        net.softmax.out
    with pytest.raises(TypeError):
        net.add("layer")


# ---- data measures -----------------------------------------------------------------------------

def ref_qvr(x):
    x = np.asarray(x, float)
    v = x.T.flatten() if x.shape[1] == 1 else x
    try:
        g = np.gradient(v, axis=-1)
    except ValueError:
        g = np.gradient(v.reshape(v.shape[0], -1), axis=-1)
    return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(np.mean(np.linalg.norm(g, axis=-1)))


def ref_anisotropy(x):
    x = np.asarray(x, float)
    try:
        val = [np.linalg.norm(g) for g in np.gradient(x)]
    except ValueError:
        val = np.abs(np.gradient(x[:10, :10].flatten()))
    return np.std(val) + 1e-5 / np.mean(val) + 1e-5


@pytest.mark.parametrize(
    "x, qvr, aniso",
    [
        ([[0, 1], [0, 1]], math.log1p(1) * math.log1p(math.sqrt(2)), 1.00002),
        ([[1], [2], [4]], 1.572781, None),
        ([[0, 1, 3]], None, 0.4082650),
        (np.full((3, 4), 2.0), 0.0, math.inf),
    ],
)
def test_measures_worked_values(x, qvr, aniso):
    net = V.MLP()
    if qvr is not None:
        assert net.QVR_Encoder(np.array(x, float)) == pytest.approx(qvr, rel=1e-6)
    if aniso is not None:
        assert net.anisotropy_measurement(np.array(x, float)) == pytest.approx(aniso, rel=1e-6)


@pytest.mark.parametrize("shape", [(7, 5), (2, 30), (40, 3), (12, 1), (15, 2)])
def test_measures_match_numpy(shape):
    x = np.random.default_rng(3).normal(size=shape)
    net = V.MLP()
    assert net.QVR_Encoder(x) == pytest.approx(ref_qvr(x), rel=1e-12)
    if shape[1] > 1:
        assert net.anisotropy_measurement(x) == pytest.approx(ref_anisotropy(x), rel=1e-12)


def test_measure_edge_cases(capsys):
    net = V.MLP()
    assert net.QVR_Encoder(np.zeros((0, 3))) == 0.0
    assert "[!] X size is 0, QVR Will be replaced by minimum confidence threshold" in capsys.readouterr().out
    for fn in (net.QVR_Encoder, net.anisotropy_measurement):
        with pytest.raises(Exception):
            fn(np.ones((1, 1)))
    assert math.isnan(net.QVR_Encoder(np.array([[1.0, np.nan], [2.0, 3.0]])))


def test_measures_use_the_optional_kernels(run_python, tmp_path):
    names = ["optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
             "optimized_project_heads", "optimized_cosine_similarity", "optimized_softmax_2d",
             "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad", "optimized_qkv_input_grad",
             "optimized_lstm_cell_backward"]
    src = "".join(f"def {n}(*a):\n    raise RuntimeError('{n}')\n" for n in names)
    src += "calls = []\n"
    src += "def optimized_qvr_encoder(x):\n    calls.append(('qvr', x.shape)); return 42.0\n"
    src += "def optimized_anisotropy(x):\n    calls.append(('an', x.shape)); return 7.0\n"
    (tmp_path / "Olbrethis.py").write_text(src)
    r = run_python(textwrap.dedent("""
        import numpy as np, Veskarim as V, Olbrethis
        net = V.MLP()
        print(net.QVR_Encoder(np.ones((3, 2))), net.anisotropy_measurement(np.ones((2, 3, 4))))
        print(net.QVR_Encoder(np.zeros((0, 2))), round(net.QVR_Encoder(np.arange(24.0).reshape(2, 3, 4)), 6))
        print(Olbrethis.calls)
    """), env={"PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.dirname(os.path.dirname(V.__file__))])})
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stdout.splitlines() if not l.startswith(("[=]", "[!]"))]
    assert lines[-3] == "42.0 7.0"
    assert lines[-2].startswith("0.0 ") and lines[-2] != "0.0 42.0"  # empty and 3-D inputs: array path
    assert lines[-1] == "[('qvr', (3, 2)), ('an', (2, 12))]"


# ---- performance score --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "qvr, aniso, err, pred, expected",
    [
        (0.5, 2.0, None, None, 1.500025),
        (0.5, 2.0, [0.5, 0.5], [3.0, 3.0], 5.00001),
        (0.0, 0.0, None, None, 1.000025),
        (0.5, 2.0, [0.5], None, 1.500025),
        (float("nan"), 1.0, None, None, 0.15),
        (0.5, 2.0, [], [1.0], 0.15),
    ],
)
def test_performance_calculation(qvr, aniso, err, pred, expected):
    net = V.MLP()
    net.error_counts = None if err is None else np.array(err, float)
    net.pred_counts = None if pred is None else np.array(pred, float)
    assert net.performance_calculation(None, QVR=qvr, anisotropy=aniso) == pytest.approx(expected, rel=1e-12)


def test_performance_calculation_measures_and_errors():
    net = V.MLP()
    x = np.random.default_rng(0).normal(size=(6, 4))
    q, a = net.QVR_Encoder(x), net.anisotropy_measurement(x)
    assert net.performance_calculation(x) == pytest.approx(q * a + 2.5e-6 + (1 - q) + 2.5e-6 + 2e-5, rel=1e-12)
    with pytest.raises(TypeError):
        net.performance_calculation(x, QVR=0.5)
    with pytest.raises(TypeError):
        net.performance_calculation(x, anisotropy=0.5)


# ---- forward, accuracy and backward -----------------------------------------------------------

def test_forward_validation_line_and_accuracy_agree_with_sklearn(capsys):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(40, 6))
    net = pipeline_mlp(X, 3)
    labels = rng.integers(0, 3, size=40)
    Y = np.eye(3)[labels]
    probs = net.forward(X, y=Y, condition="training")
    assert capsys.readouterr().out == ""
    np.testing.assert_allclose(probs.sum(axis=1), 1.0)
    net.forward(X, y=Y)
    acc = accuracy_score(labels, probs.argmax(axis=1))
    loss = -np.mean(np.sum(Y * np.log(np.clip(probs, 1e-5, 0.99999)), axis=1))
    assert capsys.readouterr().out == (f"[=] MLP Forward validation score: | loss: {loss:.4f} | Acc: {acc:.2%}\n")
    net.forward(X, y=Y[:, :2])
    assert capsys.readouterr().out == ""
    np.testing.assert_allclose(net.prediction(X), probs, rtol=1e-12)

    net.predict(X, Y, epochs=250)
    out = capsys.readouterr().out.splitlines()
    assert out == [f"[=] Epoch {e} | loss:{loss:.4f} | Acc: {acc:.2f}" for e in (0, 100, 200)]
    assert net.acc2 == [acc] * 3
    net.predict(X, Y, epochs=0)
    net.predict(X, Y, epochs=300, verbose=False)
    assert capsys.readouterr().out == "" and len(net.acc2) == 3


@pytest.mark.parametrize("width, hidden, activation", [(70, 350, "relu"), (300, 40, "relu"), (6, 9, "sigmoid")])
def test_a_row_is_answered_alike_alone_and_in_any_batch(width, hidden, activation):
    """A prediction's row depends on its input row only, not on the rows asked
    with it (narrow layers, layers wider than 256 and inputs deeper than 256)."""
    rng = np.random.default_rng(11)
    X = np.abs(rng.normal(size=(40, width)))
    net = V.MLP()
    net.add(V.Dense(X, width, hidden, activation=activation))
    net.add(V.Dense(X, hidden, 10, activation=activation))
    for layer in net.layers:
        layer.W[...] = rng.normal(scale=0.3, size=layer.W.shape)
    whole = net.forward(X)
    h = np.maximum(X @ net.layers[0].W + net.layers[0].b, 0) if activation == "relu" else None
    if h is not None:
        z = np.maximum(h @ net.layers[1].W + net.layers[1].b, 0)
        e = np.exp(z - z.max(axis=1, keepdims=True))
        np.testing.assert_allclose(whole, e / e.sum(axis=1, keepdims=True), rtol=1e-10)
    for start, stop in [(0, 1), (9, 10), (3, 10), (1, 10), (0, 9), (7, 20), (2, 33), (11, 40)]:
        assert np.array_equal(net.forward(X[start:stop]), whole[start:stop]), (start, stop)
        assert np.array_equal(net.prediction(X[start:stop]), whole[start:stop]), (start, stop)


def test_network_without_layers_is_a_softmax():
    x = np.array([[1.0, 3.0, 2.0], [0.0, 0.0, 5.0]])
    e = np.exp(x - x.max(axis=1, keepdims=True))
    np.testing.assert_allclose(V.MLP().forward(x), e / e.sum(axis=1, keepdims=True), rtol=1e-12)


def _loss(net, X, Y):
    p = net.forward(X, condition="training")
    return -np.mean(np.sum(Y * np.log(p), axis=1))


def test_backward_matches_finite_differences():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(8, 5))
    Y = np.eye(3)[rng.integers(0, 3, size=8)]
    net = V.MLP()
    net.add(V.Dense(X, 5, 6, activation="sigmoid"))
    net.add(V.Dense(X, 6, 3, activation=None))
    for layer in net.layers:  # centred weights so that no unit is saturated
        layer.W[...] = rng.normal(scale=0.3, size=layer.W.shape)
    W1 = net.layers[0].W
    h = 1e-6
    fd_w = np.zeros_like(W1)
    for idx in np.ndindex(W1.shape):
        old = W1[idx]
        W1[idx] = old + h
        up = _loss(net, X, Y)
        W1[idx] = old - h
        down = _loss(net, X, Y)
        W1[idx] = old
        fd_w[idx] = (up - down) / (2 * h)
    fd_x = np.zeros_like(X)
    for idx in np.ndindex(X.shape):
        Xp, Xm = X.copy(), X.copy()
        Xp[idx] += h
        Xm[idx] -= h
        fd_x[idx] = (_loss(net, Xp, Y) - _loss(net, Xm, Y)) / (2 * h)
    assert np.sqrt(np.sum(fd_w ** 2) + 1e-300) < 1.0  # inside the layer's clip norm

    p = net.forward(X, condition="training")
    dx, grads = net.backward((p - Y) / len(X), 0.0)
    np.testing.assert_allclose(grads["W1"], fd_w, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(dx, fd_x, rtol=1e-6, atol=1e-9)


# ---- training -----------------------------------------------------------------------------------

def _blobs():
    X, y = make_blobs(n_samples=600, centers=4, n_features=70, random_state=0)
    return X, y, 4


def _moons():
    X2, y = make_moons(n_samples=600, noise=0.2, random_state=0)
    proj = np.random.default_rng(0).normal(size=(2, 70))
    return X2 @ proj, y, 2


@pytest.mark.parametrize("data, target", [(_blobs, 0.9), (_moons, 0.85)])
def test_training_reaches_held_out_accuracy(data, target, capsys):
    X, y, c = data()
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    Xtr, Xte = scaler.transform(Xtr), scaler.transform(Xte)
    net = pipeline_mlp(Xtr, c)
    net.train(Xtr, np.eye(c)[ytr], X_val=Xte, y_val=np.eye(c)[yte], epochs=1000)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"[+] MLP Training started with: {70 * (35 * c) + 35 * c} Parameters."
    assert [l.split(" |")[0] for l in out[1:]] == [f"[=] Epoch {e}" for e in range(0, 1000, 100)]
    assert all(" | Validation Acc: " in l for l in out[1:])
    pred = net.prediction(Xte).argmax(axis=1)
    assert accuracy_score(yte, pred) >= target
    assert all(np.all(np.isfinite(l.W)) for l in net.layers)
    assert 0.5 < net.temp_QVR_sample < 1.0


def numpy_epochs(X, Y, layers, epochs, perf, lr=0.1):
    """The training epoch transcribed to NumPy: forward, softmax cross-entropy
    gradient, each layer's clipped step with the bias shift (input gradient
    taken with the weights before the step), then Adam (clip 5, decay 1e-4) on
    the first layer. `layers`: [(W, b, activation)] copies, updated in place."""
    act = {"relu": lambda z: np.maximum(z, 0), "sigmoid": lambda z: 1 / (1 + np.exp(-z)), None: lambda z: z}
    grad_of = {"relu": lambda z: z > 0, "sigmoid": lambda z: act["sigmoid"](z) * (1 - act["sigmoid"](z)),
               None: lambda z: 1.0}
    m = [np.zeros_like(layers[0][0]), np.zeros_like(layers[0][1])]
    v = [np.zeros_like(layers[0][0]), np.zeros_like(layers[0][1])]
    for t in range(1, epochs + 1):
        xs, zs, a = [], [], X
        for W, b, f in layers:
            xs.append(a)
            zs.append(a @ W + b)
            a = act[f](zs[-1])
        e = np.exp(a - a.max(axis=1, keepdims=True))
        g = (e / e.sum(axis=1, keepdims=True) - Y) / len(X)
        for (W, b, f), x, z in reversed(list(zip(layers, xs, zs))):
            dz = g * grad_of[f](z)
            dW, db = x.T @ dz, dz.sum(axis=0, keepdims=True)
            g = dz @ W.T
            norm = np.sqrt(np.sum(dW ** 2) + np.sum(db ** 2))
            if norm > 1.0:
                dW, db = dW / (norm + 1e-5), db / (norm + 1e-5)
            W -= lr * dW
            b -= lr * db + (1 + perf) * 1e-5
        for k, (p, gk) in enumerate(((layers[0][0], dW), (layers[0][1], db))):
            gn = np.sqrt(np.sum(gk ** 2))
            gk = gk * (5 / gn) if gn > 5 else gk
            p -= 0.001 * 1e-4 * p
            m[k] = 0.9 * m[k] + 0.1 * gk
            v[k] = 0.999 * v[k] + 0.001 * gk ** 2
            p -= 0.001 * (m[k] / (1 - 0.9 ** t)) / (np.sqrt(v[k] / (1 - 0.999 ** t)) + 1e-8)


@pytest.mark.parametrize("rows", [7, 300])
@pytest.mark.parametrize("acts, widths", [
    (("relu", "relu"), [12, 16, 3]), (("relu", "relu", "relu"), [12, 16, 9, 3]),
    (("relu", "sigmoid", "relu"), [12, 16, 9, 3]), (("sigmoid", None), [12, 16, 3]),
    # a hidden layer wider than the vectorised kernel takes: its ReLU mask on
    # the input gradient follows the library's product
    (("relu", "relu"), [12, 300, 3])])
def test_training_epochs_match_numpy(rows, acts, widths, capsys):
    rng = np.random.default_rng(rows + len(acts))
    X = rng.normal(size=(rows, 12))
    Y = np.eye(3)[np.arange(rows) % 3]
    net = V.MLP()
    for i, f in enumerate(acts):
        net.add(V.Dense(X, widths[i], widths[i + 1], activation=f))
    layers = [(L.W.copy(), L.b.copy(), f) for L, f in zip(net.layers, acts)]
    net.train(X, Y, epochs=25, verbose=False)
    a, s = net.temp_QVR_sample, net.temp_anisotropy_sample
    numpy_epochs(X, Y, layers, 25, a * s + 2.5e-6 + (1 - a) + 2.5e-6 + 2e-5)
    # The two sides sum in other orders, so entries differ by rounding carried over
    # 25 epochs: relative to the layer's scale, as an entry near zero (the layers
    # start from unseeded draws) has no relative accuracy of its own.
    for L, (W, b, _) in zip(net.layers, layers):
        np.testing.assert_allclose(L.W, W, rtol=1e-9, atol=1e-11 * np.abs(W).max())
        np.testing.assert_allclose(L.b, b, rtol=1e-9, atol=1e-11 * max(np.abs(b).max(), np.abs(W).max()))


@pytest.mark.parametrize("rows, widths, spread", [
    (1, [70, 70, 2], 0.3),      # a batch of one row
    (300, [70, 70, 2], 0.3),    # the gradient made in blocks of rows, the last one shorter
    (1000, [70, 35, 4], 0.3),   # three blocks, 1000 not a multiple of the block
    (2000, [70, 70, 2], 0.3),   # the pipeline's shape (one block per thread on several processors)
    (600, [12, 300, 3], 0.3),   # a hidden layer wider than the blocked kernel takes
    # the gradient handed down over three outputs into a width that leaves one
    # column past the last vector: made and masked in one pass
    (40, [70, 37, 3], 0.3),
    # the first layer's gradient far over Adam's clip before the layer's own
    # clip scales it: Adam clips what the layer's clip left, not the raw gradient
    (32, [70, 70, 2], 20.0),
])
def test_training_epochs_match_the_layers_own_backward(rows, widths, spread, capsys):
    """Training takes the first layer's gradients straight from the second's, a
    block of rows at a time; two epochs of it give the same bits as the forward
    pass, the network's layer-by-layer backward and the first layer's Adam step
    called one by one."""
    rng = np.random.default_rng(rows)
    X = rng.normal(size=(rows, widths[0]))
    Y = np.eye(widths[2])[np.arange(rows) % widths[2]]
    nets = [V.MLP(), V.MLP()]
    for net in nets:
        for i in range(2):
            net.add(V.Dense(X, widths[i], widths[i + 1], activation="relu"))
    for src, dst in zip(nets[0].layers, nets[1].layers):
        dst.W[...] = src.W = rng.normal(scale=spread, size=src.W.shape)
        dst.b[...] = src.b = rng.normal(scale=0.1, size=src.b.shape)
    trained, ref = nets
    start = trained.layers[0].W.copy()
    trained.train(X, Y, epochs=2, verbose=False)
    assert not np.array_equal(trained.layers[0].W, start)
    ref.temp_QVR_sample, ref.temp_anisotropy_sample = trained.temp_QVR_sample, trained.temp_anisotropy_sample
    first = ref.layers[0]
    for _ in range(2):
        p = ref.forward(X, condition="training")
        _, g = ref.backward((p - Y) / rows, ref.lr)
        first.opt.step({"W1": first.W, "b1": first.b}, g, clip_norm=5.0)
    for a, b in zip(trained.layers, ref.layers):
        np.testing.assert_array_equal(a.W, b.W)
        np.testing.assert_array_equal(a.b, b.b)


def test_training_gives_the_same_bits_on_any_number_of_threads(last_line_by_threads):
    """The first layer's weight gradient over 2000 rows runs in slices of rows on
    several threads, each slice's part of the gradient made by its thread; the
    trained weights are those of one thread."""
    code = textwrap.dedent("""
        import hashlib, numpy as np, Veskarim as V
        rng = np.random.default_rng(11)
        X = rng.normal(size=(2000, 70))
        Y = np.eye(2)[np.arange(2000) % 2]
        net = V.MLP()
        for i, w in enumerate((70, 2)):
            net.add(V.Dense(X, 70, w, activation="relu"))
            net.layers[i].W[...] = rng.normal(scale=0.3, size=(70, w))
            net.layers[i].b[...] = rng.normal(scale=0.1, size=(1, w))
        net.train(X, Y, epochs=3, verbose=False)
        print(hashlib.sha256(b"".join(a.tobytes() for L in net.layers for a in (L.W, L.b))).hexdigest())
    """)
    assert len(set(last_line_by_threads(code))) == 1


def test_training_refuses_unsuitable_data(capsys):
    X = np.ones((10, 4))
    net = pipeline_mlp(np.random.default_rng(0).normal(size=(10, 4)), 2)
    W = net.layers[0].W.copy()
    assert net.train(X, np.eye(2)[np.arange(10) % 2]) is None
    out = capsys.readouterr().out
    assert out == "[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: inf, QVR: 0.0000\n"
    np.testing.assert_array_equal(net.layers[0].W, W)
    assert net.temp_QVR_sample == 0.5 and math.isinf(net.temp_anisotropy_sample)


def test_training_step_size_is_the_network_attribute(capsys):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 5))
    Y = np.eye(2)[rng.integers(0, 2, size=30)]
    nets = [pipeline_mlp(X, 2) for _ in range(3)]
    for n in nets[1:]:
        for src, dst in zip(nets[0].layers, n.layers):
            dst.W = src.W
    nets[0].train(X, Y, epochs=250, lr=0.5)
    nets[1].train(X, Y, epochs=250, lr=0.001)
    nets[2].lr = 0.5
    nets[2].train(X, Y, epochs=250, verbose=False)
    np.testing.assert_array_equal(nets[0].layers[0].W, nets[1].layers[0].W)
    assert not np.array_equal(nets[0].layers[0].W, nets[2].layers[0].W)
    out = capsys.readouterr().out.splitlines()
    assert sum(l.startswith("[=] Epoch ") for l in out) == 6
    assert sum(l.startswith("[+] MLP Training started with: ") for l in out) == 3


def test_training_releases_the_gil():
    X, y, c = _blobs()
    net = pipeline_mlp(X, c)
    done = threading.Event()
    ticks = 0

    def run():
        net.train(X, np.eye(c)[y], epochs=300, verbose=False)
        done.set()

    t = threading.Thread(target=run)
    t.start()
    while not done.is_set():
        ticks += 1
        done.wait(0.001)
    t.join()
    assert ticks > 5


# ---- shape adaptation -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "pred, true, shape",
    [((32, 5), (30, 5), (30, 5)), ((4, 5), (4, 7), (4, 5)), ((5,), (3, 5), (1, 5)), ((10, 3), (10, 3), (10, 3)),
     ((3,), (3,), (1, 3))],
)
def test_adapt_predict_shape(pred, true, shape, capsys):
    rng = np.random.default_rng(0)
    p, t = rng.random(pred), rng.random(true)
    ap, at = V.MLP().adapt_predict_shape(p, t)
    assert ap.shape == at.shape == shape
    np.testing.assert_array_equal(ap, p.reshape(1, -1)[:shape[0], :shape[1]] if p.ndim == 1 else p[:shape[0], :shape[1]])
    assert capsys.readouterr().out == ""


def test_adapt_predict_shape_failures(capsys):
    net = V.MLP()
    ap, at = net.adapt_predict_shape(np.zeros((0, 3)), np.ones((4, 3)))
    assert ap.shape == at.shape == (0, 3)
    assert capsys.readouterr().out == "[!] Cannot compute accuracy — empty after alignment\n"
    t = np.ones((2, 2))
    ap, at = net.adapt_predict_shape(3.0, t)
    assert ap == 3.0 and at is t
    assert capsys.readouterr().out.startswith("[!] Cant adapt shape of Y sample arrays due to: ")


# ---- k-fold split and confusion matrix ----------------------------------------------------------------

@pytest.mark.parametrize(
    "n, k, sizes, line",
    [(10, 5, [2] * 5, None), (7, 5, [3, 2, 2], "reduced k from 5 to 3 for n=7 samples"),
     (3, 5, [2, 1], "reduced k from 5 to 2 for n=3 samples"), (0, 5, [0, 0], "reduced k from 5 to 2 for n=0")],
)
def test_k_fold_split(n, k, sizes, line, capsys):
    X = np.arange(n * 2, dtype=float).reshape(n, 2)
    y = np.arange(n)
    gen = V.MLP().k_fold_split(X, y, k=k)
    assert capsys.readouterr().out == ""  # nothing happens before the first split
    assert iter(gen) is gen
    folds = list(gen)
    out = capsys.readouterr().out
    if line:
        assert out == (f"[⚠️] k_fold_split: {line}" + (" samples" if n == 0 else "")
                       + ", to avoid folds smaller than 2 samples\n")
    else:
        assert out == ""
    assert [len(f[3]) for f in folds] == sizes
    seen = np.concatenate([f[3] for f in folds]) if n else np.array([])
    assert sorted(seen.tolist()) == list(range(n))
    for Xtr, ytr, Xva, yva in folds:
        assert set(ytr).isdisjoint(yva) and len(ytr) + len(yva) == n
        np.testing.assert_array_equal(Xtr[:, 0], ytr * 2)
        np.testing.assert_array_equal(Xva[:, 0], yva * 2)
    # the fold sizes follow KFold over the same permutation, and the seed fixes it
    perm = np.concatenate([f[3] for f in folds]) if n else np.arange(0)
    if n >= 2:
        ref = [len(va) for _, va in KFold(n_splits=len(sizes)).split(perm)]
        assert ref == sizes
    again = [f[3].tolist() for f in V.MLP().k_fold_split(X, y, k=k)]
    assert again == [f[3].tolist() for f in folds]


def test_k_fold_split_needs_two_folds():
    gen = V.MLP().k_fold_split(np.ones((6, 2)), np.ones(6), k=1)
    with pytest.raises(ValueError):
        next(gen)


@pytest.mark.parametrize("n, k, seed, validation", [
    (10, 5, 42, [[3, 4], [1, 2], [9, 8], [0, 6], [5, 7]]),
    # past the points where the shuffle asks about Ctrl-C: a digest of the validation folds
    (200_003, 3, 7, "b5cab71776053d2b"),
])
def test_k_fold_split_draws_are_fixed_by_the_seed(n, k, seed, validation):
    folds = [f[3] for f in V.MLP().k_fold_split(np.arange(n), np.arange(n), k=k, seed=seed)]
    if isinstance(validation, str):
        digest = hashlib.sha256(np.concatenate(folds).astype(np.int64).tobytes()).hexdigest()[:16]
        assert digest == validation
    else:
        assert [f.tolist() for f in folds] == validation


def test_threads_sharing_one_k_fold_split_take_each_fold_once():
    n = 100_000
    gen = V.MLP().k_fold_split(np.arange(n), np.arange(n), k=8, seed=3)
    got, errors = [], []

    def take():
        try:
            for f in gen:
                got.append(f[3].tolist())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    expected = [f[3].tolist() for f in V.MLP().k_fold_split(np.arange(n), np.arange(n), k=8, seed=3)]
    assert sorted(got) == sorted(expected) and len(got) == 8


def test_confusion_matrix_and_accuracy_agree_with_sklearn(capsys):
    rng = np.random.default_rng(11)
    net = V.MLP()
    t, p = rng.integers(0, 4, size=200), rng.integers(0, 4, size=200)
    cm = net.confusion_matrix(t, p, 4)
    assert cm.dtype == np.int64
    np.testing.assert_array_equal(cm, confusion_matrix(t, p, labels=range(4)))
    assert np.trace(cm) / cm.sum() == pytest.approx(accuracy_score(t, p))
    onehot, probs = np.eye(4)[t], rng.random((200, 4))
    np.testing.assert_array_equal(net.confusion_matrix(onehot, probs, 4),
                                  confusion_matrix(t, probs.argmax(axis=1), labels=range(4)))
    np.testing.assert_array_equal(net.confusion_matrix(t.astype(float), p.astype(float), 4), cm)
    np.testing.assert_array_equal(net.confusion_matrix([0, 1, 2], [0, 2, 2, 1], 3), [[1, 0, 0], [0, 0, 1], [0, 0, 1]])
    assert capsys.readouterr().out == ""
    np.testing.assert_array_equal(net.confusion_matrix([3, -1, 1], [0, 0, 1], 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]])
    assert capsys.readouterr().out.splitlines() == [
        "[⚠️] confusion_matrix: label out of range (true=3, pred=0, num_classes=3) — skipped",
        "[⚠️] confusion_matrix: label out of range (true=-1, pred=0, num_classes=3) — skipped"]


@pytest.mark.parametrize("k, error", [(-1, ValueError), (2**31, MemoryError), (2**32, MemoryError), (2**62, MemoryError)])
def test_confusion_matrix_refuses_sizes_no_memory_holds(k, error):
    # k * k counts overflow the memory (or 64 bits) long before the labels matter
    with pytest.raises(error):
        V.MLP().confusion_matrix([0, 1], [1, 1], k)
    np.testing.assert_array_equal(V.MLP().confusion_matrix([0, 1], [1, 1], 2), [[0, 1], [0, 1]])


# ---- error-count correction ---------------------------------------------------------------------

def _manager(err, pred, decay, n):
    return types.SimpleNamespace(error_counts=np.array(err, float), pred_counts=np.array(pred, float), decay=decay,
                                 label_map={str(i): i for i in range(n)})


def test_correction_worked_case():
    mgr = _manager([1, 0], [1, 3], 0.9, 2)
    prob = np.array([0.6, 0.4])
    out = V.MLP().continuous_predictive_correction(mgr, prob, 0, QVR=0.5, anisotropy=1.0)
    assert out is prob
    np.testing.assert_allclose(prob, [0.5, 0.5], rtol=1e-6)
    np.testing.assert_allclose(mgr.error_counts, [0.9, 0.0])
    np.testing.assert_allclose(mgr.pred_counts, [2 * 0.9, 3 * 0.9])


def test_correction_scales_class_columns_of_a_probability_matrix():
    mgr = _manager([2, 0, 0], [0, 0, 0], 0.5, 3)
    net = V.MLP()
    prob = np.array([[0.5, 0.3, 0.2], [0.2, 0.2, 0.6], [0.6, 0.2, 0.2], [0.1, 0.8, 0.1]])
    before = prob.copy()
    net.continuous_predictive_correction(mgr, prob, prob.argmax(axis=1), QVR=0.5, anisotropy=1.0)
    np.testing.assert_allclose(mgr.pred_counts, [1.0, 0.5, 0.5])  # every row counted, then decayed
    rep0 = 1 / (1 + 2 / (2 + 1e-8))
    expected = before * [rep0, 1, 1]
    expected /= expected.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(prob, expected, rtol=1e-12)
    np.testing.assert_allclose(net.error_counts, [1.0, 0, 0])
    np.testing.assert_allclose(net.pred_counts, mgr.pred_counts)


def test_correction_grows_tallies_a_longer_label_map_outran(capsys):
    # The label map gained a class after the manager was built: the tallies get a zero entry for it.
    mgr = _manager([1, 0], [1, 3], 0.9, 3)
    prob = np.array([0.2, 0.3, 0.5])
    V.MLP().continuous_predictive_correction(mgr, prob, 2, QVR=0.5, anisotropy=1.0)
    assert "Cant check and calibrate" not in capsys.readouterr().out
    np.testing.assert_allclose(mgr.error_counts, [0.9, 0.0, 0.0])
    assert mgr.pred_counts.shape == (3,) and mgr.pred_counts[2] > 0
    assert prob.sum() == pytest.approx(1.0) and prob[0] < 0.2


def test_correction_failures_leave_the_probabilities(capsys):
    net = V.MLP()
    mgr = _manager([0, 0], [0, 0], 0.9, 2)
    assert net.continuous_predictive_correction(mgr, None, 0) is None
    assert "[!] Probabilities is None! returning the probabilities..." in capsys.readouterr().out
    assert net.error_decay == 0.9 and net.error_counts is not None
    prob = np.array([0.7, 0.3])
    # The fallback is reported to the caller too, not only printed.
    with pytest.warns(RuntimeWarning, match=r"^the error-count correction failed \(index 5 is out of bounds .*\); "
                                            r"the probabilities are returned uncorrected$"):
        out = net.continuous_predictive_correction(mgr, prob, 5, QVR=0.5, anisotropy=1.0)
    assert out is prob
    assert "[!] Cant check and calibrate probs based on penalty due to: " in capsys.readouterr().out
    np.testing.assert_array_equal(prob, [0.7, 0.3])
    np.testing.assert_array_equal(mgr.pred_counts, [0, 0])
    # Counts that are no array fail before the correction starts: reported the same way.
    broken = types.SimpleNamespace(error_counts=None, pred_counts=np.zeros(2), decay=0.9, label_map={"a": 0, "b": 1})
    with pytest.warns(RuntimeWarning, match="^the error-count correction failed"):
        assert net.continuous_predictive_correction(broken, prob, 0) is prob
    np.testing.assert_array_equal(prob, [0.7, 0.3])
