"""Read-back: the parser's stages (checked against ast.literal_eval and float()),
the conversion that turns only the store's own array texts back into arrays,
the repair of pipeline memories, retrieval by kind and its inventory lines."""
import ast

import numpy as np
import pytest
from storehelp import db, pipeline, store, wc  # noqa: F401  (fixtures)


def f32(*v, shape=None):
    a = np.array(v, dtype=np.float32)
    return a.reshape(shape) if shape else a


@pytest.mark.parametrize("text,expected", [
    ("[1, 2, 3]", f32(1, 2, 3)),
    ("[[1, 2], [3, 4]]", f32(1, 2, 3, 4, shape=(2, 2))),
    ("[]", f32()),
    ("[1., 2., 3.]", f32(1, 2, 3)),
    ("[1, 2,]", f32(1, 2)),
    ("['1', \"2.5\", None, True]", f32(1, 2.5, np.nan, 1)),
    ("[(1, 2), (3, 4)]", f32(1, 2, 3, 4, shape=(2, 2))),
    ("[0.1 0.2 0.7]", f32(0.1, 0.2, 0.7)),
    ("[[1. 2.]\n [3. 4.]]", f32(1, 2, 3, 4)),
    ("1E-05 2E+00", f32(1e-5, 2)),
    ("0.5", f32(0.5)),
    ("42", f32(42)),
    ("1, 2, 3", f32(1, 2, 3)),
    ("5,000", f32(5, 0)),
    (",", f32()),
    ("[[1, 2], [3]]", f32(1, 2, 3)),
    ("[NaN, Infinity]", f32(np.nan, np.inf)),
    ("[-inf, +1.5e3]", f32(-np.inf, 1500)),
], ids=lambda v: repr(v) if isinstance(v, str) else "")
def test_parse_stages_give_arrays(store, text, expected):
    got = store._parse_array_string(text)
    assert isinstance(got, np.ndarray) and got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("text,expected", [
    ("[1.e-05 2.e+00]", "[1.e-05 2.e+00]"),
    ("2024-01-01", "2024-01-01"),
    ("hello  world\n", "hello world"),
    ("a\tb", "ab"),
    (" \t\n ", ""),
    ("line\u2028two\u00a0 three", "line two three"),
    ("[1, 'x']", "[1, 'x']"),
    ("[1, 2] + [3]", "[1, 2] + [3]"),
    ("[__import__('os')]", "[__import__('os')]"),
])
def test_parse_stages_give_cleaned_text(store, text, expected):
    assert store._parse_array_string(text) == expected


@pytest.mark.parametrize("value", [5, None, [1, 2], ""])
def test_parse_returns_non_text_unchanged(store, value):
    assert store._parse_array_string(value) is value


def test_json_stage_type_failure_reaches_the_caller(store):
    with pytest.raises(TypeError, match="not 'dict'"):
        store._parse_array_string('[1, {"a": 2}]')


@pytest.mark.parametrize("text", [
    "[1., .5, 2_000, 0x10, 0o7, 0b11, -3]", "[(1, 2), (3, 4.5)]", "[(1), (2)]", "[1e3, -1E-3, +2.]",
    "[True, False, None]", "[[1, 2], (3, 4)]", "[1j]", "[{1: 2}]", "[{1}]", "[b'1']", "[...]", "[--1]", "[1 + 2j]",
    "['1' '2']", "[b'1', b'2.5']",
])
def test_literal_stage_matches_literal_eval(store, text):
    # Texts that are Python literals (or not) but not JSON: the float32 array of
    # literal_eval's list, or the text when either step refuses it.
    got = store._parse_array_string(text)
    try:
        ref = np.asarray(ast.literal_eval(text), dtype=np.float32)
    except (ValueError, TypeError, SyntaxError):
        assert got == text
        return
    np.testing.assert_array_equal(got, ref)


@pytest.mark.parametrize("piece", ["1", "-1.5", "+.5", "5.", "1e5", "1E-05", "-INF", "Infinity", "nan", "+nan",
                                   "1e", "e5", ".", "--1", "1.2.3", "0x10", "1e400", "-1e-400", "inf inf"])
