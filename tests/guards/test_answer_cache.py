"""The verified-answer cache: records and matches, keys and id digests, the exact
and similarity lookups, eviction, persistence through a real store file, failure
lines on bad input, and calls from several threads."""
import contextlib
import datetime
import gc
import json
import os
import sqlite3
import threading
import weakref

import numpy as np
import pytest

import Veskarim
from cachehelp import StandInPipeline, hash_of, key_of, lines, quiet_cache

RECORD_KEYS = ["x_mlp", "input_ids", "ids_hash", "prediction", "confidence", "index", "source", "hit_count",
               "added_at", "last_hit"]
MATCH_KEYS = ["prediction", "confidence", "index", "similarity", "source", "hit_count", "match_type"]
HASH_LINE = "[=] Creating a hash ID "
FLAT_LINE = "[=] Handling Input indices for inhomogenous shape checks."


@pytest.fixture
def pipe():
    return StandInPipeline()


@pytest.fixture
def cache(pipe, capsys):
    return quiet_cache(pipe, capsys)


def db_rows(memory_name="agent_memory"):
    path = os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")
    with contextlib.closing(sqlite3.connect(path)) as con:
        return con.execute("SELECT cache, is_active FROM accurate_cache_storage WHERE memory_name = ? ORDER BY id",
                           (memory_name,)).fetchall()


# ---------------------------------------------------------------- layouts


def test_record_and_match_layout(cache, capsys):
    x = np.array([0.25, -1.5, 3.0])
    ids = np.array([[4, 5], [6, 7]], dtype=np.int32)
    before = datetime.datetime.now()
    cache.add_verified(x, ids, "work", 0.9, 1)
    out = lines(capsys)
    assert out[:4] == [HASH_LINE, FLAT_LINE, FLAT_LINE, "[💎] Verified answer cached: work (source=user_confirmed)"]
    assert out[-1] == "|| Accurate cache saved!"

    (key, rec), = cache.cache.items()
    assert key == key_of(x)
    assert list(rec) == RECORD_KEYS
    assert rec["x_mlp"].dtype == np.float64 and np.array_equal(rec["x_mlp"], x)
    assert rec["input_ids"].dtype == np.int32 and rec["input_ids"].tolist() == [4, 5, 6, 7]
    assert rec["ids_hash"] == hash_of(ids)
    assert cache.exact_hash_index == {hash_of(ids): key}
    assert (rec["prediction"], rec["confidence"], rec["index"], rec["source"]) == ("work", 0.9, 1, "user_confirmed")
    assert (rec["hit_count"], rec["last_hit"]) == (0, None)
    added = datetime.datetime.fromisoformat(rec["added_at"])
    assert before <= added <= datetime.datetime.now()

    m = cache.lookup(x, ids)
    assert list(m) == MATCH_KEYS
    assert m == {"prediction": "work", "confidence": 0.9, "index": 1, "similarity": 1.0,
                 "source": "user_confirmed", "hit_count": 1, "match_type": "exact_ids"}
    rec = cache.cache[key]
    assert rec["hit_count"] == 1
    assert datetime.datetime.fromisoformat(rec["last_hit"]) >= added

    # What the host reads is a copy: editing it leaves the cache alone.
    rec["x_mlp"][0] = 99.0
    cache.cache[key]["hit_count"] = 50
    assert cache.cache[key]["x_mlp"][0] == 0.25 and cache.cache[key]["hit_count"] == 1


def test_attributes(pipe, cache):
    assert cache.pipeline is pipe
    assert (cache.memory_name, cache.similarity_threshold, cache.max_size, cache.max_threshold) == \
        ("agent_memory", 0.85, 500, 0.7)
    assert cache.memory_exist is False and cache.cache == {} and cache.exact_hash_index == {}
    cache.max_size = 7.9
    cache.similarity_threshold = 1
    assert (cache.max_size, cache.similarity_threshold) == (7, 1.0)
    with pytest.raises(AttributeError):
        cache.cache = {}


@pytest.mark.parametrize("call, error", [
    (lambda c: c.add_verified([1.0], None, "a", 0.9, None, source=5), "source must be str, not int"),
    (lambda c: c.add_verified([1.0], None, "a", 0.9, "3"), "index must be int or None, not str"),
    (lambda c: Veskarim.AccurateAnswerCache(c.pipeline, similarity_threshold="high"), "similarity_threshold"),
    (lambda c: Veskarim.AccurateAnswerCache(c.pipeline, max_size=None), "max_size"),
])
def test_argument_kinds_are_checked_at_the_call(cache, call, error):
    with pytest.raises(TypeError, match=error):
        call(cache)


