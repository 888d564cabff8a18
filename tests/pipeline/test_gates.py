"""Stored-entry matching and the two memory gates over the pipeline's
prediction memory: array, list and dictionary forms, inclusive thresholds,
removal of corrupted entries in place, text outputs, and memories flagged
corrupted that never answer."""
import copy

import numpy as np
import pytest

import Veskarim
from pipehelp import module_pipeline

START = "[=] Extracting from list memory.. handling possible corruption..."
CHECK = "[=] Checking similarity from stored X data..."
NONE_LEFT = "[=] Cant get item from memory, possible dangerous data corruption!"


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    yield from module_pipeline(tmp_path_factory)


@pytest.fixture
def p(pipe, capsys):
    """The shared pipeline whose models tell two classes."""
    pipe.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=2)
    pipe.memory = {}
    capsys.readouterr()
    return pipe


def out(capsys):
    return capsys.readouterr().out.splitlines()


def unit(angle):
    """A vector whose cosine with (1, 0) is cos(angle)."""
    return [float(np.cos(angle)), float(np.sin(angle))]


# ---- _to_array and _gate_from_list -------------------------------------------------------------------

@pytest.mark.parametrize("value, want, dtype", [
    ("1 2 3]", [1, 2, 3], np.float32),
    ("[1, 2, 3]", [1, 2, 3], np.float32),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], np.float32),
    ((1.5,), [1.5], np.float32),
    ([], [], np.float32),
    (True, [1.0], np.float32),
    (np.array([1.0, 2.0]), [1.0, 2.0], np.float64),
])
def test_to_array(p, value, want, dtype):
    got = p._to_array(value)
    assert got.dtype == dtype and np.array_equal(got, np.array(want, dtype=dtype))
    if isinstance(value, np.ndarray):
        assert got is not value


@pytest.mark.parametrize("value, line", [
    ("", None), ("   ", None), ("[1 2 3]", None), ("1,2", None), ([[1], [2, 3]], None), (np.array([]), None),
    (None, "[!] Value is None!"), ({}, "[!] Cannot convert to array: <class 'dict'>"),
])
def test_to_array_gives_none(p, capsys, value, line):
    assert p._to_array(value) is None
    assert out(capsys) == ([line] if line else [])


def test_gate_from_list_takes_the_first_pair_of_the_same_ids(p, capsys):
    mem = [7, [5.0, [0.0, 1.0]], [None, [1]], [[1]], [unit(0.5), [0.3, 0.7]], [[1, 0], [0.9, 0.1]],
           ([1.0, 0.0], [0.5, 0.5])]
    got = p._gate_from_list(mem, [1, 0], "ignored")
    assert np.allclose(got, [0.9, 0.1]) and got.dtype == np.float32
    lines = out(capsys)
    assert lines[0] == START and "[!] Skipping corrupted entry — stored_x is scalar: 5.0" in lines
    assert lines[-1] == CHECK
    assert p._gate_from_list(mem, [1, 0], None) is not None  # x2 plays no part


@pytest.mark.parametrize("stored, hit", [
    ([3, 1, 4], True), (np.array([[3, 1, 4]]), True), ([3.0, 1.0, 4.0], True),
    ([3, 1, 5], False),  # a look-alike (cosine 0.99) is another text
    ([3, 1, 4, 0], False), ([[3, 1, 4], [3, 1, 4]], False), ([[3, 1], [4]], False), ("word", False),
])
def test_gate_from_list_answers_only_the_same_ids(p, capsys, stored, hit):
    got = p._gate_from_list([[stored, np.array([0.25, 0.75])]], [3, 1, 4], None)
    assert (got is not None) == hit
    assert out(capsys)[-1] == (CHECK if hit else NONE_LEFT)


@pytest.mark.parametrize("memory", [None, {}, (1, 2)])
def test_gate_from_list_wants_a_list(p, capsys, memory):
    with pytest.raises(TypeError, match="memory"):
        p._gate_from_list(memory, [1], None)
    assert out(capsys) == []


# ---- the gates -----------------------------------------------------------------------------------------

GATES = {"memory": ("model_memory_gate", "TW", "MW", "modular_prediction_saving"),
         "probability": ("model_probability_gate", "TP", "MP", "modular_probability_saving")}
IDS, ROW = np.array([3, 1, 4, 0]), np.array([0.6, 0.0, 0.8])


def remember(p, kind, ids=IDS, row=ROW, out=(0.2, 0.8)):
    """The memory as the pipeline's own saver leaves it after one answer."""
    getattr(p, GATES[kind][3])(ids, row, np.array(out))
    return p.memory


