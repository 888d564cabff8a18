"""The label file: found in the usual places, read as Python's csv module reads
it, cleaned into titles, class indices and the label map; and the manager built
from it."""
import csv
import io
import os
import re
import sys

import numpy as np
import pytest

import Veskarim
from predhelp import Pipe, manager, places  # noqa: F401 (fixtures)

BOM = "\ufeff"

CSV_CASES = {
    "quoted comma": 'title,label\n"a, b",work\nplain,break\n',
    "doubled quotes": 'title,label\n"He said ""hi""",work\n"""quoted""",break\n""""""",work\n',
    "quoted line breaks": 'title,label\n"two\nlines",work\n"crlf\r\ninside",break\n',
    "crlf records": "title,label\r\nmail,work\r\ncoffee,break\r\n",
    "bare cr records": "title,label\rmail,work\rcoffee,break\r",
    "blank lines": "title,label\n\nmail,work\n\n\ncoffee,break\n\n",
    "bom": BOM + "title,label\nmail,work\n",
    "empty cells dropped": "title,label\nmail,\n,break\ncode,work\n",
    "short row": "title,label,extra\nmail,work\ncoffee\n",
    "other columns": "id,label,title,note\n1,work,mail,\n2,break,coffee,x\n3,,code,y\n",
    "text after closing quote": 'title,label\n"ab"cd,work\nx"y"z,break\n',
    "unclosed quote at end": 'title,label\nmail,work\n"open,break',
    "no final newline": "title,label\nmail,work",
    "labels keep blanks and case": "title,label\na, work\nb,Work\nc,work \nd,work\n",
    "unicode": "title,label\nkörper — 文字,wörk\nemoji 🎯,break\n",
    "duplicates": "title,label\nsame,work\nsame,work\nsame,work\n",
    "header only": "title,label\n",
}


def reference(text, title="title", label="label"):
    """What the label file gives, computed with Python's csv module."""
    rows = list(csv.DictReader(io.StringIO(text.lstrip(BOM), newline="")))
    kept = [r for r in rows if r.get(title) and r.get(label)]
    labels = sorted({r[label] for r in kept})
    label_map = {lab: i for i, lab in enumerate(labels)}
    return [r[title].strip('"') for r in kept], [label_map[r[label]] for r in kept], label_map, len(rows) - len(kept)


@pytest.mark.parametrize("text", CSV_CASES.values(), ids=CSV_CASES.keys())
def test_file_reads_as_python_csv(places, manager, capsys, text):
    path = places["cwd"] / "case.csv"
    path.write_bytes(text.encode("utf-8"))
    capsys.readouterr()
    titles, y, label_map = manager.load_labels_from_csv("case.csv", "title", "label")
    want_titles, want_y, want_map, dropped = reference(text)
    assert (titles, y, label_map) == (want_titles, want_y, want_map)
    assert list(label_map.values()) == list(range(len(label_map)))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"✅ Found CSV at: {path}"
    assert (f"⚠️ Dropped {dropped} rows with missing values" in out) == (dropped > 0)
    assert f"📊 Found {len(want_titles)} examples" in out
    labels_line = out[-1]
    if want_map:
        assert labels_line.startswith("📊 Labels: {")
        assert set(eval(labels_line[len("📊 Labels: "):])) == set(want_map)  # set notation, each text in repr
    else:
        assert labels_line == f"📊 Labels: {set()!r}"


def test_label_order_and_indices(places, manager):
    (places["cwd"] / "l.csv").write_text("title,label\nx,b\ny,a\nz,B\nw,a\n")
    titles, y, label_map = manager.load_labels_from_csv("l.csv", "title", "label")
    assert label_map == {"B": 0, "a": 1, "b": 2} and y == [2, 1, 0, 1] and titles == ["x", "y", "z", "w"]