# ---------------------------------------------------------------- keys and id digests


@pytest.mark.parametrize("features, same_as", [
    ([0.2, 0.9], [0.2, 0.9]),
    (np.array([0.2, 0.9], dtype=np.float32), np.array([0.2, 0.9], dtype=np.float32).astype(np.float64)),
    (((1, 2), [3, (4,)]), [1.0, 2.0, 3.0, 4.0]),  # lists and tuples are flattened first
    (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[1.0, 2.0], [3.0, 4.0]])),  # arrays keep their shape
    ([-0.0, 1.0], [0.0, 1.0]),  # equal values, one key
])
def test_make_key_is_md5_of_shape_and_float64_bytes(cache, features, same_as):
    assert cache._make_key(features) == key_of(same_as)


def test_different_features_get_different_keys(cache):
    features = ([0.2, 0.9], [0.4, 0.1], [1.5, 0.2], [1.9, 0.7], np.array([[0.2, 0.9]]), np.array([[0.2], [0.9]]))
    keys = {cache._make_key(x) for x in features}
    assert len(keys) == 6


@pytest.mark.parametrize("ids", [
    [5, 6, 7],
    np.array([5, 6, 7], dtype=np.int32),
    np.array([[5, 6, 7]], dtype=np.uint8),
    np.array([5.0, 6.0, 7.0]),
    [[5, 6], [7]],
])
def test_hash_ids_is_md5_of_int64_bytes_whatever_the_element_type(cache, capsys, ids):
    assert cache._hash_ids(ids) == hash_of([5, 6, 7])
    assert lines(capsys) == [HASH_LINE, FLAT_LINE]


def test_hash_ids_refuses_ids_that_are_no_whole_numbers(cache, capsys):
    assert cache._hash_ids([1.5, 2.0]) is None
    assert lines(capsys)[-1] == ("[!] cannot create a Hash ID for samples due to: "
                                 "token id 1.5 is not a whole number in the 64-bit integer range")


@pytest.mark.parametrize("ids, dtype, flat", [
    ([1, 2, 3], np.int64, [1, 2, 3]),
    (np.array([[1, 2], [3, 4]], dtype=np.int32), np.int32, [1, 2, 3, 4]),
    ([[1, 2], [3]], np.int64, [1, 2, 3]),  # ragged: flattened, then read
    ([True, False], np.bool_, [True, False]),
    ([1, 2.5], np.float64, [1.0, 2.5]),
    ([np.array([1, 2]), np.array([3])], np.float64, [1.0, 2.0, 3.0, 0.0]),  # the pipeline's coercion
])
def test_flatten_indices_infers_the_element_type(pipe, cache, capsys, ids, dtype, flat):
    out = cache._flatten_indices(ids)
    assert out.dtype == dtype and out.ndim == 1 and out.tolist() == flat
    assert lines(capsys) == [FLAT_LINE]


def test_adapt_ids_shape(pipe, cache, capsys):
    a, b = cache._adapt_ids_shape([5, 6, 7, 8], np.array([5, 6, 9], dtype=np.int32))
    assert a.dtype == b.dtype == np.float64
    assert a.tolist() == [[5.0, 6.0, 7.0]] and b.tolist() == [[5.0, 6.0, 9.0]]
    pipe.fixed["_safe_to_2d_float"] = ValueError("no rows")
    ids_a, ids_b = [1, 2], [3]
    r = cache._adapt_ids_shape(ids_a, ids_b)
    assert r[0] is ids_a and r[1] is ids_b
    assert lines(capsys) == ["[!] cannot adapt indices shape due to: no rows"]


# ---------------------------------------------------------------- adding


def test_same_features_replace_the_record_in_its_place(cache, capsys):
    cache.add_verified([1.0, 2.0], [1, 2], "a", 0.9, 0)
    cache.add_verified([3.0, 4.0], None, "b", 0.9, 1)
    cache.add_verified([1.0, 2.0], [8, 9], "c", 0.7, 2)
    assert list(cache.cache) == [key_of([1.0, 2.0]), key_of([3.0, 4.0])]
    assert cache.cache[key_of([1.0, 2.0])]["prediction"] == "c"
    # Both ids digests lead to the one record.
    assert cache.exact_hash_index == {hash_of([1, 2]): key_of([1.0, 2.0]), hash_of([8, 9]): key_of([1.0, 2.0])}
    assert cache.lookup([0.0, 1.0], [1, 2])["prediction"] == "c"


