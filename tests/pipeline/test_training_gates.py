"""The training gates: the one-hot check of targets against a NumPy
transcription, training_necessary_condition's threshold, flags and printed
decision, and _should_train_transformer's five answers (the free-memory figure
against /proc/meminfo)."""
import math

import numpy as np
import pytest

import Veskarim
from pipehelp import module_pipeline


def onehot_reference(y):
    """The one-hot check written with NumPy: True when y needs encoding."""
    a = np.asarray(y, dtype=np.float64)
    if a.ndim == 1:
        return True  # one axis: class indices
    out = (a < 0) | (a > 1)
    stray = ~out & ~np.isclose(a, 0, rtol=1e-05, atol=1e-06) & ~np.isclose(a, 1, rtol=1e-05, atol=1e-06)
    bad = ~np.isclose(a.sum(axis=1), 1.0, rtol=1e-05, atol=1e-03)
    return bool(out.any() or stray.any() or bad.any())


class Scripted(Veskarim.IntegratedPipeline):
    """A pipeline whose measures and memory answer as the test sets them."""

    aniso = 0.5
    qvr = 0.0
    remembered = None

    def anisotropy_measurement(self, x):
        return self.aniso

    def QVR_Encoder(self, x):
        return self.qvr

    def model_memory_gate(self, x, x2):
        return self.remembered


class CacheStub:
    def __init__(self, similarity):
        self.similarity = similarity
        self.calls = 0

    def lookup(self, x_mlp, input_ids=None):
        self.calls += 1
        if self.similarity is None:
            return None
        return {"prediction": 1} if self.similarity == "absent" else {"similarity": self.similarity, "prediction": 1}


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    yield from module_pipeline(tmp_path_factory, Scripted)


@pytest.fixture
def p(shared, capsys):
    for name, value in [("aniso", 0.5), ("qvr", 0.0), ("remembered", None)]:
        setattr(shared, name, value)
    shared.confidence_threshold = 0.45
    shared.final_conf_score = 0.0
    shared.freeze_learning = False
    shared.peer_assistance_threshold = 0.0
    shared.accurate_cache_lookup = CacheStub(None)
    capsys.readouterr()
    return shared


# ---- _validate_onehot ------------------------------------------------------------------------------

ONEHOT_CASES = [
    [[0, 1, 0], [1, 0, 0]],
    [[0, 0.999995, 0]],
    [[0, 0.99998, 0]],
    [[0, 1.000001, 0]],
    [[0, -1e-09, 1]],
    [[0.5, 0.5]],
    [[0, 0, 0]],
    [[1, 1, 0]],
    [[0.9995, 0]],
    [[0, np.nan, 1]],
    np.zeros((0, 3)),
    np.zeros((2, 0)),
    [0, 2, 1],
    [0, 1, 0],
    [1],
    [[1], [1]],
    [[0.0], [1.0]],
]


@pytest.mark.parametrize("y", ONEHOT_CASES)
def test_validate_onehot_matches_numpy(p, capsys, y):
    expected = onehot_reference(y)
    assert p._validate_onehot(y) is expected
    line = "[>] [train()] y sample is not properly one-hot encoded, one-hot encoding y sample..."
    assert capsys.readouterr().out.splitlines() == ([line] if expected else [])


def test_validate_onehot_context_and_refusals(p, capsys):
    assert p._validate_onehot([[2, 0]], context="evaluate()") is True
    assert "[>] [evaluate()] y sample" in capsys.readouterr().out
    for bad in (5, None):
        with pytest.raises((IndexError, TypeError)):
            p._validate_onehot(bad)
    with pytest.raises(ValueError):
        p._validate_onehot([[1, 0], [1]])
    with pytest.raises(TypeError):
        p._validate_onehot([[1, 0]], "a", "b")


# ---- training_necessary_condition -------------------------------------------------------------------

def derived(aniso, qvr):
    amr, alr = 1 / (1 + math.exp(-qvr)), 1 / (1 + math.exp(-aniso))
    aac = (1 - alr) * amr + 1e-5
    return aac, aniso * aac


def test_suitable_batch_prints_four_lines_and_sets_the_threshold(p, capsys):
    assert p.training_necessary_condition(np.ones((3, 4)), np.ones((3, 2))) is False
    _, t = derived(0.5, 0.0)
    assert p.confidence_threshold == t
    assert capsys.readouterr().out.splitlines() == [
        f"[||] Confidence threshold set to: {t!r} || Final Confidence Score: 0.0",
        "== Training Condition evaluation == ",
        "[==] Unsuitable training condition Evaluation || Unsuitable Tolerance: False || Unsuitable Conditions: "
        "False || Unsuitable Peer Assistance: False",
        "[==] Final Decision on Training: Suitable for training.",
    ]
    assert (p.unsuitable_tolerance, p.unsuitable_conditions, p.unsuitable_peer_request) == (False, False, False)


