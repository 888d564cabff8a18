"""Losses, the network container, its training step, the optimisers, clipping,
threshold homeostasis and SNNUtility."""
import threading

import numpy as np
import pytest
from sklearn.metrics import log_loss

import Veskarim as V
from snn_numpy import SmoothStep, central_diff, smooth_slope


def _net(seed=0, F=5, H=6, C=3, p=0.2, reduction="mean", **kw):
    rng = np.random.default_rng(seed)
    l1 = V.LIFDenseLayer(F, H, decay=0.9, threshold=0.3, rng=rng)
    drop = V.SpikeDropout(p, rng=rng)
    ro = V.ReadoutLayer(H, C, rng=rng)
    return V.SNNNetwork([l1, drop, ro], readout_reduction=reduction, rng=rng, **kw), l1, drop, ro


def _spikes(seed=1, T=6, B=4, F=5):
    return (np.random.default_rng(seed).random((T, B, F)) < 0.4).astype(float)


# ---- losses -------------------------------------------------------------------------------------------


def test_cross_entropy_matches_log_loss_and_central_differences():
    rng = np.random.default_rng(0)
    z = rng.normal(size=(6, 4)) * 3
    y = rng.integers(0, 4, 6)
    loss, grad = V.softmax_cross_entropy(z, y)
    assert isinstance(loss, np.float64)
    assert loss == pytest.approx(log_loss(y, np.exp(z) / np.exp(z).sum(1, keepdims=True), labels=range(4)), rel=1e-9)
    np.testing.assert_allclose(grad, central_diff(lambda: float(V.softmax_cross_entropy(z, y)[0]), z), atol=1e-8)
    np.testing.assert_allclose(grad.sum(axis=1), 0.0, atol=1e-15)
    onehot = np.eye(4)[y]
    loss2, grad2 = V.softmax_cross_entropy(z, onehot)
    assert loss2 == pytest.approx(loss, abs=1e-15)
    np.testing.assert_allclose(grad2, grad, atol=1e-15)


@pytest.mark.parametrize(
    "logits, labels, loss, grad",
    [
        ([[1.0, 1.0, 1.0]], [1], np.log(3), [[1 / 3, -2 / 3, 1 / 3]]),
        ([[1000.0, 0.0]], [0], 0.0, [[0.0, 0.0]]),
        ([[0.0, 0.0, 0.0]], [-1], np.log(3), [[1 / 3, 1 / 3, -2 / 3]]),
        ([[2.0, 0.0, 1.0]], [[0.5, 0.0, 0.5]], None, None),
    ],
)
def test_cross_entropy_cases(logits, labels, loss, grad):
    z = np.array(logits)
    out_loss, out_grad = V.softmax_cross_entropy(z, np.array(labels))
    shifted = V.softmax_cross_entropy(z + 17.0, np.array(labels))
    assert out_loss == pytest.approx(shifted[0], abs=1e-12)
    if loss is not None:
        assert out_loss == pytest.approx(loss, abs=1e-12)
        np.testing.assert_allclose(out_grad, grad, atol=1e-12)
    assert np.all(np.isfinite(out_grad))


@pytest.mark.parametrize("labels, error", [([3], IndexError), ([0.5], IndexError), ([[1.0, 0.0]], ValueError)])
def test_cross_entropy_bad_labels(labels, error):
    with pytest.raises(error):
        V.softmax_cross_entropy(np.zeros((1, 3)), np.array(labels))


def test_mse_loss():
    loss, grad = V.mse_loss(np.ones((2, 2)), np.zeros((2, 2)))
    assert loss == 1.0 and np.all(grad == 0.5)
    loss, grad = V.mse_loss(np.ones(3), np.ones(3))
    assert loss == 0.0 and np.all(grad == 0.0)
    rng = np.random.default_rng(0)
    p, t = rng.normal(size=(3, 4)), rng.normal(size=(1, 4))
    _, grad = V.mse_loss(p, t)
    np.testing.assert_allclose(grad, central_diff(lambda: float(V.mse_loss(p, t)[0]), p), atol=1e-8)
    with pytest.raises(ValueError):
        V.mse_loss(np.ones(3), np.ones(4))


