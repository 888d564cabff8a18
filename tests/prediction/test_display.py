"""The result display: its printed report (checked against Python's own
formatting), the answers it confirms to the verified-answer cache with each
sample's own rows, the wrong answers it charges, and the ranked label lists."""
import numpy as np
import pytest

import Veskarim
from predhelp import Pipe, places  # noqa: F401 (fixtures)

RULE = "=" * 80
BANNER = ["", RULE, "[🎯] == PREDICTION RESULTS == ", RULE]


class RecordingCache:
    def __init__(self):
        self.offers = []

    def add_verified(self, x_mlp, input_ids, prediction, confidence, index, source="user_confirmed"):
        self.offers.append((x_mlp, input_ids, prediction, confidence, index, source))


@pytest.fixture
def shown(places):
    """A manager over three classes whose pipeline records the cache offers."""
    (places["cwd"] / "labels.csv").write_text("title,label\na,work\nb,break\nc,meeting\n")
    pipe = Pipe()
    pipe.accurate_cache_lookup = RecordingCache()
    m = Veskarim.PipelinePredictionManager(pipe)
    return m


def payload(n=3):
    return {"X_samples": np.arange(n * 2, dtype=float).reshape(n, 2), "input_ids": np.arange(n * 4).reshape(n, 4)}


def rec(title, predicted, conf, **kw):
    r = {"title": title, "predicted": predicted, "confidence": conf, "mlp_prediction": predicted,
         "mlp_confidence": conf}
    r.update(kw)
    return r


def python_lines(records, top_k=3):
    """The report as Python's own formatting writes it."""
    out = list(BANNER)
    for n, r in enumerate(records, 1):
        out += ["", f"{n}. 📌 '{r['title']}'"]
        exp = r.get("expected")
        if exp:
            out.append(f"[=] First Expectation: {exp} || Model Answer: {': ✅' if r['predicted'] == exp else ': ❌'}")
            if r.get("sec_predicted") is not None:
                ok = r["sec_predicted"] == exp
                out.append(f"[=] Second Expectation: {exp} || Model Answer: {': ✅' if ok else ': ❌'}")
        sym = "✓" if r.get("models_agree", True) else "⚠️"
        out.append(f"[=] {sym} FINAL: {r['predicted']} ({r['confidence']:.1%})")
        out.append(f"      ├─ [⚡] MLP: {r['mlp_prediction']} ({r['mlp_confidence']:.1%})")
        if r.get("transformer_prediction"):
            arrow = "⬆️" if r["transformer_confidence"] > r["mlp_confidence"] else "⬇️"
            out.append(f"      └─ [🌀] Transformer: {r['transformer_prediction']} "
                       f"({r['transformer_confidence']:.1%}) {arrow}")
        if "top_predictions" in r:
            out += ["", f" [🔍] Top {top_k} possibilities:"]
            for j, t in enumerate(r["top_predictions"][:top_k], 1):
                out.append(f"         {j}. {t['label']:20s} {'█' * int(t['confidence'] * 20)} {t['confidence']:.1%}")
    return out


def test_empty_results_print_the_banner_only(shown, capsys):
    capsys.readouterr()
    assert shown.display_hybrid_results(payload(), 0, []) == (0, 0)
    assert capsys.readouterr().out.splitlines() == BANNER
    assert shown.pipeline.accurate_cache_lookup.offers == []


def test_report_matches_python_formatting(shown, capsys):
    rng = np.random.default_rng(3)
    tops = [{"label": lab, "confidence": float(c)} for lab, c in
            zip(["work", "a label of twenty-five ch", "meeting"], [1.0, 0.87, 0.049])]
    records = [
        rec("mail", "work", 0.8734, expected="work", transformer_prediction="work", transformer_confidence=0.9,
            top_predictions=tops, index=0),
        rec("coffee", "work", 0.5, expected="break", models_agree=False, transformer_prediction="work",
            transformer_confidence=0.5, top_predictions=tops[:2], index=0),
        rec("plan", "meeting", float(rng.random()), transformer_prediction="", index=2),
        rec("call", "meeting", 0.61, expected="meeting", index=2),
    ]
    capsys.readouterr()
    assert shown.display_hybrid_results(payload(4), 1, records, top_k=3, verbose=True) == (2, 0)
    assert capsys.readouterr().out.splitlines() == python_lines(records) + ["", "📊 Accuracy: 2/3 = 66.7%"]


