"""The verified-answer cache in the store: a confirmation stores what it changed
(the records added or hit, the keys dropped) after the whole cache stored
before it, and a cache built again from the store equals the one that wrote it,
in its records, their order and their counts, through evictions, hits,
automatic answers, a second writer and the store's regular snapshots."""
import contextlib
import json
import os
import sqlite3

import numpy as np
import pytest

import Veskarim
from cachehelp import StandInPipeline, quiet_cache

CHANGES_PER_SNAPSHOT = 128


def features(i):
    return np.random.default_rng(1000 + i).standard_normal(12)


def ids(i):
    return np.array([i, i + 1, i + 2])


def db_rows():
    path = os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")
    with contextlib.closing(sqlite3.connect(path)) as con:
        return con.execute("SELECT cache, is_active FROM accurate_cache_storage WHERE memory_name = 'agent_memory' "
                           "ORDER BY id").fetchall()


def same_records(a, b):
    assert list(a) == list(b)
    for key in a:
        ra, rb = a[key], b[key]
        assert list(ra) == list(rb), key
        for field in ra:
            x, y = ra[field], rb[field]
            if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
                assert np.array_equal(x, y) and np.asarray(x).dtype == np.asarray(y).dtype, (key, field)
            else:
                assert x == y, (key, field)


def run(ops, capsys, max_size=500):
    """Runs (op, i[, source]) steps on caches keyed by name; returns the caches."""
    caches = {}

    def cache(name):
        if name not in caches:
            caches[name] = quiet_cache(StandInPipeline(), capsys, max_size=max_size)
        return caches[name]

    for op in ops:
        kind, who, i = op[0], op[1], op[2]
        c = cache(who)
        if kind == "add":
            source = op[3] if len(op) > 3 else "user_confirmed"
            c.add_verified(features(i), ids(i), f"label{i % 3}", 0.5 + i / 1000, i % 3, source=source)
        elif kind == "relabel":
            c.add_verified(features(i), ids(i), "changed", 0.99, 0)
        elif kind == "hit":
            assert c.lookup(features(i), ids(i))["match_type"] == "exact_ids"
        elif kind == "evict":
            c._evict_lru()
    capsys.readouterr()
    return caches


SCENARIOS = {
    "additions": [("add", "a", i) for i in range(4)],
    "evictions": [("add", "a", i) for i in range(7)],
    "hits then an addition": [("add", "a", 0), ("add", "a", 1), ("hit", "a", 0), ("hit", "a", 1), ("hit", "a", 0),
                              ("add", "a", 2)],
    "a dropped key added again": [("add", "a", 0), ("add", "a", 1), ("hit", "a", 1), ("add", "a", 2),
                                  ("hit", "a", 2), ("add", "a", 0), ("add", "a", 3)],
    "automatic answers between": [("add", "a", 0), ("add", "a", 1, "automatic_verified"),
                                  ("add", "a", 2, "automatic"), ("hit", "a", 1), ("add", "a", 3)],
    "same features answered again": [("add", "a", 0), ("add", "a", 1), ("relabel", "a", 0), ("add", "a", 2)],
    "evicted by the host": [("add", "a", 0), ("add", "a", 1), ("evict", "a", 0), ("hit", "a", 1), ("add", "a", 2)],
}


@pytest.mark.parametrize("ops", SCENARIOS.values(), ids=SCENARIOS.keys())
@pytest.mark.parametrize("max_size", [3, 500])
def test_cache_built_from_the_store_equals_the_writer(capsys, ops, max_size):
    live = run(ops, capsys, max_size=max_size)["a"]
    rebuilt = quiet_cache(StandInPipeline(), capsys, max_size=max_size)
    same_records(rebuilt.cache, live.cache)
    assert rebuilt.exact_hash_index == live.exact_hash_index
    # One active row, the whole cache of the first confirmation; the others are changes.
    actives = [a for _, a in db_rows()]
    assert actives[0] == 1 and set(actives[1:]) <= {2}


def test_second_writer_makes_the_first_store_the_whole_cache(capsys):
    caches = run([("add", "a", 0), ("add", "a", 1), ("add", "b", 2), ("add", "a", 3)], capsys)
    # b started from a's two records; a did not see b's, so its next save is the whole cache again.
    assert [a for _, a in db_rows()] == [0, 0, 0, 1]
    rebuilt = quiet_cache(StandInPipeline(), capsys)
    same_records(rebuilt.cache, caches["a"].cache)
    assert len(rebuilt.cache) == 3 and len(caches["b"].cache) == 3


def test_a_confirmation_stores_its_change_not_the_cache(capsys):
    caches = run([("add", "a", i) for i in range(60)], capsys)
    rows = db_rows()
    record = len(json.dumps(json.loads(rows[0][0])))  # the first row: the cache of one record
    assert len(rows) == 60 and all(len(text) < 2 * record for text, _ in rows[1:])
    rebuilt = quiet_cache(StandInPipeline(), capsys)
    same_records(rebuilt.cache, caches["a"].cache)


def test_change_rows_give_way_to_a_new_snapshot(capsys):
    n = CHANGES_PER_SNAPSHOT + 5
    caches = run([("add", "a", i) for i in range(n)], capsys, max_size=10)
    actives = [a for _, a in db_rows()]
    # The first row, then 128 changes, then the whole cache once more and three changes after it.
    assert actives == [0] + [0] * CHANGES_PER_SNAPSHOT + [1] + [2] * 3
    rebuilt = quiet_cache(StandInPipeline(), capsys, max_size=10)
    same_records(rebuilt.cache, caches["a"].cache)


def test_host_save_of_the_whole_cache_retires_the_changes(capsys):
    caches = run([("add", "a", 0), ("add", "a", 1), ("add", "a", 2)], capsys)
    pipe = StandInPipeline()
    capsys.readouterr()
    pipe.storage.save_accurate_cache_dict("agent_memory", {"k": {"prediction": "x"}})
    assert [a for _, a in db_rows()] == [0, 0, 0, 1]
    assert pipe.storage.load_accurate_cache("agent_memory") == {"k": {"prediction": "x"}}
    # The cache that wrote the retired rows stores itself whole at its next confirmation.
    caches["a"].add_verified(features(3), ids(3), "y", 0.7, 1)
    rebuilt = quiet_cache(StandInPipeline(), capsys)
    same_records(rebuilt.cache, caches["a"].cache)
    assert len(rebuilt.cache) == 4
