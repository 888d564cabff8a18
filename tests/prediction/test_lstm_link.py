"""The pipeline's own recurrent engine answers the ensemble's rows natively,
exactly as the engine's predict does through the host, which still serves an
engine whose predict a subclass replaced."""
import numpy as np
import pytest

import Veskarim
from predhelp import flows_manager, places  # noqa: F401 (fixtures)


class Replaced(Veskarim.LSTMEngine):
    calls = 0

    def predict(self, *a, **k):
        Replaced.calls += 1
        return super().predict(*a, **k)


def twin(engine, pipe):
    """An engine of the subclass above holding the same state."""
    t = Replaced(pipe, engine.model, engine.dropout, engine.n_samples)
    for name in ("residual_std", "residual_mean", "calibration_coverage", "n_calibration_samples", "quantiles"):
        try:
            setattr(t, name, getattr(engine, name))
        except AttributeError:
            pass
    return t


@pytest.mark.parametrize("bins", [None, "cache", {"Low": (0.0, 0.5), "High": (0.5, 10.0)}, {"odd": [0, 1]}])
def test_native_rows_equal_the_host_engines(flows_manager, bins, capsys):
    m = flows_manager
    titles = ["main.cpp - Visual Studio Code", "YouTube - funny cats", "Inbox - Outlook", "Spotify"]
    m.advanced_prediction_method(titles=titles, label_map=dict(m.label_map), rules=[])
    pipe = m.pipeline
    engine = pipe.lstm_engine
    assert type(engine) is Veskarim.LSTMEngine and engine.residual_std is not None
    if bins == "cache":
        bins = (pipe.cache or {}).get("label_bins")
    X = np.random.default_rng(3).random((5, 12))
    native = pipe.ensemble._get_lstm_probs(None, X, label_bins=bins)
    pipe.lstm_engine = twin(engine, pipe)
    Replaced.calls = 0
    host = pipe.ensemble._get_lstm_probs(None, X, label_bins=bins)
    assert Replaced.calls == len(X)  # the replaced predict is still called, once a row
    pipe.lstm_engine = engine
    assert native[0] is not None and native[1] == host[1]
    assert np.array_equal(native[0], host[0])