def test_add_without_ids_and_with_text_confidence(cache, capsys):
    cache.add_verified(np.array([[0.5, 0.5]]), None, 3, "0.8", 2.9, source="host")
    assert lines(capsys)[0] == "[💎] Verified answer cached: 3 (source=host)"  # no hashing lines
    rec = cache.cache[key_of([[0.5, 0.5]])]
    assert rec["input_ids"] is None and rec["ids_hash"] is None and cache.exact_hash_index == {}
    assert (rec["prediction"], rec["confidence"], rec["index"]) == (3, 0.8, 2)
    assert rec["x_mlp"].shape == (2,)


# ---------------------------------------------------------------- lookup

ONE_HOT = [1.0, 0.0, 0.0]
TWO_THIRDS = (1.0 + 2 / 3) / 2


def rec(x, ids=None, prediction="a", confidence=0.9, source="user_confirmed"):
    return (x, ids, prediction, confidence, source)


LOOKUPS = [
    # id, stored records, settings, query (features, ids), expected (prediction, similarity, match type) or None
    ("exact ids, automatic source", [rec([0, 1, 0], [1, 2, 3], source="automatic_verified")], {},
     ([1, 0, 0], [1, 2, 3]), ("a", 1.0, "exact_ids")),
    ("exact path before similarity", [rec([0, 1, 0], [1, 2, 3]), rec(ONE_HOT, [7, 8], "b")], {"aniso": 1.0},
     (ONE_HOT, [1, 2, 3]), ("a", 1.0, "exact_ids")),
    ("2/3 id agreement", [rec(ONE_HOT, [5, 6, 7, 8])], {"aniso": 1.0, "threshold": 0.8},
     (ONE_HOT, [5, 6, 9]), ("a", TWO_THIRDS, "feature_similarity")),
    ("ids of another element type agree", [rec(ONE_HOT, np.array([5, 6, 7, 8], dtype=np.int16))],
     {"aniso": 1.0, "threshold": 0.8}, (ONE_HOT, [5.0, 6.0, 9.0]), ("a", TWO_THIRDS, "feature_similarity")),
    ("anisotropy lowers the score", [rec(ONE_HOT, [5, 6, 7, 8])], {"aniso": 0.95, "threshold": 0.75},
     (ONE_HOT, [5, 6, 9]), ("a", TWO_THIRDS * 0.95, "feature_similarity")),
    ("query without ids: features alone", [rec(ONE_HOT, [5, 6, 7, 8])], {"aniso": 1.0},
     (ONE_HOT, None), ("a", 1.0, "feature_similarity")),
    ("record without ids: features alone", [rec(ONE_HOT)], {"aniso": 1.0},
     (ONE_HOT, [1, 2]), ("a", 1.0, "feature_similarity")),
    ("confidence 0.65 is not above 0.7", [rec(ONE_HOT, confidence=0.65)], {"aniso": 1.0}, (ONE_HOT, None), None),
    ("confidence 0.65 is above 0.6", [rec(ONE_HOT, confidence=0.65)], {"aniso": 1.0, "ct": 0.6},
     (ONE_HOT, None), ("a", 1.0, "feature_similarity")),
    ("infinite QVR becomes 0.55", [rec(ONE_HOT)], {"aniso": 1.0, "qvr": float("inf")},
     (ONE_HOT, None), ("a", 1.0, "feature_similarity")),
    ("QVR of exactly 0.5 never matches", [rec(ONE_HOT)], {"aniso": 1.0, "qvr": 0.5, "threshold": 0.1},
     (ONE_HOT, None), None),
    ("QVR below 0.5: the modelling factor", [rec(ONE_HOT)], {"qvr": 0.4, "threshold": 0.3},
     (ONE_HOT, None), ("a", 0.4, "feature_similarity")),
    ("modelling factor needs confidence above 0.5", [rec(ONE_HOT, confidence=0.5)], {"qvr": 0.4, "threshold": 0.3},
     (ONE_HOT, None), None),
    ("ties go to the earliest record", [rec([1.0, 0.0], prediction="first"), rec([0.0, 1.0], prediction="second")],
     {"aniso": 1.0, "threshold": 0.5}, ([1.0, 1.0], None), ("first", (np.sqrt(0.5) + 1) / 2, "feature_similarity")),
    ("the best score wins", [rec([1.0, 0.0], prediction="far"), rec([1.0, 0.1], prediction="near")],
     {"aniso": 1.0, "threshold": 0.5}, ([1.0, 0.12], None), ("near", None, "feature_similarity")),
    ("a large anisotropy no longer lets a dissimilar record pass", [rec(ONE_HOT)], {"aniso": 5.0},
     ([1.0, 1.0, 1.0], None), None),
    ("similarities stay within 0 and 1", [rec(ONE_HOT)], {"aniso": 5.0}, (ONE_HOT, None),
     ("a", 1.0, "feature_similarity")),
    ("NaN anisotropy is taken as 0.15", [rec(ONE_HOT)], {"aniso": float("nan"), "threshold": 0.1},
     (ONE_HOT, None), ("a", 0.15, "feature_similarity")),
    ("a score equal to the threshold is a hit", [rec(ONE_HOT, [5, 6, 7, 8])], {"aniso": 1.0, "threshold": TWO_THIRDS},
     (ONE_HOT, [5, 6, 9]), ("a", TWO_THIRDS, "feature_similarity")),
    ("a score just below the threshold is none", [rec(ONE_HOT, [5, 6, 7, 8])],
     {"aniso": 1.0, "threshold": np.nextafter(TWO_THIRDS, 1.0)}, (ONE_HOT, [5, 6, 9]), None),
]


