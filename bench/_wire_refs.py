"""The agents' array codec written as a Python user would write it, shared by the
wire and fallback-peer benchmarks' plain-Python references."""
import numpy as np


def py_encode(obj):
    if isinstance(obj, np.ndarray):
        return {"__ndarray__": True, "data": obj.ravel().tolist(), "shape": list(obj.shape), "dtype": str(obj.dtype)}
    if isinstance(obj, dict):
        return {k: py_encode(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [py_encode(v) for v in obj]
    return obj


def py_decode(obj):
    if isinstance(obj, dict):
        if obj.get("__ndarray__"):
            return np.asarray(obj["data"], dtype=obj.get("dtype", "float64")).reshape(obj["shape"])
        return {k: py_decode(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [py_decode(v) for v in obj]
    return obj
