"""The training road: the guarded split, minibatches, the builder, the STDP memory
and learner, pre-training, reports, the health check, the tracker and
train_snn_network."""
import collections.abc
import math
import re

import numpy as np
import pytest
from sklearn.model_selection import train_test_split
from sklearn.neighbors import NearestNeighbors

import Veskarim as V

# ---- dynamic test size and the split ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "counts, kwargs, expected",
    [([80, 20], {}, 0.25), ([95, 5], {}, 0.3), ([500, 60], {}, 0.1), ([30, 30], {"min_frac": 0.5, "max_frac": 0.2}, 0.2)],
)
def test_dynamic_test_size(counts, kwargs, expected):
    y = np.concatenate([np.full(c, i) for i, c in enumerate(counts)])
    out = V.dynamic_test_size(y, **kwargs)
    assert type(out) is float and out == pytest.approx(expected)


def _labels(spec):
    return np.concatenate([np.full(c, lab) for lab, c in spec])


@pytest.mark.parametrize(
    "spec",
    [
        [(0, 80), (1, 20)],
        [(0, 10), (1, 10)],
        [("walk", 23), ("run", 17), ("sit", 9)],
        [(2.5, 31), (-1.0, 12), (7.0, 40), (3.0, 6)],
        [(0, 50), (1, 5), (2, 5), (3, 7)],
    ],
)
def test_split_sizes_and_class_shares_agree_with_sklearn(spec, capsys):
    y = _labels(spec)
    X = np.arange(len(y) * 2, dtype=float).reshape(len(y), 2)
    X_tr, X_te, y_tr, y_te, X_va, y_va = V._prepare_train_val_split(X, y, random_state=3)
    assert capsys.readouterr().out == ""
    t = V.dynamic_test_size(y)
    ref = train_test_split(X, y, test_size=t, random_state=0, stratify=y)
    ref2 = train_test_split(ref[0], ref[2], test_size=t + 0.1, random_state=0)
    assert (len(X_tr), len(X_te), len(X_va)) == (len(ref2[0]), len(ref[1]), len(ref2[1]))
    labels = np.unique(y)
    count = lambda a: np.array([int(np.sum(a == lab)) for lab in labels])
    # each class holds its share of the held-out rows, rounded either way where the shares tie
    share = count(y) * len(y_te) / len(y)
    assert np.all((count(y_te) == np.floor(share)) | (count(y_te) == np.ceil(share)))
    assert np.all(np.abs(count(y_te) - count(ref[3])) <= 1)
    # rows stay with their labels, every row lands in one part
    rows = np.concatenate([X_tr, X_te, X_va])[:, 0] / 2
    assert sorted(rows) == list(range(len(y)))
    for Xp, yp in ((X_tr, y_tr), (X_te, y_te), (X_va, y_va)):
        np.testing.assert_array_equal(y[(Xp[:, 0] / 2).astype(int)], yp)


def test_split_of_the_80_20_example_and_its_seeds():
    y = _labels([(0, 80), (1, 20)])
    X = np.arange(100.0)
    parts = V._prepare_train_val_split(X, y)
    assert [len(p) for p in parts[:2]] + [len(parts[4])] == [48, 25, 27]
    assert parts[0].shape == (48, 1) and list(np.bincount(parts[3])) == [20, 5]
    again = V._prepare_train_val_split(X, y)
    for a, b in zip(parts, again):
        np.testing.assert_array_equal(a, b)
    other = V._prepare_train_val_split(X, y, random_state=7)
    assert not np.array_equal(other[1], parts[1])


@pytest.mark.parametrize(
    "X, y, line",
    [
        (np.zeros((12, 2)), np.arange(10) % 2, "[⚠️] X/y sample count mismatch: X=12, y=10 — aligning to shorter length. "
         "This likely indicates an upstream bug where X and y became desynchronized; investigate the caller."),
        (np.zeros((3, 2)), np.arange(3), "[⚠️] Only 3 samples — too few for a train/val split, returning all data as "
         "training set, no validation"),
        (np.zeros((6, 2)), np.array([0, 0, 0, 1, 2, 2]), "[⚠️] Cannot stratify: class(es) [1] have fewer than 2 samples "
         "— falling back to non-stratified split"),
        (np.zeros((8, 2)), np.array(["a"] * 8), "[⚠️] Cannot stratify: class(es) [] have fewer than 2 samples — falling "
         "back to non-stratified split"),
        (np.zeros((8, 2)), np.array(["a"] * 6 + ["b", "c"]), "[⚠️] Cannot stratify: class(es) ['b', 'c'] have fewer than 2 "
         "samples — falling back to non-stratified split"),
    ],
)
def test_split_lines(capsys, X, y, line):
    parts = V._prepare_train_val_split(X, y)
    assert line in capsys.readouterr().out.splitlines()
    if len(X) == 3:
        assert parts[1].shape == (0, 2) and parts[4].shape == (0, 2) and parts[3].shape == (0,)


