"""Veskarim: models for classifying short texts (a dense network, attention
classifiers, an LSTM with Monte-Carlo uncertainty, spiking networks) and a
weighted ensemble of them, their numeric kernels, model store, verified-answer
cache, prediction manager, request guards and message queues, implemented in C++. The README lists
what is built so far."""
from . import _veskarim as _ext

__all__ = [_n for _n in vars(_ext) if not _n.startswith("__") and _n != "_main"]
globals().update({_n: getattr(_ext, _n) for _n in __all__})
__version__: str = _ext.__version__
del _ext
