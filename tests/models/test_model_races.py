"""Mutating model calls racing each other from host threads, and numpy views of a
model's buffers that outlive the buffer's place in the model. Each case runs in its
own interpreter: the faults these guard against end the process (heap corruption,
a read of freed memory) or hang it."""
import textwrap

import pytest

PRELUDE = """
import threading
import numpy as np
import Veskarim as V

rng = np.random.default_rng(0)
X = rng.normal(size=(64, 6))
Y = np.eye(3)[rng.integers(0, 3, size=64)]


def together(*fns, rounds=1):
    # Runs the functions in their own threads, released at once; re-raises the first error.
    start, errors = threading.Barrier(len(fns)), []

    def body(fn):
        try:
            start.wait()
            for _ in range(rounds):
                fn()
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=body, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a call hung"
    if errors:
        raise errors[0]


def mlp():
    m = V.MLP()
    m.add(V.Dense(X, 6, 16, "relu"))
    m.add(V.Dense(X, 16, 3))
    return m


def churn():
    # Allocations that reuse freed blocks, so a stale view would show their bytes.
    return [np.full(n, 7.0e300) for n in (3, 4, 6, 8, 16, 64) for _ in range(50)]
"""

RACES = {
    "mlp_train_beside_prediction": """
        m = mlp()
        together(lambda: m.train(X, Y, epochs=20, verbose=False), lambda: m.prediction(X), lambda: m.prediction(X),
                 rounds=3)
        assert np.all(np.isfinite(m.prediction(X)))
    """,
    "mlp_layers_added_and_replaced_during_training": """
        m = mlp()
        extra = [V.Dense(X, 3, 3) for _ in range(20)]
        def reshape():
            m.layers = m.layers[:2]
            m.add(extra.pop())
        together(lambda: m.train(X, Y, epochs=5, verbose=False), reshape, lambda: m.prediction(X), rounds=10)
    """,
    "lstm_network_train_step_from_four_threads": """
        class Pipeline:
            confidence_threshold = 0.45
            def QVR_Encoder(self, x):
                return 0.2
        net = V.LSTMNetwork(Pipeline(), 3, 8, 2, seed=1)
        x, target = rng.normal(size=(20, 3)), rng.normal(size=2)
        together(*[lambda: net.train_step(x, target, lr=0.01, AMR=0.3)] * 4, rounds=25)
        assert np.all(np.isfinite(net.forward(x)[0]))
    """,
    "dense_forward_and_backward_together": """
        d = V.Dense(X, 6, 4, "relu")
        def step(rows):
            d.forward(X[:rows], 0.0)
            try:
                d.backward(np.full((rows, 4), 1e-3), 0.01, 0.0)
            except ValueError as e:  # another thread's forward came between: a clear refusal
                assert "does not match the layer output" in str(e), e
        together(lambda: d.forward(X, 0.0), lambda: step(64), lambda: step(7), rounds=200)
        assert np.all(np.isfinite(d.W))
    """,
}


VIEWS = {
    "error_counts_set_to_none": """
        m = mlp()
        m.error_counts = np.array([1.0, 2.0, 3.0])
        v = m.error_counts
        m.error_counts = None
        junk = churn()
        assert v.tolist() == [1.0, 2.0, 3.0], v
    """,
    "error_counts_after_correction": """
        import types
        m = mlp()
        m.error_counts = np.array([1.0, 2.0, 3.0])
        v = m.error_counts
        mgr = types.SimpleNamespace(error_counts=np.zeros(5), pred_counts=np.ones(5), decay=0.5,
                                    label_map={str(i): i for i in range(5)})
        m.continuous_predictive_correction(mgr, np.full(5, 0.2), 1, QVR=0.5, anisotropy=1.0)
        junk = churn()
        assert v.tolist() == [1.0, 2.0, 3.0], v
    """,
    "moment_recreated_by_a_step": """
        opt = V.AdamOptimizer({"W1": (2, 2)})
        v = opt.m["W1"]
        v[:] = 5.0
        opt.step({"W1": np.ones((3, 2))}, {"W1": np.ones((3, 2))})  # the stale moment is replaced
        junk = churn()
        assert v.tolist() == [[5.0, 5.0], [5.0, 5.0]], v
        assert opt.m["W1"].shape == (3, 2)
    """,
    "moment_stepped_as_its_own_parameter": """
        opt = V.AdamOptimizer({"W1": (2, 2)})
        p = opt.m["W1"]
        opt.m = {"W1": np.zeros((3, 3))}  # the moment the parameter views is dropped by the optimiser
        opt.step({"W1": p}, {"W1": np.ones((2, 2))})
        junk = churn()
        assert np.all(np.isfinite(p)) and np.all(p < 0), p
    """,
    "moments_replaced_through_the_attribute": """
        opt = V.AdamOptimizer({"W1": (2, 2)}, amsgrad=True)
        views = [opt.m["W1"], opt.v["W1"], opt.v_max["W1"]]
        opt.m = {"W1": np.ones(3)}
        opt.v = {}
        opt.v_max = {}
        junk = churn()
        assert all(v.tolist() == [[0.0, 0.0], [0.0, 0.0]] for v in views), views
    """,
    "recurrent_weights_loaded_from_the_store": """
        class Pipeline:
            confidence_threshold = 0.45
            def QVR_Encoder(self, x):
                return 0.2
            def _get_num_classes(self):
                return 3
            def _sanitize_for_storage(self, obj):
                return obj
        p = Pipeline()
        p.network_model = V.LSTMNetwork(p, 3, 5, 2, seed=1)
        p.lstm_engine = V.LSTMEngine(p, p.network_model, dropout=0.2, n_samples=5)
        x = rng.normal(size=(12, 3))
        p.lstm_engine.calibrate([x, x[:6], x[:9]], [[0.1], [0.2], [0.3]])
        p.model2 = V.Transformer(30, d_model=8, n_heads=2, num_classes=3)
        store = V.ModelStorage(p, "m")
        store.save_weights("m")
        views = [p.network_model.cell.W, p.network_model.cell.b, p.network_model.by]
        saved = [v.copy() for v in views]
        for v in views:
            v[...] = 0.0
        store.load_weights("m")
        junk = churn()
        for v, want in zip(views, saved):
            assert np.array_equal(v, want), v
    """,
}


def _check(proc):
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.rstrip().endswith("OK"), proc.stdout[-2000:]


@pytest.mark.parametrize("name", list(RACES))
def test_mutating_calls_from_several_threads(name, run_python):
    _check(run_python(PRELUDE + textwrap.dedent(RACES[name]) + "print('OK')\n"))


@pytest.mark.parametrize("name", list(VIEWS))
def test_views_keep_their_buffer(name, run_python):
    _check(run_python(PRELUDE + textwrap.dedent(VIEWS[name]) + "print('OK')\n"))
