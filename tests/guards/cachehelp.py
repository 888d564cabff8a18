"""A stand-in pipeline for the verified-answer cache's tests: NumPy versions of
the measures the cache uses, a real model store on the test's own file, and
switches that pin a measure to a value or make it fail."""
import hashlib

import numpy as np

import Veskarim


class StandInPipeline:
    def __init__(self, memory_name="agent_memory", confidence_threshold=0.45):
        self.memory_name = memory_name
        self.confidence_threshold = confidence_threshold
        self.storage = Veskarim.ModelStorage(self, memory_name)
        self.fixed = {}  # measure name -> value to answer, or an exception to raise
        self.calls = {"QVR_Encoder": 0, "anisotropy_measurement": 0, "cosine_robust_similarity": 0,
                      "_safe_to_2d_float": 0}

    # What the model store asks of its pipeline.
    def _get_num_classes(self):
        return 3

    def _sanitize_for_storage(self, obj):
        return obj

    def _pinned(self, name):
        self.calls[name] += 1
        v = self.fixed.get(name)
        if isinstance(v, Exception):
            raise v
        return v

    def QVR_Encoder(self, x):
        v = self._pinned("QVR_Encoder")
        if v is not None:
            return v
        x = np.atleast_2d(np.asarray(x, dtype=np.float64))
        if x.shape[0] == 0:
            return self.confidence_threshold
        a = np.linalg.norm(x, axis=1).mean()
        b = np.linalg.norm(np.gradient(x, axis=-1), axis=1).mean()
        q = float(np.log1p(a) * np.log1p(b))
        return q if q > 1e-5 else 1.0 - self.confidence_threshold + 1e-5

    def anisotropy_measurement(self, x):
        v = self._pinned("anisotropy_measurement")
        if v is not None:
            return v
        x = np.atleast_2d(np.asarray(x, dtype=np.float64))
        norms = np.linalg.norm(np.gradient(x, axis=-1), axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            score = norms.std() / norms.mean()
        return float(score) if np.isfinite(score) else self.confidence_threshold

    def cosine_robust_similarity(self, a, b):
        v = self._pinned("cosine_robust_similarity")
        if v is not None:
            return v
        a = np.ravel(np.asarray(a, dtype=np.float64))
        b = np.ravel(np.asarray(b, dtype=np.float64))
        n = min(a.size, b.size)
        a, b = a[:n], b[:n]
        d = np.linalg.norm(a) * np.linalg.norm(b)
        return float(a @ b / d) if d else 0.0

    def _safe_to_2d_float(self, x):
        v = self._pinned("_safe_to_2d_float")
        if v is not None:
            return v
        try:
            a = np.asarray(x, dtype=np.float64)
        except ValueError:  # ragged rows: padded with zeros
            rows = [np.ravel(np.asarray(r, dtype=np.float64)) for r in x]
            a = np.zeros((len(rows), max(r.size for r in rows)))
            for i, r in enumerate(rows):
                a[i, :r.size] = r
        if a.ndim < 2:
            return a.reshape(1, -1)
        return a.reshape(a.shape[0], -1)


def quiet_cache(pipeline, capsys, **kw):
    """A cache on the pipeline, its construction lines swallowed."""
    c = Veskarim.AccurateAnswerCache(pipeline, **kw)
    capsys.readouterr()
    return c


def key_of(x):
    """The record key: MD5 of the shape as 64-bit integers, then the values as 64-bit floats."""
    a = np.asarray(x, dtype=np.float64)
    return hashlib.md5(np.asarray(a.shape, dtype=np.int64).tobytes() + a.tobytes()).hexdigest()


def hash_of(ids):
    """The ids hash: MD5 of the flat ids as 64-bit integers."""
    return hashlib.md5(np.ravel(np.asarray(ids)).astype(np.int64).tobytes()).hexdigest()


def lines(capsys):
    return capsys.readouterr().out.splitlines()
