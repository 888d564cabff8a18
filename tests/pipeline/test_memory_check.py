"""The prediction memory check (is_memory_corrupted and its tuple, list and
dictionary validators) as one table of memories and verdicts, the class count
of _get_num_classes, and the storage sanitiser seen from the pipeline."""
import collections
import datetime

import numpy as np
import pytest

import Veskarim
from pipehelp import module_pipeline


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    yield from module_pipeline(tmp_path_factory)


@pytest.fixture
def p(pipe, capsys):
    """The shared pipeline with no models, no manager and an empty vocabulary."""
    for name in ("model2", "model3", "manager"):
        setattr(pipe, name, None)
    pipe.mlp = Veskarim.MLP()
    pipe.vocab = {}
    capsys.readouterr()
    return pipe


CLEAR = "Clear this memory entry"
V = lambda reason: (False, reason, None)  # noqa: E731 - the table reads better with it
C = lambda reason, fix: (True, reason, fix)  # noqa: E731

CHECK = [
    # arrays, by shape against the class count
    ("1-D of the class count", np.zeros(3), 3, V("Valid probability array")),
    ("row matrix", np.zeros((1, 3)), 3, V("Valid probability matrix")),
    ("empty matrix of the class width", np.zeros((0, 3)), 3, V("Valid probability matrix")),
    ("empty vector", np.zeros(0), 3, C("Empty array", "Clear and reinitialize")),
    ("empty matrix", np.zeros((0, 5)), 3, C("Empty array", "Clear and reinitialize")),
    ("wrong length", np.zeros(4), 3, C("Unexpected array shape: (4,) for 3 classes", "Clear memory and retrain model")),
    ("no class count", np.zeros(0), 0, V("Valid probability array")),
    ("0-d number", np.array(0.5), 3, V("Valid scalar probability")),
    ("0-d object", np.array(None, dtype=object), 3,
     C("Unexpected array shape: () for 3 classes", "Clear memory and retrain model")),
    # text forms
    ("text of three numbers", "[0.2 0.3 0.5]", 3, V("Valid probability array")),
    ("array of texts", np.array(["[0.2", "...", "0.5]"]), 2, V("Valid probability array")),
    # tuples
    ("one item", (1,), 3, C("Single-element tuple — likely wrapping error", "Unwrap or clear entry")),
    ("empty tuple", (), 3, C("Single-element tuple — likely wrapping error", "Unwrap or clear entry")),
    ("None inside", ("a", None), 3, C("Tuple contains None at position 1", CLEAR)),
    ("None fifth of six", (1, 2, 3, 4, None, 6), 3, V("Valid tuple memory entry (len=6)")),
    ("empty text", ("", 1), 3, C("Tuple contains empty string at position 0", CLEAR)),
    ("control character", ("\x07", 1), 3, C("Tuple string at position 0 contains 1 non-printable characters", CLEAR)),
    ("tabs and newlines pass", ("a\tb\nc\r", 1), 3, V("Valid tuple memory entry (len=2)")),
    ("2000 characters pass", ("x" * 2000, 1), 3, V("Valid tuple memory entry (len=2)")),
    ("2001 characters", ("x" * 2001, 1), 3, C("Tuple string at position 0 is suspiciously long (2001 chars)", CLEAR)),
    ("empty array item", (np.zeros(0), 1), 3, C("Tuple contains empty array at position 0", CLEAR)),
    ("NaN array item", (np.array([1.0, np.nan]), 1), 3, C("Tuple array at position 0 contains NaN or Inf values", CLEAR)),
    # every kind of array buffer: float32, strided, integer, boolean, a subclass
    ("NaN float32 item", (np.array([1.0, np.nan], dtype=np.float32), 1), 3,
     C("Tuple array at position 0 contains NaN or Inf values", CLEAR)),
    ("infinite strided item", (np.array([[1.0, 2.0], [np.inf, 3.0]]).T[0], 1), 3,
     C("Tuple array at position 0 contains NaN or Inf values", CLEAR)),
    ("infinite float16 item", (np.array([np.inf], dtype=np.float16), 1), 3,
     C("Tuple array at position 0 contains NaN or Inf values", CLEAR)),
    ("integer and boolean items", (np.arange(3), np.array([True]), 1), 3, V("Valid tuple memory entry (len=3)")),
    ("NaN in an array subclass", (np.array([1.0, np.nan]).view(type("Sub", (np.ndarray,), {})), 1), 3,
     C("Tuple array at position 0 contains NaN or Inf values", CLEAR)),
    ("infinite number", (1, float("inf")), 3, C("Tuple contains non-finite scalar at position 1", CLEAR)),
    ("empty list item", ([], 1), 3, C("Tuple contains empty sequence at position 0", CLEAR)),
    ("set item", ({1}, 1), 3, C("Tuple contains unexpected type set at position 0", "Need to Clear this memory entry")),
    ("booleans and a datetime", (True, np.True_, datetime.datetime(2024, 1, 1)), 3, V("Valid tuple memory entry (len=3)")),
    # numbers and other kinds
    ("float32 one", np.float32(1.0), 3, V("Valid scalar probability")),
    ("float32 1.5", np.float32(1.5), 3, C("Scalar value 1.5 out of [0,1] range", "Clear and reinitialize")),
    ("int64 scalar", np.int64(1), 3, V("Valid scalar probability")),
    ("set", {1, 2}, 3, C("Unexpected memory type: set", "Clear and reinitialize memory")),
    ("None", None, 3, C("Unexpected memory type: NoneType", "Clear and reinitialize memory")),
    ("host float", 0.5, 3, C("Unexpected memory type: float", "Clear and reinitialize memory")),
    ("host bool", True, 3, C("Unexpected memory type: bool", "Clear and reinitialize memory")),
    # lists
    ("empty list", [], 3, C("Empty list", "Initialize new memory dict")),
    ("probability list, sixth unchecked", [0.1] * 5 + [3.0, 0.2], 7, V("Valid probability list")),
    ("out of range", [0.5, 1.2, 0.1], 3, C("Suspicious list contents — type: float", "Inspect memory contents")),
    ("booleans", [True, False, True], 3, V("Valid probability list")),
    ("no class count", [0.5, 0.5], 0,
     C("Hybrid feature list (length 2, expected 0) stored as memory", "Clear memory and retrain")),
    ("texts", ["a", "b", "c"], 2, C("Hybrid feature list (length 3, expected 2) stored as memory", "Clear memory and retrain")),
    ("entries, sixth unchecked", [(1, 2)] * 5 + [(None, 1)], 3, V("Valid memory entries list")),
    ("corrupted entry", [("a", None), [1, 2]], 3, C("List contains corrupted entry: Tuple contains None at position 1", CLEAR)),
    ("one-item entry", [(1, 2), (3,)], 2, C("Suspicious list contents — type: tuple", "Inspect memory contents")),
    ("arrays after the fifth", [1, 2, 3, 4, 5, np.zeros(3)], 3,
     C("Hybrid feature list (length 6, expected 3) stored as memory", "Clear memory and retrain")),
    ("arrays that fit", [np.zeros(4), np.zeros((10, 4)), np.zeros((4, 9))], 4, V("Valid list of probability arrays")),
    ("array that does not fit", [np.zeros(4), np.zeros((10, 3))], 4,
     C("List contains arrays with mismatched shapes", "Clear and retrain")),
    # dictionaries
    ("empty dict", {}, 3, V("Empty dict (no memory yet)")),
    ("int key", {"a": 1, 3: 1}, 3, C("Dict has numeric key: 3", "Likely deserialization error, clear memory")),
    ("float key", {2.5: 1}, 3, C("Dict has numeric key: 2.5", "Likely deserialization error, clear memory")),
    ("bool key", {True: 1}, 3, C("Dict has numeric key: True", "Likely deserialization error, clear memory")),
    ("100-character key", {"k" * 100: 1}, 3, V("Valid dict structure")),
    ("101-character key", {"k" * 101: 1}, 3, C("Dict has very long key (101 chars)", "Possible corruption, clear memory")),
    ("arrays that fit", {"a": np.zeros(5), "b": np.zeros((8, 5)), "c": np.zeros((5, 8))}, 5, V("Valid dict structure")),
    ("vector of another length", {"k": np.zeros(8)}, 5,
     C("Array shape (8,) doesn't match 5 classes in key 'k'", "Hybrid feature stored incorrectly, clear entry")),
    ("matrix of another width", {"k": np.zeros((8, 3))}, 5,
     C("Array shape (8, 3) doesn't match 5 classes in key 'k'", "Hybrid feature stored incorrectly, clear entry")),
    ("no class count, empty array", {"k": np.zeros(0)}, 0, C("Empty array in key 'k'", "Corrupted array, clear entry")),
    ("empty vector fails the shape first", {"k": np.zeros(0)}, 5,
     C("Array shape (0,) doesn't match 5 classes in key 'k'", "Hybrid feature stored incorrectly, clear entry")),
    ("empty rows of the class width", {"k": np.zeros((0, 5))}, 5, C("Empty array in key 'k'", "Corrupted array, clear entry")),
    ("NaN float32 row", {"k": np.array([0.5, np.nan, 0.5], dtype=np.float32)}, 3,
     C("NaN/Inf values in array at key 'k'", "Corrupted values, clear entry")),
    ("NaN values", {"k": np.array([np.inf, 0, 0, 0, 0])}, 5,
     C("NaN/Inf values in array at key 'k'", "Corrupted values, clear entry")),
    ("corrupted tuple value", {"k": ("a", None)}, 3,
     C("Corrupted tuple value at key 'k': Tuple contains None at position 1", CLEAR)),
    ("lists after a reload", {"TP": [[0.2, 0.8]], "TW": ["text"], "n": None}, 3, V("Valid dict structure")),
    ("a dict subclass", collections.OrderedDict(a=np.zeros(3)), 3, V("Valid dict structure")),
]


