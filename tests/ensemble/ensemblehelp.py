"""Fixtures of the weighted ensemble's tests and a NumPy transcription of its
per-sample combinations (imported by each test module)."""
import numpy as np
import pytest

import Veskarim
from pipeline_standin import StandInPipeline


@pytest.fixture
def pipeline():
    return StandInPipeline()


@pytest.fixture
def fresh(pipeline, capsys):
    """A predictor built for this test, on its own store file."""
    e = Veskarim.WeightedEnsemblePredictor(pipeline, None, "mem")
    capsys.readouterr()
    return e


PARTS = ("storage", "inference", "query_node", "explainer", "memory", "self_attn_weights")


@pytest.fixture(scope="module")
def _shared(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        e = Veskarim.WeightedEnsemblePredictor(StandInPipeline(), None, "mem")
        yield e, {k: getattr(e, k) for k in PARTS}


@pytest.fixture
def ens(_shared, pipeline, capsys):
    """A predictor for tests of its methods (built once per module, given this test's
    pipeline; parts a test replaces are put back afterwards)."""
    e, parts = _shared
    e.pipeline = pipeline
    e.transformer_weight = e.mlp_weight = 0.5
    capsys.readouterr()
    yield e
    for k, v in parts.items():
        setattr(e, k, v)
    e.memory.clear()


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- NumPy transcription of the combinations -----------------------------------------------

def align(row, width):
    z = np.zeros(width)
    z[: len(row)] = row
    return z / (z.sum() + 1e-8)


def row_anisotropy(a, thr):
    """The anisotropy of one 1 x L attention row (first min(L, 10) values)."""
    k = min(a.size, 10)
    if k < 2:
        return thr
    g = np.abs(np.gradient(a[:k]))
    m = g.mean()
    if m == 0:
        return 0.0
    q = g.std() / m + 1e-5
    return q if np.isfinite(q) else thr


def dynamic(T, M, A=None, L=None, hint=0.0, mean_pc=1.0, thr=0.45):
    T, M = np.atleast_2d(T).astype(float), np.atleast_2d(M).astype(float)
    B = T.shape[0]
    nl = 0 if L is None else np.atleast_2d(L).shape[1]
    C = max(T.shape[1], M.shape[1], nl)
    if A is None:
        Af = np.full((B, 1), 0.5)
    elif np.ndim(A) > 1:
        Af = np.asarray(A, float).reshape(B, -1)
    else:
        Af = np.tile(np.ravel(A), (B, 1))
    hints = np.full(B, float(hint)) if np.ndim(hint) == 0 else np.asarray(hint, float)
    out = np.zeros((B, C))
    for i in range(B):
        tr, mr = align(T[i], C), align(M[i], C)
        tp, mp = T[i].argmax(), M[i].argmax()
        agr = 1.0 if tp == mp else 0.3
        a = Af[i]
        focus = a.std() if a.size > 1 else 0.0
        growth = 1 / (1 + np.exp(-focus))
        limit = ((1 - focus) + growth) * row_anisotropy(a, thr)
        tcf = growth + limit * focus
        mcf = 1 / (1 + -np.sum(M[i] * np.log(M[i] + 1e-8)))
        tw, mw = tcf * (1 + agr) / 2, mcf * mean_pc * (1 + agr) / 2
        if L is None:
            tot = tw + mw + 1e-8
            out[i] = tw / tot * tr + mw / tot * mr
        else:
            Lr = np.atleast_2d(L)
            lr, lp = align(Lr[i], C), Lr[i].argmax()
            la = 1.0 if lp in (tp, mp) else thr
            lw = hints[i] * (1 + la) / 2
            tot = tw + mw + lw + 1e-8
            out[i] = tw / tot * tr + mw / tot * mr + lw / tot * lr
    return out


def attention(T, M, A, mean_pc=1.0):
    B, C = T.shape[0], max(T.shape[1], M.shape[1])
    out = np.zeros((B, C))
    for i in range(B):
        a = np.ravel(A[i])
        ent = -np.sum(a * np.log(a + 1e-8)) / np.log(a.size)
        tt = 1.0 - ent
        out[i] = tt * align(T[i], C) + (1.0 - tt) * mean_pc * align(M[i], C)
    return out