def test_split_shapes_and_the_warning():
    parts = V._prepare_train_val_split(np.arange(10.0), np.arange(10).reshape(10, 1) % 2)
    assert parts[0].shape[1] == 1 and parts[2].ndim == 1
    with pytest.raises(Warning) as info:
        V._prepare_train_val_split(np.zeros((4, 1)), np.array([0, 0, 1, 1]), min_frac=0.6, max_frac=0.6)
    text = str(info.value)
    assert text.startswith("[⚠️] train_test_split failed even without stratify: ")
    assert text.endswith(" — The model cant learn with very Few Y Signals inside the sample,Cannot proceed with "
                         "Training and prediction and make sure to have Y samples with proper shapes!")


# ---- minibatches and the builder -------------------------------------------------------------------------------


def test_minibatches_are_lazy_and_numpys_shuffle():
    rng = np.random.default_rng(0)
    state = rng.bit_generator.state
    X, y = np.arange(20.0).reshape(10, 2), np.arange(10)
    it = V.iterate_minibatches(X, y, 4, rng)
    assert isinstance(it, collections.abc.Generator) and rng.bit_generator.state == state
    batches = list(it)
    order = np.arange(10)
    np.random.default_rng(0).shuffle(order)
    assert [len(b[1]) for b in batches] == [4, 4, 2]
    np.testing.assert_array_equal(np.concatenate([b[1] for b in batches]), order)
    np.testing.assert_array_equal(batches[0][0], X[order[:4]])
    assert [len(b[1]) for b in V.iterate_minibatches(X, y, 20, rng)] == [10]
    assert list(V.iterate_minibatches(np.zeros((0, 2)), np.zeros(0), 3, rng)) == []
    assert list(V.iterate_minibatches(X, y, -1, rng)) == []
    plain = list(V.iterate_minibatches(X, y, 3, None, shuffle=False))
    np.testing.assert_array_equal(plain[0][1], [0, 1, 2])
    with pytest.raises(ValueError):
        next(V.iterate_minibatches(X, y, 0, rng))


def test_builder():
    net, hidden = V.build_snn_network(4, 8, 3, np.random.default_rng(1))
    l1, drop, ro = net.layers
    assert hidden is l1 and (l1.in_features, l1.out_features, l1.threshold, l1.decay) == (4, 8, 0.1, 0.95)
    assert drop.p == 0.2 and (ro.in_features, ro.out_features, ro.decay) == (8, 3, 0.95)
    net2, hidden2 = V.build_snn_network(4, 8, 3, np.random.default_rng(1))
    np.testing.assert_array_equal(hidden2.W, l1.W)
    np.testing.assert_array_equal(net2.layers[2].W, ro.W)


# ---- the STDP memory and learner -------------------------------------------------------------------------------


def test_memory_init_example():
    learner = V.STDPLearner(2, 2)
    pre_mem = np.array([[[2.0, 0.0]]])
    out_pre, out_post = learner.memory_init(0, np.array([[[1.0, 0.0]]]), np.array([[[0.0, 1.0]]]), np.zeros((1, 2)),
                                            np.zeros((1, 2)), np.zeros((1, 1, 2)), pre_mem, np.ones((1, 1, 2)))
    np.testing.assert_allclose(out_pre, [[1.695404, 0.255825]], atol=1e-6)
    empty = learner.memory_init(0, np.array([[[1.0, 0.0]]]), np.array([[[0.0, 1.0]]]), np.zeros((1, 2)), np.zeros((1, 2)),
                                np.zeros((1, 1, 2)), pre_mem, np.zeros((1, 1, 2)))
    np.testing.assert_array_equal(empty[0], [[1.0, 0.0]])