@pytest.mark.parametrize("records, settings, query, expected", [c[1:] for c in LOOKUPS], ids=[c[0] for c in LOOKUPS])
def test_lookup(pipe, capsys, records, settings, query, expected):
    pipe.confidence_threshold = settings.get("ct", 0.45)
    pipe.fixed["QVR_Encoder"] = settings.get("qvr", 0.9)
    pipe.fixed["anisotropy_measurement"] = settings.get("aniso")
    cache = quiet_cache(pipe, capsys, similarity_threshold=settings.get("threshold", 0.85))
    for x, ids, prediction, confidence, source in records:
        cache.add_verified(x, ids, prediction, confidence, 1, source=source)
    match = cache.lookup(*query)
    hits = {r["prediction"]: r["hit_count"] for r in cache.cache.values()}
    if expected is None:
        assert match is None
        assert set(hits.values()) == {0}
        return
    prediction, similarity, match_type = expected
    assert (match["prediction"], match["match_type"], match["hit_count"]) == (prediction, match_type, 1)
    assert 0.0 <= match["similarity"] <= 1.0
    if similarity is not None:
        assert match["similarity"] == pytest.approx(similarity, rel=1e-15, abs=0)
    assert hits[prediction] == 1 and sum(hits.values()) == 1


def test_lookup_with_the_numpy_measures(pipe, cache, capsys):
    """Unpinned, the stand-in's NumPy QVR and anisotropy of the query scale the score."""
    query = np.array([[1.0, 3.0, 2.0, 5.0], [0.5, 0.0, 4.0, 1.0]])
    qvr, aniso = pipe.QVR_Encoder(query), pipe.anisotropy_measurement(query)
    assert qvr > 0.5 and 0.0 < aniso < 1.0
    cache.similarity_threshold = 0.0
    cache.add_verified(query, None, "a", 0.9, 0)
    assert cache.lookup(query)["similarity"] == pytest.approx(aniso, rel=1e-12)


def test_empty_cache_answers_none_without_measuring(pipe, cache, capsys):
    assert cache.lookup([1.0, 2.0], [1, 2]) is None
    assert lines(capsys) == []
    assert pipe.calls["QVR_Encoder"] == pipe.calls["anisotropy_measurement"] == 0


def test_similarity_scan_prints_the_flattening_line_per_record_compared(pipe, cache, capsys):
    pipe.fixed["anisotropy_measurement"] = 1.0
    for i in range(3):
        cache.add_verified([1.0, float(i)], [i], "a", 0.9, 0)
    cache.add_verified([2.0, 0.0], None, "b", 0.9, 0)
    capsys.readouterr()
    cache.lookup([1.0, 0.5], [7, 8])
    # One hashing pair, then one line for each of the three records that have ids.
    assert lines(capsys) == [HASH_LINE, FLAT_LINE] + [FLAT_LINE] * 3
    assert pipe.calls["cosine_robust_similarity"] == 4
    assert pipe.calls["_safe_to_2d_float"] == 6  # the lengths differ: both sides coerced per record


