"""The pipeline's similarity and geometric measures: cosine similarities against
scikit-learn, the forms stored memory hands back (texts, text arrays, stored
pairs, one-row batches), operands that do not line up, and the QVR score and
anisotropy against NumPy transcriptions and worked examples. Each case runs on
the pipeline's native sample conversion and on a subclass that replaces it."""
import math

import numpy as np
import pytest
import Veskarim
from sklearn.metrics.pairwise import cosine_similarity as sk_cosine

from pipehelp import ColumnPipeline, module_pipeline

NO_SIMILARITY = ("[-] No similarity due to inhomogenous shapes and failed attempts to find subsets, returning low "
                 "similarity score.")
SCALAR = "[!] Value is single scalar! returning 0.0 similarity"


@pytest.fixture(scope="module", params=[Veskarim.IntegratedPipeline, ColumnPipeline], ids=["native", "subclass"])
def pipe(tmp_path_factory, request):
    yield from module_pipeline(tmp_path_factory, request.param)


@pytest.fixture
def p(pipe, capsys):
    pipe.confidence_threshold = 0.45
    capsys.readouterr()
    return pipe


def out(capsys):
    return capsys.readouterr().out.splitlines()


# ---- cosine similarities ---------------------------------------------------------------------------

@pytest.mark.parametrize("measure", ["cosine_similarity", "cosine_robust_similarity"])
@pytest.mark.parametrize("seed, n", [(0, 3), (1, 70), (2, 512)])
def test_equal_length_vectors_agree_with_scikit_learn(p, measure, seed, n):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=n), rng.normal(size=n)
    want = sk_cosine(a[None], b[None])[0, 0]
    assert getattr(p, measure)(a, b) == pytest.approx(want, abs=1e-12)
    assert getattr(p, measure)(list(a), b) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("a, b, want", [
    ("[1 2 3]", [2, 4, 6], 1.0),
    (np.array(["[1 2 ... 3]"]), np.array([1.0, 2.0, 3.0]), 1.0),
    (np.array(["1 NaN 2 null 3"]), [1, 2, 3], 1.0),
    ([1, 0, 0], [[1, 0, 0], [0.2, 0.8]], 1.0),            # a stored pair compares through its input
    ([1, 0, 0], ([0, 1, 0], [0.2, 0.8]), 0.0),            # a pair held as a tuple alike
    ([[1, 2, 3]], [1, 2, 3], 1.0),                         # a one-row batch is its row
    (np.array([[1.0, 0.0], [5.0, 5.0]]), [1, 0], 1.0),    # a stack against a vector: its first row
    ([1, 2, 3], [-1, -2, -3], -1.0),
    ([1, 0], [0, 1], 0.0),
])
@pytest.mark.parametrize("measure", ["cosine_similarity", "cosine_robust_similarity"])
def test_stored_forms(p, measure, a, b, want):
    assert getattr(p, measure)(a, b) == pytest.approx(want)


@pytest.mark.parametrize("measure", ["cosine_similarity", "cosine_robust_similarity"])
def test_a_zero_norm_gives_zero_and_nan_stays_nan(p, measure):
    assert getattr(p, measure)(np.zeros(3), [1, 2, 3]) == 0.0
    assert math.isnan(getattr(p, measure)(np.array(["1 nan 2"]), [1, 2, 3]))


@pytest.mark.parametrize("measure, low", [("cosine_similarity", 0.0), ("cosine_robust_similarity", 0.1)])
def test_operands_that_do_not_line_up_are_not_compared(p, capsys, measure, low):
    # The first three entries agree; a prefix cut would call these alike.
    assert getattr(p, measure)([1, 0, 0], [1, 0, 0, 5, 5]) == low
    assert out(capsys) == [NO_SIMILARITY]


@pytest.mark.parametrize("measure", ["cosine_similarity", "cosine_robust_similarity"])
@pytest.mark.parametrize("scalar", [3, 2.5, True, np.float64(1.0)])
def test_a_number_operand_gives_zero(p, capsys, measure, scalar):
    assert getattr(p, measure)(scalar, [1, 2]) == 0.0
    assert getattr(p, measure)([1, 2], scalar) == 0.0
    assert out(capsys) == [SCALAR, SCALAR]