def test_memory_write_retrieve_and_eviction():
    mem = V.PerSpikeTimingMemory(k=2, capacity=10, evict_fraction=0.1)
    assert (mem.evict_batch, mem.memory_k, mem.metric, mem.indices, mem.dim) == (1, 2, "euclidean", None, None)
    assert V.PerSpikeTimingMemory().evict_batch == 800
    assert [V.PerSpikeTimingMemory(capacity=c).evict_batch for c in (5, 15, 25)] == [1, 1, 2]
    pre, post = np.zeros((1, 1, 2)), np.zeros((1, 1, 2))
    r = mem.retrieve(np.array([[1.0, 0.1]]), pre, post)
    assert all(a.shape == (1, 2, 2) and not a.any() for a in r)
    mem.write(np.array([[0.1, 0.2]]), np.array([[1.0, 0.0]]))
    assert mem._count == [1] and mem.dim == 2
    tp, tq, mask = mem.retrieve(np.array([[1.0, 0.1]]), pre, post)
    np.testing.assert_allclose(tq[0, 0], [1.0, 0.0])
    np.testing.assert_allclose(tp[0, 0], [0.1, 0.2])
    np.testing.assert_array_equal(mask[0], [[1.0, 1.0], [0.0, 0.0]])
    for i in range(1, 10):
        mem.write(np.array([[float(i), 0.0]]), np.array([[float(i), 1.0]]))
    assert mem._count == [9]  # the tenth write evicted the oldest entry
    assert [v[0] for v in mem._values[0]] == [float(i) for i in range(1, 10)]
    np.testing.assert_allclose(mem.indices[0].vectors[0], [1.0, 1.0])
    full = V.PerSpikeTimingMemory(capacity=1)
    full.write(np.ones((1, 3)), np.ones((1, 3)))
    assert full._count == [0]


def _numpy_apply(W, pre, post, memory, a_plus=0.01, a_minus=0.012, decay=math.exp(-1 / 20), k=8):
    """The mended rule with an exact neighbour search; `memory` is a list of (keys, values) per batch row."""
    T, B, n_pre = pre.shape
    n_post = post.shape[2]
    x, y = np.zeros((B, n_pre)), np.zeros((B, n_post))
    xs, ys = [], []
    for t in range(T):
        x = decay * x + pre[t]
        y = decay * y + post[t]
        xs.append(x)
        ys.append(y)
    pre_mem, post_mem, filled = np.zeros((B, k, n_pre)), np.zeros((B, k, n_post)), np.zeros((B, k))
    for b in range(B):
        keys, vals = memory[b]
        if not keys:
            continue
        nn = NearestNeighbors(n_neighbors=min(k, len(keys)), algorithm="kd_tree").fit(np.array(keys))
        for j, n in enumerate(nn.kneighbors(y[b : b + 1].astype(np.float32).astype(np.float64))[1][0]):
            post_mem[b, j], pre_mem[b, j], filled[b, j] = keys[n], vals[n], 1.0

    def blend(tr, mem):
        g = 1 / (1 + np.exp(-tr))
        v = mem * g[:, None, :]
        s = np.where(filled[:, :, None] > 0, v, -1e9)
        e = np.exp(s - s.max(axis=2, keepdims=True)) * filled[:, :, None]
        return (e / (e.sum(axis=2, keepdims=True) + 1e-8)).sum(axis=1)

    dW = np.zeros_like(W)
    for t in range(T):
        x_eff = decay * blend(xs[t], pre_mem) + pre[t]
        y_eff = decay * blend(ys[t], post_mem) + post[t]
        dW += a_plus * x_eff.T @ post[t]
        dW -= a_minus * pre[t].T @ y_eff
    W += dW / B
    np.clip(W, 0.0, 1.0, out=W)
    for b in range(B):
        memory[b][0].append(y[b].astype(np.float32).astype(np.float64))
        memory[b][1].append(x[b].copy())
    return dW / B