# ---------------------------------------------------------------- eviction


def fill(cache, n):
    """n records A, B, C... with ids [0], [1], [2]...; returns their keys."""
    keys = []
    for i in range(n):
        x = [float(i), 1.0]
        cache.add_verified(x, [i], chr(65 + i), 0.9, i, source="automatic_verified")
        keys.append(key_of(x))
    return keys


@pytest.mark.parametrize("hits, kept", [
    ([], "BC"),           # no hits: the oldest goes
    (["A"], "AC"),        # B is the older of the records without hits
    (["A", "B"], "BC"),   # all others hit once: the oldest of them, never the new record
    (["B", "B", "A"], "BC"),  # fewest hits first
])
def test_eviction_order(pipe, capsys, hits, kept):
    cache = quiet_cache(pipe, capsys, max_size=2)
    keys = dict(zip("AB", fill(cache, 2)))
    for name in hits:
        assert cache.lookup([0.0, 0.0], [ord(name) - 65])["prediction"] == name
    cache.add_verified([2.0, 1.0], [2], "C", 0.9, 2, source="automatic_verified")
    keys["C"] = key_of([2.0, 1.0])
    assert list(cache.cache) == [keys[k] for k in kept]
    assert sorted(cache.exact_hash_index) == sorted(hash_of([ord(k) - 65]) for k in kept)


def test_evict_lru_directly(pipe, cache, capsys):
    cache._evict_lru()  # nothing to evict
    keys = fill(cache, 3)
    cache.lookup([0.0, 0.0], [0])
    cache._evict_lru()
    assert list(cache.cache) == [keys[0], keys[2]]


def test_eviction_drops_the_digest_even_when_a_later_record_took_it(pipe, capsys):
    pipe.fixed["anisotropy_measurement"] = 1.0
    cache = quiet_cache(pipe, capsys, max_size=2)
    cache.add_verified([1.0, 0.0], [9, 9], "old", 0.9, 0, source="automatic")
    cache.add_verified([0.0, 1.0], [9, 9], "new", 0.9, 1, source="automatic")
    assert cache.exact_hash_index == {hash_of([9, 9]): key_of([0.0, 1.0])}
    cache.lookup([5.0, 5.0], [9, 9])  # "new" gets a hit, "old" becomes the one to go
    cache.add_verified([1.0, 1.0], None, "other", 0.9, 2, source="automatic")
    assert list(cache.cache) == [key_of([0.0, 1.0]), key_of([1.0, 1.0])]
    assert cache.exact_hash_index == {}
    # The ids now lead to "new" only through the similarity path.
    match = cache.lookup([0.0, 1.0], [9, 9])
    assert (match["prediction"], match["match_type"]) == ("new", "feature_similarity")


def test_cache_never_grows_past_max_size(pipe, capsys):
    cache = quiet_cache(pipe, capsys, max_size=5)
    fill(cache, 40)
    assert len(cache.cache) == 5


# ---------------------------------------------------------------- persistence


def test_user_answer_survives_a_rebuilt_cache_automatic_answers_stay_unsaved(capsys):
    rng = np.random.default_rng(7)
    x, ids = rng.standard_normal(6), np.array([[3, 1, 4], [1, 5, 9]], dtype=np.int32)
    cache = quiet_cache(StandInPipeline(), capsys)
    cache.add_verified(x, ids, np.str_("work"), np.float64(0.875), np.int64(1))
    cache.add_verified(rng.standard_normal(6), [2, 7], "break", 0.8, 0, source="automatic_verified")
    assert len(cache.cache) == 2
    assert [active for _, active in db_rows()] == [1]

    rebuilt = Veskarim.AccurateAnswerCache(StandInPipeline())
    assert "|| Retrieved Accurate Fact Cache Memory for memory: agent_memory" in lines(capsys)
    assert rebuilt.memory_exist is True
    (key, rec), = rebuilt.cache.items()
    assert key == key_of(x)
    assert rec["x_mlp"].dtype == np.float64 and np.array_equal(rec["x_mlp"], x)  # full precision
    assert rec["input_ids"].tolist() == [3, 1, 4, 1, 5, 9]
    assert rec["ids_hash"] == hash_of(ids)
    assert (rec["prediction"], rec["confidence"], rec["index"], rec["source"], rec["hit_count"]) == \
        ("work", 0.875, 1, "user_confirmed", 0)
    assert rebuilt.exact_hash_index == {hash_of(ids): key}
    match = rebuilt.lookup(np.zeros(6), ids.astype(np.int64))
    assert (match["match_type"], match["similarity"], match["prediction"]) == ("exact_ids", 1.0, "work")


