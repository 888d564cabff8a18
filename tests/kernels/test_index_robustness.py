"""Hostile values against the graph index, the per-head memory and their snapshots:
clear errors, nothing half-stored, no crash (crash-prone cases run in a subprocess)."""
import os

import numpy as np
import pytest

import Veskarim as V

# Set by tools/sanitize.sh for its runs.
SANITIZED = bool(os.environ.get("VESKARIM_SANITIZER"))


def output(proc):
    """The snippet's own output lines (the import's two status lines left out)."""
    assert proc.returncode == 0, proc.stderr[-2000:]
    return [line for line in proc.stdout.splitlines() if not line.startswith("[=] ")]


@pytest.mark.parametrize("M", [2**63 - 1, 2**62, 2**31, 2**30 + 1, 1, 0, -5])
def test_out_of_range_M_is_refused_before_anything_is_built(M):
    with pytest.raises(ValueError, match="M must be at"):
        V.HNSW(4, M=M)
    idx = V.HNSW(4, M=4)
    with pytest.raises(ValueError, match="M must be at"):
        idx.M = M
    assert idx.M == 4


def test_huge_ef_construction_builds_a_searchable_graph():
    rng = np.random.default_rng(0)
    data = rng.random((60, 4), dtype=np.float32)
    idx = V.HNSW(4, ef_construction=2**62, seed=3)
    for v in data:
        idx.insert(v)
    assert [idx.search(v, k=1, ef=2**62)[0][0] for v in data] == list(range(len(data)))


# A first insert whose layer-0 links need about 8 GB, under a 1 GB address-space
# limit: MemoryError, and the index is exactly as before (no stray vector, same
# generator state), so later searches and snapshots stay consistent.
MEMORY_ERROR = r"""
import resource
import Veskarim as V
idx = V.HNSW(4, M=2**30, seed=7)
before = idx.to_dict()
vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, resource.RLIM_INFINITY))
try:
    idx.insert([1.0, 2.0, 3.0, 4.0])
except MemoryError:
    print("MemoryError")
print(idx.to_dict() == before, len(idx.vectors), idx.entry_point, idx.search([1.0, 2.0, 3.0, 4.0]))
"""


@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work with a sanitizer's shadow memory")
def test_failed_insert_leaves_the_index_unchanged(run_python):
    assert " ".join(output(run_python(MEMORY_ERROR))).split() == ["MemoryError", "True", "0", "-1", "[]"]


# The memory's indices are live objects the host can change; the memory must stay
# consistent (no read past its buffers) whatever was done to them.
OUTSIDE_CHANGES = r"""
import numpy as np
import Veskarim as V
rng = np.random.default_rng(1)

def filled():
    m = V.PerHeadMemory(1, 4, capacity=50, memory_k=3, seed=5)
    m.write(rng.random((1, 1, 20, 4)), rng.random((1, 1, 20, 4)))
    return m

m = filled()
m.indices[0]._restore(V.HNSW(4).to_dict())          # emptied from outside
m._evict_and_rebuild(0)
K, Vm, mask = m.retrieve(rng.random((1, 1, 2, 4)))
print(m._count, len(m.values[0]), float(mask.sum()))

m = filled()
m.indices[0].insert(np.ones(4))                      # a key without a value
m._evict_and_rebuild(0)
print(m._count, len(m.values[0]), len(m.indices[0].vectors))

m = filled()
m.indices[0]._restore(V.HNSW(8).to_dict())           # other key length
try:
    m._evict_and_rebuild(0)
except ValueError as e:
    print("ValueError")
print(m._count, float(m.retrieve(rng.random((1, 1, 2, 4)))[2].sum()))
"""


def test_per_head_memory_survives_changes_to_its_exposed_indices(run_python):
    assert output(run_python(OUTSIDE_CHANGES)) == ["[0] 0 0.0", "[15] 15 15", "ValueError", "[20] 0.0"]


@pytest.mark.parametrize("seed, heads", [(2**63 - 1, 2), (2**63 - 3, 4)])
def test_head_seeds_that_leave_64_bits_are_refused(seed, heads):
    with pytest.raises(ValueError, match="64-bit"):
        V.PerHeadMemory(heads, 4, seed=seed)


def test_head_seeds_up_to_the_top_of_the_range_are_kept():
    m = V.PerHeadMemory(3, 4, seed=2**63 - 3)
    assert m._head_seeds == [2**63 - 3, 2**63 - 2, 2**63 - 1]


# Snapshot restores and JSON conversions of cyclic or very deeply nested values.
HOSTILE_TREES = r"""
import Veskarim as V
from Veskarim import _testing as T

def cyclic_list():
    l = [1.0]
    l.append(l)
    return l

def cyclic_dict():
    d = {}
    d["a"] = d
    return d

def deep(n):
    v = [1.0]
    for _ in range(n):
        v = [v]
    return v

snap = V.HNSW(2).to_dict()
mem = V.PerHeadMemory(1, 2).to_dict()
cases = {
    "hnsw vectors cyclic": lambda: V.HNSW(2)._restore({**snap, "vectors": [cyclic_list()]}),
    "hnsw vectors deep": lambda: V.HNSW(2)._restore({**snap, "vectors": deep(200000)}),
    "hnsw snapshot cyclic": lambda: V.HNSW(2)._restore(cyclic_dict()),
    "memory values deep": lambda: V.PerHeadMemory(1, 2)._restore({**mem, "values": deep(200000)}),
    "memory indices cyclic": lambda: V.PerHeadMemory(1, 2)._restore({**mem, "indices": cyclic_list()}),
    "json cyclic": lambda: T.json_roundtrip(cyclic_list()),
    "json deep": lambda: T.json_roundtrip(deep(200000)),
}
for name, call in cases.items():
    try:
        call()
        print(name, "accepted")
    except (ValueError, TypeError, RecursionError) as e:
        print(name, type(e).__name__)
print(T.json_roundtrip(deep(900)) == deep(900))
"""


def test_cyclic_and_deep_values_are_refused_without_a_crash(run_python):
    lines = output(run_python(HOSTILE_TREES))
    assert lines[-1] == "True"
    verdicts = dict(line.rsplit(" ", 1) for line in lines[:-1])
    assert len(verdicts) == 7 and "accepted" not in verdicts.values(), verdicts


@pytest.mark.parametrize("where", ["metric", "key", "nested"])
def test_texts_with_lone_surrogates_in_a_snapshot_are_refused(where):
    snap = V.HNSW(2).to_dict()
    if where == "metric":
        snap["metric"] = "euclid\ud800"
    elif where == "key":
        snap["\udfff"] = 1
    else:
        snap["vectors"] = [{"\ud800": 1.0}]
    with pytest.raises(ValueError):  # UnicodeEncodeError, not a casting failure
        V.HNSW(2)._restore(snap)
