"""Hostile-value sweep over the whole public surface of the extension.

    python tools/sweep.py [--classes A,B] [--hang 30] [--jobs 2] [--out build/sweep] [--threads]
    python tools/sweep.py --list CLASS             # the cases of one class, numbered
    python tools/sweep.py --classes A --start 5000 --stop 9000   # cases [5000, 9000) only
    python tools/sweep.py --replay CLASS INDEX     # one case again, in this process

Every public class is built the way its tests build it (small and quick), then every
method it defines (and every module function) is called with hostile arguments, one
argument at a time, the others given plain values: None, wrong types, NaN and
infinities, -1, 0, 2**63, 2**64, huge sizes, empty / 0-d / non-contiguous / read-only /
wrong-dtype / Fortran-order / huge-shape arrays, texts with NUL and lone surrogates,
very long texts, deep and cyclic containers, objects whose __eq__, __hash__, __len__,
__float__, __index__ or __iter__ raise, and callbacks that raise or call the same
object again. Properties with a setter are set to each hostile value (and put back).
Coroutines are run on an event loop with a deadline, generators are advanced a few steps.

Arrays a call returns that are views on a buffer the library owns are kept and read
again after each later call and after the owning objects are gone (a sanitizer build
turns a view that outlives its buffer into a report).

Each class runs in a child interpreter of its own, in a private network namespace when
`unshare -n` works (so no fixed port of the host is touched), with the cases numbered:
a child that dies (a signal, an abort, a sanitizer report) or stops reporting for
--hang seconds is recorded at the case it was in and a new child goes on with the next
case. Errors that are not a clear refusal (SystemError, a C++ exception's text, an
exception without a message) are recorded too. --threads calls each method's plain
form from several threads at once on the same objects. Findings are written to
OUT/findings.json; the run fails when there is any.

On the AddressSanitizer build (tools/sanitize.sh sweep) the children's malloc returns
NULL for a request past SWEEP_MEMORY_GB or once the process holds that much (NumPy's
MemoryError, as under the plain build's address-space cap, which the sanitizer's shadow
memory rules out; the huge broadcast arrays are left out there). The runtime's throwing
operator new still aborts on a request it cannot meet where the plain build throws
std::bad_alloc (a MemoryError), and a child holding 2 GB more than that is ended: such
an end is listed under its class as past the sanitizer's memory limits, not as a
finding (the plain build's sweep covers that case).

SWEEP_LEAKS=1 on that build also runs the leak check at the end of each class's child
and counts the leaks allocated with the library's code on the stack
(fast_unwind_on_malloc=0 in ASAN_OPTIONS gives the full stacks, at several times the
run time).
"""
import argparse
import ast
import asyncio
import gc
import inspect
import itertools
import json
import math
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB = os.path.join(ROOT, "python", "Veskarim", "__init__.pyi")
sys.path.insert(0, os.path.join(ROOT, "tests", "core"))

# Module functions whose plain form runs a whole demonstration (deployments, retry
# loops over the console): called with hostile first arguments only.
DEMOS = {"run_secure_agent_cluster", "example_async_with_result_queue", "initiate_cohesive_agent_deployment_test",
         "initiate_prediction_usage", "initiate_with_retries", "initiate_graceful_shutdown", "AsyncWrappertest",
         "PermissiveTest"}

# Texts of errors that say nothing to the caller: a C++ exception's own text or a binding failure.
UNCLEAR = ("std::", "basic_string", "vector::", "map::at", "bad_alloc", "bad_any_cast", "bad_variant", "stoi", "stod",
           "stol", "unknown exception", "Unable to cast", "Unable to convert function return value",
           "returned a result with an exception set", "returned NULL without setting", "_M_", "nlohmann",
           "out_of_range", "invalid_argument")

TEXTS = ["write report for client", "lunch break with team", "code review meeting", "coffee break chat",
         "debug the server code", "watch youtube video", "email the client report", "play game break"]
LABELS = ["work", "break"] * 4
KEY = "k" * 40


# ---- the surface, from the type stubs ------------------------------------------------------

def _ann(node):
    return ast.unparse(node) if node is not None else ""


