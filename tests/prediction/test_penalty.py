"""The class reputation penalty: decayed tallies, prediction counts, the
reputation scaling of each class's column and per-row renormalisation."""
import threading

import numpy as np
import pytest

from predhelp import manager, places  # noqa: F401 (fixtures)

FAILED = "[!] Cant check and calibrate probs based on penalty due to: "


def tallies(m, errors, preds):
    m.error_counts[:] = errors
    m.pred_counts[:] = preds


@pytest.fixture
def three(manager):
    manager.label_map = {"a": 0, "b": 1, "c": 2}
    manager.error_counts = np.zeros(3)
    manager.pred_counts = np.zeros(3)
    return manager


def test_worked_example(three):
    tallies(three, [1, 0, 2], [2, 1, 2])
    probs = np.array([0.5, 0.3, 0.2])
    errors, preds = three.error_counts, three.pred_counts
    assert three.calibration_penalized_check(probs, 0) is probs
    np.testing.assert_allclose(probs, [0.4874, 0.3845, 0.1282], atol=1e-4)
    # the tallies changed in place: views taken before see the new values
    np.testing.assert_allclose(errors, [0.85, 0, 1.7])
    np.testing.assert_allclose(preds, [2.7, 0.85, 1.7])


def test_rows_of_a_matrix(three):
    tallies(three, [1, 0, 2], [2, 1, 2])
    probs = np.array([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.2, 0.6, 0.2]])
    before = probs.copy()
    errors = three.error_counts
    assert three.calibration_penalized_check(probs, [0, 2, 1]) is probs
    pc = np.array([2, 1, 2]) * 0.85 + 1
    rep = 1 / (1 + np.array([1, 0, 2]) * 0.85 / (pc + 1e-8))
    want = before * rep
    np.testing.assert_allclose(probs, want / want.sum(axis=1, keepdims=True))
    np.testing.assert_allclose(probs.sum(axis=1), 1)
    # tallies keep one entry per class and stay the same buffers
    assert three.error_counts.shape == three.pred_counts.shape == (3,)
    np.testing.assert_allclose(three.pred_counts, pc)
    assert np.shares_memory(errors, three.error_counts)


def test_every_prediction_counts(three):
    three.calibration_penalized_check(np.full((3, 3), 1 / 3), [1, 1, 2])
    assert three.pred_counts.tolist() == [0.0, 2.0, 1.0]


def test_none_probabilities(three, capsys):
    tallies(three, [1, 1, 1], [2, 2, 2])
    assert three.calibration_penalized_check(None, 0) is None
    assert capsys.readouterr().out == "[!] Warning final probabilities is None! returning the None probabilities...\n"
    np.testing.assert_allclose(three.error_counts, [0.85] * 3)
    np.testing.assert_allclose(three.pred_counts, [1.7] * 3)


def test_unpredicted_class_is_not_scaled(three):
    tallies(three, [0, 5, 0], [1, 0, 0])
    probs = np.array([0.25, 0.5, 0.25])
    three.calibration_penalized_check(probs, 0)
    np.testing.assert_allclose(probs, [0.25, 0.5, 0.25])


def test_all_zero_row_stays(three):
    probs = np.zeros(3)
    three.calibration_penalized_check(probs, 0)
    assert probs.tolist() == [0.0, 0.0, 0.0]


def test_tally_shorter_than_label_map_is_renewed(three):
    three.pred_counts = np.array([1.0, 1.0])
    old = three.pred_counts
    three.calibration_penalized_check(np.array([0.2, 0.3, 0.5]), 1)
    assert three.pred_counts.tolist() == [0.0, 1.0, 0.0] and three.pred_counts.dtype == np.float64
    np.testing.assert_allclose(old, [0.85, 1.85])  # the old buffer got the decay and the count


def test_index_outside_the_tallies(three, capsys):
    tallies(three, [1, 1, 1], [1, 1, 1])
    probs = np.array([0.2, 0.3, 0.5])
    assert three.calibration_penalized_check(probs, 5) is probs
    assert capsys.readouterr().out == FAILED + "index 5 is out of bounds for axis 0 with size 3\n"
    assert probs.tolist() == [0.2, 0.3, 0.5]
    np.testing.assert_allclose(three.pred_counts, [0.85] * 3)


@pytest.mark.parametrize("predicted", [[0.5], "x"])
def test_indices_that_are_not_integers(three, capsys, predicted):
    probs = np.array([0.2, 0.3, 0.5])
    three.calibration_penalized_check(probs, predicted)
    assert capsys.readouterr().out.startswith(FAILED) and probs.tolist() == [0.2, 0.3, 0.5]


def test_short_row_keeps_the_tallies(three):
    tallies(three, [1, 1, 1], [1, 1, 1])
    probs = np.array([0.5, 0.5])
    three.calibration_penalized_check(probs, 0)
    assert three.error_counts.shape == three.pred_counts.shape == (3,)
    np.testing.assert_allclose(probs.sum(), 1)


def test_other_element_types(three):
    tallies(three, [2, 0, 0], [1, 1, 1])
    f32 = np.array([[0.5, 0.25, 0.25]], dtype=np.float32)
    assert three.calibration_penalized_check(f32, 0) is f32 and f32.dtype == np.float32
    assert f32[0, 0] < 0.5 and f32.sum() == pytest.approx(1, abs=1e-6)
    out = three.calibration_penalized_check([0.5, 0.25, 0.25], 0)
    assert isinstance(out, np.ndarray) and out[0] < 0.5


def test_decay_is_read_from_the_pipeline_at_each_call(three):
    tallies(three, [1, 1, 1], [1, 1, 1])
    three.pipeline.error_decay = 0.5
    three.calibration_penalized_check(None, 0)
    assert three.error_counts.tolist() == [0.5] * 3 and three.decay == 0.85


def test_missing_tallies_or_decay_reach_the_caller(three):
    three.error_counts = None
    with pytest.raises(TypeError):
        three.calibration_penalized_check(np.ones(3) / 3, 0)
    three.error_counts = np.zeros(3)
    del three.pipeline.error_decay
    with pytest.raises(AttributeError):
        three.calibration_penalized_check(np.ones(3) / 3, 0)


def test_concurrent_updates_never_tear(three):
    three.pipeline.error_decay = 1.0
    probs = np.full((64, 3), 1 / 3)
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        for _ in range(300):
            three.calibration_penalized_check(probs.copy(), [0, 1, 1])

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert three.pred_counts.tolist() == [2400.0, 4800.0, 0.0]
