import json

import numpy as np
import pytest

import Veskarim as V


def kv(batch, heads, seq, d, start=0):
    """Keys numbered by write position (key[0] = position) and values tied to them."""
    n = batch * heads * seq
    K = np.zeros((batch, heads, seq, d))
    K[..., 0] = np.arange(start, start + n).reshape(batch, heads, seq)
    K[..., 1:] = np.random.default_rng(start).normal(size=(batch, heads, seq, d - 1))
    return K, 2.0 * K + 1.0


def check_invariants(mem):
    snap = mem.to_dict()
    for h in range(mem.n_heads):
        idx = mem.indices[h]
        assert mem._count[h] == len(mem.values[h]) == len(idx.vectors) == len(snap["values"][h])
        assert mem._count[h] < mem.capacity or mem.capacity == 0
        if mem._count[h]:
            # Keys and values stay in lockstep: value i belongs to key i.
            np.testing.assert_allclose(np.array(mem.values[h]), 2.0 * idx.vectors.astype(np.float64) + 1.0, rtol=1e-6, atol=1e-6)


def test_new_memory_snapshot_and_zero_readout():
    mem = V.PerHeadMemory(2, 4)
    K_mem, V_mem, mask = mem.retrieve(np.ones((1, 2, 3, 4)))
    assert K_mem.shape == V_mem.shape == (1, 2, 3, 8, 4) and mask.shape == (1, 2, 3, 8)
    assert K_mem.dtype == V_mem.dtype == mask.dtype == np.float32
    assert not (K_mem.any() or V_mem.any() or mask.any())
    snap = mem.to_dict()
    assert list(snap) == ["n_heads", "head_dim", "capacity", "k", "metric", "evict_batch", "seed", "head_seeds",
                          "indices", "values", "count"]
    assert {k: snap[k] for k in ["n_heads", "head_dim", "capacity", "k", "metric", "evict_batch", "seed",
                                 "head_seeds", "values", "count"]} == {
        "n_heads": 2, "head_dim": 4, "capacity": 4000, "k": 8, "metric": "euclidean", "evict_batch": 400,
        "seed": 42, "head_seeds": [42, 43], "values": [[], []], "count": [0, 0]}
    assert [i["seed"] for i in snap["indices"]] == [42, 43]
    assert mem.hnsw_arch.to_dict() == mem.indices[0].to_dict()
    seedless = V.PerHeadMemory(2, 4, seed=None).to_dict()
    assert seedless["seed"] is None and seedless["head_seeds"] == [None, None]


@pytest.mark.parametrize("capacity, fraction, batch", [(4000, 0.1, 400), (8000, 0.1, 800), (5, 0.1, 1), (10, 0.1, 1), (50, 0.5, 25)])
def test_evict_batch(capacity, fraction, batch):
    assert V.PerHeadMemory(1, 2, capacity=capacity, evict_fraction=fraction).evict_batch == batch


@pytest.mark.parametrize(
    "positions, kept",
    [
        (10, list(range(1, 10))),   # fills, then forgets the oldest
        (15, list(range(6, 15))),   # the newest positions are kept, the oldest evicted as the head fills
        (4, list(range(4))),
    ],
)
def test_write_and_eviction_keep_the_newest_entries(positions, kept):
    mem = V.PerHeadMemory(1, 3, capacity=10, seed=1)
    K, Vv = kv(positions, 1, 1, 3)
    mem.write(K, Vv)
    assert mem.indices[0].vectors[:, 0].tolist() == kept
    check_invariants(mem)


def test_full_head_still_accepts_new_entries_and_capacity_zero_stores_nothing():
    mem = V.PerHeadMemory(2, 3, capacity=10, seed=1)
    mem.write(*kv(3, 2, 3, 3))
    mem.capacity = 5  # both heads now hold more than the capacity
    mem.write(*kv(1, 2, 1, 3, start=100))
    for h in range(2):
        assert mem.indices[h].vectors[-1, 0] == 100 + h
    check_invariants(mem)
    empty = V.PerHeadMemory(1, 3, capacity=0)
    empty.write(*kv(2, 1, 2, 3))
    assert empty._count == [0] and not empty.retrieve(np.ones((1, 1, 1, 3)))[2].any()


def test_retrieve_nearest_first_with_matching_values_and_separate_heads():
    rng = np.random.default_rng(3)
    mem = V.PerHeadMemory(3, 5, capacity=1000, memory_k=4, seed=7)
    K = rng.normal(size=(2, 2, 40, 5))  # heads 0 and 1 only
    mem.write(K, 2.0 * K + 1.0)
    mem.write(K[:, :, :2] + 10.0, 2.0 * (K[:, :, :2] + 10.0) + 1.0)
    few = V.PerHeadMemory(1, 5, memory_k=4)
    few.write(K[:1, :1, :2], K[:1, :1, :2])
    Q = rng.normal(size=(2, 3, 6, 5))
    K_mem, V_mem, mask = mem.retrieve(Q)
    for h in range(2):
        stored = mem.indices[h].vectors.astype(np.float64)
        for b in range(2):
            for s in range(6):
                d = np.linalg.norm(stored - Q[b, h, s].astype(np.float32), axis=1)
                np.testing.assert_allclose(K_mem[b, h, s], stored[np.argsort(d, kind="stable")[:4]], rtol=1e-6)
    np.testing.assert_allclose(V_mem, (2.0 * K_mem + 1.0) * mask[..., None], rtol=1e-5, atol=1e-5)
    assert mask[:, :2].all() and not mask[:, 2].any() and not K_mem[:, 2].any()
    assert few.retrieve(Q[:, :1])[2].sum(axis=-1).tolist() == [[[2.0] * 6], [[2.0] * 6]]
    check_invariants(mem)