def test_stored_form_is_json_with_arrays_as_full_precision_texts(pipe, cache, capsys):
    x = np.array([0.1, 1 / 3, -2.5e-300])
    cache.add_verified(x, [1, 2], "a", 0.5, None)
    cache.lookup(x, [1, 2])
    cache.add_verified([7.0], None, {"label": ["a", 1]}, 1, 0, source="host")
    rows = db_rows()
    # The first addition stores the whole cache as the active row; the next
    # one a change row after it with the records added or hit since.
    assert [active for _, active in rows] == [1, 2]
    whole = json.loads(rows[0][0])
    assert list(whole) == [key_of(x)] and list(whole[key_of(x)]) == RECORD_KEYS
    change = json.loads(rows[1][0])
    assert list(change) == ["del", "put"] and change["del"] == []
    assert list(change["put"]) == [key_of(x), key_of([7.0])]
    first = change["put"][key_of(x)]
    assert list(first) == RECORD_KEYS
    assert json.loads(first["x_mlp"]) == x.tolist() and json.loads(first["input_ids"]) == [1, 2]
    assert (first["hit_count"], first["ids_hash"]) == (1, hash_of([1, 2]))
    assert change["put"][key_of([7.0])]["prediction"] == {"label": ["a", 1]}
    # Read back, the two rows are the cache as it is.
    assert list(pipe.storage.load_accurate_cache("agent_memory")) == [key_of(x), key_of([7.0])]


@pytest.mark.parametrize("source, saved", [
    ("user_confirmed", True), ("host", True), ("automatic_verified", False), ("automatic", False),
    ("automatic_anything", False),
])
def test_only_user_sources_are_written(cache, capsys, source, saved):
    cache.add_verified([1.0], None, "a", 0.9, 0, source=source)
    assert ("|| Accurate cache saved!" in lines(capsys)) is saved
    assert len(db_rows()) == int(saved)
    rebuilt = quiet_cache(StandInPipeline(), capsys)
    assert (rebuilt.memory_exist, len(rebuilt.cache)) == (saved, int(saved))


def test_reload_drops_records_without_the_fields_the_cache_needs(pipe, capsys):
    good = {"x_mlp": [0.5, 0.25], "input_ids": np.array([4, 2]), "ids_hash": "stale", "prediction": "a",
            "confidence": 0.9, "index": 0, "source": "user_confirmed", "hit_count": 3,
            "added_at": "2024-05-01T13:07:42.118305", "last_hit": None}
    lacking = {k: v for k, v in good.items() if k != "hit_count"}
    minimal = {"x_mlp": np.array([1.0]), "prediction": "m", "confidence": 1, "hit_count": 0, "added_at": "2024"}
    pipe.storage.save_accurate_cache_dict("agent_memory", {
        "k1": good, "k2": lacking, "k3": dict(good, x_mlp="not numbers"), "k4": 5, "k5": minimal,
        "k6": dict(good, input_ids=np.array([1.5]))})
    capsys.readouterr()
    cache = Veskarim.AccurateAnswerCache(pipe)
    assert lines(capsys)[-1] == ("[⚠️] Dropped 3 stored verified answer(s) that lack the fields the cache needs: "
                                 "k2, k3, k4")
    assert list(cache.cache) == ["k1", "k5", "k6"]
    k1, k5, k6 = (cache.cache[k] for k in ("k1", "k5", "k6"))
    assert k1["x_mlp"].tolist() == [0.5, 0.25] and k1["ids_hash"] == hash_of([4, 2]) and k1["hit_count"] == 3
    assert (k5["input_ids"], k5["index"], k5["source"], k5["last_hit"]) == (None, None, "user_confirmed", None)
    assert k6["input_ids"].tolist() == [1.5] and k6["ids_hash"] is None  # no digest for such ids
    assert cache.exact_hash_index == {hash_of([4, 2]): "k1"}