# ---- reductions --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["mean", "last", "max"])
def test_reductions_and_their_exact_gradients(mode):
    net, *_ = _net(reduction=mode)
    rng = np.random.default_rng(3)
    mem = rng.normal(size=(4, 2, 3))
    ref = {"mean": mem.mean(0), "last": mem[-1], "max": mem.max(0)}[mode]
    np.testing.assert_allclose(net._reduce_readout(mem), ref, rtol=1e-15)
    G = rng.normal(size=(2, 3))
    expanded = net._expand_grad(G, mem)
    np.testing.assert_allclose(
        expanded, central_diff(lambda: float(np.sum(net._reduce_readout(mem) * G)), mem), atol=1e-8
    )


def test_expand_grad_cases():
    net, *_ = _net(reduction="max")
    mem = np.zeros((4, 1, 1))
    mem[1] = mem[3] = 5.0
    out = net._expand_grad(np.array([[2.0]]), mem)
    assert list(out.ravel()) == [0.0, 2.0, 0.0, 0.0]
    net.readout_reduction = "mean"
    np.testing.assert_allclose(net._expand_grad(np.array([[2.0]]), mem).ravel(), [0.5] * 4)
    with pytest.raises(ValueError):
        net._expand_grad(np.ones((1, 2)), mem)
    net.readout_reduction = "Mean"
    with pytest.raises(ValueError, match=r"^\[=\] unknown readout_reduction Mean$"):
        net._expand_grad(np.array([[2.0]]), mem)


def test_unknown_reduction_fails_after_the_layers_ran():
    net, l1, _, _ = _net(reduction="Mean")
    with pytest.raises(ValueError, match=r"^\[=\] unknown readout_reduction Mean$"):
        net.forward(_spikes())
    assert net._last_mem_hist.shape == (6, 4, 3)
    with pytest.raises(ValueError, match="unknown readout_reduction"):
        net.backward(np.ones((4, 3)))


# ---- the network ----------------------------------------------------------------------------------------


def test_network_backward_matches_central_differences():
    rng = np.random.default_rng(4)
    l1 = V.LIFDenseLayer(3, 4, decay=0.8, threshold=0.4, rng=rng)
    l1.heaviside, l1.surrogate_fn = SmoothStep(), smooth_slope
    ro = V.ReadoutLayer(4, 2, rng=rng)
    for mode in ("mean", "last"):
        net = V.SNNNetwork([l1, ro], readout_reduction=mode)
        x = rng.normal(size=(5, 2, 3))
        G = rng.normal(size=(2, 2))
        net.forward(x)
        gin = net.backward(G)
        loss = lambda: float(np.sum(net.forward(x) * G))
        np.testing.assert_allclose(gin, central_diff(loss, x), rtol=1e-6, atol=1e-8)
        np.testing.assert_allclose(l1.grad_W, central_diff(loss, l1.W), rtol=1e-6, atol=1e-8)


def test_construction_checks_the_last_layer():
    for layers in ([V.LIFDenseLayer(2, 2)], []):
        with pytest.raises(AssertionError, match="last layer must be a ReadoutLayer"):
            V.SNNNetwork(layers)
    ro = V.ReadoutLayer(3, 2, rng=np.random.default_rng(0))
    net = V.SNNNetwork([ro])
    assert net.forward(np.ones((2, 1, 3))).shape == (1, 2)
    assert net.firing_rates() == []


def test_modes_predict_and_firing_rates():
    net, l1, drop, ro = _net()
    assert net.training and drop.training and net.firing_rates() == []
    net.eval()
    assert not net.training and not drop.training
    net.train()
    x = _spikes()
    preds, logits = net.predict(x)
    assert not net.training and not drop.training
    assert preds.dtype == np.int64 and list(preds) == list(logits.argmax(axis=1))
    np.testing.assert_allclose(net.forward(x), logits)  # no noise, no dropout in evaluation mode
    rates = net.firing_rates()
    assert len(rates) == 1 and rates[0] == pytest.approx(l1._cache["spike_hist"].mean())
    assert net.layers[0] is l1