@pytest.mark.parametrize("name, memory, classes, verdict", CHECK, ids=[c[0] for c in CHECK])
def test_verdicts(p, name, memory, classes, verdict):
    got = p.is_memory_corrupted(memory, classes)
    assert got == verdict and type(got) is tuple and type(got[0]) is bool


def test_the_validators_alone_agree_with_the_check(p):
    for name, memory, classes, verdict in CHECK:
        if type(memory) is tuple:
            assert p._validate_tuple_memory(memory, classes) == verdict, name
        elif type(memory) is list:
            assert p._validate_list_memory(memory, classes) == verdict, name
        elif isinstance(memory, dict):
            assert p._validate_dict_memory(memory, classes) == verdict, name


def test_the_class_count_defaults_to_the_pipeline(p, capsys):
    assert p.is_memory_corrupted(np.zeros(1)) == V("Valid probability array")
    p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=3)
    assert p.is_memory_corrupted(np.zeros(3)) == V("Valid probability array")
    assert p.is_memory_corrupted(np.zeros((2, 3)), num_classes=2.9) == C(
        "Unexpected array shape: (2, 3) for 2 classes", "Clear memory and retrain model")


def test_normalisation_lines_and_results(p, capsys):
    assert p._validate_properties(3) is None
    assert capsys.readouterr().out == "[!] Memory is single scalar! returning 0.0 similarity\n"
    np.testing.assert_array_equal(p._validate_properties("[0.2 0.3 0.5]"), [0.2, 0.3, 0.5])
    d = {"a": 1}
    assert p._validate_properties(d) is d
    p.model3 = Veskarim.MLP()
    assert p._validate_properties([0.1, 0.2]) is None  # one class, two entries
    assert "[!] Memory length is not tied with current number of classes! skipping Memory." in capsys.readouterr().out
    assert p.is_memory_corrupted([0.1, 0.2]) == C(
        "Hybrid feature list (length 2, expected 1) stored as memory", "Clear memory and retrain")