@pytest.mark.parametrize("kind", GATES)
@pytest.mark.parametrize("ids, row, hit", [
    (IDS, ROW, True),
    ([IDS], [ROW], True),  # a one-row batch is its row
    (IDS, ROW * (1 + 1e-7), True),  # the row to rounding
    (IDS, np.float32(ROW), True),
    ([3, 1, 4, 7], ROW, False),  # another text of the same feature row
    (IDS, [0.6, 0.01, 0.8], False),  # the same ids under another feature row
    (IDS, None, False), (None, ROW, False),
    ([4, 1, 3, 0], [0.8, 0.0, 0.6], False),
])
def test_an_answer_is_reused_only_for_the_same_inputs(p, capsys, kind, ids, row, hit):
    remember(p, kind)
    got = getattr(p, GATES[kind][0])(ids, row)
    assert (got is not None) == hit
    if hit:
        assert np.allclose(got, [0.2, 0.8])


@pytest.mark.parametrize("kind", GATES)
def test_entries_read_back_as_lists_match_like_tuples(p, kind):
    memory = remember(p, kind)
    for key in GATES[kind][1:3]:
        memory[key] = [list(np.asarray(v).tolist()) for v in memory[key]]
    assert np.allclose(getattr(p, GATES[kind][0])(IDS, ROW), [0.2, 0.8])


@pytest.mark.parametrize("kind", GATES)
@pytest.mark.parametrize("change", ["labels", "label_map", "classes", "no guard", "foreign key"])
def test_answers_of_other_classes_are_never_reused(p, capsys, kind, change):
    p.reverse_map = {0: "break", 1: "work"}
    memory = remember(p, kind)
    if change == "labels":
        p.reverse_map = {0: "work", 1: "break"}
    elif change == "label_map":
        p.label_map = {"break": 0, "work": 1}
    elif change == "classes":
        p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=3)
    elif change == "no guard":
        del memory["answer_labels"]
    else:  # entries another writer put beside the saver's
        _, t, m, _ = GATES[kind]
        memory[t + "2"], memory[m + "2"] = memory.pop(t), memory.pop(m)
    try:
        assert getattr(p, GATES[kind][0])(IDS, ROW) is None
    finally:
        if change == "label_map":
            del p.label_map


SKIPPED, REMOVED = "[!] Skipping unreadable memory entry ", "[!] Removing corrupted entry "


@pytest.mark.parametrize("kind", GATES)
@pytest.mark.parametrize("entry, line", [
    (([[3, 1], [4, 0]], [0.2, 0.8]), None),  # ids of another shape: readable, another text
    (([[3, 1], [4]], [0.2, 0.8]), SKIPPED),  # ragged ids
    (("not numbers", [0.2, 0.8]), SKIPPED),
    ((IDS, "work"), SKIPPED),  # an output that is no row of the classes
    ((IDS, [0.2, 0.3, 0.5]), SKIPPED),
    ((IDS, [0.2, 0.8], "third"), SKIPPED),
    ((IDS, None), REMOVED),
    ((IDS,), REMOVED),
])
def test_unreadable_entries_are_passed_over(p, capsys, kind, entry, line):
    memory = remember(p, kind)
    memory[GATES[kind][1]] = entry
    assert getattr(p, GATES[kind][0])(IDS, ROW) is None
    printed = out(capsys)
    if line:
        assert any(l.startswith(line + GATES[kind][1]) for l in printed)
    else:
        assert not any(l.startswith((SKIPPED, REMOVED)) for l in printed)


def test_which_output_wins(p, capsys):
    sig = remember(p, "memory")["answer_labels"]["TW"]
    out(capsys)
    guard = {k: sig for k in ("TW", "MW", "MW2", "TP", "MP")}
    p.memory = {"TW": [[1, 0], [0.9, 0.1]], "MW": [[0.5, 0.5], [0.2, 0.8]], "MW2": [[0.5, 0.5], [0.3, 0.7]],
                "answer_labels": guard}
    assert p.model_memory_gate([1, 0], [0.5, 0.5]) == [0.3, 0.7]  # the last dense-network match
    assert out(capsys) == []
    p.memory = {"TP": [[1, 0], [0.9, 0.1]], "MP": [[0.5, 0.5], [0.2, 0.8]], "answer_labels": guard}
    assert p.model_probability_gate([1, 0], [0.5, 0.5]) == [0.9, 0.1]
    assert out(capsys) == ["[+] Memory length found:", "[=] MLP Memory length: 1", "[=] Transformer Memory length: 1"]
    p.memory = {"TW": ([1, 0], "[0.25, 0.75]"), "MW": ([0.5, 0.5], "[0.25, 0.75]"), "answer_labels": guard}
    got = p.model_memory_gate([1, 0], [0.5, 0.5])
    assert got.dtype == np.float64 and np.array_equal(got, [0.25, 0.75])
    assert out(capsys) == []