def test_input_noise_is_numpys_draw_and_only_in_training():
    ro = V.ReadoutLayer(3, 2, rng=np.random.default_rng(0))
    net = V.SNNNetwork([ro], input_noise_std=0.5, rng=np.random.default_rng(11))
    x = np.ones((4, 2, 3))
    z = net.forward(x)
    ref = np.random.default_rng(11)
    noisy = x + ref.normal(0.0, 0.5, size=x.shape)
    np.testing.assert_allclose(z, V.SNNNetwork([ro]).forward(noisy), rtol=1e-12)
    net.eval()
    state = net.rng.bit_generator.state
    net.forward(x)
    assert net.rng.bit_generator.state == state


def test_host_layers_stand_in_a_network():
    class Scale:
        """A host layer: doubles its input, with one trainable scalar."""

        def __init__(self):
            self.w, self.g, self.training = np.array([2.0]), np.zeros(1), True

        def forward(self, x):
            self.x = x
            return x * self.w[0]

        def backward(self, g):
            self.g[0] = np.sum(g * self.x)
            return g * self.w[0]

        def parameters(self):
            return {"w": self.w}, {"w": self.g}

    rng = np.random.default_rng(2)
    host, ro = Scale(), V.ReadoutLayer(3, 2, rng=rng)
    net = V.SNNNetwork([host, ro], input_noise_std=0.0)
    x = rng.normal(size=(3, 2, 3))
    opt = V.SGD(lr=0.1)
    loss, logits = net.train_step(x, np.array([0, 1]), opt, max_grad_norm=100.0)
    assert host.w[0] != 2.0 and np.isfinite(loss)
    net.eval()
    assert host.training is False
    host._cache = {"spike_hist": np.ones((2, 2))}
    assert net.firing_rates() == [1.0]


# ---- optimisers and clipping ------------------------------------------------------------------------------


def _const_layer(W, g):
    layer = V.ReadoutLayer(*np.shape(W), use_bias=False)
    layer.W = W
    layer.grad_W = g
    return layer


def test_adam_values():
    layer = _const_layer(np.array([[1.0]]), np.array([[0.5]]))
    opt = V.Adam()
    opt.step([layer])
    assert layer.W[0, 0] == pytest.approx(0.99900000002, abs=1e-12)
    opt.step([layer])
    assert layer.W[0, 0] == pytest.approx(0.99800000004, abs=1e-12)
    decayed = _const_layer(np.array([[2.0]]), np.array([[0.0]]))
    V.Adam(weight_decay=1e-5).step([decayed])
    assert decayed.W[0, 0] == pytest.approx(1.9990005, abs=1e-9)
    with pytest.raises(ValueError):
        V.Adam(betas=(0.9, 0.99, 0.9))


def test_sgd_momentum_and_decay():
    layer = _const_layer(np.array([[0.0]]), np.array([[1.0]]))
    opt = V.SGD(lr=0.1, momentum=0.9)
    moves = []
    for _ in range(3):
        before = layer.W[0, 0]
        opt.step([layer])
        moves.append(layer.W[0, 0] - before)
    np.testing.assert_allclose(moves, [-0.1, -0.19, -0.271])
    decay = _const_layer(np.array([[1.0]]), np.array([[0.0]]))
    sgd = V.SGD(lr=0.5, weight_decay=0.1)
    sgd.step([decay])
    sgd.step([decay])
    assert decay.W[0, 0] == pytest.approx(0.95**2) and sgd._velocity == {}


def test_optimiser_state_keys_and_freed_layers():
    a, b = _const_layer(np.ones((1, 1)), np.ones((1, 1))), _const_layer(np.ones((1, 1)), np.ones((1, 1)))
    opt = V.Adam()
    opt.step([a, b, a])
    assert opt._t == {(id(a), "W"): 2, (id(b), "W"): 1}
    del b
    c = _const_layer(np.ones((1, 1)), np.ones((1, 1)))  # may reuse the freed layer's address
    opt.step([c])
    assert opt._t[(id(c), "W")] == 1