@pytest.mark.parametrize("n_pre, n_post, B", [(5, 5, 3), (4, 7, 6), (3, 2, 9)])
def test_learner_matches_numpy_with_an_exact_neighbour_search(n_pre, n_post, B):
    rng = np.random.default_rng(n_pre * 10 + n_post)
    learner = V.STDPLearner(n_pre, n_post)
    W = rng.uniform(0.2, 0.8, (n_pre, n_post))
    W_ref = W.copy()
    memory = [([], []) for _ in range(B)]
    for call in range(5):
        pre = (rng.random((6, B, n_pre)) < 0.4).astype(float)
        post = (rng.random((6, B, n_post)) < 0.4).astype(float)
        got = learner.apply(W, pre, post)
        want = _numpy_apply(W_ref, pre, post, memory)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(W, W_ref, rtol=1e-12, atol=1e-15)
        if call == 0:  # an empty memory: the current spikes alone
            np.testing.assert_allclose(got, (0.01 - 0.012) * np.einsum("tbi,tbj->ij", pre, post) / B, atol=1e-15)
    assert learner.memory_spike._count[:B] == [5] * B


def test_learner_clips_and_writes_only_when_enabled():
    learner = V.STDPLearner(2, 2)
    learner.memory_write_enabled = False
    W = np.array([[2.0, -1.0], [0.5, 0.5]])
    out = learner.apply(W, np.zeros((0, 1, 2)), np.zeros((0, 1, 2)))
    np.testing.assert_array_equal(out, np.zeros((2, 2)))
    np.testing.assert_array_equal(W, [[1.0, 0.0], [0.5, 0.5]])
    assert learner.memory_spike.indices is None
    assert V.STDPLearner(1, 1, tau_pre=15.0).decay_pre == pytest.approx(0.9355069850316178)


# ---- pre-training ------------------------------------------------------------------------------------------------


def test_stdp_pretrain_draws_and_bounds():
    layer = V.LIFDenseLayer(6, 6, threshold=0.5, rng=np.random.default_rng(0))
    X = np.random.default_rng(1).random((20, 6))
    out = V.stdp_pretrain(layer, V.RateEncoder(5), X, np.random.default_rng(2), n_steps=0)
    assert out is layer and layer._cache is None
    np.testing.assert_array_equal(layer.W, np.random.default_rng(2).uniform(0.0, 0.4, (6, 6)))
    V.stdp_pretrain(layer, V.PoissonEncoder(5, rng=np.random.default_rng(3)), X, np.random.default_rng(2), n_steps=6,
                    batch_size=40)
    assert layer.W.min() >= 0.0 and layer.W.max() <= 1.0 and layer._cache["spike_hist"].shape == (5, 40, 6)
    with pytest.raises(ValueError):
        V.stdp_pretrain(layer, V.RateEncoder(5), X, np.random.default_rng(2), batch_size=0)
    with pytest.raises(ValueError):
        V.stdp_pretrain(layer, V.RateEncoder(5), np.zeros((0, 6)), np.random.default_rng(2), n_steps=1)


def test_stdp_pretrain_on_a_non_square_layer_with_a_large_batch():
    layer = V.LIFDenseLayer(16, 10, rng=np.random.default_rng(0))
    V.stdp_pretrain(layer, V.PoissonEncoder(8, rng=np.random.default_rng(1)), np.random.default_rng(2).random((50, 16)),
                    np.random.default_rng(3), n_steps=4, batch_size=32)
    assert np.all((layer.W >= 0) & (layer.W <= 1))


# ---- reports, health and tracker --------------------------------------------------------------------------------


def _ran_network(seed=0):
    net, hidden = V.build_snn_network(5, 7, 3, np.random.default_rng(seed))
    x = (np.random.default_rng(seed + 1).random((6, 4, 5)) < 0.5).astype(float)
    net.train_step(x, np.array([0, 1, 2, 0]), V.SGD())
    return net, hidden


