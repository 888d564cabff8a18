import heapq
import json
import math
import random
import threading

import numpy as np
import pytest

import Veskarim as V


class RefHNSW:
    """A plain-Python index following the same rules (heapq heaps, ordered link lists)."""

    def __init__(self, M=16, ef_construction=100, seed=None):
        self.M, self.M0, self.mL, self.efc = M, 2 * M, 1.0 / math.log(M), ef_construction
        self.rng = random.Random(seed)
        self.vectors, self.neighbors, self.levels = [], [], []
        self.entry, self.max_level = -1, -1

    def dist(self, a, b):
        return float(np.sqrt(np.sum((a - b) ** 2, dtype=np.float32)))

    def search_layer(self, q, eps, ef, layer):
        visited = set(eps)
        C = [(self.dist(q, self.vectors[e]), e) for e in eps]
        heapq.heapify(C)
        W = [(-d, e) for d, e in C]
        heapq.heapify(W)
        while C:
            dc, c = heapq.heappop(C)
            if dc > -W[0][0] and len(W) >= ef:
                break
            for e in self.neighbors[c][layer]:
                if e in visited:
                    continue
                visited.add(e)
                de = self.dist(q, self.vectors[e])
                if de < -W[0][0] or len(W) < ef:
                    heapq.heappush(C, (de, e))
                    heapq.heappush(W, (-de, e))
                    if len(W) > ef:
                        heapq.heappop(W)
        return [(-d, e) for d, e in W]

    def select(self, cands, m):
        sel = []
        for d, c in sorted(cands):
            if len(sel) >= m:
                break
            if all(not (self.dist(self.vectors[c], self.vectors[s]) < d) for s in sel):
                sel.append(c)
        return sel

    def prune(self, node, layer):
        m = self.M0 if layer == 0 else self.M
        links = self.neighbors[node][layer]
        if len(links) > m:
            cands = [(self.dist(self.vectors[node], self.vectors[n]), n) for n in links]
            self.neighbors[node][layer] = self.select(cands, m)

    def insert(self, v):
        v = np.asarray(v, np.float32)
        i = len(self.vectors)
        level = int(-math.log(self.rng.random()) * self.mL)
        self.vectors.append(v)
        self.neighbors.append([[] for _ in range(level + 1)])
        self.levels.append(level)
        if self.entry == -1:
            self.entry, self.max_level = i, level
            return i
        ep = [self.entry]
        for lc in range(self.max_level, level, -1):
            ep = [min(self.search_layer(v, ep, 1, lc))[1]]
        for lc in range(min(level, self.max_level), -1, -1):
            W = self.search_layer(v, ep, self.efc, lc)
            chosen = self.select(W, self.M0 if lc == 0 else self.M)
            self.neighbors[i][lc] = list(chosen)
            for n in chosen:
                if i not in self.neighbors[n][lc]:
                    self.neighbors[n][lc].append(i)
                self.prune(n, lc)
            ep = [e for _, e in W]
        if level > self.max_level:
            self.max_level, self.entry = level, i
        return i

    def search(self, q, k=5, ef=None):
        if self.entry == -1:
            return []
        q = np.asarray(q, np.float32)
        ef = ef or max(self.efc, k)
        ep = [self.entry]
        for lc in range(self.max_level, 0, -1):
            ep = [min(self.search_layer(q, ep, 1, lc))[1]]
        W = sorted(self.search_layer(q, ep, ef, 0), key=lambda p: p[0])
        return [(e, d) for d, e in W[:k]]


@pytest.mark.parametrize("M, ef_construction, seed, n, dim", [(2, 6, 3, 160, 2), (3, 10, 11, 160, 2), (16, 100, 5, 160, 2),
                                                             (3, 12, 7, 500, 4)])