def test_unreadable_snapshot_starts_empty(pipe, capsys):
    path = os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.execute("INSERT INTO accurate_cache_storage (memory_name, cache, is_active) VALUES (?, ?, 1)",
                    ("agent_memory", "{not json"))
    cache = Veskarim.AccurateAnswerCache(pipe)
    assert lines(capsys)[-1].startswith("[!] Error handling cache dict: Expecting property name")
    assert cache.memory_exist is True and cache.cache == {}


# ---------------------------------------------------------------- failure lines


@pytest.mark.parametrize("args, expected", [
    (([1.0], None, "a", "abc", 0), "could not convert string to float: 'abc'"),
    (([1.0], None, "a", None, 0), "float() argument must be a string or a real number, not 'NoneType'"),
    (([[1.0, 2.0], [3.0]], None, "a", 0.9, 0), "x_mlp must be a rectangular numeric array"),
    ((["x"], None, "a", 0.9, 0), "x_mlp must hold numbers"),
    (([1.0], None, "a", 0.9, float("nan")), "cannot convert float NaN to integer"),
])
def test_add_failure_lines_store_nothing(cache, capsys, args, expected):
    cache.add_verified(*args)
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("[!] Failed to add samples and answer to Answer cache due to: ")
    assert expected in out[0]
    assert cache.cache == {}


def test_ids_that_cannot_be_flattened(pipe, cache, capsys):
    bad_ids = [[1, 2], ["a"]]
    cache.add_verified([1.0, 0.0], bad_ids, "a", 0.9, 0)
    why = "could not convert string to float: 'a'"
    assert lines(capsys) == [HASH_LINE, FLAT_LINE, "[!] cannot create a Hash ID for samples due to: " + why,
                             FLAT_LINE, "[!] Failed to add samples and answer to Answer cache due to: " + why]
    assert cache.cache == {}
    cache.add_verified([1.0, 0.0], [1, 2], "a", 0.9, 0, source="automatic")
    capsys.readouterr()
    assert cache.lookup([1.0, 0.0], bad_ids) is None
    assert lines(capsys) == [HASH_LINE, FLAT_LINE, "[!] cannot create a Hash ID for samples due to: " + why,
                             FLAT_LINE, "[!] Cant search for Correct answer in cache due to: " + why]


@pytest.mark.parametrize("measure", ["QVR_Encoder", "anisotropy_measurement", "cosine_robust_similarity"])
def test_failing_measure_ends_the_lookup_with_its_line(pipe, cache, capsys, measure):
    cache.add_verified([1.0, 0.0], None, "a", 0.9, 0, source="automatic")
    pipe.fixed[measure] = RuntimeError("boom")
    capsys.readouterr()
    assert cache.lookup([1.0, 0.0]) is None
    assert lines(capsys) == ["[!] Cant search for Correct answer in cache due to: boom"]


@pytest.mark.parametrize("query", [
    (object(),), ("text",), ({"a": 1},), (None,), ([[1.0], [2.0, 3.0]],), ([1.0, 0.0], object()),
    ([1.0, 0.0], "ids"), ([1.0, 0.0], [float("inf")]), ([1.0, 0.0], [[1], [2, [3, [4]]]]),
])
def test_lookup_never_raises(pipe, cache, capsys, query):
    pipe.fixed["anisotropy_measurement"] = 1.0
    cache.add_verified([1.0, 0.0], [1, 2], "a", 0.9, 0, source="automatic")
    cache.lookup(*query)


def test_lookup_of_ragged_features_still_takes_the_exact_path(pipe, cache, capsys):
    cache.add_verified([1.0, 0.0], [1, 2], "a", 0.9, 0, source="automatic")
    assert cache.lookup([[1.0], [2.0, 3.0]], [1, 2])["match_type"] == "exact_ids"
    assert cache.lookup([[1.0], [2.0, 3.0]], [2, 1]) is None
    assert lines(capsys)[-1].startswith("[!] Cant search for Correct answer in cache due to: x_mlp must be")


