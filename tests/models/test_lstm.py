"""Recurrent sequence model: cell, network and their gradients against NumPy
references and central differences."""
import json
import os

import numpy as np
import pytest

import Veskarim


class Pipeline:
    """The two members the recurrent model reads of its pipeline."""

    def __init__(self, qvr=0.0, threshold=0.45):
        self.qvr, self.confidence_threshold, self.calls = qvr, threshold, 0

    def QVR_Encoder(self, x):
        self.calls += 1
        return self.qvr


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def ref_cell_forward(W, b, I, H, x_seq, h0=None, c0=None):
    h = np.zeros(H) if h0 is None else np.array(h0, float)
    c = np.zeros(H) if c0 is None else np.array(c0, float)
    hs, cs, recs = [], [], []
    for row in np.asarray(x_seq, float):
        x = np.atleast_1d(row)[:I]
        x = np.concatenate([x, np.zeros(I - len(x))])
        xh = np.concatenate([x, h])
        z = W @ xh + b
        f, i, g, o = sigmoid(z[:H]), sigmoid(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c_new = np.clip(f * c + i * g, -10.0, 10.0)
        tc = np.tanh(c_new)
        recs.append((x, h, c, f, i, g, o, c_new, tc, xh))
        h, c = o * tc, c_new
        hs.append(h)
        cs.append(c)
    return np.array(hs).reshape(-1, H), np.array(cs).reshape(-1, H), recs


def central_diff(f, arr, eps=1e-6):
    """Gradient of the scalar f() with respect to arr (changed in place and restored)."""
    g = np.zeros(arr.shape)
    flat, gf = arr.reshape(-1), g.reshape(-1)
    for k in range(flat.size):
        old = flat[k]
        flat[k] = old + eps
        up = f()
        flat[k] = old - eps
        down = f()
        flat[k] = old
        gf[k] = (up - down) / (2 * eps)
    return g


def rel_err(a, b):
    return np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-12)


# ---------------------------------------------------------------- cell

def test_cell_construction_is_reproducible_and_laid_out_by_gate():
    a, b = Veskarim.LSTMCell(3, 4, seed=5), Veskarim.LSTMCell(input_size=3, hidden_size=4, seed=5)
    assert a.W.shape == (16, 7) and a.b.shape == (16,) and a.Wy.shape == (4, 4) and a.by.shape == (4,)
    np.testing.assert_array_equal(a.W, b.W)
    np.testing.assert_array_equal(a.Wy, b.Wy)
    np.testing.assert_array_equal(a.b, [1.0] * 4 + [0.0] * 12)
    assert not np.array_equal(a.W, Veskarim.LSTMCell(3, 4, seed=6).W)
    # draws are standard normal scaled by sqrt(2 / (I + H))
    big = Veskarim.LSTMCell(20, 30, seed=1)
    assert abs(big.W.std() - np.sqrt(2.0 / 50)) < 0.01
    v = np.arange(16.0)
    for name, part in [("_f", v[:4]), ("_i", v[4:8]), ("_g", v[8:12]), ("_o", v[12:])]:
        np.testing.assert_array_equal(getattr(a, name)(v), part)


@pytest.mark.parametrize("bad", ["3", None, [1]])
def test_cell_rejects_non_numeric_sizes(bad):
    with pytest.raises(TypeError, match="hidden_size"):
        Veskarim.LSTMCell(2, bad)