def test_errors_reach_the_caller_of_the_robust_measure_only(p, capsys):
    with pytest.raises(ValueError):
        p.cosine_robust_similarity([[1, 2], [3]], [1, 2])
    assert p.cosine_similarity([1, 2], {"a": 1}) == 0.0
    assert out(capsys)[-1].startswith("[!] Cant calculate cosine similarity: ")
    with pytest.raises(ValueError):  # a token of a text array that is no number
        p.cosine_similarity(np.array(["1 x"]), [1, 2])
    with pytest.raises(TypeError):
        p.cosine_similarity([1, 2])


# ---- QVR score and anisotropy ------------------------------------------------------------------------

def qvr_numpy(x, threshold=0.45):
    x = np.asarray(x, dtype=np.float64)
    if x.ndim >= 2 and x.shape[1] == 1:
        g = np.gradient(x, axis=0)
        e, m = np.linalg.norm(g, axis=-1).mean(), np.linalg.norm(x, axis=-1).mean()
    else:
        g = np.gradient(x)
        e = math.sqrt(sum(float((a ** 2).sum()) for a in g))
        m = float(np.linalg.norm(x))
    q = math.log1p(m) * math.log1p(e)
    return q if q > 1e-5 else 1.0 - threshold + 1e-5


@pytest.mark.parametrize("x, qvr, aniso", [
    ([1, 2, 4, 8], 1.89532, 0.502083),
    ([[1, 2], [3, 5]], 3.853508, 0.168946),
    ([2, 2, 2, 2], 0.55001, 0.45),
    (np.zeros((2, 2)), 0.55001, 0.0),
])
def test_worked_examples(p, x, qvr, aniso):
    assert p.QVR_Encoder(x) == pytest.approx(qvr, abs=1e-5)
    assert p.anisotropy_measurement(x) == pytest.approx(aniso, abs=1e-6)


@pytest.mark.parametrize("shape", [(6, 1), (5, 4), (3, 4, 5), (40, 3, 2, 6)])
def test_qvr_and_anisotropy_agree_with_numpy(p, shape):
    x = np.random.default_rng(7).normal(size=shape)
    assert p.QVR_Encoder(x) == pytest.approx(qvr_numpy(x), rel=1e-12)
    if shape[1] > 1:
        norms = np.linalg.norm(np.stack(np.gradient(x), axis=-1), axis=-1).ravel()
        assert p.anisotropy_measurement(x) == pytest.approx(norms.std() / (norms.mean() + 1e-5), rel=1e-10)


def test_edge_samples(p, capsys):
    assert p.QVR_Encoder([]) == 0.45
    assert out(capsys) == ["[!] X size is 0, QVR Will be replaced by minimum confidence threshold"]
    assert p.anisotropy_measurement([]) == 0.45
    assert out(capsys)[0].startswith("[!] Cant calculate anisotropy due to: ")
    assert p.anisotropy_measurement(np.full((3, 3), np.nan)) == 0.0
    assert math.isnan(p.QVR_Encoder(np.full((3, 3), np.nan)))
    p.confidence_threshold = 0.3
    assert p.QVR_Encoder([2, 2, 2]) == pytest.approx(0.70001)


def test_a_failed_conversion_gives_the_floor(p, capsys):
    class Bad:
        pass

    assert p.QVR_Encoder(Bad()) == pytest.approx(0.55001)
    line = out(capsys)[-1]
    assert line.startswith("[!] Cant calculate QVR from samples due to: ") and line.endswith(", using normalized value...")


class Stop(BaseException):
    """An error outside the Exception family, as a host raises to end work."""


@pytest.mark.parametrize("measure", ["QVR_Encoder", "anisotropy_measurement"])
def test_a_base_exception_of_the_sample_conversion_passes(p, measure):
    def stop(x):
        raise Stop

    p._safe_convert = stop  # replaced for this object only
    try:
        with pytest.raises(Stop):
            getattr(p, measure)(np.ones((3, 3)))
    finally:
        del p._safe_convert
