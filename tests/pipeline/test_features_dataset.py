"""Dataset features: the three dataset shapes, the caller's label map extended
in place, rule labels (Python's re as the reference for ordinary patterns,
bounded work for hostile ones) and the printed lists, tuples and dicts."""
import re
import time

import numpy as np
import pytest

from pipehelp import build, lines


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


def test_pairs(pipe, capsys):
    data = [((1.0, 2.0), "a"), ((3.0, 4.0), "b"), ((5.0, 6.0), "a")]
    X, y, n, width = pipe.mlp_training_features([], data)
    assert X.shape == (3, 2) and y.tolist() == [0, 1, 0] and y.dtype == np.int64 and (n, width) == (2, 2)
    assert lines(capsys) == [
        "", "[🔄] Preparing MLP data from dataset format", "[=] Dataset Type 1: [(features, label), ...]",
        "[⚠️] mlp_training_features: classes with <2 samples: [('b', 1)] — these cannot be stratified/validated "
        "on downstream. Consider collecting more data for these classes, or merging them into a broader bucket.",
        "", "✅ MLP data ready:", "[=] X shape: (3, 2)", "[=] input_dim: 2",
        "[=] y shape: (3,) (label-encoded, 2 classes)", "[=] Classes: {'a': 0, 'b': 1}"]


def test_labelled_rows_and_sorted_labels(pipe, capsys):
    X, y, n, width = pipe.mlp_training_features([], [[1, 2, 3, "b"], [4, 5, 6, "a"], [7, 8, 9, "c"]])
    assert X.shape == (3, 3) and y.tolist() == [1, 0, 2] and (n, width) == (3, 3)
    assert "[=] Dataset Type 2: [feature1, feature2, ..., label]" in lines(capsys)


def test_label_map_is_extended_in_place(pipe, capsys):
    label_map = {"work": 0, "break": 1}
    rules = [("report", "work"), ("chat", "chat")]
    texts = ["Report draft", "team chat", "random"]
    X, y, n, width = pipe.mlp_training_features(rules, texts, label_map)
    assert label_map == {"work": 0, "break": 1, "chat": 2, "other": 3}
    assert y.tolist() == [0, 2, 3] and n == 4 and X == texts and X is not texts
    assert ("[⚠️] mlp_training_features: labels ['chat', 'other'] not in label_map — assigning new indices at the end"
            in lines(capsys))


def test_text_width_is_the_tfidf_width(pipe):
    texts = ["alpha beta", "gamma delta epsilon", "zeta"]
    pipe.initialize_fitting(texts)
    assert pipe.mlp_training_features([], texts)[3] == pipe.vocab_size == 6
    X, y, width, n = pipe.feature_generation([("alpha", "a")], ["alpha beta", "gamma delta", "new words here"])
    assert X.shape == (3, pipe.vocab_size) and width == pipe.vocab_size and n == 2
    assert y.tolist() == [0, 1, 1]


@pytest.mark.parametrize("first", [(1, 2, 3), [5], "text"])
def test_other_first_elements_are_texts(pipe, capsys, first):
    if isinstance(first, str):
        assert pipe.mlp_training_features([], [first, first])[2] == 1
    else:
        with pytest.raises(AttributeError):  # rule labels need texts
            pipe.mlp_training_features([], [first, first])
    assert "[=] Dataset type 3: raw texts, auto-labeling via rules" in lines(capsys)


def test_rule_labels_and_distribution(pipe, capsys):
    rules = [("zoom|meet", "meeting"), ("meet", "other-meet"), ("[A-Z]", "upper")]
    texts = ["Team Meeting", "Lunch", "ZOOM call"] + ["x"] * 9
    labels = pipe.auto_generate_labels_from_texts(rules, texts)
    assert labels == ["meeting", "other", "meeting"] + ["other"] * 9
    assert pipe.rules is rules
    assert lines(capsys) == ["", "[📊] Auto-generated label distribution:", "   meeting: 2 (16.7%)",
                             "   other: 10 (83.3%)"]
    assert pipe.auto_generate_labels_from_texts(rules, []) == []


PATTERNS = [r"\bwork\b", r"^re", r"port$", r"(ab|cd)+e", r"\d{2,}", r"[^\W\d_]+ü", r"colou?r", r"a.c", r"\sx\s",
            r"(?i)MEET", r"straße|ß"]
TEXTS = ["Work on report", "re: colour", "abcde", "v12 build", "Grüße über", "a\nc", "meet x now", "STRASSE",
         "Straße", "port", ""]


def test_rules_agree_with_python_re(pipe):
    for p in PATTERNS:
        got = pipe.auto_generate_labels_from_texts([(p, "hit")], TEXTS)
        want = ["hit" if re.search(p, t.lower()) else "other" for t in TEXTS]
        assert got == want, p


@pytest.mark.parametrize("pattern, text", [("(a+)+$", "a" * 5000 + "b"), ("(x|x|x)*y", "x" * 30000),
                                           ("a" * 3000, "a" * 3000)])
def test_hostile_rules_return_promptly_as_no_match(pipe, pattern, text):
    start = time.monotonic()
    assert pipe.auto_generate_labels_from_texts([(pattern, "hit"), ("a", "plain")], [text]) in (["plain"], ["other"])
    assert time.monotonic() - start < 2.0


def test_bad_rules(pipe):
    with pytest.raises(ValueError, match="does not compile"):
        pipe.auto_generate_labels_from_texts([("(", "x")], ["a"])
    with pytest.raises(AttributeError):
        pipe.auto_generate_labels_from_texts([("a", "x")], [5])
    with pytest.raises(ValueError):
        pipe.auto_generate_labels_from_texts([("a", "x", "y")], ["a"])