class Renaming(dict):
    """A record type with a lookup of its own: it names every answer in capitals."""

    def __getitem__(self, key):
        v = super().__getitem__(key)
        return v.upper() if key in ("predicted", "mlp_prediction") else v

    def __contains__(self, key):
        return key != "models_agree" and super().__contains__(key)


def test_records_of_other_mapping_types_are_read_through_their_own_lookup(shown, capsys):
    records = [rec("mail", "work", 0.8, models_agree=False, expected="WORK", index=0),
               rec("coffee", "break", 0.6, transformer_prediction="break", transformer_confidence=0.7, index=1)]
    capsys.readouterr()
    assert shown.display_hybrid_results(payload(2), 0, [Renaming(r) for r in records]) == (1, 0)
    shouted = [dict(r, predicted=r["predicted"].upper(), mlp_prediction=r["mlp_prediction"].upper()) for r in records]
    shouted[0].pop("models_agree")
    assert capsys.readouterr().out.splitlines() == python_lines(shouted) + ["", "📊 Accuracy: 1/1 = 100.0%"]
    # A plain record without a required key names the key, as the host's lookup does.
    with pytest.raises(KeyError) as e:
        shown.display_hybrid_results(payload(1), 0, [{"title": "t", "predicted": "work", "confidence": 0.5}])
    assert e.value.args == ("mlp_confidence",)


@pytest.mark.parametrize("top_k, rows", [(0, 0), (1, 1), (5, 3), (-1, 2)])
def test_top_rows_follow_top_k(shown, capsys, top_k, rows):
    tops = [{"label": "work", "confidence": 0.5}, {"label": "break", "confidence": 0.3},
            {"label": "meeting", "confidence": 0.2}]
    shown.display_hybrid_results(payload(), 0, [rec("t", "work", 0.5, top_predictions=tops)], top_k)
    out = capsys.readouterr().out.splitlines()
    at = out.index(f" [🔍] Top {top_k} possibilities:")
    assert len(out) - at - 1 == rows


# Each case: the record's answer keys, then (offers as (label, index), charged classes, (correct, sec_correct)).
FEEDBACK = [
    # right first answer of a fused record, offered with its class
    ({"predicted": "work", "predicted_idx": 0}, [("work", 0)], [], (1, 0)),
    # a titled record carries its class as index
    ({"predicted": "work", "index": 0}, [("work", 0)], [], (1, 0)),
    # a wrong answer is charged to the class it named
    ({"predicted": "break", "index": 1}, [], [1], (0, 0)),
    # without a class the right answer is shown but neither offered nor counted
    ({"predicted": "work"}, [], [], (0, 0)),
    # right second answer, wrong first: the second is offered, the first charged
    ({"predicted": "break", "predicted_idx": 1, "sec_predicted": "work", "sec_confidence": 0.7, "sec_index": 0},
     [("work", 0)], [1], (0, 1)),
    # wrong second answer is charged to its own class
    ({"predicted": "work", "predicted_idx": 0, "sec_predicted": "meeting", "sec_confidence": 0.2, "sec_index": 2},
     [("work", 0)], [2], (1, 0)),
    # both wrong: each charged to its own class
    ({"predicted": "break", "predicted_idx": 1, "sec_predicted": "meeting", "sec_confidence": 0.2, "sec_index": 2},
     [], [1, 2], (0, 0)),
    # a right second answer without its confidence is not offered and not charged
    ({"predicted": "work", "predicted_idx": 0, "sec_predicted": "work", "sec_index": 0}, [("work", 0)], [], (1, 0)),
    # a second answer of None is no second answer
    ({"predicted": "work", "predicted_idx": 0, "sec_predicted": None, "sec_index": 2}, [("work", 0)], [], (1, 0)),
]