@pytest.mark.parametrize("I,H,x_seq", [
    (1, 5, np.linspace(-1, 1, 7)),                 # T scalar steps
    (3, 4, np.array([0.5, -2.0, 1.5])),            # scalars zero-extended to [v, 0, 0]
    (2, 3, np.arange(12.0).reshape(4, 3) / 5),     # rows cut to input_size
    (4, 3, np.arange(6.0).reshape(3, 2)),          # rows zero-extended
    (2, 6, np.full((5, 2), 40.0)),                 # drives the cell state into its clip
])
def test_cell_forward_matches_reference(I, H, x_seq):
    cell = Veskarim.LSTMCell(I, H, seed=3)
    cell.W = cell.W * 3  # larger pre-activations exercise the clip
    h0, c0 = np.linspace(-0.5, 0.5, H), np.linspace(1, -1, H)
    keep = (h0.copy(), c0.copy())
    hs, cs, cache = cell.forward(x_seq, h0, c0)
    rhs, rcs, rrecs = ref_cell_forward(cell.W, cell.b, I, H, x_seq, h0, c0)
    np.testing.assert_allclose(hs, rhs, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(cs, rcs, rtol=1e-12, atol=1e-14)
    assert len(cache) == len(x_seq)
    for rec, ref in zip(cache, rrecs):
        assert len(rec) == 10
        for got, want in zip(rec, ref):
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(h0, keep[0])
    np.testing.assert_array_equal(c0, keep[1])
    assert np.all(np.abs(cs) <= 10.0)


def test_cell_forward_fresh_cell_and_empty_sequence():
    cell = Veskarim.LSTMCell(2, 3)
    hs, cs, cache = cell.forward(np.zeros((2, 2)))
    np.testing.assert_array_equal(hs, 0.0)
    np.testing.assert_allclose(cache[0][3], 0.7310585786300049)
    np.testing.assert_allclose(cache[0][4], 0.5)
    hs, cs, cache = cell.forward(np.zeros((0, 2)))
    assert hs.shape == (0, 3) and cs.shape == (0, 3) and cache == []


@pytest.mark.parametrize("T_limit", [None, 4, 1])
def test_cell_backward_matches_central_differences(T_limit):
    I, H, T = 3, 4, 6
    rng = np.random.default_rng(11)
    cell = Veskarim.LSTMCell(I, H, seed=2)
    x = rng.normal(size=(T, I))
    h0, c0 = rng.normal(size=H) * 0.3, rng.normal(size=H) * 0.3
    dhs = rng.normal(size=(T, H))
    dh_next, dc_next = rng.normal(size=H), rng.normal(size=H)
    n = T if T_limit is None else T_limit

    # The loss whose gradient backward returns: sum_t dhs[t] . hs[t] over the
    # processed steps, plus the incoming gradients at the last processed step.
    def loss():
        hs, cs, _ = cell.forward(x, h0, c0)
        return np.sum(dhs[:n] * hs[:n]) + dh_next @ hs[n - 1] + dc_next @ cs[n - 1]

    _, _, cache = cell.forward(x, h0, c0)
    grads, dx, dh, dc = cell.backward(dhs, cache, dh_next=dh_next, dc_next=dc_next, T_limit=T_limit)
    W, b = cell.W, cell.b  # writable views: the differences go through the cell
    assert rel_err(grads["dW"], central_diff(loss, W)) < 1e-6
    assert rel_err(grads["db"], central_diff(loss, b)) < 1e-6
    assert rel_err(dh, central_diff(loss, h0)) < 1e-6
    assert rel_err(dc, central_diff(loss, c0)) < 1e-6
    assert dx.shape == (n, I)
    # dx through the input rows
    assert rel_err(dx, central_diff(loss, x)[:n]) < 1e-6


def test_cell_backward_edge_cases():
    cell = Veskarim.LSTMCell(2, 3)
    _, _, cache = cell.forward(np.ones((4, 2)))
    grads, dx, dh, dc = cell.backward(np.ones((4, 3)), cache, np.full(3, 2.0), np.full(3, 3.0), T_limit=0)
    assert not grads["dW"].any() and not grads["db"].any() and dx.shape == (0, 2)
    np.testing.assert_array_equal(dh, 2.0)
    np.testing.assert_array_equal(dc, 3.0)
    with pytest.raises(IndexError):
        cell.backward(np.ones((4, 3)), cache, T_limit=5)
    with pytest.raises(IndexError):
        cell.backward(np.ones((2, 3)), cache)  # fewer gradient rows than records
    with pytest.raises(ValueError):
        cell.backward(np.ones((4, 3)), cache, T_limit=-1)
    with pytest.raises(ValueError):
        cell.backward(np.ones((4, 3)), [cache[0][:9]] + cache[1:])


# ---------------------------------------------------------------- network

def make_net(I=2, H=5, O=1, seed=0, pipeline=None):
    net = Veskarim.LSTMNetwork(pipeline or Pipeline(), input_size=I, hidden_size=H, output_size=O, seed=seed)
    net.Wy = np.linspace(-0.5, 0.5, O * H).reshape(O, H)
    return net


def test_network_construction_and_first_head():
    net = Veskarim.LSTMNetwork(Pipeline(), input_size=1, hidden_size=32, output_size=1)
    assert net.Wy is None and list(net.by) == [0.0] and net._grad_norm_history == []
    assert net.cell.input_size == 1 and net.cell.hidden_size == 32 and net._trained is False
    assert (net.weight_shaper.input_size, net.weight_shaper.output_size) == (1, 32)
    preds, hs, cs, cache = net.forward(np.linspace(0, 1, 9))
    assert net.Wy.shape == (1, 32) and preds.shape == (9, 1) and len(cache) == 9
    head = net.Wy.copy()
    net.forward(np.linspace(0, 1, 9))
    np.testing.assert_array_equal(net.Wy, head)
    np.testing.assert_allclose(preds, hs @ head.T + net.by, rtol=1e-13)


@pytest.mark.parametrize("O,target", [(1, 0.3), (1, [0.3, 9.0, 9.0]), (2, [0.1, -0.4]), (3, [0.2])])
def test_network_gradients_match_central_differences(O, target):
    net = make_net(I=2, H=4, O=O, seed=4)
    net.by = np.linspace(0.1, 0.2, O)
    x = np.random.default_rng(5).normal(size=(6, 2))
    min_f = min(O, len(np.atleast_1d(target)))

    # backward returns the gradient of half the squared error of the compared
    # outputs of the last step, divided by (min_F + 1e-8)
    def loss():
        preds = net.forward(x)[0]
        d = preds[-1, :min_f] - np.atleast_1d(target)[:min_f]
        return 0.5 * np.sum(d ** 2) / (min_f + 1e-8)

    preds, hs, cs, cache = net.forward(x)
    value, dpreds = net.loss_mse(preds, target, 0.25)
    d = preds[-1, :min_f] - np.atleast_1d(target)[:min_f]
    assert value == pytest.approx(0.75 * np.mean(d ** 2), rel=1e-13)
    assert not dpreds[:-1].any() and not dpreds[-1, min_f:].any()
    cell_g, out_g, dx = net.backward(dpreds, hs, cache)
    assert rel_err(cell_g["dW"], central_diff(loss, net.cell.W)) < 1e-6
    assert rel_err(cell_g["db"], central_diff(loss, net.cell.b)) < 1e-6
    assert rel_err(out_g["dWy"], central_diff(loss, net.Wy)) < 1e-6
    assert rel_err(out_g["dby"], central_diff(loss, net.by)) < 1e-6
    assert dx.shape == (6, 2)


def test_loss_edge_cases():
    net = make_net()
    value, dpreds = net.loss_mse(np.array([1.0, 2.0, 3.0]), [2.5], 1.0)
    assert value == 0.0 and dpreds.shape == (1, 3) and dpreds[0, 0] == pytest.approx(-1.5)
    value, dpreds = net.loss_mse(np.ones((2, 1)), [], 0.5)
    assert np.isnan(value) and not dpreds.any()
    with pytest.raises(TypeError):
        net.loss_mse(np.ones((2, 1)), 1.0, None)
    assert Veskarim.LSTMNetwork.loss_mse.__doc__.startswith("Many-to-one loss")


@pytest.mark.parametrize("scale,clipped", [(0.0, False), (3.0, False), (10.0, True)])
def test_update_clips_by_global_norm_in_place(scale, clipped):
    net = make_net(I=1, H=2, O=1)
    before = [net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()]
    shapes = [p.shape for p in before]
    raw = [np.ones(s) for s in shapes]
    raw = [g * scale / np.sqrt(sum(r.size for r in raw)) for g in raw]  # global norm = scale
    cg, og = {"dW": raw[0].copy(), "db": raw[1].copy()}, {"dWy": raw[2].copy(), "dby": raw[3].copy()}
    net.update(cg, og, lr=0.1)
    coef = 5.0 / (scale + 1e-6) if clipped else 1.0
    grads = [cg["dW"], cg["db"], og["dWy"], og["dby"]]
    for g, r in zip(grads, raw):
        np.testing.assert_allclose(g, r * coef, rtol=1e-12)
    after = [net.cell.W, net.cell.b, net.Wy, net.by]
    for a, b0, r in zip(after, before, raw):
        np.testing.assert_allclose(a, b0 - 0.1 * coef * r, rtol=1e-12, atol=1e-15)


def test_update_with_non_finite_gradient_keeps_the_weights(capsys):
    net = make_net(I=1, H=2, O=1)
    W = net.cell.W.copy()
    cg = {"dW": np.full_like(W, np.nan), "db": np.zeros(8)}
    net.update(cg, {"dWy": np.zeros((1, 2)), "dby": np.zeros(1)})
    np.testing.assert_array_equal(net.cell.W, W)
    assert "not finite" in capsys.readouterr().out
    with pytest.raises(KeyError):
        net.update({"dW": W}, {"dWy": np.zeros((1, 2)), "dby": np.zeros(1)})


def test_train_step_history_warning_and_pipeline_use(capsys):
    pipe = Pipeline(qvr=0.0)
    net = make_net(I=1, H=3, pipeline=pipe)
    net.Wy = np.zeros((1, 3))
    for k in range(10):
        loss, preds = net.train_step(np.zeros(4), 0.0, lr=0.1)  # all gradients zero
        assert loss == 0.0 and preds.shape == (4, 1)
        assert ("near-zero" in capsys.readouterr().out) == (k == 9)
    assert pipe.calls == 10 and len(net._grad_norm_history) == 10
    net.train_step(np.zeros(4), 0.0, AMR=0.3, log_grad_health=False)
    assert pipe.calls == 10 and len(net._grad_norm_history) == 10
    # loss weighted by (1 - AMR); predictions are those before the update
    net2 = make_net(I=1, H=3)
    x = np.array([0.2, -0.1, 0.4])
    before = net2.forward(x)[0]
    loss, preds = net2.train_step(x, 1.0, lr=0.5, AMR=0.5)
    np.testing.assert_array_equal(preds, before)
    assert loss == pytest.approx(0.5 * (before[-1, 0] - 1.0) ** 2)
    assert not np.array_equal(net2.forward(x)[0], before)


def write_companion(tmp_path, lstm_kernels):
    """The accelerated-kernel companion module: the recurrent kernels as given, every other refusing calls."""
    names = ["optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
             "optimized_project_heads", "optimized_qvr_encoder", "optimized_anisotropy",
             "optimized_cosine_similarity", "optimized_softmax_2d", "optimized_dynamic_weighted_ensemble",
             "optimized_qkv_weight_grad", "optimized_qkv_input_grad", "optimized_lstm_cell_backward"]
    (tmp_path / "Olbrethis.py").write_text(
        "import numpy as np\n"
        "calls = []\n"
        + "".join(f"def {n}(*a):\n    raise AssertionError('{n}')\n" for n in names if "lstm" not in n)
        + lstm_kernels)
    package_root = os.path.dirname(os.path.dirname(Veskarim.__file__))
    return {"PYTHONPATH": os.pathsep.join([str(tmp_path), package_root])}


def test_cell_hands_whole_sequences_to_the_accelerated_kernels(run_python, tmp_path):
    env = write_companion(
        tmp_path,
        "def optimized_lstm_cell_forward(x, W, b, I, H):\n"
        "    calls.append(['forward', str(x.dtype), x.shape, W.shape, b.shape, I, H])\n"
        "    recs = [tuple(np.full(H, 0.25) for _ in range(10)) for _ in range(len(x))]\n"
        "    return np.zeros((len(x), H)), np.ones((len(x), H)), recs\n"
        "def optimized_lstm_cell_backward(dhs, cache, W, I, H, dh, dc, T):\n"
        "    calls.append(['backward', dhs.shape, len(cache), W.shape, I, H, dh.tolist(), dc.tolist(), T])\n"
        "    return {'dW': W * 0, 'db': np.zeros(4 * H)}, np.zeros((T, I)), dh, dc\n")
    code = """
import json, numpy as np, Olbrethis, Veskarim
cell = Veskarim.LSTMCell(2, 3)
hs, cs, cache = cell.forward([[1, 2], [3, 4]], h0=np.ones(3))
assert hs.shape == (2, 3) and cs[0, 0] == 1.0 and cache[0][3][0] == 0.25
cell.backward(np.ones((2, 3)), cache, T_limit=1)
net = Veskarim.LSTMNetwork(None, 1, 3, 1)
eng = Veskarim.LSTMEngine(None, net)
np.testing.assert_allclose(eng._gate_uncertainty(np.zeros(4), 0.5), 0.5 * (0.75 + 0.25))
Veskarim._OPT_AVAILABLE = False
cell.forward([[1, 2]])
print(json.dumps(Olbrethis.calls))
"""
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    calls = json.loads(r.stdout.strip().splitlines()[-1])
    assert calls[0] == ["forward", "float64", [2, 2], [12, 5], [12], 2, 3]
    assert calls[1] == ["backward", [2, 3], 2, [12, 5], 2, 3, [0.0] * 3, [0.0] * 3, 1]
    assert calls[2][0] == "forward" and calls[2][2] == [4]
    assert len(calls) == 3  # the flag turned off: the step loop runs


def test_faulty_cell_kernel_results_raise_and_leave_the_engine_usable(run_python, tmp_path):
    # Each result is what a faulty companion could give for the gate records.
    env = write_companion(
        tmp_path,
        "RESULT = None\n"
        "def optimized_lstm_cell_forward(x, W, b, I, H):\n"
        "    return RESULT(len(x), H)\n"
        "def optimized_lstm_cell_backward(*a):\n"
        "    raise AssertionError('backward')\n")
    code = """
import numpy as np, Olbrethis, Veskarim
z = np.zeros
cases = [
    (lambda T, H: (z((T, H)), z((T, H))), ValueError, "expected 3 values"),
    (lambda T, H: (z((T, H)), z((T, H)), z((T, H))), ValueError, "no list of step records"),
    (lambda T, H: (z((T, H)), z((T, H)), [(z(H),) * 3] * T), ValueError, "4th and 5th"),
    (lambda T, H: (z((T, H)), z((T, H)), [(z(H),) * 10, (z(H),) * 4 + (z(H + 1),)]), ValueError, "input gate"),
    (lambda T, H: (z((T, H)), z((T, H)), ["text"] * T), TypeError, "step record"),
    (lambda T, H: (z((T, H)), z((T, H)), [(z(H),) * 3 + ("x",) + (z(H),) * 6] * T), (TypeError, ValueError), ""),
]
eng = Veskarim.LSTMEngine(None, Veskarim.LSTMNetwork(None, 1, 3, 1))
for result, error, text in cases:
    Olbrethis.RESULT = result
    try:
        eng._gate_uncertainty(np.zeros(2), 0.5)
    except error as e:
        assert text in str(e), (text, str(e))
    else:
        raise AssertionError(text)
Olbrethis.RESULT = lambda T, H: (z((T, H)), z((T, H)), [])
np.testing.assert_array_equal(eng._gate_uncertainty(np.zeros(2), 0.5), [0.0])
print("ok")
"""
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok")
