"""A manager over the library's own pipeline: the pipeline lives as long as
its manager, the penalty reads the pipeline's current error_decay, and the
display's confirmed answers reach the pipeline's verified-answer cache."""
import gc

import numpy as np
import pytest

import Veskarim
from predhelp import places  # noqa: F401 (fixtures)


@pytest.fixture
def native(places, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\ncoffee,break\n")
    m = Veskarim.PipelinePredictionManager(Veskarim.IntegratedPipeline())
    capsys.readouterr()
    return m


def test_manager_keeps_its_pipeline(native):
    gc.collect()
    assert isinstance(native.pipeline, Veskarim.IntegratedPipeline)
    assert native.decay == 0.85


def test_penalty_and_display_over_the_native_pipeline(native, capsys):
    native.pipeline.error_decay = 0.5
    native.error_counts[:] = [2.0, 0.0]
    native.calibration_penalized_check(np.array([[0.5, 0.5]]), [0])
    assert native.error_counts.tolist() == [1.0, 0.0]
    x = np.array([[0.1, 0.2, 0.3], [0.3, 0.2, 0.1]])
    records = [{"title": t, "expected": "work", "predicted": "work", "predicted_idx": 1, "confidence": 0.9,
                "mlp_prediction": "work", "mlp_confidence": 0.9} for t in ("mail", "code")]
    assert native.display_hybrid_results({"X_samples": x, "input_ids": None}, 1, records) == (2, 0)
    assert capsys.readouterr().out.count("[💎] Verified answer cached: work (source=automatic_verified)") == 2
    assert len(native.pipeline.accurate_cache_lookup.cache) == 2  # one entry per sample's own features