@pytest.mark.parametrize("call", [
    lambda p: p.is_memory_corrupted({}, "3"),
    lambda p: p._validate_tuple_memory([1, 2], 1),
    lambda p: p._validate_tuple_memory((1, 2), None),
    lambda p: p._validate_list_memory((1, 2), 1),
    lambda p: p._validate_list_memory([1, 2], "1"),
    lambda p: p._validate_dict_memory([], 1),
    lambda p: p.is_memory_corrupted({"k": (np.array(["x"], dtype=object), 1)}, 1),
])
def test_type_errors_reach_the_caller(p, call):
    with pytest.raises(TypeError):
        call(p)


def test_a_check_reads_the_memory_without_changing_it(p):
    m = {"k": ("a", None), "x": np.zeros(3)}
    snapshot = dict(m)
    p.is_memory_corrupted(m, 3)
    assert m == snapshot and m["x"] is snapshot["x"]


# ---- the class count ---------------------------------------------------------------------------

def dense(width):
    return Veskarim.Dense(np.ones((4, 3)), 3, width, "relu")


MISMATCH = "[⚠️] num_classes mismatch: model={} {}={} — using model output as source of truth"


@pytest.mark.parametrize("models, vocab, args, count, line", [
    ({}, {}, {}, 1, None),
    ({}, {f"w{i}": i for i in range(12)}, {}, 1, None),  # the vocabulary's size is no class count
    ({"model2": 7, "mlp": 5}, {}, {}, 5, None),
    ({"model2": 7}, {}, {"label_map": {str(i): i for i in range(5)}}, 7, MISMATCH.format(7, "label_map", 5)),
    ({}, {}, {"label_map": {}}, 0, None),
    ({"model2": 7}, {}, {"label_map": {str(i): i for i in range(7)}}, 7, None),
    ({"model2": 2}, {}, {"label_map": {"a": 0}, "mlp_probs": np.zeros((1, 9))}, 2, MISMATCH.format(2, "label_map", 1)),
    ({}, {}, {"mlp_probs": np.zeros((1, 4))}, 4, None),
    ({"model2": 4}, {}, {"mlp_probs": np.zeros((1, 4))}, 4, None),
    ({"model2": 3}, {}, {"mlp_probs": np.zeros((2, 6))}, 3, MISMATCH.format(3, "mlp_probs", 6)),
    ({"manager": 3}, {"a": 0}, {}, 3, None),
])
def test_num_classes(p, capsys, models, vocab, args, count, line):
    if "model2" in models:
        p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=models["model2"])
    if "mlp" in models:
        p.mlp.add(dense(models["mlp"]))
    if "manager" in models:
        p.manager = type("Manager", (), {"label_map": {str(i): i for i in range(models["manager"])}})()
    p.vocab = vocab
    capsys.readouterr()
    assert p._get_num_classes(**args) == count
    out = capsys.readouterr().out.splitlines()
    assert out == ([line] if line else [])