@pytest.mark.parametrize("similarity, remembered, tolerance", [
    (0.95, [0.2, 0.8], True),
    (0.9499, [0.2, 0.8], False),
    (1.0, None, False),  # a cache match alone never counts
    (None, [0.2, 0.8], False),
    ("absent", [0.2, 0.8], False),  # an answer without a similarity is no close match
])
def test_tolerance_needs_memory_and_a_close_cache_match(p, capsys, similarity, remembered, tolerance):
    p.accurate_cache_lookup = CacheStub(similarity)
    p.remembered = remembered
    p.peer_assistance_threshold = 0.0
    result = p.training_necessary_condition([[1, 2]], [[1, 2]])
    assert p.unsuitable_tolerance is tolerance and result is tolerance
    assert p.accurate_cache_lookup.calls == 1
    out = capsys.readouterr().out
    assert ("[==] Unsuitable training condition detected! Tolerance: True" in out) is tolerance


@pytest.mark.parametrize("setup, flag", [
    ({"aniso": 0.85}, None),                          # exactly 0.85 is not above
    ({"aniso": 0.86}, "unsuitable_conditions"),
    ({"final_conf_score": 0.5}, "unsuitable_conditions"),  # compared with the threshold before the call
    ({"freeze_learning": True}, "unsuitable_conditions"),
    ({"qvr": 50.0, "aniso": -10.0}, "unsuitable_tolerance"),  # AAC near 1
    ({"remembered": [1.0], "peer_assistance_threshold": 0.9}, "unsuitable_peer_request"),
])
def test_each_condition(p, setup, flag):
    for k, v in setup.items():
        setattr(p, k, v)
    assert p.training_necessary_condition([[1.0]], [[1.0]]) is (flag is not None)
    for name in ("unsuitable_tolerance", "unsuitable_conditions", "unsuitable_peer_request"):
        assert getattr(p, name) is (name == flag)


@pytest.mark.parametrize("aniso, qvr, expected", [
    (float("nan"), 0.0, 0.45),       # not finite: the fallback
    (0.5, float("nan"), 0.45),
    (1e-9, 0.0, 0.01),               # held inside (0, 1)
    (-3.0, 30.0, 0.01),
])
def test_threshold_fallback_and_bounds(p, capsys, aniso, qvr, expected):
    p.aniso, p.qvr = aniso, qvr
    p.training_necessary_condition([[1.0]], [[1.0]])
    assert p.confidence_threshold == expected
    assert capsys.readouterr().out.splitlines()[0] == (
        f"[||] Confidence threshold set to: {expected!r} || Final Confidence Score: 0.0")


def test_real_measures_and_cache(capsys):
    """The pipeline's own measures and verified-answer cache, unscripted."""
    p = Veskarim.IntegratedPipeline()
    x = np.array([[0.1, 0.4, 0.2], [0.3, 0.1, 0.9]])
    ids = np.random.default_rng(0).normal(size=(2, 16, 4))
    assert p.training_necessary_condition(ids, x) in (True, False)
    assert 0.0 < p.confidence_threshold < 1.0
    assert "[==] Final Decision on Training: " in capsys.readouterr().out


# ---- _should_train_transformer ----------------------------------------------------------------------

def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no MemAvailable")


@pytest.mark.parametrize("shape, aniso, kw, expected", [
    ((5, 2, 4), 0.9, {}, (False, "only 5 samples (need >= 10) — too little data to justify Transformer parameter count")),
    ((12,), 0.9, {}, (False, "sequence length T=1 (need >= 3) — attention has too few positions to model meaningful "
                             "relationships")),
    ((12, 2, 4), 0.9, {"min_seq_len": 2}, (True, None)),
    ((12, 8, 4), 0.2, {}, (False, "anisotropy=0.2000 (need >= 0.35) — data lacks directional/sequential structure; "
                                  "MLP alone is the appropriate model for this geometry (same finding as make_moons "
                                  "earlier)")),
    ((12, 8, 4), float("nan"), {"ram_headroom_mb": None}, (True, "n=12, T=8, anisotropy=nan — sufficient structure "
                                                                 "and data to justify Transformer training")),
    ((12, 8, 4), 0.51234, {"ram_headroom_mb": 0}, (True, "n=12, T=8, anisotropy=0.5123 — sufficient structure and "
                                                         "data to justify Transformer training")),
    ((0, 8, 4), 0.9, {"min_samples": 0}, (True, None)),
])
def test_should_train_transformer(p, shape, aniso, kw, expected):
    p.aniso = aniso
    allowed, reason = p._should_train_transformer(np.zeros(shape), None, **kw)
    assert allowed is expected[0]
    if expected[1] is not None:
        assert reason == expected[1]


def test_memory_headroom_reads_the_available_memory(p):
    p.aniso = 0.9
    allowed, reason = p._should_train_transformer(np.zeros((12, 8, 4)), None, ram_headroom_mb=10**9)
    assert allowed is False
    shown = float(reason.split("only ")[1].split("MB")[0])
    assert abs(shown - available_mb()) < 512
    assert reason.endswith("MB RAM available (need >= 1000000000MB headroom) — skipping Transformer to protect device "
                           "stability")
    assert p._should_train_transformer(np.zeros((12, 8, 4)), None, ram_headroom_mb=80)[0] is True


def test_should_train_transformer_refusals(p):
    with pytest.raises(ValueError):
        p._should_train_transformer([[1, 2], [3]], None)
    with pytest.raises(TypeError):
        p._should_train_transformer(np.zeros((12, 8)), None, min_samples="ten")