@pytest.mark.parametrize("answer, offers, charged, counts", FEEDBACK)
def test_feedback(shown, capsys, answer, offers, charged, counts):
    r = rec("t", "?", 0.9, expected="work")
    r.update(answer)
    errors = shown.error_counts
    assert shown.display_hybrid_results(payload(1), 0, [r]) == counts
    cache = shown.pipeline.accurate_cache_lookup
    assert [(o[2], o[4]) for o in cache.offers] == offers
    assert all(o[5] == "automatic_verified" for o in cache.offers)
    want = np.zeros(3)
    for c in charged:
        want[c] += 1.0
    np.testing.assert_array_equal(errors, want)  # charged in place: earlier views see it


def test_each_answer_offered_with_its_own_rows(shown):
    p = payload(3)
    records = [rec(f"t{i}", "work", 0.9, expected="work", index=0) for i in range(3)]
    records[1]["expected"] = None
    shown.display_hybrid_results(p, 0, records)
    offers = shown.pipeline.accurate_cache_lookup.offers
    assert len(offers) == 2
    for (x, ids, *_), i in zip(offers, [0, 2]):
        np.testing.assert_array_equal(x, p["X_samples"][i])
        np.testing.assert_array_equal(ids, p["input_ids"][i])


def test_without_token_ids_none_is_offered(shown):
    shown.display_hybrid_results({"X_samples": [[1.0, 2.0]], "input_ids": None}, 0,
                                 [rec("t", "work", 0.9, expected="work", index=0)])
    (x, ids, *_), = shown.pipeline.accurate_cache_lookup.offers
    assert list(x) == [1.0, 2.0] and ids is None


@pytest.mark.parametrize("expected", [None, "", "absent"])
def test_no_expected_label_changes_nothing(shown, capsys, expected):
    r = rec("t", "work", 0.9, index=1)
    if expected != "absent":
        r["expected"] = expected
    assert shown.display_hybrid_results(payload(1), 0, [r]) == (0, 0)
    out = capsys.readouterr().out
    assert "Expectation" not in out and "Accuracy" not in out
    assert shown.pipeline.accurate_cache_lookup.offers == [] and shown.error_counts.tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"mlp_prediction": None}, KeyError),
        ({"transformer_prediction": "work", "transformer_confidence": None}, KeyError),
        ({"top_predictions": [{"label": 3, "confidence": 0.5}]}, ValueError),
        ({"top_predictions": [{"label": "work", "confidence": float("nan")}]}, ValueError),
        ({"index": 7}, IndexError),
        # keys a record may lack where its answer is only looked at, but must hold where it is shown or confirmed
        ({"confidence": None}, KeyError),
        ({"sec_predicted": "work", "sec_confidence": 0.5}, KeyError),
    ],
)
def test_bad_record_stops_after_earlier_samples(shown, capsys, bad, error):
    good = rec("first", "break", 0.9, expected="work", index=1)
    r = rec("second", "break", 0.9, expected="work", index=1)
    for k, v in bad.items():
        if v is None:
            r.pop(k, None)
        else:
            r[k] = v
    with pytest.raises(error):
        shown.display_hybrid_results(payload(2), 0, [good, r])
    out = capsys.readouterr().out
    assert "1. 📌 'first'" in out and "2. 📌 'second'" in out
    assert shown.error_counts[1] >= 1.0  # the first sample's charge stays


def test_a_class_the_call_added_to_the_label_map_is_charged(shown):
    # The call's rule labels grew its label map (the pipeline keeps it as
    # `labels`) past the manager's three classes: a wrong answer naming a new
    # class widens the tally with zeros instead of failing the display; an index
    # past every label map is still refused.
    shown.pipeline.labels = {"work": 0, "break": 1, "meeting": 2, "other": 3, "data": 4}
    before = shown.error_counts
    shown.display_hybrid_results(payload(2), 0, [rec("t", "break", 0.9, expected="work", index=1),
                                                 rec("u", "data", 0.8, expected="work", index=4)])
    assert shown.error_counts.tolist() == [0, 1, 0, 0, 1]
    assert before.tolist() == [0, 1, 0]  # a view of the old tally stays readable
    with pytest.raises(IndexError):
        shown.display_hybrid_results(payload(1), 0, [rec("v", "x", 0.8, expected="work", index=5)])
    assert shown.error_counts.tolist() == [0, 1, 0, 0, 1]