def test_construction_needs_a_pipeline_with_a_store(capsys):
    with pytest.raises(AttributeError, match="memory_name"):
        Veskarim.AccurateAnswerCache(None)
    pipe = StandInPipeline()
    pipe.storage = None
    with pytest.raises(AttributeError, match="memory_exists"):
        Veskarim.AccurateAnswerCache(pipe)
    pipe.storage = object()
    with pytest.raises(TypeError, match="storage must be a ModelStorage"):
        Veskarim.AccurateAnswerCache(pipe)


def test_missing_store_at_save_is_a_failure_line(pipe, cache, capsys):
    pipe.storage = None
    cache.add_verified([1.0], None, "a", 0.9, 0)
    assert lines(capsys)[-1] == ("[!] Failed to add samples and answer to Answer cache due to: "
                                 "'NoneType' object has no attribute 'save_accurate_cache_dict'")
    assert len(cache.cache) == 1  # stored, not persisted


# ---------------------------------------------------------------- threads and lifetime


def test_calls_from_several_threads(pipe, capsys):
    pipe.fixed["anisotropy_measurement"] = 1.0
    cache = quiet_cache(pipe, capsys, max_size=25)
    errors = []

    def work(t):
        try:
            rng = np.random.default_rng(t)
            for i in range(40):
                x = rng.standard_normal(4)
                cache.add_verified(x, [t, i], f"{t}-{i}", 0.9, i, source="user_confirmed" if i % 10 == 0 else "automatic")
                cache.lookup(x, [t, i])
                cache.lookup(rng.standard_normal(4))
                assert len(cache.cache) <= 25
                cache.exact_hash_index
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(cache.cache) == 25
    assert all(cache.cache[k]["ids_hash"] == h for h, k in cache.exact_hash_index.items() if k in cache.cache)


def test_pipeline_may_read_the_cache_during_a_lookup(pipe, cache, capsys):
    seen = []
    plain = pipe.cosine_robust_similarity

    def cosine(a, b):
        seen.append(len(cache.cache))
        return plain(a, b)

    pipe.cosine_robust_similarity = cosine
    pipe.fixed["anisotropy_measurement"] = 1.0
    cache.add_verified([1.0, 0.0], None, "a", 0.9, 0, source="automatic")
    assert cache.lookup([1.0, 0.0])["prediction"] == "a"
    assert seen == [1]


def test_host_code_called_during_a_scan_cannot_change_the_records(pipe, cache, capsys):
    """A pipeline measure or a stored answer's text that calls back into the cache may read it, but
    adding or evicting under a running scan is refused with the method's own failure line."""
    plain = pipe.cosine_robust_similarity

    def cosine(a, b):
        cache.add_verified([9.0, 9.0], None, "inner", 0.9, 0, source="automatic")
        cache._evict_lru()
        return plain(a, b)

    pipe.fixed["anisotropy_measurement"] = 1.0
    for i in range(3):
        cache.add_verified([1.0, float(i)], None, str(i), 0.9, 0, source="automatic")
    pipe.cosine_robust_similarity = cosine
    capsys.readouterr()
    assert cache.lookup([1.0, 0.0])["prediction"] == "0"
    refused = "the verified-answer cache cannot add or remove answers while it is scanning them"
    out = lines(capsys)
    assert out.count("[!] Failed to add samples and answer to Answer cache due to: " + refused) == 3
    assert out.count("[!] cannot delete certain cache due to: " + refused) == 3
    assert len(cache.cache) == 3

    class Label:
        def __str__(self):
            cache.add_verified([8.0], None, "from str", 0.9, 0, source="automatic")
            return "label"

    pipe.cosine_robust_similarity = plain
    cache.add_verified([7.0], None, Label(), 0.9, 0)  # its text is taken while the snapshot is written
    assert "[!] Failed to add samples and answer to Answer cache due to: " + refused in lines(capsys)
    stored = json.loads(db_rows()[-1][0])
    assert stored[key_of([7.0])]["prediction"] == "label"


def test_cycle_between_pipeline_and_cache_is_collected(capsys):
    class Pipe(StandInPipeline):
        pass

    pipe = Pipe()
    pipe.storage = Veskarim.ModelStorage(None, "agent_memory")
    pipe.accurate_cache_lookup = Veskarim.AccurateAnswerCache(pipe)
    pipe.accurate_cache_lookup.add_verified([1.0], None, pipe, 0.9, 0, source="automatic")  # a record refers back
    ref = weakref.ref(pipe)
    del pipe
    gc.collect()
    assert ref() is None