def test_graph_and_answers_match_reference_with_ties(M, ef_construction, seed, n, dim):
    # Integer points on a small grid (with repeats) give exact float32 distances and many ties;
    # the larger case prunes most links many times over.
    pts = np.random.default_rng(seed).integers(0, 6, size=(n, dim)).astype(np.float32)
    ours, ref = V.HNSW(dim, M=M, ef_construction=ef_construction, seed=seed), RefHNSW(M, ef_construction, seed)
    for p in pts:
        assert ours.insert(p) == ref.insert(p)
    snap = ours.to_dict()
    assert snap["max_level_of"] == ref.levels
    assert (snap["entry_point"], snap["max_level"]) == (ref.entry, ref.max_level)
    assert snap["neighbors"] == ref.neighbors
    for q in [(0, 0), (2.5, 2.5), (5, 1), (3, 3)]:
        q = np.resize(np.float32(q), dim)
        for k, ef in [(5, None), (12, 4), (200, None), (0, None)]:
            assert ours.search(q, k=k, ef=ef) == ref.search(q, k=k, ef=ef)


@pytest.mark.parametrize("seed, M", [(0, 16), (42, 16), (-7, 4), (2**40 + 3, 2)])
def test_levels_and_generator_state_follow_the_reference_generator(seed, M):
    idx, r = V.HNSW(3, M=M, seed=seed), random.Random(seed)
    assert idx.to_dict()["rng_state"] == idx._rng_state_to_json(r.getstate())
    levels = []
    for v in np.random.default_rng(1).normal(size=(400, 3)):
        idx.insert(v)
        levels.append(int(-math.log(r.random()) * (1.0 / math.log(M))))
    snap = idx.to_dict()
    assert snap["max_level_of"] == levels
    assert snap["rng_state"] == idx._rng_state_to_json(r.getstate())
    assert snap["rng_state"][1][-1] == (2 * 400) % 624
    with pytest.raises(ValueError):
        idx._rng_state_to_json((3, [1, 2]))


def test_seedless_indexes_differ():
    a, b = V.HNSW(4), V.HNSW(4)
    assert a.seed is None and a.to_dict()["rng_state"] != b.to_dict()["rng_state"]


def test_selection_example_and_small_indexes():
    idx = V.HNSW(1, seed=1)
    assert idx.search([0.0]) == [] and idx.search("not even a vector") == []
    for v in ([1.0], [2.0], [-2.0]):
        idx.insert(v)
    assert idx._select_neighbors_heuristic([0.0], [(1.0, 0), (2.0, 1), (2.0, 2)], 3) == [0, 2]
    one = V.HNSW(2, seed=0)
    assert one.insert([3.0, 4.0]) == 0
    assert one.to_dict()["neighbors"] == [[[] for _ in range(one.max_level_of[0] + 1)]]
    assert one.search([0.0, 0.0]) == [(0, 5.0)]
    assert one.search([0.0, 0.0], k=0) == []


def test_cosine_distance():
    idx = V.HNSW(3, metric="cosine", seed=0)
    a, b = np.array([1.0, 2.0, 3.0], np.float32), np.array([-1.0, 0.5, 2.0], np.float32)
    expected = 1 - np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-12)
    assert idx._distance(a, b) == pytest.approx(float(expected), abs=1e-6)
    assert idx._distance(np.zeros(3), a) == 1.0
    for v in (a, b, -a):
        idx.insert(v)
    assert [i for i, _ in idx.search(a, k=3)] == [0, 1, 2]