def test_zero_grad_and_missing_gradients():
    layer = _const_layer(np.ones((2, 2)), np.ones((2, 2)))
    params, grads = layer.parameters()
    V.SGD().zero_grad([layer, V.SpikeDropout()])
    assert np.all(grads["W"] == 0.0)

    class NoGrad:
        def parameters(self):
            return {"w": np.ones(2)}, {"w": None}

    opt = V.Adam()
    opt.step([NoGrad()])
    assert opt._m == {}
    with pytest.raises(TypeError):
        opt.zero_grad([NoGrad()])

    class Missing:
        def parameters(self):
            return {"w": np.ones(2)}, {}

    with pytest.raises(KeyError):
        opt.step([Missing()])


def test_clip_grad_norm_three_four_five():
    a = _const_layer(np.zeros((1, 1)), np.array([[3.0]]))
    b = _const_layer(np.zeros((1, 1)), np.array([[4.0]]))
    norm = V.SNNUtility().clip_grad_norm([a, V.SpikeDropout(), b], 1.0)
    assert isinstance(norm, np.float64) and norm == 5.0
    assert a.grad_W[0, 0] == pytest.approx(3 / (5 + 1e-6)) and b.grad_W[0, 0] == pytest.approx(4 / (5 + 1e-6))
    assert V.SNNUtility().clip_grad_norm([a], 10.0) == pytest.approx(3 / (5 + 1e-6))
    assert V.SNNUtility().clip_grad_norm([V.SpikeDropout()], 1.0) == 0.0


# ---- training step ----------------------------------------------------------------------------------------


def test_train_step_penalty_on_ones():
    net, l1, drop, ro = _net(p=0.0)
    for layer in (l1, ro):
        layer.W = np.ones_like(layer.W)
    x, y = _spikes(), np.array([0, 1, 2, 0])

    class Spy:
        """An optimiser that records the gradients it is asked to apply."""

        def zero_grad(self, layers):
            V.SGD().zero_grad(layers)

        def step(self, layers):
            self.grads = [layer.parameters()[1]["W"].copy() for layer in (layers[0], layers[2])]

    plain, spy = Spy(), Spy()
    loss0, logits0 = net.train_step(x, y, plain)
    loss1, logits1 = net.train_step(x, y, spy, l2_lambda=0.1)
    n = l1.W.size + ro.W.size
    assert loss1 == pytest.approx(loss0 + 0.05 * n)
    np.testing.assert_allclose(logits1, logits0)
    for g0, g1 in zip(plain.grads, spy.grads):
        np.testing.assert_allclose(g1, g0 + 0.1, atol=1e-12)
    loss2, _ = net.train_step(x, y, plain, l2_lambda=-1.0)
    assert loss2 == pytest.approx(loss0)


def test_train_step_clipping_and_update():
    net, l1, drop, ro = _net()
    net.eval()
    x, y = _spikes(), np.array([0, 1, 2, 0])
    before = l1.W.copy()
    loss, logits = net.train_step(x, y, V.SGD(lr=0.1), max_grad_norm=0.0)
    assert net.training and drop.training
    assert np.all(l1.grad_W == 0.0) and np.all(ro.grad_W == 0.0)
    np.testing.assert_array_equal(l1.W, before)
    loss, logits = net.train_step(x, y, V.Adam(lr=0.01), max_grad_norm=1e-3)
    norm = np.sqrt(sum(np.sum(g**2) for layer in (l1, ro) for g in layer.parameters()[1].values()))
    assert norm == pytest.approx(1e-3, rel=1e-3)
    assert not np.array_equal(l1.W, before)


def test_train_step_with_host_loss_and_optimizer():
    net, *_ = _net()
    x, y = _spikes(), np.array([0, 1, 2, 0])
    calls = []

    def loss_fn(logits, labels):
        calls.append(labels)
        return V.softmax_cross_entropy(logits, labels)

    class Opt:
        def zero_grad(self, layers):
            calls.append("zero")

        def step(self, layers):
            calls.append("step")

    ref_net, *_ = _net()
    ref = ref_net.train_step(x, y, V.SGD(lr=0.0))
    loss, logits = net.train_step(x, y, Opt(), loss_fn=loss_fn)
    assert calls[0] == "zero" and calls[-1] == "step" and calls[1] is y
    assert loss == pytest.approx(ref[0]) and np.allclose(logits, ref[1])
    with pytest.raises(ValueError):
        net.train_step(x, y, Opt(), loss_fn=lambda z, t: (1.0, z, 3))
    with pytest.raises(ValueError):
        net.train_step(x, y, Opt(), loss_fn=lambda z, t: (1.0, np.ones((1, 3))))