def test_reports_agree_with_numpy():
    net, hidden = _ran_network()
    report = V.network_report(net)
    assert [e["index"] for e in report] == [0, 2] and [e["type"] for e in report] == ["LIFDenseLayer", "ReadoutLayer"]
    e = report[0]
    rates = hidden._cache["spike_hist"].mean(axis=(0, 1))
    assert list(e)[:11] == ["index", "type", "mean_rate", "min_rate", "max_rate", "std_rate", "per_neuron_rate",
                            "n_neurons", "n_dead", "n_saturated", "threshold"]
    np.testing.assert_allclose(e["per_neuron_rate"], rates)
    assert (e["mean_rate"], e["std_rate"]) == (pytest.approx(rates.mean()), pytest.approx(rates.std()))
    assert e["n_dead"] == int(np.sum(rates < 1e-4)) and e["n_saturated"] == int(np.sum(rates > 0.99))
    for entry, layer in ((report[0], hidden), (report[1], net.layers[2])):
        assert entry["norm"] == pytest.approx(np.linalg.norm(layer.W))
        assert entry["max_abs"] == pytest.approx(np.abs(layer.W).max()) and entry["std"] == pytest.approx(layer.W.std())
        assert entry["grad_W_norm"] == pytest.approx(np.linalg.norm(layer.grad_W))
        assert entry["grad_b_norm"] == pytest.approx(np.linalg.norm(layer.grad_b))
    assert "grad_b_norm" not in V.grad_norm_stats(V.ReadoutLayer(2, 2, use_bias=False))
    assert V.grad_norm_stats(object()) == {"grad_W_norm": None}
    with pytest.raises(TypeError, match="layer_firing_stats expects a LIFDenseLayer"):
        V.layer_firing_stats(net.layers[2])
    with pytest.raises(RuntimeError, match=r"layer has no forward-pass cache yet; call forward\(\) first"):
        V.layer_firing_stats(V.LIFDenseLayer(2, 2))


def test_print_report_lines(capsys):
    net, _ = _ran_network()
    report = V.network_report(net)
    V.print_report(report)
    lines = capsys.readouterr().out.splitlines()
    e, r = report
    assert lines[0] == (f"[0] {e['type']:14s} rate(mean/min/max/std)={e['mean_rate']:.3f}/{e['min_rate']:.3f}/"
                        f"{e['max_rate']:.3f}/{e['std_rate']:.3f}  dead={e['n_dead']}/{e['n_neurons']}  saturated="
                        f"{e['n_saturated']}/{e['n_neurons']}  thresh={e['threshold']:.3f}  |W|={e['norm']:.3f}  "
                        f"|gW|={e['grad_W_norm']}")
    assert lines[1] == f"[2] {r['type']:14s} |W|={r['norm']:.3f}  |gW|={r['grad_W_norm']}"
    V.print_report([{"index": 4, "type": "AVeryLongClassName", "norm": 1.0, "grad_W_norm": None}])
    assert capsys.readouterr().out == "[4] AVeryLongClassName |W|=1.000  |gW|=None\n"


@pytest.mark.parametrize(
    "entry, kwargs, expected",
    [
        ({"n_dead": 1, "n_neurons": 8, "n_saturated": 0, "mean_rate": 0.1}, {}, ["{t}: 1/8 neurons are dead (never fire)"]),
        ({"n_dead": 0, "n_neurons": 8, "n_saturated": 2, "mean_rate": 0.075}, {},
         ["{t}: 2/8 neurons are saturated (fire almost every step)"]),
        ({"mean_rate": 0.0}, {}, ["{t}: mean firing rate 0.000 is outside [0.075, 0.225] around target 0.15"]),
        ({"mean_rate": 0.15 * (1 + 0.5)}, {}, []),
        ({"mean_rate": float("nan")}, {"target_rate": 0.2},
         ["{t}: mean firing rate nan is outside [0.100, 0.300] around target 0.2"]),
        ({"grad_W_norm": float("inf")}, {}, ["{t}: grad_W contains NaN/Inf"]),
        ({"grad_W_norm": None}, {}, []),
        ({"grad_W_norm": 0.0, "norm": 3.0}, {"max_weight_norm": 2}, ["{t}: weight norm 3.00 exceeds 2"]),
        ({"norm": 2.0}, {"max_weight_norm": 2.0}, []),
    ],
)
def test_check_health(entry, kwargs, expected):
    entry = {"index": 0, "type": "LIFDenseLayer", "norm": 1.0, **entry}
    tag = "layer 0 (LIFDenseLayer)"
    assert V.check_health([entry], **kwargs) == [w.format(t=tag) for w in expected]
    assert V.check_health([]) == []