def test_number_reading_matches_float(store, piece):
    got = store._parse_array_string(f"{piece},{piece}")  # the comma stage reads each piece
    try:
        ref = float(piece)
    except ValueError:
        assert isinstance(got, str)
        return
    np.testing.assert_array_equal(got, np.array([ref, ref], dtype=np.float32))


def test_hostile_texts_are_bounded(store):
    deep = "[" * 100000 + "]" * 100000
    assert store._parse_array_string(deep) == deep
    deep_literal = "[(" * 50000 + ")]" * 50000
    assert isinstance(store._parse_array_string(deep_literal), str)
    big = "[" + ", ".join(["1.5"] * 200000) + "]"
    assert store._parse_array_string(big).shape == (200000,)


def test_conversion_restores_only_the_store_array_texts(store):
    arrays = {"f": np.linspace(0, 1, 12).reshape(3, 4), "i": np.arange(5, dtype=np.int64) * 2**40,
              "b": np.array([[True, False]]), "f32": np.array([0.1, 0.2], dtype=np.float32)}
    texts = {"plain": "0.5", "comma": "5,000", "spaced": "hello  world", "json": "[1, 2, 3]"}
    store.save_nodes_dict("n", {**arrays, **texts, "none": None, "deep": {"a": arrays["f"], "z": None}}, 1)
    back = store._convert_to_arrays(store._load_node_dict("n"))
    for k, a in arrays.items():
        assert back[k].dtype == (np.float64 if a.dtype.kind == "f" else a.dtype)
        np.testing.assert_array_equal(back[k], a)
    assert {k: back[k] for k in texts} == texts and all(type(back[k]) is str for k in texts)
    assert "none" not in back and list(back["deep"]) == ["a"]
    # A direct call keeps the old stages for any text.
    np.testing.assert_array_equal(store._parse_array_string("5,000"), f32(5, 0))


@pytest.mark.parametrize("value,expected", [
    ({"a": None, "b": "x"}, {"b": "x"}), (("x", "1"), ["x", "1"]), (None, None), (["a", None], ["a", None]),
])
def test_convert_containers(store, value, expected):
    assert store._convert_to_arrays(value) == expected


def test_convert_refuses_cycles(store):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        store._convert_to_arrays(loop)


def test_repair_worked_example(store, capsys):
    data = {"TP": [0.2, 0.5, 0.3], "MP": [0.1] * 6, "X": [1, 2, 3, 4], "Y": [[[1.0]] * 2] * 3, "Z": None}
    assert list(store._validate_and_repair(data)) == ["TP", "MP"]
    assert capsys.readouterr().out.splitlines() == [
        "[!] Suspicious shape for key X: (4,), expected 3 — removing",
        "[!] Corrupted value for key Y (ndim=3), removing"]
    wrapped = store._validate_and_repair([0.2, 0.5, 0.3])
    assert wrapped["_cached_probs"].dtype == np.float64
    assert store._validate_and_repair([0.5, 0.5]) == {}
    assert capsys.readouterr().out.splitlines()[-1] == "[!] Shape mismatch: got 2, expected 3 — repairing"


@pytest.mark.parametrize("data,expected", [
    (None, {}), ([], []), (["a", "b", "c"], ["a", "b", "c"]), (["a", "b"], ["a", "b"]),
    ({"records": [{"text": "a"}, {"text": "b"}]}, {"records": [{"text": "a"}, {"text": "b"}]}),
    ({"twice": [0.5] * 6, "off": [0.5] * 4}, {"twice": [0.5] * 6}),
    ({"nested": {"x": [[[[1]]]]}}, {"nested": {"x": [[[[1]]]]}}),
    ({"texts": ["a", "b", "c", "d"]}, {"texts": ["a", "b", "c", "d"]}),
])
def test_repair_cases(store, data, expected):
    assert store._validate_and_repair(data) == expected


def test_repair_without_class_count(store, pipeline, capsys):
    pipeline.classes = RuntimeWarning("no classes yet")
    assert store._validate_and_repair({"a": [1, 2], "b": [[[1]]]}) == {"a": [1, 2]}
    assert capsys.readouterr().out.splitlines()[0] == "[!] Could not determine num_classes: no classes yet"
    np.testing.assert_array_equal(store._validate_and_repair([0.1, 0.9])["_cached_probs"], [0.1, 0.9])
    store.pipeline = None  # the count comes from the first one-dimensional entry
    assert store._validate_and_repair({"p": [0.5, 0.5], "q": [1.0] * 3}) == {"p": [0.5, 0.5]}


