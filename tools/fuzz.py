"""make fuzz: random and mutated inputs against every parser and restore path of
the extension, for a bounded time, each target in child processes of its own.

    python tools/fuzz.py [--seconds 600] [--slice 20] [--targets a,b] [--seed N]
    python tools/fuzz.py --replay TARGET SEED ITERATION     # one input again, in this process

A crash (a signal, an abort, a sanitizer report) or a differential mismatch ends
that child; the driver records the target, seed and iteration (each iteration's
input is a pure function of the three, so --replay reproduces it) and goes on with
a new seed. The run fails when anything was found. Run it on a sanitizer build
with tools/sanitize.sh's environment (see FUZZ_SANITIZE in the Makefile).

Targets (each "no crash", and where the host has the same function, "the same
result or the same refusal"):
  hnsw_restore     mutated HNSW snapshots into HNSW._restore, then search/insert/to_dict
  memory_restore   mutated PerHeadMemory snapshots into _restore, then retrieve/write
  json_loads       mutated JSON texts into the JSON reader; equal to json.loads
  json_dumps       random host values into the JSON writer; equal to json.dumps
  host_values      random host values through the Value and JSON conversions
  sanitize_text    random texts into InputSanitizer.sanitize_text; equal to the re-based rules
  number_text      random values into the dense network's value sanitiser
  format_spec      random format specs of the forms the library uses; equal to format()
  store_readback   random texts and values into the model store's read-back stages,
                   and mutated rows in its SQLite file read back by its loaders
  binary_forms     mutated binary forms of every model class into their loaders
                   (unpickling), then a pass and a save of what loaded
  npz_read         mutated .npz archives (numpy's savez and savez_compressed) into the
                   store's archive reader; equal to numpy's arrays where both read one
  answer_cache     mutated verified-answer snapshots in the store, reloaded by a cache
                   that then answers lookups
  memory_import    random and mutated session files into CrossSessionAutomation.import_session;
                   the memory gates then read every entry it took without failing
  memory_readback  random memories saved by the model store (their rows sometimes damaged in
                   the file) and read back by a new pipeline; its gates read what it kept
"""
import argparse
import copy
import contextlib
import io
import json
import math
import os
import random
import re
import sqlite3
import string
import subprocess
import sys
import tempfile
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Refusals a target may give for a bad input.
REFUSED = (ValueError, TypeError, KeyError, IndexError, OverflowError, RecursionError, MemoryError,
           AttributeError, UnicodeError, ZeroDivisionError)


class Mismatch(AssertionError):
    """A result that differs from the host's own function."""


# ---- input generators --------------------------------------------------------------------

TEXT_POOL = (list(string.printable) + ["\x00", "\x7f", "\x80", "\x85", "\u00a0", "\u2028", "\u202e", "\u200b",
             "\ud800", "\udfff", "\U0001f600", "é", "\\", "\\x", "\\u", "\\u00", "'", '"', "[", "]", "{", "}",
             ",", ":", "nan", "NaN", "Infinity", "-inf", "1e309", "-0", "0x1F", "True", "None"])


def rand_text(rng, n=None):
    n = rng.randint(0, 40) if n is None else n
    return "".join(rng.choice(TEXT_POOL) for _ in range(n))


def rand_int(rng):
    return rng.choice([0, 1, -1, 2, 7, 255, 2**31 - 1, 2**31, -2**31 - 1, 2**53 + 1, 2**63 - 1, 2**63, -2**63,
                       -2**63 - 1, 2**64, 10**30, -10**30, rng.randint(-1000, 1000), rng.getrandbits(70)])


def rand_float(rng):
    return rng.choice([0.0, -0.0, 1.5, -2.25, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308,
                       2.0**-1074, 1e-310, rng.uniform(-1e6, 1e6), rng.random(), float(rng.randint(-9, 9))])


def rand_scalar(rng):
    k = rng.randrange(8)
    if k == 0:
        return None
    if k == 1:
        return rng.random() < 0.5
    if k == 2:
        return rand_int(rng)
    if k == 3:
        return rand_float(rng)
    if k == 4:
        return rand_text(rng)
    if k == 5:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 8)))
    if k == 6:
        import numpy as np
        return rng.choice([np.float32(rand_float(rng)), np.int64(rng.randint(-5, 5)), np.bool_(True),
                           np.float64(rand_float(rng)), np.uint8(200)])
    return rng.choice([object(), complex(1, 2), {1, 2}, frozenset(), range(3), Ellipsis, str])


def rand_array(rng):
    import numpy as np
    shape = tuple(rng.randint(0, 4) for _ in range(rng.randint(0, 4)))
    dtype = rng.choice(["f8", "f4", "i8", "i4", "u1", "?", "c16", "O", "U3"])
    try:
        a = np.zeros(shape, dtype=dtype)
        if a.size and dtype not in ("O", "U3"):
            a.flat[:] = [rand_float(rng) if dtype.startswith("f") else rng.randint(0, 3) for _ in range(a.size)]
    except (ValueError, OverflowError):
        a = np.zeros(shape)
    if a.ndim >= 2 and rng.random() < 0.3:
        a = a.T  # not C-contiguous
    return a


