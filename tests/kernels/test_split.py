"""The shared seeded train/test split against scikit-learn's train_test_split."""
import math

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from Veskarim import _testing

split = _testing.train_test_split


@pytest.mark.parametrize("n, share", [(10, 0.25), (100, 0.3), (7, 0.5), (1000, 0.1), (5, 0.01)])
def test_plain_split_sizes(n, share):
    train, test = split(n, share, 0)
    ref_train, ref_test = train_test_split(np.arange(n), test_size=share, random_state=0)
    assert (len(train), len(test)) == (len(ref_train), len(ref_test)) == (n - math.ceil(share * n), math.ceil(share * n))
    assert sorted(train + test) == list(range(n))
    assert split(n, share, 0) == (train, test) and split(n, share, 1) != (train, test)


@pytest.mark.parametrize(
    "counts, share",
    [([80, 20], 0.25), ([10, 10], 0.3), ([23, 17, 9], 0.2), ([50, 5, 5, 7], 0.3), ([3, 3, 3], 0.5), ([1000, 13], 0.1)],
)
def test_stratified_class_counts(counts, share):
    classes = [c for c, k in enumerate(counts) for _ in range(k)]
    train, test = split(classes, share, 5)
    y = np.array(classes)
    _, ref_test = train_test_split(y, test_size=share, random_state=0, stratify=y)
    assert len(test) == len(ref_test) == math.ceil(share * len(y))
    got, want = np.bincount(y[test], minlength=len(counts)), np.bincount(ref_test, minlength=len(counts))
    # scikit-learn settles tied remainders at random: each class is its share rounded either way
    exact = np.array(counts) * len(test) / len(y)
    assert np.all((got == np.floor(exact)) | (got == np.ceil(exact))) and np.all(np.abs(got - want) <= 1)
    if len(set(exact - np.floor(exact))) == len(counts):  # no ties: the counts are scikit-learn's
        np.testing.assert_array_equal(got, want)
    assert sorted(train + test) == list(range(len(y)))


@pytest.mark.parametrize(
    "args, message",
    [
        ((10, 1.0, 0), "test_size=1.0 should be either positive"),
        ((10, 0.0, 0), "test_size=0.0 should be either positive"),
        ((1, 0.5, 0), "the resulting train set will be empty"),
        (([0, 0, 1], 0.3, 0), "The least populated class in y has only 1 member"),
        (([0, 0, 1, 1, 2, 2], 0.2, 0), "The test_size = 2 should be greater or equal to the number of classes = 3"),
        (([0, 0, 1, 1, 2, 2], 0.7, 0), "The train_size = 1 should be greater or equal to the number of classes = 3"),
    ],
)
def test_split_errors(args, message):
    with pytest.raises(ValueError, match=message):
        split(*args)