def euclidean_in_lane_order(a, b):
    """The index's Euclidean distance in float32 with its fixed order: 16 lanes in
    two sets (blocks of 16 alternate between them, a last lone block goes to the
    first), the tail summed one by one, then the sets, the lane halves and a
    fixed tree."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    sets = np.zeros((2, 16), np.float32)
    i, n = 0, len(a)
    while i + 16 <= n:
        d = a[i:i + 16] - b[i:i + 16]
        sets[(i // 16) % 2] += d * d
        i += 16
    tail = np.float32(0)
    for x, y in zip(a[i:], b[i:]):
        tail += (x - y) * (x - y)
    s = sets[0] + sets[1]
    r = s[:8] + s[8:]
    return float(np.sqrt(((r[0] + r[4]) + (r[1] + r[5])) + ((r[2] + r[6]) + (r[3] + r[7])) + tail))


@pytest.mark.parametrize("dim", [1, 15, 16, 17, 31, 32, 37, 48, 64, 100, 128, 131])
def test_euclidean_distance_keeps_its_summation_order(dim):
    # Values of widely different sizes, so another order of additions rounds
    # differently; the walk's own distances (the answers') and the standalone
    # kernel's are both checked.
    rng = np.random.default_rng(dim)
    X = (rng.normal(size=(300, dim)) * np.exp2(rng.integers(-12, 12, size=(300, dim)))).astype(np.float32)
    q = (rng.normal(size=dim) * np.exp2(rng.integers(-12, 12, size=dim))).astype(np.float32)
    idx = V.HNSW(dim, M=16, ef_construction=20, seed=1)
    want = [euclidean_in_lane_order(q, x) for x in X]
    assert [idx._distance(q, x) for x in X] == want
    for x in X[:12]:  # every node links to every other
        idx.insert(x)
    hits = idx.search(q, k=12, ef=12)
    assert sorted(i for i, _ in hits) == list(range(12))
    assert all(d == want[i] for i, d in hits)


def test_recall_against_brute_force():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(10_000, 64)).astype(np.float32)
    Q = rng.normal(size=(200, 64)).astype(np.float32)
    idx = V.HNSW(64, seed=7)
    for x in X:
        idx.insert(x)
    d2 = (Q**2).sum(1)[:, None] - 2 * Q @ X.T + (X**2).sum(1)[None, :]
    truth = np.argsort(d2, axis=1)[:, :10]
    recall = np.mean([len({i for i, _ in idx.search(q, k=10)} & set(t)) / 10 for q, t in zip(Q, truth)])
    assert recall >= 0.95
    snap = idx.to_dict()
    assert max(len(n[0]) for n in snap["neighbors"]) <= 32
    assert max((len(l) for n in snap["neighbors"] for l in n[1:]), default=0) <= 16
    for node, layers in enumerate(snap["neighbors"]):
        for layer, ids in enumerate(layers):
            assert all(snap["max_level_of"][e] >= layer for e in ids)


def test_concurrent_searches_answer_as_one_thread_does():
    # Host threads search two indexes of different sizes in turn (each thread keeps
    # its walk state between them) while a third index takes inserts and searches.
    rng = np.random.default_rng(4)
    big, small, growing = V.HNSW(8, M=6, ef_construction=40, seed=2), V.HNSW(8, M=4, seed=3), V.HNSW(8, seed=5)
    for v in rng.normal(size=(1500, 8)):
        big.insert(v)
    for v in rng.normal(size=(40, 8)):
        small.insert(v)
    Q, extra = rng.normal(size=(60, 8)).astype(np.float32), rng.normal(size=(400, 8)).astype(np.float32)
    want = [(big.search(q, k=5, ef=30), small.search(q, k=3)) for q in Q]
    got, errors = {}, []

    def searcher(t):
        try:
            got[t] = [(big.search(q, k=5, ef=30), small.search(q, k=3)) for q in Q]
            for q in Q:
                hits = growing.search(q, k=4)
                assert [d for _, d in hits] == sorted(d for _, d in hits)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def inserter():
        for v in extra:
            growing.insert(v)

    threads = [threading.Thread(target=searcher, args=(t,)) for t in range(6)] + [threading.Thread(target=inserter)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and all(got[t] == want for t in range(6))
    assert len(growing.vectors) == len(extra) and growing.search(extra[7], k=1)[0] == (7, 0.0)


def test_restored_layer0_lists_longer_than_the_budget_are_kept():
    # A snapshot from an index with a larger M restored into one with M = 2: its
    # layer-0 lists (up to 2 * 8 links) are kept whole, answers are the same, and
    # inserts go on from it.
    rng = np.random.default_rng(8)
    wide = V.HNSW(3, M=8, seed=1)
    for v in rng.normal(size=(300, 3)):
        wide.insert(v)
    narrow = V.HNSW(3, M=2, seed=9)
    narrow._restore(wide.to_dict())
    assert max(len(n[0]) for n in narrow.to_dict()["neighbors"]) > 2 * narrow.M0
    assert narrow.to_dict()["neighbors"] == wide.to_dict()["neighbors"]
    for q in rng.normal(size=(20, 3)):
        assert narrow.search(q, k=6) == wide.search(q, k=6)
    new = rng.normal(size=(50, 3)).astype(np.float32)
    for v in new:
        narrow.insert(v)
    assert [narrow.search(v, k=1)[0][0] for v in new] == list(range(300, 350))


def test_snapshot_round_trip_answers_identically_and_continues_the_generator():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(600, 8)).astype(np.float32)
    X[0, 0] = 0.1
    idx = V.HNSW(8, M=6, ef_construction=40, seed=9)
    for x in X:
        idx.insert(x)
    snap = idx.to_dict()
    text = json.dumps(snap, allow_nan=False)
    assert "0.10000000149011612" in text
    assert list(snap) == ["dim", "M", "ef_construction", "metric", "seed", "vectors", "neighbors",
                          "max_level_of", "entry_point", "max_level", "rng_state"]
    copy = V.HNSW(8, M=6, seed=123)
    copy._restore(json.loads(text))
    assert copy.to_dict() == snap
    for q in rng.normal(size=(30, 8)):
        assert copy.search(q, k=7) == idx.search(q, k=7)
        assert copy.search(q, k=3, ef=5) == idx.search(q, k=3, ef=5)
    extra = rng.normal(size=(20, 8))
    for x in extra:
        idx.insert(x)
        copy.insert(x)
    assert copy.to_dict() == idx.to_dict()


@pytest.mark.parametrize("metric_after", ["euclidean", "cosine"])
def test_an_index_going_on_links_as_one_restored_from_its_snapshot(metric_after):
    # Pruning a link set reuses what the set's last selection established; an index
    # restored from a snapshot knows nothing of that and works it all out again. Both
    # must build the same graph, also when the metric changes between the two halves.
    rng = np.random.default_rng(4)
    X = rng.normal(size=(700, 6)).astype(np.float32)
    going = V.HNSW(6, M=3, ef_construction=20, seed=2)
    for x in X[:400]:
        going.insert(x)
    snap = going.to_dict()
    snap["metric"] = metric_after
    restored = V.HNSW(6, M=3, seed=0)
    restored._restore(snap)
    going.metric = metric_after
    for x in X[400:]:
        assert going.insert(x) == restored.insert(x)
    assert going.to_dict() == restored.to_dict()


def test_empty_snapshot():
    snap = V.HNSW(8).to_dict()
    assert {k: snap[k] for k in ["dim", "M", "ef_construction", "metric", "seed"]} == {
        "dim": 8, "M": 16, "ef_construction": 100, "metric": "euclidean", "seed": None}
    assert snap["vectors"] == snap["neighbors"] == snap["max_level_of"] == []
    assert (snap["entry_point"], snap["max_level"]) == (-1, -1)
    assert len(snap["rng_state"][1]) == 625 and snap["rng_state"][1][-1] == 624 and snap["rng_state"][2] is None


@pytest.mark.parametrize(
    "call",
    [
        lambda i: i.insert([1.0, 2.0]),
        lambda i: i.insert([1.0, 2.0, 3.0, 4.0]),
        lambda i: i.insert([1.0, float("nan"), 3.0]),
        lambda i: i.insert([[1.0, 2.0, 3.0]]),
        lambda i: i.search([1.0, 2.0]),
        lambda i: i.search([1.0, 2.0, 3.0], k=-1),
        lambda i: i.search([float("inf"), 2.0, 3.0]),
        lambda i: i._prune(0, 5),
        lambda i: i._search_layer([1.0, 2.0, 3.0], [99], 3, 0),
    ],
)
def test_bad_input_is_refused_without_changing_the_index(call):
    idx = V.HNSW(3, seed=4)
    for v in np.random.default_rng(0).normal(size=(20, 3)):
        idx.insert(v)
    before = idx.to_dict()
    with pytest.raises((ValueError, IndexError)):
        call(idx)
    assert idx.to_dict() == before


class _FalsityFails:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize(
    "query, ef, error",
    [
        (np.zeros(3, np.float32), None, None),
        (np.zeros(3, np.float32), "many", TypeError),
        (np.zeros(3, np.float32), _FalsityFails(), ZeroDivisionError),
        (np.zeros(3, np.float32), 2**70, None),
        (np.zeros(3, np.float32), 2.0, TypeError),
        (np.zeros(5, np.float32), None, ValueError),
        (np.zeros(6, np.float32)[::2], None, None),
        ("abc", None, TypeError),
        ([1.0, 2.0], 10, ValueError),
    ],
)
def test_an_empty_index_answers_nothing_and_a_filled_one_checks_query_and_ef(query, ef, error):
    # An empty index answers [] without looking at either; once filled, the same
    # query and ef answer or fail with the value's own error.
    idx = V.HNSW(3, seed=1)
    assert idx.search(query, k=2, ef=ef) == []
    idx.insert([0.5, 0.0, 0.0])
    if error is None:
        assert idx.search(query, k=2, ef=ef) == [(0, 0.5)]
    else:
        with pytest.raises(error):
            idx.search(query, k=2, ef=ef)


@pytest.mark.parametrize("kwargs", [dict(dim=4, M=1), dict(dim=4, M=0), dict(dim=0)])
def test_bad_construction(kwargs):
    with pytest.raises(ValueError):
        V.HNSW(**kwargs)


def test_unknown_metric_fails_at_the_first_distance_and_stores_nothing():
    idx = V.HNSW(2, metric="manhattan", seed=1)
    assert idx.search([1.0, 2.0]) == []
    assert idx.insert([1.0, 2.0]) == 0
    with pytest.raises(ValueError, match="Unknown Metric: manhattan"):
        idx.insert([3.0, 4.0])
    with pytest.raises(ValueError, match="Unknown Metric: manhattan"):
        idx.search([1.0, 2.0])
    assert len(idx.vectors) == 1 and idx.max_level_of == [idx.max_level]


@pytest.mark.parametrize(
    "mutate",
    [
        lambda s: s["neighbors"][1][0].append(999),
        lambda s: s["vectors"][2].append(1.0),
        lambda s: s["max_level_of"].pop(),
        lambda s: s.update(entry_point=len(s["vectors"])),
        lambda s: s.update(max_level=s["max_level"] + 1),
        lambda s: s["rng_state"][1].__setitem__(624, 700),
        lambda s: s.update(M=1),
        lambda s: s.pop("rng_state"),
    ],
)
def test_restore_refuses_inconsistent_snapshots(mutate):
    idx = V.HNSW(3, M=4, seed=2)
    for v in np.random.default_rng(5).normal(size=(50, 3)):
        idx.insert(v)
    snap = idx.to_dict()
    mutate(snap)
    target = V.HNSW(3, M=4, seed=8)
    target.insert([1.0, 1.0, 1.0])
    before = target.to_dict()
    with pytest.raises(ValueError):
        target._restore(snap)
    assert target.to_dict() == before


@pytest.mark.parametrize("n, dim", [(20000, 4), (2, 70000)])
def test_restore_from_large_arrays_equals_restore_from_lists(n, dim):
    # Large arrays in a snapshot convert a slice of rows (or one row) at a time:
    # the index is the one the same values as lists give.
    rng = np.random.default_rng(3)
    vectors = rng.normal(size=(n, dim)).astype(np.float32).astype(np.float64)
    snap = dict(V.HNSW(dim, seed=1).to_dict(), vectors=vectors.tolist(), neighbors=[[[]] for _ in range(n)],
                max_level_of=[0] * n, entry_point=0, max_level=0)
    from_lists = V.HNSW(dim, seed=2)
    from_lists._restore(snap)
    from_arrays = V.HNSW(dim, seed=3)
    from_arrays._restore(dict(snap, vectors=vectors, max_level_of=np.zeros(n, dtype=np.int64)))
    assert from_arrays.to_dict() == from_lists.to_dict()
    assert from_arrays.to_dict()["vectors"] == snap["vectors"]


class _ListedArray(np.ndarray):
    """An array that records each conversion of itself to lists."""
    calls = []

    def tolist(self):
        _ListedArray.calls.append(self.shape)
        return super().tolist()


@pytest.mark.parametrize("snapshot", [np.zeros((4, 3)).view(_ListedArray), [["dim", 3]], None, 3.5])
def test_restore_refuses_what_is_not_a_dict_before_reading_it(snapshot):
    # An array (a huge one would take minutes and all memory) is refused without
    # being converted first.
    _ListedArray.calls.clear()
    for obj in (V.HNSW(3, seed=1), V.PerHeadMemory(2, 4)):
        before = obj.to_dict()
        with pytest.raises(ValueError, match="snapshot: not an object of its fields"):
            obj._restore(snapshot)
        assert obj.to_dict() == before
    assert _ListedArray.calls == []