def test_num_classes_refuses_a_label_map_that_is_no_dict(p):
    with pytest.raises(TypeError, match="label_map"):
        p._get_num_classes(collections.OrderedDict(a=0))
    with pytest.raises(TypeError, match="label_map"):
        p._get_num_classes(["a"])


def test_num_classes_of_host_models(p):
    class Layer:
        b = np.zeros((1, 6))

    p.mlp = type("Net", (), {"layers": [Layer()]})()
    p.model2 = type("Head", (), {"output": np.zeros((8, 4))})()
    assert p._get_num_classes() == 6
    p.mlp = Veskarim.MLP()
    assert p._get_num_classes() == 4


# ---- the storage sanitiser ------------------------------------------------------------------------

@pytest.mark.parametrize("value, want", [
    ({"a": 1, "...": 2, "b": ..., "c": None, "d": "...", ...: 3}, {"a": 1, "...": 2, "c": None, "d": "..."}),
    ([1, "...", ..., None, "x..."], [1, "...", None, "x..."]),
    (("Loading...", ...), ("Loading...",)),
    ("…and ...", "…and ..."),
])
def test_sanitiser_drops_only_the_ellipsis(p, value, want):
    assert p._sanitize_for_storage(value) == want


def test_sanitiser_keeps_deep_values_and_refuses_cycles(p):
    deep = leaf = []
    for _ in range(50):
        leaf.append([])
        leaf = leaf[0]
    assert p._sanitize_for_storage(deep) == deep
    a = np.arange(3.0)
    assert p._sanitize_for_storage(a) is a
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError):
        p._sanitize_for_storage(loop)


def test_a_text_array_with_a_token_that_is_no_number_is_refused(p):
    with pytest.raises(ValueError, match="could not convert"):
        p.is_memory_corrupted(np.array(["0.2", "x"]), 2)