def test_parallel_retrieve_matches_each_heads_own_search():
    rng = np.random.default_rng(4)
    mem = V.PerHeadMemory(4, 8, capacity=5000, memory_k=6, seed=3)
    K = rng.normal(size=(1, 4, 600, 8))
    mem.write(K, K)
    Q = rng.normal(size=(5, 4, 20, 8))  # enough work to search the heads side by side
    K_mem, _, mask = mem.retrieve(Q)
    for h in range(4):
        idx = mem.indices[h]
        for b in range(5):
            for s in range(0, 20, 7):
                ids = [i for i, _ in idx.search(Q[b, h, s], k=6, ef=50)]
                np.testing.assert_array_equal(K_mem[b, h, s], idx.vectors[ids])
    assert mask.all()


@pytest.mark.parametrize("metric,n,exact", [
    ("euclidean", 3000, True),    # a scan of every key below a few thousand entries
    ("cosine", 3000, True),
    ("euclidean", 4500, False),   # the graph search above
])
def test_retrieve_finds_the_exact_neighbours_of_small_heads(metric, n, exact):
    rng = np.random.default_rng(5)
    mem = V.PerHeadMemory(2, 6, capacity=10000, memory_k=5, metric=metric)
    K = rng.normal(size=(1, 2, n, 6))
    mem.write(K, K)
    Q = rng.normal(size=(3, 2, 7, 6))
    K_mem, V_mem, mask = mem.retrieve(Q)
    assert mask.all()
    np.testing.assert_allclose(V_mem, K_mem, rtol=1e-6)
    found = total = 0
    for h in range(2):
        stored = mem.indices[h].vectors.astype(np.float64)
        for b in range(3):
            for s in range(7):
                q = Q[b, h, s].astype(np.float32).astype(np.float64)
                if metric == "euclidean":
                    d = np.linalg.norm(stored - q, axis=1)
                else:
                    d = 1 - stored @ q / (np.linalg.norm(stored, axis=1) * np.linalg.norm(q) + 1e-12)
                want = stored[np.argsort(d, kind="stable")[:5]]
                if exact:
                    np.testing.assert_allclose(K_mem[b, h, s], want, rtol=1e-6)
                found += sum(any(np.allclose(k, w, rtol=1e-6) for k in K_mem[b, h, s]) for w in want)
                total += 5
    assert found / total >= 0.9


def test_head_zero_rebuild_leaves_hnsw_arch_behind():
    mem = V.PerHeadMemory(1, 3, capacity=4, seed=5)
    mem.write(*kv(4, 1, 1, 3))
    assert mem.hnsw_arch is not mem.indices[0]
    assert len(mem.hnsw_arch.vectors) == 4 and len(mem.indices[0].vectors) == 3
    assert mem.indices[0].seed is None


@pytest.mark.parametrize(
    "K, Vv",
    [
        (np.ones((2, 2, 3)), np.ones((2, 2, 3))),
        (np.ones((1, 3, 2, 4)), np.ones((1, 3, 2, 4))),  # more heads than the memory has
        (np.ones((1, 2, 2, 5)), np.ones((1, 2, 2, 5))),  # keys of the wrong length
        (np.ones((1, 2, 2, 4)), np.ones((1, 2, 1, 4))),  # a value missing for a key
        (np.ones((1, 2, 2, 4)), np.ones((1, 2, 2, 3))),  # values of the wrong length
        (np.full((1, 2, 2, 4), np.nan), np.ones((1, 2, 2, 4))),
    ],
)
def test_bad_writes_store_nothing(K, Vv):
    mem = V.PerHeadMemory(2, 4, capacity=10)
    mem.write(*kv(1, 2, 2, 4))
    before = mem.to_dict()
    with pytest.raises(ValueError):
        mem.write(K, Vv)
    assert mem.to_dict() == before


def test_bad_construction_and_queries():
    for kwargs in (dict(n_heads=0, head_dim=4), dict(n_heads=2, head_dim=0), dict(n_heads=2, head_dim=4, M=1)):
        with pytest.raises(ValueError):
            V.PerHeadMemory(**kwargs)
    mem = V.PerHeadMemory(2, 4)
    mem.write(*kv(1, 2, 2, 4))
    for Q in (np.ones((2, 4)), np.ones((1, 3, 1, 4)), np.ones((1, 2, 1, 5))):
        with pytest.raises(ValueError):
            mem.retrieve(Q)


def test_snapshot_round_trip():
    rng = np.random.default_rng(6)
    mem = V.PerHeadMemory(2, 4, capacity=30, memory_k=5, seed=11)
    for _ in range(3):
        K = rng.normal(size=(2, 2, 7, 4))
        mem.write(K, 2.0 * K + 1.0)
    check_invariants(mem)
    snap = json.loads(json.dumps(mem.to_dict(), allow_nan=False))
    other = V.PerHeadMemory(2, 4, seed=0)
    other._restore(snap)
    assert other.to_dict() == mem.to_dict()
    Q = rng.normal(size=(2, 2, 3, 4))
    for a, b in zip(mem.retrieve(Q), other.retrieve(Q)):
        np.testing.assert_array_equal(a, b)
    snap["count"][0] += 1
    with pytest.raises(ValueError):
        other._restore(snap)