def _params(fn):
    """[(name, annotation, has_default, kwonly)] after self, and whether it takes *args."""
    a = fn.args
    pos = a.posonlyargs + a.args
    defaults = [None] * (len(pos) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, _ann(p.annotation), d is not None, False) for p, d in zip(pos, defaults)]
    out += [(p.arg, _ann(p.annotation), d is not None, True) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out, a.vararg is not None


def surface():
    """{class: {"methods": {name: (params, varargs, kind)}, "setters": [prop]}} and {function: (params, varargs)}."""
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    classes, funcs = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            methods, setters = {}, []
            for f in node.body:
                if not isinstance(f, ast.FunctionDef):
                    continue
                decos = [ast.unparse(d) for d in f.decorator_list]
                if any(d.endswith(".setter") for d in decos):
                    setters.append(f.name)
                    continue
                if "property" in decos:
                    methods.setdefault(f.name, ([], False, "property"))
                    continue
                params, var = _params(f)
                kind = "static" if "staticmethod" in decos else "plain"
                if kind != "static" and params and params[0][0] == "self":
                    params = params[1:]
                methods[f.name] = (params, var, kind)
            classes[node.name] = {"methods": methods, "setters": setters}
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            funcs[node.name] = _params(node)
    return classes, funcs


# ---- hostile values ----------------------------------------------------------------------

class Boom(Exception):
    """What the hostile objects raise."""


def _raiser(*_a, **_k):
    raise Boom("hostile")


def _evil(name, **dunders):
    return type(name, (), dunders)()


def hostile_values(reenter=None):
    """[(label, value)]: built afresh in every child."""
    import numpy as np

    deep = [1.0]
    for _ in range(5000):
        deep = [deep]
    cyc_list = [1.0]
    cyc_list.append(cyc_list)
    cyc_dict = {"a": 1}
    cyc_dict["self"] = cyc_dict
    ro = np.ones((3, 4))
    ro.flags.writeable = False
    seq_liar = _evil("SeqLiar", __len__=lambda s: 10**9, __getitem__=lambda s, i: 1.0 if i < 3 else _raiser())
    vals = [
        ("None", None), ("True", True), ("-1", -1), ("0", 0), ("2**31", 2**31), ("2**63", 2**63), ("2**64", 2**64),
        ("-2**63-1", -2**63 - 1), ("10**100", 10**100), ("10**9", 10**9),
        ("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("1e308", 1e308), ("-0.0", -0.0),
        ("5e-324", 5e-324), ("complex", 1 + 2j),
        ("''", ""), ("'a\\0b'", "a\x00b"), ("lone surrogate", "ab\ud800cd"), ("long text", "ab c" * 250_000),
        ("emoji", "\U0001f600 \u202e\u200b"), ("bytes", b"\x00\xff\xfe"), ("bytearray", bytearray(b"ab")),
        ("[]", []), ("[None]", [None]), ("['', nan]", ["", math.nan]), ("[[]]", [[]]), ("deep list", deep),
        ("cyclic list", cyc_list), ("cyclic dict", cyc_dict), ("{1: None}", {1: None, None: [1]}),
        ("{}", {}), ("set", {1, 2}), ("tuple mixed", (1, "a", None, math.nan)), ("ragged", [[1.0, 2.0], [3.0]]),
        ("object()", object()), ("type", int), ("Ellipsis", Ellipsis),
        ("np.empty(0)", np.empty(0)), ("np.empty((0,0))", np.empty((0, 0))), ("np.empty((0,4))", np.empty((0, 4))),
        ("0-d", np.array(1.5)), ("non-contiguous", np.arange(24.0).reshape(4, 6)[:, ::2]),
        ("read-only", ro), ("int32 2-d", np.arange(12, dtype=np.int32).reshape(3, 4)),
        ("uint64 max", np.full((2, 3), np.iinfo(np.uint64).max, dtype=np.uint64)),
        ("bool", np.ones((2, 3), bool)), ("complex arr", np.ones((2, 3), complex)), ("float16", np.ones((2, 3), np.float16)),
        ("object arr", np.array([None, "a", 1.0], dtype=object)), ("str arr", np.array(["a", "bb"])),
        ("F-order", np.asfortranarray(np.arange(12.0).reshape(3, 4))), ("nan arr", np.full((2, 4), np.nan)),
        ("inf arr", np.full((2, 4), np.inf)), ("3-d", np.ones((2, 3, 4))), ("5-d", np.ones((1, 2, 1, 2, 1))),
    ]
    # Only where the address-space cap holds (not under a sanitizer): copying such an
    # array row by row takes the machine's memory before any single request is refused.
    if not os.environ.get("VESKARIM_SANITIZER"):
        vals += [("huge shape", np.broadcast_to(np.zeros(1), (2**28, 2**28))),
                 ("huge 1-d", np.broadcast_to(np.zeros(1), (2**40,)))]
    vals += [
        ("datetime arr", np.array(["2020-01-01"], dtype="datetime64[D]")),
        ("np.float64 nan", np.float64("nan")), ("np.int64 -1", np.int64(-1)),
        ("raising __eq__/__hash__", _evil("BadEq", __eq__=_raiser, __hash__=_raiser)),
        ("raising __len__", _evil("BadLen", __len__=_raiser, __getitem__=lambda s, i: 1.0)),
        ("raising __float__", _evil("BadFloat", __float__=_raiser)),
        ("raising __index__", _evil("BadIndex", __index__=_raiser, __int__=_raiser)),
        ("raising __iter__", _evil("BadIter", __iter__=_raiser, __len__=lambda s: 2)),
        ("raising __str__", _evil("BadStr", __str__=_raiser, __repr__=_raiser)),
        ("raising __bool__", _evil("BadBool", __bool__=_raiser)),
        ("raising __array__", _evil("BadArray", __array__=_raiser, __len__=lambda s: 2)),
        ("lying __len__", seq_liar),
        ("list with raising float", [1.0, _evil("BadFloat", __float__=_raiser)]),
        ("str subclass", type("S", (str,), {"__hash__": _raiser, "__eq__": _raiser})("abc")),
        ("dict subclass raising", type("D", (dict,), {"__getitem__": _raiser, "items": _raiser, "keys": _raiser})(a=1)),
        ("raising callback", _raiser),
    ]
    if reenter is not None:
        vals.append(("re-entering callback", reenter))
    return vals


# ---- plain values by parameter name and annotation -----------------------------------------

def plain_value(name, ann, env):
    import numpy as np

    n = name.lower()
    if n in ("texts", "titles", "test_titles", "batch", "x_raw", "samples", "requests", "inputs_text", "sentences"):
        return list(TEXTS[:4])
    if n in ("text", "title", "query_text", "prompt", "sentence", "input_text", "target_title", "s", "string"):
        return "write report for client"
    if n in ("y", "labels", "y_raw", "y_true", "label_list", "targets_raw"):
        return list(LABELS[:4])
    if n in ("path", "filename", "file", "db_path", "state_file", "label_csv", "filepath", "file_path", "csv_path"):
        return os.path.join(env["tmp"], "labels.csv")
    if n in ("port", "agent_port", "peer_discovery_port"):
        return 0
    if n in ("host", "ip", "client_ip", "address", "bind_host"):
        return "127.0.0.1"
    if n in ("callback", "handler", "fn", "func", "on_result", "hook"):
        return lambda *a, **k: None
    if n in ("timeout", "max_wait", "deadline"):
        return 0.2
    if n in ("pipeline", "pipe"):
        return env.get("pipeline")
    if n in ("vector", "query", "vec", "row", "point"):
        return np.random.default_rng(0).random(8)
    if n in ("x", "inputs", "features", "data", "a", "b", "logits", "probs", "preds", "targets", "grad", "dout",
             "weights", "matrix", "arr", "array", "values", "embeddings", "input_ids", "ids"):
        return np.random.default_rng(0).random((2, 8))
    if "SupportsInt" in ann or n in ("k", "n", "epochs", "batch_size", "steps", "size", "n_steps", "num_classes"):
        return 2
    if "SupportsFloat" in ann or ann == "float":
        return 0.5
    if ann.startswith("str"):
        return "p1"
    if ann == "bool":
        return True
    if ann.startswith(("collections.abc.Sequence", "list")):
        return []
    if ann.startswith("dict"):
        return {}
    return None


# Plain values a class's methods need to get past their first checks (shapes that fit the
# fixture, numeric labels, token ids), so that a hostile value in one slot meets the code
# behind those checks instead of a refusal of a plain neighbour. Keys: (class, method,
# parameter); a None class or method matches any.
def _snn_layers():
    import numpy as np
    import Veskarim as V

    return [V.LIFDenseLayer(8, 6, rng=np.random.default_rng(0)), V.ReadoutLayer(6, 3, rng=np.random.default_rng(0))]


def _fitted(table):
    import numpy as np

    rng = np.random.default_rng(2)
    spikes = lambda: (rng.random((3, 2, 8)) < 0.5).astype(float)  # noqa: E731 - (time steps, batch, inputs)
    table.update({
        ("Loss", None, "y_true"): lambda: np.eye(2)[[0, 1, 0, 1]],
        ("Loss", None, "y_pred"): lambda: np.full((4, 2), 0.5),
        ("HNSW", "_distance", "a"): lambda: rng.random(8),
        ("HNSW", "_distance", "b"): lambda: rng.random(8),
        ("PerHeadMemory", None, "K"): lambda: rng.random((1, 2, 6, 4)),
        ("PerHeadMemory", None, "V"): lambda: rng.random((1, 2, 6, 4)),
        ("PerHeadMemory", None, "Q"): lambda: rng.random((1, 2, 6, 4)),
        (None, None, "input_spikes"): spikes,
        ("LIFDenseLayer", "backward", "grad_output"): lambda: rng.random((3, 2, 6)),
        ("ReadoutLayer", "backward", "grad_mem_hist"): lambda: rng.random((3, 2, 3)),
        ("SpikeDropout", "backward", "grad_output"): lambda: rng.random((3, 2, 8)),
        ("PerSpikeTimingMemory", "write", "trace_pre"): lambda: rng.random((2, 8)),
        ("PerSpikeTimingMemory", "write", "trace_post"): lambda: rng.random((2, 6)),
        ("PerSpikeTimingMemory", "retrieve", "W"): lambda: rng.random((8, 6)),
        ("PerSpikeTimingMemory", "retrieve", "pre_spikes"): spikes,
        ("PerSpikeTimingMemory", "retrieve", "post_spikes"): lambda: np.ones((3, 2, 6)),
        ("STDPLearner", "apply", "W"): lambda: rng.random((8, 6)),
        ("STDPLearner", None, "pre_spikes"): spikes,
        ("STDPLearner", None, "post_spikes"): lambda: np.ones((3, 2, 6)),
        ("SNNNetwork", None, "labels"): lambda: np.array([0, 1]),
        ("SNNNetwork", None, "grad_logits"): lambda: rng.random((2, 3)),
        ("SNNNetwork", None, "mem_hist"): lambda: rng.random((3, 2, 3)),
        ("SNNNetwork", None, "optimizer"): lambda: __import__("Veskarim").Adam(),
        (None, "step", "layers"): _snn_layers,
        (None, "zero_grad", "layers"): _snn_layers,
        ("Transformer", None, "input_ids"): lambda: np.array([[1, 2, 3], [4, 5, 6]]),
        ("KNNAugmentedTransformer", None, "input_ids"): lambda: np.array([[1, 2, 3], [4, 5, 6]]),
        ("Transformer", None, "y_true"): lambda: np.eye(2)[[0, 1]],
        ("Transformer", "train", "input_ids_list"): lambda: np.array([[1, 2, 3], [4, 5, 6]]),
        ("Transformer", "train", "y_true_list"): lambda: np.array([0, 1]),
        ("Transformer", "layer_norm", "x"): lambda: rng.random((2, 3, 8)),
        ("Transformer", "layer_norm", "scale"): lambda: np.ones(8),
        ("Transformer", "layer_norm", "shift"): lambda: np.zeros(8),
        ("MLP", None, "y"): lambda: np.eye(2)[[0, 1]],
        ("MLP", None, "y_val"): lambda: np.eye(2)[[0, 1]],
        ("MLP", None, "y_true"): lambda: np.array([0, 1]),
        ("MLP", None, "y_pred"): lambda: np.array([1, 1]),
        ("LSTMCell", "forward", "x_seq"): lambda: rng.random((3, 8)),
        ("LSTMNetwork", None, "x_seq"): lambda: rng.random((3, 8)),
        ("LSTMEngine", None, "x_seq"): lambda: rng.random((3, 8)),
    })
    return table


FITTED = {}


def fitted_value(cls, meth, name):
    """The value (cls, meth, name) needs to pass its first checks, or None to fall back to plain_value."""
    if not FITTED:
        _fitted(FITTED)
    for key in ((cls, meth, name), (cls, None, name), (None, meth, name), (None, None, name)):
        if key in FITTED:
            return FITTED[key]
    return None


# ---- fixtures: every class built small, the way its tests build it ------------------------------

def _write_labels(tmp):
    import csv

    with open(os.path.join(tmp, "labels.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["title", "label"])
        for t, l in zip(TEXTS, LABELS):
            w.writerow([t, l])


def make_env(tmp):
    env = {"tmp": tmp}
    _write_labels(tmp)
    return env


def _pipeline(env, trained=True):
    import Veskarim as V

    if "pipeline" not in env:
        p = V.IntegratedPipeline()
        p.mlp_training_epochs = 20
        p.transformer_training_epochs = 1
        p.lstm_training_epochs = 1
        p.autonomous = True
        if trained:
            try:
                p.train(list(TEXTS), [LABELS.index(x) for x in LABELS])
            except Exception as e:  # noqa: BLE001 - the sweep goes on with an untrained pipeline
                print("pipeline training failed:", e, file=sys.stderr)
        env["pipeline"] = p
    return env["pipeline"]


def _manager(env):
    import Veskarim as V

    if "manager" not in env:
        env["manager"] = V.PipelinePredictionManager(_pipeline(env), label_csv=os.path.join(env["tmp"], "labels.csv"),
                                                     target_title="title", label="label")
    return env["manager"]


def _store(env):
    import Veskarim as V

    if "store" not in env:
        env["store"] = V.ModelStorage(_pipeline(env), "sweep_mem")
    return env["store"]


def build(cls, env):
    """An instance of `cls` (None for a class with only static methods worth calling)."""
    import numpy as np
    import Veskarim as V

    rng = np.random.default_rng(1)
    b = {
        "GeometricWeightShaping": lambda: V.GeometricWeightShaping(8, 4),
        "Activation": lambda: V.Activation(),
        "Loss": lambda: V.Loss(),
        "HNSW": lambda: _filled(V.HNSW(8, M=4, ef_construction=16), rng),
        "PerHeadMemory": lambda: _memory(V.PerHeadMemory(2, 4, capacity=16, memory_k=2), rng),
        "HeaviSide": lambda: V.HeaviSide(),
        "PoissonEncoder": lambda: V.PoissonEncoder(4, rng=np.random.default_rng(0)),
        "RateEncoder": lambda: V.RateEncoder(4),
        "LatencyEncoder": lambda: V.LatencyEncoder(4),
        "LIFDenseLayer": lambda: V.LIFDenseLayer(8, 6, rng=np.random.default_rng(0)),
        "ReadoutLayer": lambda: V.ReadoutLayer(8, 3, rng=np.random.default_rng(0)),
        "SpikeDropout": lambda: V.SpikeDropout(0.2, rng=np.random.default_rng(0)),
        "PerSpikeTimingMemory": lambda: V.PerSpikeTimingMemory(),
        "STDPLearner": lambda: V.STDPLearner(8, 6),
        "SNNNetwork": lambda: V.SNNNetwork([V.LIFDenseLayer(8, 6, rng=np.random.default_rng(0)),
                                            V.SpikeDropout(0.2, rng=np.random.default_rng(0)),
                                            V.ReadoutLayer(6, 3, rng=np.random.default_rng(0))],
                                           rng=np.random.default_rng(0)),
        "ThresholdHomeostasis": lambda: V.ThresholdHomeostasis(),
        "SGD": lambda: V.SGD(),
        "Adam": lambda: V.Adam(),
        "Transformer": lambda: V.Transformer(20, d_model=8, n_heads=2, num_classes=2),
        "KNNAugmentedTransformer": lambda: V.KNNAugmentedTransformer(20, d_model=8, n_heads=2, num_classes=2,
                                                                     memory_capacity=16),
        "Dense": lambda: V.Dense(rng.random((1, 2, 8)), 8, 4, activation="relu"),
        "SoftmaxOutput": lambda: V.SoftmaxOutput(),
        "AdamOptimizer": lambda: V.AdamOptimizer({"W1": (8, 4), "b1": (4,)}),
        "MLP": lambda: _mlp(V, rng),
        "LSTMCell": lambda: V.LSTMCell(8, 6, seed=0),
        "LSTMNetwork": lambda: V.LSTMNetwork(_pipeline(env), 8, 6, 2, seed=0),
        "LSTMEngine": lambda: V.LSTMEngine(_pipeline(env), V.LSTMNetwork(_pipeline(env), 8, 6, 2, seed=0)),
        "WeightedEnsemblePredictor": lambda: V.WeightedEnsemblePredictor(_pipeline(env), None, "sweep_mem"),
        "CrossSessionAutomation": lambda: V.CrossSessionAutomation(_pipeline(env)),
        "ExplainabilityModule": lambda: V.ExplainabilityModule(
            _pipeline(env), V.WeightedEnsemblePredictor(_pipeline(env), None, "sweep_mem")),
        "ModelStorage": lambda: _store(env),
        "AsyncMessageQueue": lambda: V.AsyncMessageQueue(max_size=16),
        "ThreadedMessageQueue": lambda: V.ThreadedMessageQueue(max_size=16, worker_threads=2),
        "AgentDistributedInference": lambda: V.AgentDistributedInference(
            _pipeline(env), _store(env), "sweep_mem", port=0, secret_key=KEY, shared_auth_token=KEY,
            predict_manager=_manager(env), bind_host="127.0.0.1"),
        "QueryNode": lambda: V.QueryNode(_pipeline(env), "sweep_mem", _store(env)),
        "AutoBatcherAutomation": lambda: V.AutoBatcherAutomation(_pipeline(env), max_batch_size=4, max_wait_ms=5),
        "IntegratedPipeline": lambda: _pipeline(env),
        "AccurateAnswerCache": lambda: V.AccurateAnswerCache(_pipeline(env), max_size=8),
        "RateLimiter": lambda: V.RateLimiter(60, per_key=True, max_keys=8),
        "InputSanitizer": lambda: V.InputSanitizer(),
        "ApiKeyManager": lambda: V.ApiKeyManager(max_keys=8),
        "AsyncResultQueue": lambda: V.AsyncResultQueue(max_size=16, cleanup_interval=1),
        "WorkerPool": lambda: V.WorkerPool(V.AsyncResultQueue(max_size=16), num_workers=2),
        "PipelineAsyncManager": lambda: V.PipelineAsyncManager(
            _pipeline(env), _manager(env), state_file=os.path.join(env["tmp"], "state.json"), max_workers=2,
            task_timeout=5),
        "DiagnosticsTracker": lambda: V.DiagnosticsTracker(),
        "SNNUtility": lambda: V.SNNUtility(),
        "TemperatureScaler": lambda: V.TemperatureScaler(),
        "PipelinePredictionManager": lambda: _manager(env),
        "ConsecutivePeerAgent": lambda: V.ConsecutivePeerAgent("sweep", 0, KEY, _manager(env), _pipeline(env)),
        "CohesiveAgentDeployment": lambda: V.CohesiveAgentDeployment(
            _pipeline(env), "sweep_mem", os.path.join(env["tmp"], "labels.csv"), "title", "label",
            secret_key=KEY, shared_auth_token=KEY, predict_manager=_manager(env), peer_discovery_port=0),
    }
    return b[cls]()


def _filled(index, rng):
    for _ in range(12):
        index.insert(rng.random(8))
    return index


def _memory(mem, rng):
    mem.write(rng.random((1, 2, 6, 4)), rng.random((1, 2, 6, 4)))
    return mem


def _mlp(V, rng):
    net = V.MLP()
    net.add(V.Dense(rng.random((1, 2, 8)), 8, 4, activation="relu"))
    net.add(V.Dense(rng.random((1, 2, 4)), 4, 2, activation="relu"))
    return net


# ---- the cases of one class ----------------------------------------------------------------

def cases(cls, classes, funcs):
    """[(label, spec)]: spec is ("call", method, params, varargs, slot, hostile_index),
    ("set", prop, hostile_index) or ("ctor", params, varargs, slot, hostile_index)."""
    import Veskarim as V

    hl = [label for label, _ in hostile_values(reenter=_raiser)]
    n_hostile = len(hl)
    out = []
    if cls == "<functions>":
        for name, (params, var) in funcs.items():
            if name.startswith("_") and name not in ("_prepare_train_val_split",):
                continue
            if not callable(getattr(V, name, None)) or isinstance(getattr(V, name), type):
                continue
            slots = _slots(params, var)
            if name in DEMOS:
                slots = slots[:1]
            else:
                out.append((f"{name}(plain)", ("func", name, params, var, None, None)))
            for s in slots:
                for h in range(n_hostile):
                    out.append((f"{name}[{s}]={hl[h]}", ("func", name, params, var, s, h)))
        return out
    info = classes[cls]
    init = info["methods"].get("__init__")
    if init and init[0]:
        for s in _slots(init[0], init[1]):
            for h in range(n_hostile):
                out.append((f"{cls}()[{s}]={hl[h]}", ("ctor", None, init[0], init[1], s, h)))
    for meth, (params, var, kind) in info["methods"].items():
        if meth.startswith("__") and meth not in ("__setstate__", "__call__", "__exit__", "__enter__"):
            continue
        if kind == "property":
            out.append((f"{cls}.{meth}", ("get", meth)))
            continue
        out.append((f"{cls}.{meth}(plain)", ("call", meth, params, var, None, None)))
        for s in _slots(params, var):
            for h in range(n_hostile):
                out.append((f"{cls}.{meth}[{s}]={hl[h]}", ("call", meth, params, var, s, h)))
    for prop in info["setters"]:
        for h in range(n_hostile):
            out.append((f"{cls}.{prop}={hl[h]}", ("set", prop, h)))
    return out


def _slots(params, var):
    """The argument slots a hostile value goes into: each named parameter (at most 6), and
    positions 0..2 of a *args-only signature."""
    if var and not params:
        return [0, 1, 2]
    return [p[0] for p in params[:6]]


def _args(params, var, env, slot, value, where=(None, None)):
    if var and not params:
        args = ["write report for client", 1, None][: (slot + 1 if slot is not None else 1)]
        if slot is not None:
            args[slot] = value
        return args, {}
    args, kwargs = [], {}
    for i, (name, ann, has_default, kwonly) in enumerate(params):
        if name == slot:
            v = value
        elif has_default:
            continue
        else:
            fit = fitted_value(where[0], where[1], name)
            v = fit() if fit is not None else plain_value(name, ann, env)
        if kwonly or (has_default and name == slot):
            kwargs[name] = v
        else:
            args.append(v)
    return args, kwargs


# ---- running one case ------------------------------------------------------------------------

class Runner:
    def __init__(self, cls, env, loop):
        self.cls, self.env, self.loop = cls, env, loop
        self.obj = None
        self.kept = []  # (label, array) views on library-owned buffers
        self.views = set()

    def instance(self):
        if self.obj is None and self.cls != "<functions>":
            self.obj = build(self.cls, self.env)
        return self.obj

    def reenter(self):
        depth = [0]

        def cb(*_a, **_k):
            if depth[0] > 2:
                return None
            depth[0] += 1
            try:
                o = self.obj
                for name in ("get_stats", "summary", "to_dict", "get_status", "stop", "step", "eval"):
                    if o is not None and hasattr(o, name):
                        r = getattr(o, name)()
                        if inspect.isawaitable(r):
                            r.close()
                        break
            finally:
                depth[0] -= 1
            return None

        return cb

    def run(self, spec):
        import Veskarim as V

        hv = hostile_values(reenter=self.reenter())
        kind = spec[0]
        if kind == "get":
            r = getattr(self.instance(), spec[1])
        elif kind == "set":
            o = self.instance()
            old = getattr(o, spec[1])
            try:
                setattr(o, spec[1], hv[spec[2]][1])
                getattr(o, spec[1])
            finally:
                try:
                    setattr(o, spec[1], old)
                except Exception:  # noqa: BLE001
                    pass
            r = None
        elif kind == "ctor":
            _, _, params, var, slot, h = spec
            args, kwargs = _args(params, var, self.env, slot, hv[h][1])
            r = getattr(V, self.cls)(*args, **kwargs)
            self._stop(r)
            r = None
        else:
            _, name, params, var, slot, h = spec
            target = getattr(V, name) if kind == "func" else getattr(self.instance(), name)
            value = hv[h][1] if h is not None else None
            args, kwargs = _args(params, var, self.env, slot, value, (self.cls, name))
            r = target(*args, **kwargs)
        r = self._finish(r)
        self._keep(spec, r)
        self.touch()
        return r

    def _await(self, aw):
        async def bounded():
            return await asyncio.wait_for(aw, 5)

        return self.loop.run_until_complete(bounded())

    def _finish(self, r):
        if inspect.isawaitable(r):
            try:
                return self._await(r)
            except asyncio.TimeoutError:
                return "<async timeout>"
        if inspect.isgenerator(r) or (hasattr(r, "__next__") and hasattr(r, "__iter__") and not isinstance(r, (str, bytes))):
            return list(itertools.islice(r, 3))
        return r

    def _keep(self, spec, r):
        import numpy as np

        found = []

        def walk(x, depth):
            if isinstance(x, np.ndarray):
                found.append(x)
            elif depth < 2 and isinstance(x, (list, tuple)):
                for y in x[:8]:
                    walk(y, depth + 1)
            elif depth < 2 and isinstance(x, dict):
                for y in list(x.values())[:16]:
                    walk(y, depth + 1)

        walk(r, 0)
        for a in found:
            b = a
            while isinstance(b, np.ndarray) and b.base is not None:
                b = b.base
            if b is not a and not isinstance(b, (np.ndarray, bytes, bytearray)):
                self.views.add(f"{spec[1]} -> {type(b).__name__}")
                if len(self.kept) < 64:
                    self.kept.append(a)

    def touch(self):
        s = 0.0
        for a in self.kept:
            try:
                s += float(a.astype(float).sum())
            except (TypeError, ValueError):
                pass
        return s

    def _stop(self, obj):
        """Stops what an object may have started, by the first stop method it has."""
        for name in ("stop", "stop_server", "shutdown"):
            f = getattr(obj, name, None)
            if f is not None:
                try:
                    x = f()
                    if inspect.isawaitable(x):
                        self._await(x)
                except Exception:  # noqa: BLE001
                    pass
                break

    def close(self):
        obj, self.obj = self.obj, None
        self._stop(obj)
        del obj
        self.env.clear()
        gc.collect()
        self.touch()  # views must still read after their owners are gone


def classify(e):
    """None for a clear refusal, else why the error is a finding."""
    try:
        text = str(e)
    except Exception:  # noqa: BLE001 - an error holding a hostile value whose __str__ raises
        text = "<no text>"
    if isinstance(e, (MemoryError, AssertionError)):  # a size too large to hold; a documented assertion
        return None
    if isinstance(e, SystemError):
        return "SystemError"
    if isinstance(e, (KeyboardInterrupt, SystemExit)):
        return type(e).__name__
    if any(u in text for u in UNCLEAR):
        return "C++ text"
    if not text.strip() and not isinstance(e, (StopIteration, asyncio.TimeoutError, Boom, KeyError, MemoryError,
                                                  asyncio.CancelledError)):
        return "no message"
    return None


def outcome_line(i, e):
    """The child's report of case i: ok, or how the error it raised counts."""
    if e is None:
        return f"E {i} ok\n"
    why = classify(e)
    try:
        msg = f"{type(e).__name__}: {str(e)[:300]}".replace("\n", " ")
    except Exception:  # noqa: BLE001
        msg = type(e).__name__
    if isinstance(e, KeyboardInterrupt) or (isinstance(e, asyncio.CancelledError) and why is None):
        outcome = "interrupted"
    else:
        outcome = "bad" if why else "refused"
    return f"E {i} {outcome} {json.dumps(msg)}\n"


def _library_leaks():
    """How many of the leaks the sanitizer just wrote to this process's report were
    allocated with the library's code on the stack. The others are the host's own
    values the check cannot see held (on the interpreter's frame stack) or
    allocations whose stack it could not follow into the library."""
    opts = dict(o.split("=", 1) for o in os.environ.get("ASAN_OPTIONS", "").split(":") if "=" in o)
    try:
        with open(f"{opts['log_path']}.{os.getpid()}", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except (KeyError, OSError):
        return -1  # leaks, but no report to read: count them all
    blocks = text.split("leak of ")[1:]
    return sum("_veskarim" in b.split("\n\n")[0] for b in blocks)


def _limit_memory():
    """A request too large to hold fails in this child (MemoryError) instead of taking
    the machine's memory (the kernel's out-of-memory killer would pick any process)."""
    if os.environ.get("VESKARIM_SANITIZER"):  # the sanitizer's shadow memory needs the address space
        return
    import resource

    cap = int(os.environ.get("SWEEP_MEMORY_GB", "6")) << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def child(cls, start, stop, fd, hang):
    _limit_memory()
    import Veskarim  # noqa: F401 - imported before the first case so a failed import is not a case

    # The driver's Ctrl-C on a long call. One that lands after the call has already ended
    # (the call finished just as the driver gave up waiting) is dropped: raised while the
    # outcome is being recorded, it would end the child as if the library had died.
    in_call = [False]

    def on_sigint(_sig, _frame):
        if in_call[0]:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    proto = os.fdopen(fd, "w", buffering=1)
    tmp = tempfile.mkdtemp(prefix="vk-sweep-")
    os.chdir(tmp)
    os.environ["XDG_DATA_HOME"] = os.path.join(tmp, "xdg")
    import builtins

    def no_input(prompt=""):
        raise EOFError("no console in the sweep")

    builtins.input = no_input
    sys.stdin = open(os.devnull)
    devnull = open(os.devnull, "w")
    real_out = sys.stdout
    sys.stdout = devnull
    classes, funcs = surface()
    env = make_env(tmp)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    runner = Runner(cls, env, loop)
    todo = cases(cls, classes, funcs)
    for i in range(start, min(stop, len(todo)) if stop >= 0 else len(todo)):
        label, spec = todo[i]
        proto.write(f"B {i} {json.dumps(label)}\n")  # the child's own label: findings never name another case
        error = None
        try:
            try:
                in_call[0] = True
                try:
                    runner.run(spec)
                finally:
                    in_call[0] = False
            except BaseException as e:  # noqa: BLE001 - every outcome is recorded
                error = e
        except KeyboardInterrupt as e:  # an interrupt the library deferred to the host's next bytecode
            error = error or e
        for _ in range(3):  # such an interrupt may also land while the outcome is written
            try:
                proto.write(outcome_line(i, error))
                break
            except KeyboardInterrupt:
                continue
    proto.write(f"V {json.dumps(sorted(runner.views))}\n")
    runner.close()
    loop.close()
    sys.stdout = real_out
    if os.environ.get("SWEEP_LEAKS"):
        # Memory nothing points to any more, after every case of the class: the sanitizer's
        # leak check, run here because the child ends with os._exit (no check at exit).
        import ctypes

        gc.collect()
        leaked = ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
        proto.write(f"L {_library_leaks() if leaked else 0}\n")
    proto.write("D\n")
    proto.flush()
    os._exit(0)


# ---- the driver --------------------------------------------------------------------------------

def _netns():
    try:
        ok = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return ok


def _past_sanitizer_limits(pid):
    """Whether the sanitizer's report of process pid is its operator new refusing a
    request too large to meet (which the plain build throws as std::bad_alloc) or its
    end of a child holding too much memory (a MemoryError under the plain build's cap)."""
    opts = dict(o.split("=", 1) for o in os.environ.get("ASAN_OPTIONS", "").split(":") if "=" in o)
    try:
        with open(f"{opts['log_path']}.{pid}", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except (KeyError, OSError):
        return False
    if "AddressSanitizer: hard rss limit exhausted" in text:
        return True
    return (text.count("ERROR: AddressSanitizer") == 1 and "in operator new" in text
            and ("allocation-size-too-big" in text or "out-of-memory" in text))


def _child_env():
    """The children's environment: None (the driver's own) unless a sanitizer option changes."""
    opts = os.environ.get("ASAN_OPTIONS")
    if os.environ.get("VESKARIM_SANITIZER") != "address" or opts is None:
        return None
    if os.environ.get("SWEEP_LEAKS"):  # the leak check is on in the children only (the driver's own exit is not ours)
        opts = opts.replace("detect_leaks=0", "detect_leaks=1")
    # A huge request is a MemoryError, as under the plain build's address-space cap.
    # The soft limit alone let children grow past 20 GB (the kernel's out-of-memory
    # killer ended them): the hard one ends the child 2 GB later.
    limit = int(os.environ.get("SWEEP_MEMORY_GB", "6")) << 10
    return dict(os.environ, ASAN_OPTIONS=f"{opts}:allocator_may_return_null=1:malloc_limit_mb={limit}"
                                         f":soft_rss_limit_mb={limit}:hard_rss_limit_mb={limit + 2048}")


def drive_class(cls, args, netns, log):
    findings, counts, views, slow, huge = [], {"ok": 0, "refused": 0, "bad": 0}, [], [], []
    named = {}  # case number -> label, as the child that ran it named it
    start = args.start
    t0, shown = time.monotonic(), time.monotonic()
    while True:
        r, w = os.pipe()
        cmd = [sys.executable, os.path.abspath(__file__), "--child", cls, str(start), str(args.stop), str(w)]
        if netns:
            cmd = ["unshare", "-n", "sh", "-c", 'LD_PRELOAD= ip link set lo up 2>/dev/null; exec "$@"', "sh"] + cmd
        errf = open(log, "ab")
        env = _child_env()
        p = subprocess.Popen(cmd, pass_fds=(w,), stdout=errf, stderr=errf, stdin=subprocess.DEVNULL,
                             start_new_session=True, env=env)
        os.close(w)
        current, done, buf, interrupted = None, False, b"", False
        last = time.monotonic()
        hung = False
        while True:
            ready, _, _ = select.select([r], [], [], 1.0)
            if ready:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    last = time.monotonic()
                    t = line.decode("utf-8", "replace").split(" ", 3)
                    if t[0] == "B":
                        current = int(t[1])
                        named[current] = json.loads(line.decode("utf-8", "replace").split(" ", 2)[2])
                        if last - shown >= args.progress > 0:  # where a long class is, should the run be cut short
                            shown = last
                            print(f"  {cls}: at case {current} after {last - t0:.0f} s {counts}", flush=True)
                    elif t[0] == "E":
                        if t[2] == "interrupted":  # by the driver's Ctrl-C, or raised on its own
                            if interrupted:
                                slow.append(named.get(int(t[1]), int(t[1])))
                            t[2] = "refused" if interrupted else "bad"
                        interrupted = False
                        counts[t[2]] += 1
                        if t[2] == "bad":
                            findings.append({"class": cls, "case": int(t[1]), "kind": "unclear error",
                                             "label": named.get(int(t[1])), "detail": json.loads(t[3])})
                        current = None
                    elif t[0] == "V":
                        views = json.loads(line.decode()[2:])
                    elif t[0] == "L" and t[1] != "0":
                        findings.append({"class": cls, "case": None, "kind": "leak",
                                         "detail": f"{t[1]} leaks with the library on their stack: see the "
                                                   f"sanitizer's report of process {p.pid} (its log_path)"})
                    elif t[0] == "D":
                        done = True
            elif time.monotonic() - last > args.hang and not interrupted:
                # A long call: Ctrl-C must end it (the child records a KeyboardInterrupt).
                interrupted = True
                last = time.monotonic()
                print(f"  {cls}: case {current} ({named.get(current)}) still running after {args.hang:g} s: Ctrl-C", flush=True)
                try:
                    os.kill(p.pid, signal.SIGINT)
                except ProcessLookupError:
                    pass
            elif interrupted and time.monotonic() - last > 15:
                hung = True
                os.killpg(p.pid, signal.SIGKILL)
                break
        os.close(r)
        rc = p.wait()
        errf.close()
        if done and rc == 0:
            return findings, counts, views, slow, huge
        kind = "hang (Ctrl-C did not end it)" if hung else f"crash (exit {rc})"
        if current is None:  # died between cases (closing, or building the fixtures)
            findings.append({"class": cls, "case": None, "kind": kind, "detail": "outside a case"})
            return findings, counts, views, slow, huge
        if not hung and _past_sanitizer_limits(p.pid):
            huge.append(named.get(current, current))
            print(f"  {cls}: case {current} ({named.get(current)}): more memory than the sanitizer's limits "
                  f"(a MemoryError in the plain build)", flush=True)
        else:
            findings.append({"class": cls, "case": current, "kind": kind, "label": named.get(current),
                             "detail": _tail(log)})
            print(f"  {cls}: case {current} ({named.get(current)}): {kind}", flush=True)
        start = current + 1


def _tail(log, n=1500):
    try:
        with open(log, "rb") as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - n))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def threads_child(cls):
    """Every method's plain form from four threads at once, three rounds, on shared objects."""
    _limit_memory()
    import Veskarim  # noqa: F401

    tmp = tempfile.mkdtemp(prefix="vk-sweep-")
    os.chdir(tmp)
    os.environ["XDG_DATA_HOME"] = os.path.join(tmp, "xdg")
    sys.stdout = open(os.devnull, "w")
    classes, funcs = surface()
    env = make_env(tmp)
    runner = Runner(cls, env, asyncio.new_event_loop())
    plain = [s for _, s in cases(cls, classes, funcs)
             if (s[0] in ("call", "func") and s[-1] is None) or s[0] == "get"]
    runner.instance()

    def work(k):
        loop = asyncio.new_event_loop()
        r = Runner(cls, env, loop)
        r.obj = runner.obj
        for _ in range(3):
            for s in plain[k::2] + plain[: k % 2]:
                try:
                    r.run(s)
                except BaseException:  # noqa: BLE001
                    pass
        loop.close()

    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    os._exit(0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--classes", default="")
    ap.add_argument("--hang", type=float, default=30.0)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "sweep"))
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--jobs", type=int, default=2, help="classes swept at once")
    ap.add_argument("--start", type=int, default=0, help="first case of each class (as --list numbers them)")
    ap.add_argument("--stop", type=int, default=-1, help="case of each class to stop before (-1: to the end)")
    ap.add_argument("--progress", type=float, default=300.0, help="seconds between lines saying which case a class is at")
    ap.add_argument("--list")
    ap.add_argument("--replay", nargs=2)
    ap.add_argument("--child", nargs=4)
    ap.add_argument("--threads-child")
    a = ap.parse_args()
    if a.child:
        child(a.child[0], int(a.child[1]), int(a.child[2]), int(a.child[3]), a.hang)
        return 0
    if a.threads_child:
        threads_child(a.threads_child)
        return 0
    classes, funcs = surface()
    if a.list:
        for i, (label, _) in enumerate(cases(a.list, classes, funcs)):
            print(i, label)
        return 0
    if a.replay:
        cls, i = a.replay[0], int(a.replay[1])
        tmp = tempfile.mkdtemp(prefix="vk-sweep-")
        os.chdir(tmp)
        os.environ["XDG_DATA_HOME"] = os.path.join(tmp, "xdg")
        env = make_env(tmp)
        label, spec = cases(cls, classes, funcs)[i]
        print("case", label, spec[:2], file=sys.stderr)
        runner = Runner(cls, env, asyncio.new_event_loop())
        r = runner.run(spec)
        print(repr(r)[:2000])
        runner.close()
        return 0
    from surface_table import NAMES

    names = [n for n, k in NAMES if k == "class"] + ["<functions>"]
    if a.classes:
        names = [n for n in names if n in a.classes.split(",")]
    os.makedirs(a.out, exist_ok=True)
    netns = _netns()
    print(f"sweep: {len(names)} targets, network namespace: {'yes' if netns else 'no'}", flush=True)
    all_findings, report = [], {}
    lock = threading.RLock()  # labels() is also called while it is held
    label_lists = {}

    def labels(cls):
        with lock:
            if cls not in label_lists:
                label_lists[cls] = [lab for lab, _ in cases(cls, classes, funcs)]
            return label_lists[cls]

    def one(cls):
        t0 = time.monotonic()
        log = os.path.join(a.out, f"{cls.strip('<>')}.log")
        open(log, "wb").close()
        if a.threads:
            cmd = [sys.executable, os.path.abspath(__file__), "--threads-child", cls]
            if netns:
                cmd = ["unshare", "-n", "sh", "-c", 'LD_PRELOAD= ip link set lo up 2>/dev/null; exec "$@"', "sh"] + cmd
            try:
                rc = subprocess.run(cmd, stdout=open(log, "ab"), stderr=subprocess.STDOUT, timeout=a.hang * 20).returncode
                kind = None if rc == 0 else f"crash (exit {rc})"
            except subprocess.TimeoutExpired:
                kind = "hang"
            f = [{"class": cls, "case": None, "kind": f"threads: {kind}", "detail": _tail(log)}] if kind else []
            c, v, slow, huge = {}, [], [], []
        else:
            f, c, v, slow, huge = drive_class(cls, a, netns, log)
        with lock:
            all_findings.extend(f)
            report[cls] = {"counts": c, "views": v, "seconds": round(time.monotonic() - t0, 1),
                           "slow, ended by Ctrl-C": slow, "past the sanitizer's memory limits": huge}
            print(f"{cls:28s} {c} {len(f)} findings, {report[cls]['seconds']} s" + (f", views: {v}" if v else ""),
                  flush=True)

    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max(1, a.jobs)) as pool:
        list(pool.map(one, names))
    for x in all_findings:
        if x["case"] is not None and not x.get("label"):
            x["label"] = labels(x["class"])[x["case"]]
    with open(os.path.join(a.out, "findings.json"), "w") as fh:
        json.dump({"findings": all_findings, "report": report}, fh, indent=1)
    for x in all_findings:
        again = f" (again: tools/sweep.py --replay '{x['class']}' {x['case']})" if x["case"] is not None else ""
        print(f"FINDING {x['kind']}: {x.get('label', x['class'])}{again}: {str(x['detail'])[-400:]}")
    return 1 if all_findings else 0


if __name__ == "__main__":
    sys.exit(main())
