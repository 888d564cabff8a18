"""Veskarim: hybrid neural text classification with ensemble, explanations,
model store and service layers, implemented in C++."""
from . import _veskarim as _ext

__all__ = [_n for _n in vars(_ext) if not _n.startswith("__") and _n != "_main"]
globals().update({_n: getattr(_ext, _n) for _n in __all__})
del _ext