def test_no_match_lines(p, capsys):
    p.memory = {"supervised_memory": [1, 2]}
    assert p.model_memory_gate([1, 0], [1, 0]) is None
    assert out(capsys)[-1] == "🔄 No Matching Memory!"
    p.memory = {}
    assert p.model_probability_gate([1, 0], [1, 0]) is None
    assert out(capsys) == ["🔄 No Matching Probability!"]


def test_corrupted_entries_are_removed_in_place(p, capsys):
    memory = {"TP": [[1, 0], [0.9, 0.1]], "supervised_memory": None, "MP": float("nan")}
    p.memory = memory
    p.model_memory_gate([1, 0], [1, 0])
    assert "supervised_memory" in memory and "MP" not in memory
    p.model_probability_gate([1, 0], [1, 0])
    assert "supervised_memory" not in memory and p.memory is memory
    assert any(l.startswith("[!] Removing corrupted entry supervised_memory: ") for l in out(capsys))


@pytest.mark.parametrize("kind", GATES)
def test_direct_array_forms(p, capsys, kind):
    gate = GATES[kind][0]
    p.memory = np.array([0.3, 0.7])
    got = getattr(p, gate)([1, 0], [1, 0])
    assert got.shape == (1, 2) and np.shares_memory(got, p.memory)
    assert out(capsys)[-1] == "[+] Memory converted to shape (1, 2), returning it."
    p.memory = np.array([[0.3, 0.7]])
    assert getattr(p, gate)([1, 0], [1, 0]) is p.memory
    p.memory = np.zeros(3)
    assert getattr(p, gate)([1, 0], [1, 0]) is None
    assert out(capsys)[-1] == "[!] Memory shape mismatch! shape: (3,), No matching memory! "


@pytest.mark.parametrize("kind", GATES)
def test_a_memory_flagged_corrupted_never_answers(p, capsys, kind):
    gate = GATES[kind][0]
    p.memory = np.zeros((1, 1, 2))
    assert getattr(p, gate)([1, 0], [1, 0]) is None
    reason = "Unexpected array shape: (1, 1, 2) for 2 classes"
    assert out(capsys) == ["[!] Memory corruption detected, Trying possible conversion to extract memory...",
                           ("[REASON]: " if kind == "memory" else "[MEMORY FAULT REASON]: ") + reason]


def test_list_forms(p, capsys):
    first = np.array([0.6, 0.4])
    p.memory = [first]
    got = p.model_probability_gate([1, 0], [1, 0])
    assert np.array_equal(got, first) and got is not first
    assert out(capsys) == ["[==] Memory is a list, checking contents...", "[+] Got probability features inside list!"]
    p.memory = [[[1, 0], [0.2, 0.8]]]
    assert np.allclose(p.model_memory_gate([1, 0], None), [0.2, 0.8])
    assert out(capsys).count(START) == 2  # the memory gate scans twice
    p.memory = [[[0, 1], [0.2, 0.8]]]
    assert p.model_memory_gate([1, 0], None) is None
    assert out(capsys)[-1] == "[!] No matching item from memory!"
    assert p.model_probability_gate([1, 0], None) is None
    assert out(capsys)[-1] == "[!] No matching memory types!"


@pytest.mark.parametrize("memory", [None, 3, "text"])
def test_other_memories(p, capsys, memory):
    p.memory = memory
    assert p.model_memory_gate([1], [1]) is None and p.model_probability_gate([1], [1]) is None
    lines = out(capsys)
    assert lines.count("[!] No matching memory types!") == 2 and lines[-1] == "[!] No matching memory types!"


# ---- a block's rows ----------------------------------------------------------------------------------

OTHER = np.array([1, 1, 2, 0])


def block_memory(p, kind, form):
    """A memory a block is checked against, as the gates find it."""
    if form == "list":
        return [[IDS.tolist(), [0.2, 0.8]]]
    if form == "array":
        return np.array([[0.3, 0.7]])
    if form == "empty dict":
        return {}
    _, t, m, _ = GATES[kind]
    sig = remember(p, kind)["answer_labels"][t]
    entries = {t: (IDS, [0.2, 0.8]), m: (ROW, [0.2, 0.8]), t + "2": (OTHER, [0.6, 0.4]),
               m + "2": (ROW * 0.5, [0.6, 0.4]), t + "3": ("not numbers", [0.5, 0.5]),  # unreadable
               m + "4": (ROW, [0.9, 0.1]),  # saved under another class list
               t + "5": (IDS, None)}  # corrupted: removed
    guard = {k: sig for k in entries} | {m + "4": "another class list"}
    return entries | {"answer_labels": guard}


