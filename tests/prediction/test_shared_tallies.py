"""The tallies a manager shares with the dense network: after the network's
correction both hold the very same buffers, in either direction, until one side
assigns a new array; the penalty, the display's charges and the gate all see
one record."""
import contextlib
import io
import threading

import numpy as np

import Veskarim
from predhelp import Pipe, manager, places  # noqa: F401 (fixtures)


def bound(manager):
    net = Veskarim.MLP()
    prob = np.array([[0.6, 0.4], [0.3, 0.7]])
    net.continuous_predictive_correction(manager, prob, prob.argmax(axis=1), QVR=0.5, anisotropy=1.0)
    return net


def test_correction_binds_the_managers_buffers(manager):
    net = bound(manager)
    np.testing.assert_allclose(manager.pred_counts, [0.85, 0.85])  # counted by the correction, then decayed
    assert np.shares_memory(net.error_counts, manager.error_counts)
    assert np.shares_memory(net.pred_counts, manager.pred_counts)
    assert net.error_decay == manager.decay
    manager.error_counts[1] += 2.0  # the manager's side ...
    assert net.error_counts.tolist() == [0.0, 2.0]
    net.pred_counts[0] = 5.0  # ... and the network's side
    assert manager.pred_counts[0] == 5.0


def test_penalty_and_display_charges_reach_the_network(manager):
    net = bound(manager)
    manager.error_counts[:] = [1.0, 1.0]
    manager.calibration_penalized_check(np.array([[0.5, 0.5]]), [0])
    np.testing.assert_allclose(net.error_counts, [0.85, 0.85])
    manager.display_hybrid_results(
        {"X_samples": np.zeros((1, 2)), "input_ids": None}, 0,
        [{"title": "t", "expected": "work", "predicted": "break", "index": 0, "confidence": 0.9,
          "mlp_prediction": "break", "mlp_confidence": 0.9}])
    np.testing.assert_allclose(net.error_counts, [1.85, 0.85])


def test_assignment_ends_the_sharing(manager):
    net = bound(manager)
    manager.error_counts = np.array([3.0, 3.0])  # a new array: the network keeps the old buffer
    assert not np.shares_memory(net.error_counts, manager.error_counts)
    assert net.error_counts.tolist() == [0.0, 0.0]
    net.pred_counts = np.array([1.0, 1.0])
    manager.pred_counts[:] = 7.0
    assert net.pred_counts.tolist() == [1.0, 1.0]
    net.error_counts = manager.error_counts  # a manager's view binds its buffer again
    manager.error_counts[0] = 9.0
    assert net.error_counts[0] == 9.0


def test_views_outlive_their_owners(manager):
    net = bound(manager)
    view = net.error_counts
    del net
    manager.error_counts = None
    view[0] = 1.0
    assert view.tolist() == [1.0, 0.0]


def test_concurrent_flows_keep_every_count(manager):
    net = bound(manager)
    manager.pipeline.error_decay = 1.0
    manager.error_counts[:] = 0.0
    manager.pred_counts[:] = 0.0
    record = {"title": "t", "expected": "work", "predicted": "break", "index": 1, "confidence": 0.9,
              "mlp_prediction": "break", "mlp_confidence": 0.9}
    payload = {"X_samples": np.zeros((1, 2)), "input_ids": None}

    def work():
        for _ in range(200):
            manager.calibration_penalized_check(np.array([[0.5, 0.5]]), [0])
            manager.display_hybrid_results(payload, 0, [record])

    with contextlib.redirect_stdout(io.StringIO()):
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert net.pred_counts.tolist() == [800.0, 0.0]
    assert net.error_counts.tolist() == [0.0, 800.0]
