"""Every model object driven from 8 host threads at once: all predicting (the
results equal the serial ones), and one thread training while the others
predict and read attributes (no crash, every prediction well formed)."""
import threading

import numpy as np
import pytest

import Veskarim as V

N_THREADS = 8


def run_together(fns, timeout=60):
    """Runs each function in its own thread, all released at once; re-raises the first error."""
    barrier = threading.Barrier(len(fns))
    errors, results = [], [None] * len(fns)

    def body(i, fn):
        try:
            barrier.wait()
            results[i] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i, fn)) for i, fn in enumerate(fns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a model call hung"
    if errors:
        raise errors[0]
    return results


# ---- the models ----------------------------------------------------------------------------------
# Each case: make() -> model, predict(model) -> array (deterministic for fixed weights),
# train(model) -> one mutating call, read(model) -> attribute reads, check(prediction) -> validity.


def _probability_rows(p):
    assert np.all(np.isfinite(p))
    np.testing.assert_allclose(p.sum(axis=-1), 1.0, atol=1e-9)


def _finite(p):
    assert np.all(np.isfinite(p))


def _blobs(n=120, features=6, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, classes, size=n)
    X = rng.normal(size=(n, features)) + 3.0 * np.eye(classes, features)[y]
    return X, np.eye(classes)[y]


def _dense():
    X, _ = _blobs()
    grad = np.full((len(X), 4), 1e-3)

    def make():
        return V.Dense(X, 6, 4, "relu")

    def predict(d):
        return d.forward(X, 0.0)

    def train(d):
        d.forward(X, 0.0)
        d.backward(grad, 0.01, 0.0)

    def read(d):
        _ = d.W.shape, d.b.sum(), d.multi_modal_linear_transformation(X[:3], 0.0), d.a

    return make, predict, train, read, _finite


def _mlp():
    X, Y = _blobs()

    def make():
        m = V.MLP()
        m.add(V.Dense(X, 6, 8, "relu"))
        m.add(V.Dense(np.ones((4, 8)), 8, 3))
        m.train(X, Y, epochs=3, verbose=False)
        return m

    def predict(m):
        return m.prediction(X)

    def train(m):
        m.train(X, Y, epochs=2, verbose=False)
        m.forward(X, Y)

    def read(m):
        _ = m.layers[0].W.shape, m.temp_QVR_sample, m.performance_calculation(X[:4]), m.error_counts

    return make, predict, train, read, _probability_rows


def _transformer():
    rng = np.random.default_rng(0)
    ids = rng.integers(1, 30, size=(6, 9))
    ids[:, 7:] = 0
    labels = np.eye(4)[rng.integers(0, 4, size=6)]

    def make():
        m = V.Transformer(30, d_model=16, n_heads=4, num_classes=4)
        m.train_step(ids, 0, labels, lr=0.05)
        return m

    def predict(m):
        return m.predict(ids)[1]

    def train(m):
        m.train_step(ids, 0, labels, lr=0.05)
        m.forward(ids, training=True)
        m.dynamic_backward(m.cache["probs"] - labels, lr=0.01)

    def read(m):
        _ = m.cache.get("probs"), len(m.cache), m.W_q.shape, m.alpha

    return make, predict, train, read, _probability_rows


def _knn_transformer():
    make_base, predict, train_base, read_base, check = _transformer()
    rng = np.random.default_rng(1)

    def make():
        m = V.KNNAugmentedTransformer(30, d_model=16, n_heads=4, num_classes=4, memory_k=4)
        m.memory.write(rng.normal(size=(2, 4, 30, 4)), rng.normal(size=(2, 4, 30, 4)))
        return m

    def train(m):
        train_base(m)
        m.memory.write(m.cache["K"], m.cache["V"])  # the memory grows while others read it
        m.fixed_attention_backward(m.cache["probs"] * 0.1, lr=0.01)

    def read(m):
        read_base(m)
        _ = m.cache.get("mem_weights"), m.mem_gate.copy(), m.memory_write_enabled

    return make, predict, train, read, check


class _Pipeline:
    confidence_threshold = 0.45

    def QVR_Encoder(self, x):
        return 0.2


def _sequences():
    rng = np.random.default_rng(3)
    return rng.normal(size=(12, 3)), rng.normal(size=2)


def _lstm_cell():
    x, _ = _sequences()

    def make():
        return V.LSTMCell(3, 5, seed=1)

    def predict(c):
        return c.forward(x)[0]

    def train(c):
        hs, _, cache = c.forward(x)
        grads = c.backward(np.ones_like(hs) * 1e-3, cache)[0]
        c.W = c.W - 0.01 * grads["dW"]

    def read(c):
        _ = c.W.shape, c.b.sum(), c._f(c.b)

    return make, predict, train, read, _finite


def _trained_network(x, target):
    net = V.LSTMNetwork(_Pipeline(), 3, 5, 2, seed=1)
    net.train_step(x, target, lr=0.01, AMR=0.3)
    return net


def _lstm_network():
    x, target = _sequences()

    def make():
        return _trained_network(x, target)

    def predict(net):
        return net.forward(x)[0]

    def train(net):
        net.train_step(x, target, lr=0.01, AMR=0.3)

    def read(net):
        _ = net.Wy.shape, net.by.sum(), net.cell.W.shape, net._grad_norm_history

    return make, predict, train, read, _finite


def _lstm_engine():
    x, target = _sequences()

    def make():
        engine = V.LSTMEngine(_Pipeline(), _trained_network(x, target), dropout=0.2, n_samples=20)
        engine.calibrate([x, x[:6], x[:9]], [[0.1], [0.2], [0.3]])
        return engine

    def predict(e):
        report = e.predict(x)
        for key in ("mc_mean", "mc_std", "interval_low", "interval_high", "gate_uncertainty"):
            assert np.all(np.isfinite(report[key])), key
        return report["prediction"]

    def train(e):
        e.model.train_step(x, target, lr=0.01, AMR=0.3)
        e.calibrate([x, x[:6]], [[0.1], [0.2]])

    def read(e):
        _ = e.dropout, e.residual_std, e._interval(np.array([0.1]), 0.9), e.model.by

    return make, predict, train, read, _finite


CASES = {"Transformer": _transformer, "KNNAugmentedTransformer": _knn_transformer, "Dense": _dense, "MLP": _mlp,
         "LSTMCell": _lstm_cell, "LSTMNetwork": _lstm_network, "LSTMEngine": _lstm_engine}


@pytest.mark.parametrize("name", sorted(CASES))
def test_predictions_from_many_threads_equal_the_serial_ones(name):
    make, predict, _, read, _ = CASES[name]()
    m = make()
    serial = predict(m)

    def worker():
        out = []
        for _ in range(15):
            out.append(predict(m))
            read(m)
        return out

    for outs in run_together([worker] * N_THREADS):
        for p in outs:
            np.testing.assert_array_equal(p, serial)


@pytest.mark.parametrize("name", sorted(CASES))
def test_training_while_other_threads_predict(name):
    make, predict, train, read, check = CASES[name]()
    m = make()
    done = threading.Event()

    def trainer():
        try:
            for _ in range(10):
                train(m)
        finally:
            done.set()

    def predictor():
        seen = []
        while not done.is_set() or not seen:
            seen.append(predict(m))
            read(m)
        return seen

    results = run_together([trainer] + [predictor] * (N_THREADS - 1))
    for seen in results[1:]:
        for p in seen:
            check(p)
    # The trained model predicts as it does serially.
    np.testing.assert_array_equal(predict(m), predict(m))


def test_host_code_called_back_from_inside_a_model_call_may_use_the_model():
    x, target = _sequences()

    class Reentrant(_Pipeline):
        def QVR_Encoder(self, seq):
            self.net.forward(seq)  # the network the engine holds for its report
            self.net.train_step(seq, target, lr=0.0, AMR=0.3)
            return 0.2

    pipeline = Reentrant()
    net = V.LSTMNetwork(pipeline, 3, 5, 2, seed=1)
    pipeline.net = net
    engine = V.LSTMEngine(pipeline, net, dropout=0.2, n_samples=5)
    engine.calibrate([x, x[:6], x[:9]], [[0.1], [0.2], [0.3]])
    done = []
    t = threading.Thread(target=lambda: done.append(engine.predict(x)), daemon=True)
    t.start()
    t.join(30)
    assert done, "a call back into the model from inside its own call hung"
    assert np.all(np.isfinite(done[0]["prediction"]))