def test_retrieval_by_kind_and_inventory(store, capsys):
    store.save_model_dict("mem", {"TP": [[0.1, 0.2, 0.7], [0.3, 0.3, 0.4]], "MP": [0.5] * 6}, type="Pipeline")
    capsys.readouterr()
    for kind in (None, "Pipeline", "peer", "Accurate-Cache"):
        assert store.memory_retrieval("mem", kind) == {"TP": [[0.1, 0.2, 0.7], [0.3, 0.3, 0.4]], "MP": [0.5] * 6}
    capsys.readouterr()
    store.memory_retrieval("mem", "Pipeline", verbose=True)
    assert capsys.readouterr().out.splitlines()[-11:] == [
        "[=] Retrieved memory: mem", "  TP: list of 2 items", "    [0]: <class 'list'>", "    [1]: <class 'list'>",
        "  MP: list of 6 items"] + [f"    [{i}]: <class 'float'>" for i in range(5)] + ["    ... and 1 more items"]
    assert store.memory_retrieval("none", "Pipeline", verbose=True) == {}
    assert capsys.readouterr().out.splitlines()[-1] == "[-] No memory found: none"


def test_print_memory_value_lines(store, capsys):
    store._print_memory_value("a", np.zeros((3,), dtype=np.float32))
    store._print_memory_value("b", {"x": 1, "y": 2})
    store._print_memory_value("c", [np.zeros((2, 2)), "t"] * 3)
    store._print_memory_value(7, (1, 2))
    assert capsys.readouterr().out.splitlines() == [
        "  a: array shape (3,), dtype=float32", "  b: dict with 2 keys", "  c: list of 6 items",
        "    [0]: array shape (2, 2)", "    [1]: <class 'str'>", "    [2]: array shape (2, 2)",
        "    [3]: <class 'str'>", "    [4]: array shape (2, 2)", "    ... and 1 more items", "  7: <class 'tuple'>"]


def test_convertables_utility_modes(store, capsys):
    assert store._convertables_utility("m", {"a": "x"}, None, "TwoPass") == {"a": "x"}
    assert capsys.readouterr().out == ""
    assert store._convertables_utility("m", {"a": 1}, [2], "firstpass", True) == ({"a": 1}, None)
    assert store._convertables_utility("m", 5, None, verbose=True) == 5
    assert capsys.readouterr().out.splitlines()[-2:] == ["[!] Result is not a dict: <class 'int'>",
                                                          "[!] Result length: N/A"]
    assert store._convertables_utility("m", {"a": 1}, [2], "TwoPass", True) == ({"a": 1}, [2])
    assert capsys.readouterr().out.splitlines()[-2:] == ["[=] Retrieved secondary memory: m_secondary",
                                                          "[!] Secondary result is not a dict: <class 'list'>"]