def rand_value(rng, depth=0, json_only=False):
    """A random host value, nested, sometimes cyclic, sometimes very deep."""
    r = rng.random()
    if depth > 4 or r < 0.4:
        if json_only:
            return rng.choice([None, True, False, rand_int(rng), rand_float(rng), rand_text(rng)])
        return rand_array(rng) if r < 0.05 else rand_scalar(rng)
    if r < 0.55:
        return [rand_value(rng, depth + 1, json_only) for _ in range(rng.randint(0, 5))]
    if r < 0.65 and not json_only:
        return tuple(rand_value(rng, depth + 1, json_only) for _ in range(rng.randint(0, 4)))
    if r < 0.9:
        keys = [rand_text(rng, rng.randint(0, 6)) if json_only or rng.random() < 0.8 else rand_scalar(rng)
                for _ in range(rng.randint(0, 5))]
        out = {}
        for k in keys:
            try:
                out[k] = rand_value(rng, depth + 1, json_only)
            except TypeError:  # unhashable key
                pass
        return out
    if r < 0.95:
        v = [1.0]
        for _ in range(rng.choice([10, 999, 1001, 5000, 100000])):
            v = [v]
        return v
    cyc = [1.0] if rng.random() < 0.5 else {}
    if isinstance(cyc, list):
        cyc.append(cyc)
    else:
        cyc["self"] = cyc
    return cyc


def mutate(rng, tree, rounds=None):
    """A copy of a JSON-like tree with a few random changes at random places."""
    tree = copy.deepcopy(tree)
    for _ in range(rounds or rng.randint(1, 4)):
        tree = _mutate_once(rng, tree)
    return tree


def _mutate_once(rng, node):
    if isinstance(node, (dict, list)) and len(node) and rng.random() < 0.8:
        keys = list(node) if isinstance(node, dict) else list(range(len(node)))
        k = rng.choice(keys)
        if rng.random() < 0.7:
            node[k] = _mutate_once(rng, node[k])
            return node
        op = rng.randrange(4)
        if op == 0:
            del node[k]
        elif op == 1 and isinstance(node, list):
            node.insert(rng.randint(0, len(node)), copy.deepcopy(node[k]))
        elif op == 2 and isinstance(node, list):
            del node[rng.randint(0, len(node) - 1):]
        else:
            node[k] = rand_value(rng, 2)
        return node
    op = rng.randrange(6)
    if op == 0:
        return rand_value(rng, 3)
    if op == 1 and isinstance(node, (int, float)) and not isinstance(node, bool):
        return rng.choice([rand_int(rng), rand_float(rng), -node, node + 1, node * 1000003])
    if op == 2:
        return str(node)
    if op == 3:
        return [node]
    if op == 4:
        return None
    return rand_scalar(rng)