@pytest.mark.parametrize(
    "data, reason",
    [
        (b"title,label\nmail,work,extra\n", "Error tokenizing data"),
        (b"title,label\nmail,w\xffrk\n", None),
        (b"title,label\nmail,w\xc3(rk\n", None),
        (b"title,label\nsurrogate \xed\xa0\x80,work\n", None),
        (b"", "No columns to parse from file"),
        (b"\n\n", "No columns to parse from file"),
    ],
    ids=["more fields than header", "invalid start byte", "invalid continuation", "surrogate", "empty",
         "blank lines only"],
)
def test_unreadable_file_gives_empty_data(places, manager, capsys, data, reason):
    if reason is None:  # the host codec's own words
        with pytest.raises(UnicodeDecodeError) as info:
            data.decode("utf-8")
        reason = str(info.value)
    (places["cwd"] / "bad.csv").write_bytes(data)
    (places["home"] / "bad.csv").write_text("title,label\nmail,work\n")  # never tried after the first
    capsys.readouterr()
    assert manager.load_labels_from_csv("bad.csv", "title", "label") == ([], [], {})
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"✅ Found CSV at: {places['cwd'] / 'bad.csv'}"
    assert out[1].startswith("❌ Failed to read CSV: ") and reason in out[1] and len(out) == 2


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unreadable_permissions(places, manager, capsys):
    path = places["cwd"] / "locked.csv"
    path.write_text("title,label\nmail,work\n")
    path.chmod(0)
    capsys.readouterr()
    assert manager.load_labels_from_csv("locked.csv", "title", "label") == ([], [], {})
    assert capsys.readouterr().out.splitlines()[1] == f"❌ Failed to read CSV: [Errno 13] Permission denied: {str(path)!r}"


def test_missing_columns(places, manager, capsys):
    (places["cwd"] / "cols.csv").write_text("Title,label,x\nmail,work,1\n")
    capsys.readouterr()
    assert manager.load_labels_from_csv("cols.csv", "title", "Label") == ([], [], {})
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == [f"❌ Missing columns: {['title', 'Label']!r}", f"   Available columns: {['Title', 'label', 'x']!r}"]


def expected_candidates(name, places):
    home = os.path.expanduser("~")
    bases = [os.getcwd(), os.path.dirname(os.path.abspath(Veskarim.__file__)), home]
    bases += [os.path.join(home, d) for d in ("Downloads", "Documents", "Desktop", "Data", "data")]
    bases += [p for p in sys.path if isinstance(p, str) and p]
    return [os.path.join(b, name) for b in bases]


@pytest.mark.parametrize("name", ["nowhere.csv", os.path.join("sub", "nowhere.csv"), "~/nowhere.csv"])
def test_not_found_lists_places_and_tips(places, manager, capsys, name):
    capsys.readouterr()
    assert manager.load_labels_from_csv(name, "title", "label") == ([], [], {})
    out = capsys.readouterr().out.split("\n")
    tried = expected_candidates(name, places)
    assert out[0] == f"❌ Could not find '{name}' in any of these locations:"
    assert out[1:7] == ["   " + c for c in tried[:6]]
    assert out[7:] == ["", "💡 Tip: place your CSV in one of these folders or pass the full path:",
                       "   " + os.path.join(os.getcwd(), name),
                       "   " + os.path.join(os.path.expanduser("~"), "Downloads", name), ""]


def test_absolute_path_is_the_only_candidate(places, manager, capsys, tmp_path):
    missing = str(tmp_path / "absent.csv")
    capsys.readouterr()
    assert manager.load_labels_from_csv(missing, "title", "label") == ([], [], {})
    assert capsys.readouterr().out.splitlines()[:2] == [f"❌ Could not find '{missing}' in any of these locations:",
                                                        "   " + missing]
    present = tmp_path / "present.csv"
    present.write_text("title,label\nmail,work\n")
    assert manager.load_labels_from_csv(str(present), "title", "label") == (["mail"], [0], {"work": 0})
    assert capsys.readouterr().out.splitlines()[0] == f"✅ Found CSV at: {present}"


@pytest.mark.parametrize(
    "where, expect",
    [
        (["cwd", "home"], "cwd"),
        (["home/Downloads", "home/data", "extra"], "home/Downloads"),
        (["extra"], "extra"),
        (["cwd-dir", "home"], "home"),  # a folder named like the file is no candidate
    ],
)
def test_search_order(places, manager, capsys, where, expect):
    for w in where:
        base, _, sub = w.partition("/")
        if base == "cwd-dir":
            (places["cwd"] / "found.csv").mkdir()
            continue
        folder = places[base] / sub if sub else places[base]
        folder.mkdir(exist_ok=True)
        (folder / "found.csv").write_text(f"title,label\n{w},x\n")
    capsys.readouterr()
    titles, _, _ = manager.load_labels_from_csv("found.csv", "title", "label")
    assert titles == [expect]
    base, _, sub = expect.partition("/")
    folder = places[base] / sub if sub else places[base]
    assert capsys.readouterr().out.splitlines()[0] == f"✅ Found CSV at: {folder / 'found.csv'}"


# ---- the manager built from the file ------------------------------------------------------------------