def test_missing_payload_key(shown):
    with pytest.raises(KeyError):
        shown.display_hybrid_results({"X_samples": np.zeros((1, 2))}, 0, [])


@pytest.mark.parametrize(
    "row, top_k, labels, show_unknown, want",
    [
        ([0.2, 0.5, 0.3], 2, {0: "a", 1: "b", 2: "c"}, True, [("b", 0.5), ("c", 0.3)]),
        ([0.2, 0.5, 0.3], 0, {0: "a", 1: "b", 2: "c"}, True, [("b", 0.5), ("c", 0.3), ("a", 0.2)]),
        ([0.2, 0.5, 0.3], 9, {0: "a"}, True, [("unknown_1", 0.5), ("unknown_2", 0.3), ("a", 0.2)]),
        ([0.2, 0.5, 0.3], 9, {0: "a"}, False, [("a", 0.2)]),
        ([0.1, 0.2, 0.3, 0.4], -1, None, True, [("unknown_3", 0.4), ("unknown_2", 0.3), ("unknown_1", 0.2)]),
    ],
)
def test_ranked_labels(row, top_k, labels, show_unknown, want):
    got = Veskarim._testing.top_predictions(np.array(row), top_k, labels, show_unknown)
    assert [(t["label"], t["confidence"]) for t in got] == want
    assert all(list(t) == ["label", "confidence"] for t in got)
    if show_unknown and labels:
        order = np.argsort(row)[-top_k:][::-1]
        assert [t["confidence"] for t in got] == [row[k] for k in order]


@pytest.mark.parametrize("n", [1, 2, 3, 5, 6, 7, 8, 13, 14, 15, 40])
def test_ranked_labels_order_ties_as_a_stable_sort(n):
    # Rows of few classes are ordered by a short sort of their own, longer ones
    # by the library's: both give the stable ascending order, reversed, so of
    # equal values the later class comes first.
    rng = np.random.default_rng(n)
    labels = {k: f"c{k}" for k in range(n)}
    for _ in range(50):
        row = rng.choice([0.1, 0.25, 0.5], size=n)
        got = Veskarim._testing.top_predictions(row, 0, labels, True)
        order = np.argsort(row, kind="stable")[::-1]
        assert [t["label"] for t in got] == [f"c{k}" for k in order]


def test_lines_the_cache_prints_keep_their_place(shown, capsys):
    class PrintingCache(RecordingCache):
        def add_verified(self, *a, **kw):
            super().add_verified(*a, **kw)
            print(f"cache took {a[2]}")

    shown.pipeline.accurate_cache_lookup = PrintingCache()
    records = [rec("mail", "work", 0.9, expected="work", index=0), rec("game", "break", 0.7)]
    capsys.readouterr()
    shown.display_hybrid_results(payload(2), 0, records)
    want = python_lines(records) + ["", "📊 Accuracy: 1/1 = 100.0%"]
    want.insert(want.index("[=] First Expectation: work || Model Answer: : ✅") + 1, "cache took work")
    assert capsys.readouterr().out.splitlines() == want


def test_reports_of_two_threads_never_interleave(shown, monkeypatch):
    """A stdout written in Python (a notebook's) lets the other thread run between two writes."""
    import sys
    import threading
    import time

    class Writer:
        def __init__(self):
            self.parts = []

        def write(self, text):
            self.parts.append(text)
            time.sleep(0)

        def flush(self):
            pass

    out = Writer()
    monkeypatch.setattr(sys, "stdout", out)
    reports = [[rec(f"{name} {k}", "work", 0.5 + k / 1000) for k in range(300)] for name in ("left", "right")]
    start = threading.Barrier(2)

    def show(records):
        start.wait(10)
        shown.display_hybrid_results(payload(300), 0, records)

    threads = [threading.Thread(target=show, args=(r,)) for r in reports]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    lines = "".join(out.parts).splitlines()
    one = [python_lines(r) for r in reports]
    assert lines in (one[0] + one[1], one[1] + one[0])