def mutate_text(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(5)
        i = rng.randint(0, len(chars))
        if op == 0 and chars:
            del chars[min(i, len(chars) - 1)]
        elif op == 1:
            chars.insert(i, rng.choice(TEXT_POOL))
        elif op == 2 and chars:
            chars[min(i, len(chars) - 1)] = rng.choice(TEXT_POOL)
        elif op == 3:
            chars[i:i] = list(rng.choice(["[" * 2000, "{\"a\":" * 600, "]" * 50, "1" * 400, "-", ".5e",
                                          "\\ud800", "\\u12", "\"\\", "\x00"]))
        else:
            chars = chars[:i]
    return "".join(chars)


def same(a, b):
    """Equality with NaN equal to NaN and types compared (1 is not True, 1.0 is not 1)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def nesting(v):
    """Deepest nesting of lists and dicts in a value (iterative: values may be deep)."""
    deepest, stack = 0, [(v, 1)]
    while stack:
        node, d = stack.pop()
        if isinstance(node, (list, dict)):
            deepest = max(deepest, d)
            stack.extend((c, d + 1) for c in (node if isinstance(node, list) else node.values()))
    return deepest


def outcome(fn, *args, **kwargs):
    try:
        return True, fn(*args, **kwargs)
    except REFUSED + (json.JSONDecodeError,) as e:
        return False, type(e).__name__


# ---- targets ---------------------------------------------------------------------------------

TARGETS = {}


def target(fn):
    TARGETS[fn.__name__] = fn
    return fn


class Context:
    """What a worker prepares once: the module, valid snapshots to mutate, a store."""

    def __init__(self, seed):
        import numpy as np

        import Veskarim as V
        self.V, self.np = V, np
        rng = np.random.default_rng(seed)
        self.hnsw_snaps = []
        for dim, M, metric in ((4, 2, "euclidean"), (8, 5, "cosine"), (3, 16, "euclidean")):
            idx = V.HNSW(dim, M=M, ef_construction=20, metric=metric, seed=int(rng.integers(1000)))
            for v in rng.random((int(rng.integers(0, 40)), dim)):
                idx.insert(v)
            self.hnsw_snaps.append(idx.to_dict())
        self.memory_snaps = []
        for heads, d in ((1, 4), (2, 3)):
            m = V.PerHeadMemory(heads, d, capacity=30, memory_k=3, ef_construction=20, seed=int(rng.integers(1000)))
            m.write(rng.random((1, heads, int(rng.integers(1, 25)), d)), rng.random((1, heads, 25, d)))
            self.memory_snaps.append(m.to_dict())
        self._store = None
        self._pipeline = None

    def pipeline(self):
        """An untrained pipeline with a store and a working folder of its own."""
        if self._pipeline is None:
            import contextlib
            import io
            home = tempfile.mkdtemp(prefix="vk-fuzz-pipe-")
            os.environ["XDG_DATA_HOME"] = home
            os.chdir(home)
            self.session_file = os.path.join(home, "in.json")
            self.pipeline_db = os.path.join(home, "Veskarim", "activity_log.db")
            with contextlib.redirect_stdout(io.StringIO()):
                self._pipeline = self.V.IntegratedPipeline("fz")
        return self._pipeline

    def store(self):
        if self._store is None:
            class Pipeline:
                def _get_num_classes(self):
                    return 3

                def _sanitize_for_storage(self, obj):
                    return obj
            os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="vk-fuzz-")
            self._store = self.V.ModelStorage(Pipeline(), "mem")
            self.db = os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")
        return self._store


@target
def hnsw_restore(ctx, rng):
    V = ctx.V
    snap = mutate(rng, rng.choice(ctx.hnsw_snaps))
    idx = V.HNSW(rng.choice([1, 3, 4, 8]), M=rng.choice([2, 4, 16]))
    ok, _ = outcome(idx._restore, snap)
    q = [rand_float(rng) if rng.random() < 0.1 else rng.random() for _ in range(idx.dim)]
    outcome(idx.search, q, k=rng.randint(0, 12), ef=rng.choice([None, 1, 50, 2**40]))
    if ok:
        again = V.HNSW(idx.dim)
        again._restore(idx.to_dict())
        if again.to_dict() != idx.to_dict():
            raise Mismatch("a restored index does not give back its own snapshot")
        outcome(idx.insert, [rng.random() for _ in range(idx.dim)])


@target
def memory_restore(ctx, rng):
    V, np = ctx.V, ctx.np
    snap = mutate(rng, rng.choice(ctx.memory_snaps))
    m = V.PerHeadMemory(rng.choice([1, 2]), rng.choice([3, 4]), capacity=30, memory_k=3, ef_construction=20)
    outcome(m._restore, snap)
    Q = np.random.default_rng(rng.getrandbits(32)).random((1, m.n_heads, 2, m.head_dim))
    outcome(m.retrieve, Q)
    outcome(m.write, Q, Q)
    outcome(m._evict_and_rebuild, rng.randint(-1, 2))


@target
def json_loads(ctx, rng):
    T = ctx.V._testing
    text = json.dumps(rand_value(rng, json_only=True), allow_nan=True)
    if rng.random() < 0.8:
        text = mutate_text(rng, text)
    ok_ref, ref = outcome(json.loads, text)
    ok, got = outcome(T.json_loads, text)
    if ok_ref and ok and not same(ref, got):
        raise Mismatch(f"json_loads({text[:200]!r}) = {got!r:.200}, json.loads gives {ref!r:.200}")
    # The reader is bounded at 1000 levels of nesting (json.loads goes deeper).
    if ok_ref and not ok and nesting(ref) >= 1000:
        return
    if ok_ref != ok and not (ref == "RecursionError" or got == "RecursionError"):
        raise Mismatch(f"json_loads({text[:200]!r}): ours {'accepts' if ok else 'refuses'} ({got!r:.100}), "
                       f"json.loads {'accepts' if ok_ref else 'refuses'} ({ref!r:.100})")


@target
def json_dumps(ctx, rng):
    T = ctx.V._testing
    value = rand_value(rng, json_only=rng.random() < 0.7)
    sort_keys = rng.random() < 0.5
    indent = rng.choice([None, None, 0, 2])
    ok_ref, ref = outcome(json.dumps, value, sort_keys=sort_keys, indent=indent)
    ok, got = outcome(T.json_dumps, value, sort_keys=sort_keys, indent=indent)
    if ok_ref and ok and ref != got:
        raise Mismatch(f"json_dumps({value!r:.200}) = {got!r:.200}, json.dumps gives {ref!r:.200}")
    if ok and not ok_ref and ref != "RecursionError":
        raise Mismatch(f"json_dumps accepts {value!r:.200}, json.dumps refuses it ({ref})")


@target
def host_values(ctx, rng):
    T = ctx.V._testing
    value = rand_value(rng)
    ok, got = outcome(T.value_roundtrip, value)
    if ok and got is not value and not same(got, value):
        raise Mismatch(f"value_roundtrip changed {value!r:.200} into {got!r:.200}")
    outcome(T.json_roundtrip, value)
    for conv in (T.as_mat, T.as_vec, T.as_nd):
        outcome(conv, value)


def agent(ctx):
    """One agent per worker, over a pipeline stand-in and a private store."""
    if getattr(ctx, "_agent", None) is None:
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        from pipeline_standin import StandInPipeline
        ctx.store()
        p = StandInPipeline()
        with contextlib.redirect_stdout(io.StringIO()):
            ctx._agent = ctx.V.AgentDistributedInference(p, ctx.V.ModelStorage(p, "mem"), "mem")
    return ctx._agent


@target
def agent_frames(ctx, rng):
    """Frames a Python peer writes, signed or not, often damaged, read by the agent."""
    import hashlib
    import hmac
    import socket
    import struct
    a = agent(ctx)
    key = rng.choice([None, "k"])
    msg = rand_value(rng, json_only=True)
    if not isinstance(msg, dict) or rng.random() < 0.1:
        msg = {"v": msg}
    if rng.random() < 0.3:
        msg["arr"] = {"__ndarray__": True, "data": [rand_scalar(rng) for _ in range(rng.randint(0, 6))],
                      "shape": [rng.randint(-1, 6) for _ in range(rng.randint(0, 3))],
                      "dtype": rng.choice(["float64", "int32", "bool", "uint8", "<U3", "object", 5])}
    if key:
        base = json.dumps({k: v for k, v in msg.items() if k != "signature"}, sort_keys=True, default=str).encode()
        msg["signature"] = hmac.new(key.encode(), base, hashlib.sha256).hexdigest()
    body = json.dumps(dict(sorted(msg.items())), default=str).encode()
    damaged = rng.random() < 0.6
    if damaged:
        body = mutate_bytes(rng, body)
    damaged = damaged or rng.random() < 0.1
    frame = struct.pack(">I", len(body) if not damaged or rng.random() < 0.8 else rng.getrandbits(32)) + body
    a.secret_key = key
    x, y = socket.socketpair()
    with x, y:
        y.settimeout(0.2)
        cut = rng.random() < 0.1
        x.sendall(frame[: rng.randint(0, len(frame))] if cut else frame)
        x.shutdown(socket.SHUT_WR)
        with contextlib.redirect_stdout(io.StringIO()):
            got = a._receive_message(y)
    if not damaged and not cut and got is None and nesting(msg) < 500 and all(not isinstance(v, dict) or "__ndarray__" not in v for v in msg.values()):
        raise Mismatch(f"a sound frame was refused: {frame[:200]!r}")


@target
def sanitize_text(ctx, rng):
    sys.path.insert(0, os.path.join(ROOT, "tests", "guards"))
    from test_input_sanitizer import reference  # the rules written with the host's re module
    S = ctx.V.InputSanitizer
    text = rand_text(rng, rng.choice([0, 5, 40, 300]))
    if rng.random() < 0.1:
        text = rand_scalar(rng)
    max_length = rng.choice([10000, 0, 5, 39, 2**63 - 1, -1])
    allow = rng.random() < 0.5
    errors = (ctx.V.SecurityError,) + REFUSED
    try:
        ref = reference(text, max_length=max_length, allow_newlines=allow)
    except errors as e:
        ref = type(e).__name__
    try:
        got = S.sanitize_text(text, max_length=max_length, allow_newlines=allow)
    except errors as e:
        got = type(e).__name__
    if ref != got:
        raise Mismatch(f"sanitize_text({text!r:.200}, {max_length}, {allow}) = {got!r:.200}, reference {ref!r:.200}")


IP_ALPHABET = "0123456789abcdefABCDEF:.%/ x\u0661"


def async_manager(ctx):
    """One async manager per worker, working in a private folder (its audit log goes there)."""
    m = getattr(ctx, "async_manager", None)
    if m is None:
        os.chdir(tempfile.mkdtemp(prefix="vk-fuzz-mgr-"))
        m = ctx.async_manager = ctx.V.PipelineAsyncManager(object(), object(),
                                                            security_level=ctx.V.SecurityLevel.DEVELOPMENT)
    return m


def ip_text(rng, seeds):
    if rng.random() < 0.2:
        return "".join(rng.choice(IP_ALPHABET) for _ in range(rng.randrange(24)))
    text = rng.choice(seeds)
    for _ in range(rng.randint(0, 3)):
        chars = list(text)
        i = rng.randint(0, len(chars))
        if rng.random() < 0.5:
            chars.insert(i, rng.choice(IP_ALPHABET))
        elif chars:
            del chars[min(i, len(chars) - 1)]
        text = "".join(chars)
    return mutate_text(rng, text) if rng.random() < 0.1 else text


@target
def ip_lists(ctx, rng):
    sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
    from test_async_manager_guards import HAND_PICKED, NETS, python_in_list  # ipaddress as the reference
    m = async_manager(ctx)
    ip = ip_text(rng, HAND_PICKED)
    entries = [ip_text(rng, NETS + HAND_PICKED) for _ in range(rng.randrange(4))]
    if rng.random() < 0.3:
        entries.append(ip)
    got, ref = m._ip_in_list(ip, entries), python_in_list(ip, entries)
    if got != ref:
        raise Mismatch(f"_ip_in_list({ip!r}, {entries!r}) = {got}, ipaddress gives {ref}")


@target
def security_state(ctx, rng):
    m = async_manager(ctx)
    V = ctx.V
    base = {"allowed_ips": ["10.0.0.0/8", "::1"], "blocklisted_ips": ["10.0.0.7"], "last_saved": "2024-01-01T00:00:00"}
    text = json.dumps(mutate(rng, base)) if rng.random() < 0.6 else mutate_text(rng, json.dumps(base))
    path = "fuzz_state.json"
    with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
        f.write(text)
    os.chmod(path, 0o600)
    try:
        n = V.PipelineAsyncManager(object(), object(), security_level=V.SecurityLevel.DEVELOPMENT, state_file=path)
    except (V.SecurityError,) + REFUSED:
        return
    # What loaded is a list of texts that ipaddress reads as addresses or networks.
    import ipaddress
    for name in ("allowed_ips", "blocklisted_ips"):
        for e in getattr(n.config, name):
            try:
                ipaddress.ip_network(e, strict=False) if "/" in e else ipaddress.ip_address(e)
            except ValueError:
                raise Mismatch(f"state file {text!r:.200} loaded the {name} entry {e!r}") from None


@target
def number_text(ctx, rng):
    V = ctx.V
    dense = getattr(ctx, "dense", None)
    if dense is None:
        dense = ctx.dense = V.Dense(ctx.np.zeros((2, 2)), 2, 2)
    value = rand_value(rng) if rng.random() < 0.6 else rand_text(rng)
    outcome(dense._sanitize_string_chars, value)


def rand_spec(rng):
    """A format spec of the forms the library prints with: [[fill]align][sign][z][0][width]
    [,][.precision][type], types f e g % d s and none. (Other features of the host's
    format(), such as 'c', 'n', '#', '_' and x/o/b with grouping, are not used.)"""
    spec = ""
    if rng.random() < 0.4:
        spec += (rng.choice(["", "*", "0", "é", " "]) if rng.random() < 0.5 else "") + rng.choice("<>^=")
    spec += rng.choice(["", "", "+", "-", " "]) + rng.choice(["", "", "z"]) + rng.choice(["", "", "0"])
    spec += rng.choice(["", "", str(rng.randint(0, 30))]) + rng.choice(["", "", ","])
    spec += rng.choice(["", "", "." + str(rng.randint(0, 20))]) + rng.choice(["", "f", "e", "g", "%", "d", "s", "F", "E", "G"])
    return spec


@target
def format_spec(ctx, rng):
    T = ctx.V._testing
    spec = rand_spec(rng)
    x = rng.choice([rand_float(rng), rand_int(rng), rand_text(rng, 4)])
    if isinstance(x, int) and not -2**63 <= x < 2**63:  # the hook takes 64-bit integers
        x = float(rng.random())
    try:
        ref = format(x, spec)
    except (ValueError, TypeError, OverflowError) as e:
        ref = type(e).__name__
    try:
        got = T.pyfmt_format(x, spec)
    except (ValueError, TypeError, OverflowError) as e:
        got = type(e).__name__
    if ref != got:
        raise Mismatch(f"format({x!r}, {spec!r}) = {got!r}, Python gives {ref!r}")


@target
def store_readback(ctx, rng):
    s = ctx.store()
    k = rng.randrange(5)
    if k == 0:
        outcome(s._parse_array_string, mutate_text(rng, repr([rng.random() for _ in range(rng.randint(0, 6))])))
    elif k == 1:
        outcome(s._convert_value, rand_value(rng))
    elif k == 2:
        outcome(s._convert_to_arrays, rand_value(rng))
    elif k == 3:
        outcome(s._validate_and_repair, rand_value(rng), None)
    else:
        # A saved model dictionary whose stored text is then damaged in the file.
        model = {"W": [[rng.random() for _ in range(3)] for _ in range(2)], "name": rand_text(rng, 5),
                 "n": rand_int(rng) if rng.random() < 0.5 else 3}
        outcome(s.save_model_dict, "mem", model)
        con = sqlite3.connect(ctx.db)
        try:
            for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall():
                cols = [c[1] for c in con.execute(f"PRAGMA table_info({table})") if c[2].upper() == "TEXT"]
                for col in cols:
                    for rowid, val in con.execute(f"SELECT rowid, {col} FROM {table}").fetchall():
                        if isinstance(val, str) and rng.random() < 0.5:
                            con.execute(f"UPDATE {table} SET {col}=? WHERE rowid=?", (mutate_text(rng, val), rowid))
            con.commit()
        finally:
            con.close()
        for load in (s.load_model_dict, s.load_transformer_dict, s._load_node_dict, s.load_agent_id):
            outcome(load, "mem")
        outcome(s.load_peer_request_dict, "mem", rand_text(rng, 3))
        outcome(s.memory_retrieval, "mem", rng.choice([None, "Peer", "model", rand_text(rng, 3)]), False)


def rand_entry_part(rng):
    """One side of a memory entry: mostly numbers in lists (rectangular or
    ragged, now and then not finite), sometimes a text or anything at all."""
    r = rng.random()
    if r < 0.15:
        return rand_value(rng, json_only=True)
    if r < 0.3:
        return rng.choice(["work", "[0.5, 0.5]", "0.1,0.9", "[nan, 1]", "", "[[1, 2], [3]]", rand_text(rng)])
    rows, cols = rng.randint(0, 3), rng.randint(0, 4)

    def num():
        return rand_float(rng) if rng.random() < 0.05 else round(rng.random(), 3)
    block = [[num() for _ in range(cols if rng.random() < 0.8 else rng.randint(0, 4))] for _ in range(rows)]
    return block[0] if block and rng.random() < 0.3 else block


def rand_memory(rng):
    keys = ["TW", "MW", "TP", "MP", "TWx", "supervised_memory", rand_text(rng, 3)]
    memory = {}
    for k in rng.sample(keys, rng.randint(1, len(keys))):
        if rng.random() < 0.85:
            entry = [rand_entry_part(rng) for _ in range(rng.choice([2, 2, 2, 1, 3]))]
        else:
            entry = rand_value(rng, json_only=True)
        memory[k] = entry
    return memory


def gates_read(ctx, pipe, rng):
    """Both memory gates on a query; a gate that fails on a memory that came in
    through a checked road is a finding."""
    np = ctx.np
    x = np.array([[rng.randint(0, 5) for _ in range(3)]])
    x2 = np.array([[rng.random() for _ in range(2)]])
    for gate in (pipe.model_memory_gate, pipe.model_probability_gate):
        try:
            gate(x, x2)
        except REFUSED as e:
            raise Mismatch(f"{gate.__name__} failed on {dict(pipe.memory)!r:.300}: {type(e).__name__}: {e}") from e


def quiet(fn):
    """A target whose library lines (many per input) are dropped."""
    import contextlib
    import functools
    import io

    @functools.wraps(fn)
    def run(ctx, rng):
        with contextlib.redirect_stdout(io.StringIO()):
            return fn(ctx, rng)
    return run


@target
@quiet
def memory_import(ctx, rng):
    pipe = ctx.pipeline()
    pipe.memory = {}
    doc = {"session_id": "f", "session_name": "f", "timestamp": "t", "memories": rand_memory(rng)}
    text = json.dumps(doc, allow_nan=True)
    if rng.random() < 0.3:
        text = mutate_text(rng, text)
    with open(ctx.session_file, "w", encoding="utf-8", errors="surrogatepass") as f:
        f.write(text)
    ok, _ = outcome(pipe.session_automation.import_session, ctx.session_file)
    if ok:
        gates_read(ctx, pipe, rng)


@target
@quiet
def memory_readback(ctx, rng):
    pipe = ctx.pipeline()
    name = "fz"
    ok, _ = outcome(pipe.storage.save_model_dict, name, rand_memory(rng), type="Pipeline", model_type="prediction")
    if not ok:
        return
    if rng.random() < 0.3:
        con = sqlite3.connect(ctx.pipeline_db)
        try:
            for rowid, val in con.execute("SELECT rowid, model_data FROM model_storage WHERE memory_name = ?",
                                          (name,)).fetchall():
                if isinstance(val, str):
                    con.execute("UPDATE model_storage SET model_data=? WHERE rowid=?", (mutate_text(rng, val), rowid))
            con.commit()
        finally:
            con.close()
    ok, again = outcome(ctx.V.IntegratedPipeline, name)
    if ok:
        gates_read(ctx, again, rng)


def mutate_bytes(rng, data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(6)
        i = rng.randint(0, len(b))
        if op == 0 and b:
            b[min(i, len(b) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1 and b:
            b[min(i, len(b) - 1)] = rng.choice([0, 1, 0x7F, 0x80, 0xFF])
        elif op == 2 and len(b) >= i + 8:
            # a length or count field: small, huge or negative
            b[i:i + 8] = rng.choice([0, 1, 2**31, 2**63 - 1, 2**64 - 1, rng.randrange(2**16)]).to_bytes(8, "little")
        elif op == 3:
            del b[i:i + rng.randint(1, 64)]
        elif op == 4:
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 32)))
        else:
            b = b[:i]
    return bytes(b)


def model_forms(ctx):
    """Valid binary forms of each model class, made once per worker."""
    if not hasattr(ctx, "forms"):
        V, np = ctx.V, ctx.np
        rng = np.random.default_rng(0)
        X = rng.normal(size=(12, 4))
        mlp = V.MLP()
        mlp.add(V.Dense(X, 4, 5, "relu"))
        mlp.add(V.Dense(X, 5, 3))
        cell = V.LSTMCell(3, 4, seed=1)
        net = V.LSTMNetwork(None, 3, 4, 2, seed=1)
        eng = V.LSTMEngine(None, net, dropout=0.2, n_samples=3)
        idx = V.HNSW(4, seed=1)
        for v in rng.random((10, 4)):
            idx.insert(v)
        mem = V.PerHeadMemory(2, 3, capacity=10, seed=1)
        mem.write(rng.random((1, 2, 5, 3)), rng.random((1, 2, 5, 3)))
        models = [V.Dense(X, 4, 3, "sigmoid"), mlp, cell, net, eng, idx, mem,
                  V.Transformer(20, d_model=8, n_heads=2, num_classes=3),
                  V.KNNAugmentedTransformer(20, d_model=8, n_heads=2, num_classes=3, memory_k=2)]
        ctx.forms = [(type(m), m.__getstate__()[0]) for m in models]
    return ctx.forms


def use_model(ctx, m, rng):
    np = ctx.np
    V = ctx.V
    ids = np.array([[1, 2, 3, 0]])
    calls = {V.Dense: lambda: m.forward(np.ones((2, m.W.shape[0])), 0.0),
             V.MLP: lambda: m.prediction(np.ones((2, 4))),
             V.LSTMCell: lambda: m.forward(np.ones((5, 3))),
             V.LSTMNetwork: lambda: m.forward(np.ones((5, 3))),
             V.LSTMEngine: lambda: m.predict(np.ones((5, 3))),
             V.HNSW: lambda: m.search([0.5] * m.dim, 3),
             V.PerHeadMemory: lambda: m.retrieve(np.ones((1, 2, 2, 3))),
             V.Transformer: lambda: m.predict(ids),
             V.KNNAugmentedTransformer: lambda: m.predict(ids)}
    outcome(calls[type(m)])
    outcome(m.__getstate__)


@target
def binary_forms(ctx, rng):
    cls, state = rng.choice(model_forms(ctx))
    obj = cls.__new__(cls)
    ok, _ = outcome(obj.__setstate__, (mutate_bytes(rng, state),))
    if ok:
        use_model(ctx, obj, rng)


def trained_pipeline(ctx):
    """A small pipeline trained once per worker, its weight snapshot (with the
    prediction state) in its store file, and that snapshot's JSON text."""
    if getattr(ctx, "_trained", None) is None:
        import contextlib
        import io
        ctx.store()  # a private data folder
        V = ctx.V
        texts = ["write the report", "lunch with the team", "debug the server", "coffee break chat",
                 "email the client", "music and a game", "review the code", "walk in the park"] * 2
        labels = ["work", "break"] * 8
        p = V.IntegratedPipeline(memory_name="fuzz-state")
        p.autonomous = True
        p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 10, 1, 1
        p.transformer_d_model, p.transformer_heads = 8, 2
        with contextlib.redirect_stdout(io.StringIO()):
            p.train(texts, [0 if x == "work" else 1 for x in labels])
            p.transformer_utilities(datasets=list(zip(texts, labels)), rules=[])
        con = sqlite3.connect(ctx.db)
        try:
            (snap,) = con.execute("SELECT weights FROM weight_storage WHERE memory_name = 'fuzz-state' AND "
                                  "is_active = 1 AND model_type = 'Pipeline' ORDER BY id DESC").fetchone()
        finally:
            con.close()
        ctx._trained = (p, texts, json.loads(snap))
    return ctx._trained


@target
def prediction_state(ctx, rng):
    """The weight snapshot's prediction state damaged in the store file, then
    loaded: refused or restored whole, never a crash, and the pipeline still
    answers or refuses with an error."""
    import contextlib
    import io
    p, texts, snap = trained_pipeline(ctx)
    damaged = dict(snap)
    for key in ("vocab", "tfidf", "dense_network", "mlp", "reverse_map", "label_map", "confidence_threshold",
                "temperature", "vocab_size"):
        if key in damaged and rng.random() < 0.4:
            value = damaged[key]
            if isinstance(value, str) and rng.random() < 0.7:
                damaged[key] = mutate_text(rng, value) if rng.random() < 0.5 else value[:rng.randrange(len(value) + 1)]
            else:
                damaged[key] = mutate(rng, value) if rng.random() < 0.8 else rand_value(rng, json_only=True)
    con = sqlite3.connect(ctx.db)
    try:
        con.execute("UPDATE weight_storage SET weights = ? WHERE memory_name = 'fuzz-state' AND is_active = 1 AND "
                    "model_type = 'Pipeline'", (json.dumps(damaged, allow_nan=True),))
        con.commit()
    finally:
        con.close()
    with contextlib.redirect_stdout(io.StringIO()):
        outcome(p.storage.load_weights, "fuzz-state")
        outcome(p.mlp_predict, texts[:3])
        outcome(p.prediction_batch, texts[:3])


@target
def npz_read(ctx, rng):
    import io
    np = ctx.np
    arrays = {}
    for k in range(rng.randint(0, 3)):
        dtype = rng.choice(["<f8", "<f4", "<i8", "|u1", ">i4", "<c16", "|b1"])
        shape = tuple(rng.randint(0, 4) for _ in range(rng.randint(0, 3)))
        a = (np.arange(int(np.prod(shape))) % 7).astype(dtype).reshape(shape)
        arrays[f"a{k}"] = np.asfortranarray(a) if rng.random() < 0.3 else a
    buf = io.BytesIO()
    (np.savez_compressed if rng.random() < 0.5 else np.savez)(buf, **arrays)
    data = mutate_bytes(rng, buf.getvalue()) if rng.random() < 0.9 else buf.getvalue()
    ok, got = outcome(ctx.V._testing.npz_read, data)
    if not ok:
        return
    try:
        with np.load(io.BytesIO(data), allow_pickle=False) as z:
            ref = {k: z[k] for k in z.files}
    except Exception:
        return  # numpy refuses what the reader took: leniency, not a fault
    if list(got) != list(ref) or any(not np.array_equal(got[k], ref[k], equal_nan=True) for k in ref):
        raise Mismatch("the archive reader gives other arrays than numpy.load")


@target
def answer_cache(ctx, rng):
    V, np = ctx.V, ctx.np
    s = ctx.store()

    class Pipeline:
        memory_name = "mem"
        storage = s
        confidence_threshold = 0.45

        def QVR_Encoder(self, x):
            return 0.2

    p = Pipeline()
    c = V.AccurateAnswerCache(p, max_size=5)
    for i in range(rng.randint(1, 4)):
        outcome(c.add_verified, np.ones(4) * i, [i, i + 1], f"label {i}", 0.9, i % 3)
    con = sqlite3.connect(ctx.db)
    try:
        for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall():
            for col in [c_[1] for c_ in con.execute(f"PRAGMA table_info({table})")]:
                for rowid, val in con.execute(f"SELECT rowid, {col} FROM {table}").fetchall():
                    if rng.random() < 0.5:
                        if isinstance(val, str):
                            con.execute(f"UPDATE {table} SET {col}=? WHERE rowid=?", (mutate_text(rng, val), rowid))
                        elif isinstance(val, bytes):
                            con.execute(f"UPDATE {table} SET {col}=? WHERE rowid=?", (mutate_bytes(rng, val), rowid))
        con.commit()
    finally:
        con.close()
    outcome(s.load_accurate_cache, "mem")
    ok, again = outcome(V.AccurateAnswerCache, p, max_size=5)  # reloads the snapshot
    if ok:
        outcome(again.lookup, np.ones(4), [1, 2])
        outcome(again.add_verified, np.ones(4), [7, 8], "new", 0.5, 1)


# ---- worker, replay and driver ---------------------------------------------------------------

def input_rng(seed, i):
    return random.Random(f"{seed}:{i}")


def worker(name, seed, seconds, status_path):
    ctx = Context(seed)
    fn = TARGETS[name]
    fd = os.open(status_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        os.pwrite(fd, f"{i:012d}".encode(), 0)
        try:
            fn(ctx, input_rng(seed, i))
        except Mismatch as e:
            print(f"MISMATCH {name} seed={seed} iteration={i}: {e}", flush=True)
            os._exit(3)
        except REFUSED + (ctx.V.SecurityError,):
            pass
        except Exception:
            print(f"UNEXPECTED {name} seed={seed} iteration={i}:\n{traceback.format_exc()}", flush=True)
            os._exit(4)
        i += 1
    os.pwrite(fd, f"{i:012d}".encode(), 0)
    os.close(fd)
    print(f"DONE {i}", flush=True)
    os._exit(0)


def replay(name, seed, i):
    ctx = Context(seed)
    TARGETS[name](ctx, input_rng(seed, i))
    print("replayed without a crash")


def drive(args):
    names = args.targets.split(",") if args.targets else list(TARGETS)
    out_dir = os.path.join(ROOT, "build", "fuzz")
    os.makedirs(out_dir, exist_ok=True)
    end = time.monotonic() + args.seconds
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    runs = {n: 0 for n in names}
    findings = []
    print(f"[=] fuzzing {len(names)} targets for {args.seconds:.0f} s, first seed {seed}", flush=True)
    while time.monotonic() < end:
        for name in names:
            left = end - time.monotonic()
            if left <= 1:
                break
            status = os.path.join(out_dir, f"{name}.status")
            cmd = [sys.executable, os.path.abspath(__file__), "--worker", name, "--seed", str(seed),
                   "--seconds", str(min(args.slice, left))]
            try:
                p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=min(args.slice, left) + 120)
                rc, stdout, stderr = p.returncode, p.stdout, p.stderr
            except subprocess.TimeoutExpired as e:
                rc, stdout, stderr = "hang", e.stdout or "", e.stderr or ""
            try:
                with open(status) as f:
                    it = int(f.read().strip() or 0)
            except (OSError, ValueError):
                it = 0
            if rc == 0:
                runs[name] += int(stdout.split()[-1]) if stdout.split() else it
            else:
                runs[name] += it
                kind = {3: "mismatch", 4: "unexpected error"}.get(rc, f"crash (status {rc})")
                report = os.path.join(out_dir, f"{name}-{seed}-{it}.txt")
                with open(report, "w") as f:
                    f.write(f"{kind}\nreplay: python tools/fuzz.py --replay {name} {seed} {it}\n\n"
                            f"{stdout[-5000:]}\n{stderr[-20000:]}")
                findings.append((name, kind, seed, it, report))
                print(f"[!] {name}: {kind} at seed {seed}, iteration {it} -> {report}", flush=True)
            seed += 1
    print("[=] inputs tried: " + ", ".join(f"{n} {c}" for n, c in runs.items()), flush=True)
    if findings:
        print(f"[!] {len(findings)} finding(s); reports in {out_dir}")
        return 1
    print("[+] no crash, no mismatch")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600.0)
    ap.add_argument("--slice", type=float, default=20.0, help="seconds per child process")
    ap.add_argument("--targets", default="")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--worker")
    ap.add_argument("--replay", nargs=3, metavar=("TARGET", "SEED", "ITERATION"))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.seed, args.seconds, os.path.join(ROOT, "build", "fuzz", f"{args.worker}.status"))
    if args.replay:
        replay(args.replay[0], int(args.replay[1]), int(args.replay[2]))
        return 0
    return drive(args)


if __name__ == "__main__":
    sys.exit(main())