def test_manager_state_after_construction(places, capsys):
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\ncoffee,break\n,work\ncode,work\n")
    m = Veskarim.PipelinePredictionManager(Pipe(error_decay=0.7))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "📖 Loading labels from text file..." and out[-1] == "✅ Loaded 3 labeled examples"
    assert m.titles == ["mail", "coffee", "code"] and m.y_raw == [1, 0, 1] and m.label_map == {"break": 0, "work": 1}
    for t in (m.error_counts, m.pred_counts):
        assert t.dtype == np.float64 and t.tolist() == [0.0, 0.0]
    m.error_counts[1] += 1.0  # in place: the live tally changes, the other does not
    assert m.error_counts.tolist() == [0.0, 1.0] and m.pred_counts.tolist() == [0.0, 0.0]
    assert m.decay == 0.7


def test_keyword_and_positional_construction_agree(places):
    (places["cwd"] / "t.txt").write_text("window_title,label\nmail,work\n")
    a = Veskarim.PipelinePredictionManager(Pipe(), "t.txt", "window_title", "label")
    b = Veskarim.PipelinePredictionManager(Pipe(), label_csv="t.txt", target_title="window_title", label="label")
    assert (a.titles, a.y_raw, a.label_map) == (b.titles, b.y_raw, b.label_map) == (["mail"], [0], {"work": 0})


@pytest.mark.parametrize("content, args, error, message", [
    (None, {"label_csv": "absent.csv"}, FileNotFoundError, "absent.csv"),
    ("title,label\nmail,work\n", {"target_title": "window_title"}, ValueError, "has no column ['window_title']"),
    ("Title,Label\nmail,work\n", {}, ValueError, "has no column ['title', 'label']"),
    ("title,label\n", {}, ValueError, "holds no labelled row"),
    ("title,label\nmail,\n,work\n", {}, ValueError, "holds no labelled row"),
])
def test_a_label_file_without_examples_is_a_clear_error(places, capsys, content, args, error, message):
    if content is not None:
        (places["cwd"] / "labels.csv").write_text(content)
    with pytest.raises(error, match=re.escape(message)):
        Veskarim.PipelinePredictionManager(Pipe(), **args)
    assert "✅ Loaded 0 labeled examples" not in capsys.readouterr().out


class Raising(Veskarim.PipelinePredictionManager):
    def load_labels_from_csv(self, filename, target_title, label):
        raise RuntimeError(f"no labels in {filename}")


class TwoValues(Veskarim.PipelinePredictionManager):
    def load_labels_from_csv(self, filename, target_title, label):
        return ["t"], [0]


class Custom(Veskarim.PipelinePredictionManager):
    def load_labels_from_csv(self, filename, target_title, label):
        return ("t1", "t2"), [0, 2], {"a": 0, "b": 1, "c": 2}


@pytest.mark.parametrize(
    "cls, error",
    [(Raising, "no labels in labels.csv"), (TwoValues, "not enough values to unpack (expected 3, got 2)")],
)
def test_loader_error_becomes_the_warning(places, capsys, cls, error):
    with pytest.raises(Warning, match=r"^\[!\] Label map is None, consider adding label map!$") as info:
        cls(Pipe())
    assert type(info.value) is Warning
    out = capsys.readouterr().out.splitlines()
    assert out == ["📖 Loading labels from text file...", f"Error loading labels: {error}"]


def test_subclass_loader_is_used(places, capsys):
    m = Custom(Pipe(), label_csv="anything")
    assert m.titles == ("t1", "t2") and m.label_map == {"a": 0, "b": 1, "c": 2}
    assert m.error_counts.shape == (3,) and m.error_counts is not m.pred_counts
    assert capsys.readouterr().out.splitlines()[-1] == "✅ Loaded 2 labeled examples"


def test_pipeline_without_error_decay_fails_after_loading(places, capsys):
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\n")
    with pytest.raises(AttributeError, match="error_decay"):
        Veskarim.PipelinePredictionManager(object())
    assert "✅ Found CSV at: " in capsys.readouterr().out


def test_decay_is_copied_at_construction(manager):
    manager.pipeline.error_decay = 0.5
    assert manager.decay == 0.85


def test_tally_assignment(manager):
    view = manager.error_counts
    manager.error_counts = np.array([3, 4])  # a new buffer: the old view keeps the old values
    view[0] = 9.0
    assert manager.error_counts.tolist() == [3.0, 4.0] and manager.error_counts.dtype == np.float64
    manager.pred_counts = manager.error_counts  # a view of a whole tally binds that very buffer
    manager.pred_counts[1] = 7.0
    assert manager.error_counts.tolist() == [3.0, 7.0]
    with pytest.raises(ValueError, match="1-D"):
        manager.error_counts = np.zeros((2, 2))
    manager.error_counts = None
    assert manager.error_counts is None
