"""The train/validation split: its share from the rarest class, sizes and class
shares as scikit-learn's train_test_split gives them, alignment of rows, element
types kept, seeds, and the fallbacks."""
import math

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from predhelp import manager, places  # noqa: F401 (fixtures)


@pytest.mark.parametrize(
    "counts, kw, share",
    [
        ([30, 10, 50], {}, 0.3),
        ([100, 80], {}, 0.1),
        ([25, 40], {}, 0.2),
        ([12], {}, 0.3),
        ([100], {}, 0.1),
        ([30, 10, 50], {"min_frac": 0.4, "max_frac": 0.3}, 0.3),
        ([100, 100], {"min_frac": 0.4, "max_frac": 0.3}, 0.3),
        ([20, 20], {"min_val_per_class": 2}, 0.1),
    ],
)
def test_validation_share(manager, counts, kw, share):
    y = np.repeat(np.arange(len(counts)), counts)
    assert manager.dynamic_test_size(y, **kw) == pytest.approx(share)
    assert type(manager.dynamic_test_size(y, **kw)) is float
    onehot = np.eye(len(counts))[y]  # one-hot rows count per class
    assert manager.dynamic_test_size(onehot, **kw) == pytest.approx(share)


def test_validation_share_of_nothing_fails(manager):
    with pytest.raises(ValueError, match="zero-size array"):
        manager.dynamic_test_size(np.array([]))


def labels(kind, counts):
    ids = np.repeat(np.arange(len(counts)), counts)
    names = np.array(["break", "meeting", "work", "x"])
    return {"int": ids, "text": names[ids], "onehot": np.eye(len(counts), dtype=np.int32)[ids],
            "column": ids.reshape(-1, 1)}[kind]


@pytest.mark.parametrize("kind", ["int", "text", "onehot", "column"])
@pytest.mark.parametrize("counts", [[20, 20], [40, 12, 8], [100, 17], [6, 6, 6, 6]])
def test_split_sizes_and_class_shares(manager, capsys, kind, counts):
    n = sum(counts)
    X = np.arange(n * 3, dtype=np.float32).reshape(n, 3)
    y = labels(kind, counts)
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(X, y)
    share = manager.dynamic_test_size(y)
    ids = np.repeat(np.arange(len(counts)), counts)
    _, ref_val = train_test_split(ids, test_size=share, random_state=42, stratify=ids)
    assert len(X_val) == len(ref_val) == math.ceil(share * n) and len(X_train) == n - len(X_val)
    # rows stay aligned: row k of X is [3k, 3k+1, 3k+2] and belongs to class ids[k]
    rows = np.concatenate([X_train, X_val])[:, 0].astype(int) // 3
    assert sorted(rows) == list(range(n))
    got = np.concatenate([y_train, y_val])
    want = (labels(kind, counts) if kind != "column" else ids)[rows]
    np.testing.assert_array_equal(got, want)
    assert X_train.dtype == np.float32 and y_train.dtype == want.dtype
    assert y_val.ndim == (2 if kind == "onehot" else 1)
    exact = np.array(counts) * len(X_val) / n
    val_counts = np.bincount(ids[rows[len(X_train):]], minlength=len(counts))
    assert np.all(np.abs(val_counts - exact) < 1) and np.all(np.abs(val_counts - np.bincount(ref_val)) <= 1)
    assert "Cannot stratify" not in capsys.readouterr().out


def test_same_seed_same_split(manager):
    X, y = np.random.default_rng(0).normal(size=(50, 4)), np.repeat([0, 1], 25)
    a = manager._prepare_train_val_split(X, y, random_state=7)
    b = manager._prepare_train_val_split(X, y, random_state=7)
    c = manager._prepare_train_val_split(X, y, random_state=8)
    for p, q in zip(a, b):
        np.testing.assert_array_equal(p, q)
    assert not np.array_equal(a[1], c[1])


def test_sequences_keep_their_shape(manager):
    X = np.arange(20 * 4 * 3).reshape(20, 4, 3)
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(X, np.repeat([0, 1], 10), random_state=1)
    assert X_train.shape[1:] == X_val.shape[1:] == (4, 3) and X_train.dtype == X.dtype
    np.testing.assert_array_equal(X_val[:, 0, 0] // 12 >= 10, y_val == 1)


def test_mismatched_rows_are_aligned(manager, capsys):
    X, y = np.arange(10.0), np.repeat([0, 1], 6)
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(X, y)
    assert capsys.readouterr().out.splitlines()[0] == (
        "[⚠️] X/y sample count mismatch: X=10, y=12 — aligning to shorter length. This likely indicates an upstream "
        "bug where X and y became desynchronized; investigate the caller."
    )
    assert len(X_train) + len(X_val) == 10 and X_train.shape[1] == 1
    np.testing.assert_array_equal(y_train, (X_train[:, 0] >= 6).astype(int))


@pytest.mark.parametrize("n", [1, 3])
def test_too_few_rows(manager, capsys, n):
    X, y = np.ones((n, 5), dtype=np.int8), np.arange(n)
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(X, y)
    assert capsys.readouterr().out == (f"[⚠️] Only {n} samples — too few for a train/val split, returning all data as "
                                       "training set, no validation\n")
    assert X_train is not None and X_train.shape == (n, 5) and y_train.tolist() == list(range(n))
    assert X_val.shape == (0, 5) and y_val.shape == (0,) and X_val.dtype == y_val.dtype == np.float64


@pytest.mark.parametrize(
    "y, sparse",
    [
        (np.array([0, 0, 0, 0, 1, 1, 1, 2]), "[2]"),
        (np.array(["a"] * 6 + ["b"]), "['b']"),
        (np.zeros(8, dtype=int), "[]"),
        (np.eye(3)[[0, 0, 0, 1, 1, 1, 2]], "[2]"),
    ],
    ids=["int", "text", "one class", "one-hot"],
)
def test_unstratified_when_a_class_is_too_small(manager, capsys, y, sparse):
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(np.arange(len(y)), y)
    assert capsys.readouterr().out == (f"[⚠️] Cannot stratify: class(es) {sparse} have fewer than 2 samples — "
                                       "falling back to non-stratified split\n")
    assert len(X_train) + len(X_val) == len(y) and len(X_val) == math.ceil(0.3 * len(y))


def test_refused_stratified_split_is_tried_unstratified(manager, capsys):
    # 6 rows in 3 classes of 2: 2 validation rows cannot hold 3 classes
    X_train, X_val, y_train, y_val = manager._prepare_train_val_split(np.arange(6), [0, 0, 1, 1, 2, 2])
    assert len(X_val) == 2 and len(X_train) == 4
    assert "falling back to non-stratified split" in capsys.readouterr().out


def test_unsplittable_raises_warning(manager):
    with pytest.raises(Warning, match=r"^\[⚠️\] train_test_split failed even without stratify: .*proper shapes!$"):
        manager._prepare_train_val_split(np.arange(5), np.arange(5), min_frac=0.0, max_frac=0.0)


def test_zero_dimensional_input_is_an_error(manager):
    with pytest.raises(IndexError):
        manager._prepare_train_val_split(np.float64(3.0), [1, 2, 3, 4])