def test_train_step_loss_and_logits_match_numpy_reference():
    import sys, pathlib

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from _snn_numpy import NumpySNN

    rng = np.random.default_rng(0)
    l1 = V.LIFDenseLayer(16, 12, decay=0.95, threshold=0.1, rng=rng)
    ro = V.ReadoutLayer(12, 4, decay=0.95, rng=rng)
    ref = NumpySNN(l1.W, l1.b, ro.W, ro.b, np.random.default_rng(7), lr=0.01)
    net = V.SNNNetwork([l1, V.SpikeDropout(0.2, rng=np.random.default_rng(7)), ro])
    opt = V.Adam(lr=0.01)
    data = np.random.default_rng(1)
    for _ in range(5):
        x, y = (data.random((10, 8, 16)) < 0.3).astype(float), data.integers(0, 4, 8)
        l_ref, z_ref = ref.train_step(x, y)
        l_vk, z_vk = net.train_step(x, y, opt, max_grad_norm=5.0)
        assert l_vk == pytest.approx(l_ref, rel=1e-9)
        np.testing.assert_allclose(z_vk, z_ref, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(l1.W, ref.W1, rtol=1e-9, atol=1e-12)


# ---- homeostasis and utilities ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "threshold, rate, kwargs, expected",
    [
        (1.0, 0.3, {}, 1.05),
        (1.0, 0.12, {}, 1.01),
        (1.0, 0.0, {}, 0.95),
        (1.0, 0.1, {}, 1.0),
        (20.0, 0.1, {}, 10.0),
        (0.1, 0.0, {}, 0.1),
        (1.0, 0.5, {"target_rate": 0.0}, 1.05),
        (1.0, 0.0, {"target_rate": 0.0}, 1.0),
    ],
)
def test_homeostasis(threshold, rate, kwargs, expected):
    layer = V.LIFDenseLayer(1, 100, use_bias=False)
    layer.forward(np.zeros((1, 1, 1)))
    spikes = np.zeros((1, 1, 100))
    spikes[..., : int(round(rate * 100))] = 1.0
    layer._cache = {"input_spikes": np.zeros((1, 1, 1)), "mem_hist": spikes, "spike_hist": spikes}
    layer.threshold = threshold
    V.ThresholdHomeostasis(**kwargs).step([V.ReadoutLayer(1, 1), V.SpikeDropout(), layer, V.LIFDenseLayer(1, 1)])
    assert layer.threshold == pytest.approx(expected, rel=1e-12)
    assert type(layer.threshold) is float


def test_utility():
    u = V.SNNUtility()
    g1, g2 = u.seed_everything(0), u.seed_everything(0)
    assert isinstance(g1, np.random.Generator) and g1.random() == g2.random()
    np.testing.assert_array_equal(u.one_hot([2, 0], 3), [[0, 0, 1], [1, 0, 0]])
    assert u.one_hot([], 3).shape == (0, 3)
    with pytest.raises(IndexError):
        u.one_hot([3], 3)
    assert u.accuracy([1, 2, 3], [1, 0, 3]) == pytest.approx(2 / 3)
    assert u.accuracy(["a", "b"], ["a", "c"]) == 0.5
    assert np.isnan(u.accuracy([], []))


# ---- threads ----------------------------------------------------------------------------------------------


def test_threads_share_a_network():
    net, l1, *_ = _net(F=8, H=16, C=4)
    opt = V.Adam(lr=0.001)
    x, y = _spikes(T=10, B=16, F=8), np.arange(16) % 4
    errors = []

    def work(i):
        try:
            for _ in range(30):
                if i % 2:
                    net.train_step(x, y, opt, max_grad_norm=5.0)
                else:
                    net.predict(x)
                    l1.parameters()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and np.all(np.isfinite(l1.W))