def test_tracker(capsys):
    tracker = V.DiagnosticsTracker()
    tracker.summary()
    assert capsys.readouterr().out == "[=] Epochs recorded: 0\n"
    net, hidden = _ran_network()
    for epoch, (loss, acc) in enumerate([(1.0986, 0.35), (0.7, 0.5), (0.4213, 0.8)], 1):
        hidden.threshold = 0.1 + epoch / 100
        tracker.record(net, epoch, loss=loss, test_acc=acc)
    assert tracker.epochs == [1, 2, 3] and list(tracker.per_layer) == [0, 2]
    assert tracker.per_layer[2]["mean_rate"] == [None] * 3 and tracker.per_layer[0]["type"] == "LIFDenseLayer"
    tracker.summary(last_n=2)
    rate = tracker.per_layer[0]["mean_rate"][-1]
    assert capsys.readouterr().out.splitlines() == [
        "[=] Epochs recorded: 3",
        "[=] loss: 1.0986 -> 0.4213",
        "[=] test_acc: 35.0% -> 80.0%",
        f"[=] layer 0 last 2 epochs -- rate: ['{rate:.3f}', '{rate:.3f}']  threshold: ['0.120', '0.130']",
    ]
    tracker.record(net, 4)
    tracker.summary(last_n=10)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[1].startswith("[=] layer 0 last 4 epochs")


# ---- the training driver --------------------------------------------------------------------------------------

LINE = re.compile(r"^\[=\] Epoch +(\d+) \|\| train_loss=(\S+)  train_acc=(.{5}) \|\| test_acc=(.{5})% \|\| hidden_threshold=(\d\.\d{3})$")


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    return X / 16.0, y


def test_train_snn_network_learns_digits(digits, capsys):
    X, y = digits
    encoder, net, report, warnings = V.train_snn_network(X, y, epochs=10)
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[=] Epoch")]
    assert [int(LINE.match(l).group(1)) for l in lines] == list(range(1, 11))
    assert float(LINE.match(lines[-1]).group(4)) >= 90.0
    assert isinstance(encoder, V.PoissonEncoder) and encoder.n_steps == 20 and not net.training
    assert [e["index"] for e in report] == [0, 2] and isinstance(warnings, list)


def test_train_snn_network_repeats_itself(digits, capsys):
    X, y = digits[0][:300], digits[1][:300]
    V.train_snn_network(X, y, epochs=2, seed=3)
    first = capsys.readouterr().out
    V.train_snn_network(X, y, epochs=2, seed=3)
    assert capsys.readouterr().out == first


def test_train_snn_network_with_stdp(digits, capsys):
    X, y = digits[0][:400], digits[1][:400]
    V.train_snn_network(X, y, epochs=1, unsupervised_stdp=True, pretrain_steps=5)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[=] After STDP pretraining: hidden layer mean firing rate = ")
    assert re.match(r"^\[=\] Dead neurons: \d+ / 64$", out[1])
    assert out[2].startswith("[=] Neuron firing rates - min: ")
    # 16 features, 16 hidden units and batch 32 pre-train too
    V.train_snn_network(X[:, :16], y, epochs=1, n_hidden=16, unsupervised_stdp=True, pretrain_steps=5)
    assert capsys.readouterr().out.startswith("[=] After STDP pretraining")
    V.train_snn_network(X[:, :63], y, epochs=1, unsupervised_stdp=True)
    assert capsys.readouterr().out.startswith(
        "[>] Unsupervised STDP pretraining skipped due to mismatched Input_shapes[1] size with the amount of network "
        "hidden layers")


def test_train_snn_network_arguments(digits):
    X, y = digits[0][:200], digits[1][:200]
    with pytest.raises(ValueError):
        V.train_snn_network(X, None)
    net, hidden = V.build_snn_network(64, 32, 10, np.random.default_rng(0))
    with pytest.raises(ValueError):
        V.train_snn_network(X, y, hidden_layer=hidden)
    with pytest.raises(RuntimeError, match="layer has no forward-pass cache yet"):
        V.train_snn_network(X, y, epochs=0)
    _, trained, _, _ = V.train_snn_network(X, y, net=net, epochs=1)
    assert trained is net and hidden._cache is not None
    # a test label above every training label still has its class
    y2 = y.copy()
    y2[y2 == 9] = 8
    y2[0] = 12
    _, small, _, _ = V.train_snn_network(X, y2, epochs=1)
    assert small.layers[2].out_features == 13