def test_peer_retrieval(store, capsys):
    assert store.memory_retrieval("mem", "Peer") == (None, None)  # nothing stored: a pair of nones
    probs, target = np.array([[0.7, 0.2, 0.1]]), np.array([[0.6, 0.3, 0.1]])
    store.save_peer_needs_dict("mem", probs, target, [3, 3])
    capsys.readouterr()
    a, b = store.memory_retrieval("mem", "Peer")
    assert "|| Two pass utility converting." in capsys.readouterr().out
    np.testing.assert_array_equal(a, probs)
    np.testing.assert_array_equal(b, target)
    # A row filed under a list of ids is excluded by any of them (an agent never reads
    # back its own row as a peer's), however long the history ...
    store.id_history.extend([5] * 50000)
    assert store.memory_retrieval("mem", "Peer")[0] is not None
    store.id_history.append(3)
    assert store.memory_retrieval("mem", "Peer") == (None, None)
    assert store.load_peer_request_dict("mem", ["3"]) == (None, None)
    # ... and a row filed under a single id by that id.
    store.save_peer_needs_dict("mem", probs, target, 17)
    assert store.load_peer_request_dict("mem", [1, 17]) == (None, None)
    assert store.load_peer_request_dict("mem", ["17"]) == (None, None)
    assert store.load_peer_request_dict("mem", [17.5])[0] is not None
    # An id array (NumPy integers, as agents keep them) excludes like the list of its ints.
    for ids, skipped in [(np.array([1, 17]), True), (np.array([17], dtype=np.uint8), True),
                         ([np.int32(4), np.int64(17)], True), (np.array([16, 18]), False)]:
        assert (store.load_peer_request_dict("mem", ids) == (None, None)) == skipped, ids
    for ids in [np.array([17.0]), np.array([17.5]), np.array([True])]:
        assert store.load_peer_request_dict("mem", ids) == store.load_peer_request_dict("mem", ids.tolist()), ids
    # Long ids (longer than fits an index page) are matched like short ones.
    long_id = "agent-" + "é" * 300
    store.save_peer_needs_dict("mem", probs, target, [long_id, 4, "x" * 200])
    for ids, skipped in [([long_id], True), ([long_id[:-1]], False), ([long_id + "é"], False),
                         (["é" * 10**5, 4], True), (["é" * 10**5], False), (["x" * 200], True),
                         (["x" * 201, "x" * 199], False), ([None, long_id], True)]:
        assert (store.load_peer_request_dict("mem", ids) == (None, None)) == skipped, ids[0][:8]
    assert store.load_peer_request_dict("mem", [])[0] is not None
    capsys.readouterr()
    assert store.load_peer_request_dict("mem", None) == (None, None)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "|| Cant load peer request memory due to: object of type 'NoneType' has no len()")
    assert store.load_peer_request_dict("mem", [[1]]) == (None, None)
    assert capsys.readouterr().out.splitlines()[-1].endswith("Error binding parameter 2: type 'list' is not supported")


N_IDS = 200_000


@pytest.mark.parametrize("history,skipped,shown", [
    # A history of many ids (one appended at every prediction): answered, and the
    # reader's line shows its first entries and its length, never the whole list.
    ([i % 10001 for i in range(N_IDS)], True, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,"),
    (tuple(range(N_IDS, 0, -1)), True, f"({N_IDS}, {N_IDS - 1}, {N_IDS - 2},"),
    ([str(i) for i in range(N_IDS)] + [None, 1.5], True, "['0', '1', '2', '3', '4', '5',"),
    ([N_IDS + 7] * N_IDS, False, f"[{N_IDS + 7}, {N_IDS + 7},"),
    ([None, 2.5, "x", b"7"] * N_IDS, False, "[None, 2.5, 'x', b'7', None, 2.5,"),
    (["é" * 10**6], False, "['ééé"),
], ids=["ints", "tuple", "texts", "other_ids", "odd_types", "long_text"])
def test_peer_reader_with_a_long_history(store, capsys, history, skipped, shown):
    ids = list(range(N_IDS)) + [5] * N_IDS
    store.save_peer_needs_dict("mem", [[0.25, 0.75]], [[1.0]], ids)
    capsys.readouterr()
    assert store.load_peer_request_dict("mem", history) == ((None, None) if skipped else ([[0.25, 0.75]], [[1.0]]))
    assert store.load_agent_id("mem") == ids
    lines = capsys.readouterr().out.splitlines()
    assert max(map(len, lines)) < 2200
    line = next(ln for ln in lines if ln.startswith("|| Retrieved Peer Request memory: mem for agent_id: "))
    assert line[len("|| Retrieved Peer Request memory: mem for agent_id: "):].startswith(shown)
    tail = f"{len(history)} ids" if len(history) > 1 else f"{len(repr(history))} characters"
    assert line.endswith(f"... ({tail}): result: ('[[0.25, 0.75]]', '[[1.0]]')" if not skipped else f"... ({tail}): result: None")
    stored = next(ln for ln in lines if ln.startswith("[+] Retrieved Agent ID of mem: result: ('[0, 1, 2, 3,"))
    assert stored.endswith(f"... ({len(repr((str(ids),)))} characters)")


def test_peer_row_with_bad_second_column(store, db, capsys):
    store.save_peer_needs_dict("mem", [1], [2], [])
    db.execute("UPDATE agent_attn_storage SET model_target_pred = 'not json'")
    db.commit()
    capsys.readouterr()
    assert store.load_peer_request_dict("mem", []) == (None, None)
    assert "Expecting value: line 1 column 1 (char 0)" in capsys.readouterr().out