def skipped_once(lines):
    """The lines of queries one by one as a block prints them: the unreadable
    entries named once, after the rows' own lines, not once per row."""
    skipped = [line for line in lines if line.startswith(SKIPPED)]
    return [line for line in lines if not line.startswith(SKIPPED)] + skipped[:1]


def single_queries(p, capsys, memory, gates, ids, X):
    """Each gate's answers to one query per row, the lines a block prints (see
    skipped_once), the memory left."""
    p.memory = copy.deepcopy(memory)
    out(capsys)
    answers, lines = [], []
    for g in gates:
        answers.append([getattr(p, g)(ids[i:i + 1], X[i:i + 1]) for i in range(len(ids))])
        lines += skipped_once(out(capsys))
    return answers, lines, p.memory


@pytest.mark.parametrize("form", ["dict", "empty dict", "list", "array"])
@pytest.mark.parametrize("rows", ["as many", "fewer feature rows"])
def test_a_block_answers_row_by_row_as_single_queries_do(p, capsys, form, rows):
    """The block road reads the memory once per block: every row gets the answer
    and the lines a query of its own gets; corrupted entries are removed once."""
    stored = block_memory(p, "memory", form)
    ids = np.array([IDS, OTHER, [9, 9, 9, 9], IDS])
    X = np.array([ROW, ROW * 0.5, ROW, ROW * (1 + 1e-7)])[: 3 if rows == "fewer feature rows" else 4]
    (want,), want_lines, want_memory = single_queries(p, capsys, stored, ["model_memory_gate"], ids, X)
    p.memory = copy.deepcopy(stored)
    got = p._batch_model_memory_gate(ids, X)
    assert out(capsys) == want_lines
    if form == "dict":
        assert want_lines[-1] == SKIPPED + "TW3"
    assert [None if g is None else g.tolist() for g in got] == \
        [None if w is None else np.ravel(np.asarray(w)[0] if np.ndim(w) > 1 else w).tolist() for w in want]
    if form == "dict":
        assert want[0] is not None and want[1] is not None and want[2] is None
        assert set(p.memory) == set(want_memory) and "TW5" not in p.memory


@pytest.mark.parametrize("rows", [1, 6])
def test_entries_of_another_class_count_are_named_once(p, capsys, rows):
    """Rows saved while a model answered more classes than the pipeline counts
    (a label map grown by rule labels) cannot be read at its count: skipped,
    with one line for the whole pass, however many rows and entries."""
    memory = remember(p, "memory")
    memory["TW"], memory["MW"] = (IDS, [0.1, 0.2, 0.7]), (ROW, [0.1, 0.2, 0.7])
    out(capsys)
    got = p._batch_model_memory_gate(np.array([IDS] * rows), np.array([ROW] * rows))
    assert [g is None for g in got] == [True] * rows
    printed = out(capsys)
    assert [line for line in printed if line.startswith(SKIPPED[:-len(" entry ")])] == \
        ["[!] Skipping unreadable memory entries TW, MW"]
    assert set(p.memory) >= {"TW", "MW"}  # kept: a later save at the right count replaces them


def test_a_remembered_block_of_probabilities(p, capsys):
    """A block whose every row the memory answers: both gates row by row, no model."""
    stored = block_memory(p, "probability", "dict")
    ids, X = np.array([IDS, OTHER, IDS]), np.array([ROW, ROW * 0.5, ROW])
    (_, want), want_lines, _ = single_queries(p, capsys, stored, ["model_memory_gate", "model_probability_gate"],
                                             ids, X)
    p.memory = copy.deepcopy(stored)
    got = p._batch_predict_proba(ids, X)
    assert out(capsys) == want_lines
    assert np.array_equal(got, np.array([np.ravel(w) for w in want]))
    assert np.array_equal(got, [[0.2, 0.8], [0.6, 0.4], [0.2, 0.8]])


def test_a_host_gate_is_asked_row_by_row(p, capsys):
    asked = []
    p.model_probability_gate = lambda x, x2: asked.append(np.asarray(x).tolist()) or np.array([0.5, 0.5])
    try:
        got = p._batch_predict_proba(np.array([IDS, OTHER]), np.array([ROW, ROW]))
    finally:
        del p.model_probability_gate
    assert asked == [[IDS.tolist()], [OTHER.tolist()]]
    assert np.array_equal(got, [[0.5, 0.5], [0.5, 0.5]])
