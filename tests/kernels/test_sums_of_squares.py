"""The gradient norm's sums of squares, taken for several arrays side by side
(their slots handed on as arrays end), against one array at a time: the same
bits for every array, whatever the lengths around it."""
import numpy as np
import pytest

from Veskarim import _testing as T

# Lengths: empty, shorter than a lane group, than a chunk, ragged tails, one
# long array among short ones, more arrays than slots.
LENGTHS = [[], [0], [5], [8, 3], [64, 64, 64, 64], [63, 65, 127, 129], [4096, 128, 4096, 1024, 1024, 1024, 1024],
           [1, 2000, 7, 700, 64, 9, 333, 0, 8]]


@pytest.mark.parametrize("lengths", LENGTHS, ids=[str(len(x)) + "-" + str(sum(x)) for x in LENGTHS])
def test_side_by_side_sums_are_one_at_a_time_sums(lengths):
    rng = np.random.default_rng(len(lengths) + sum(lengths))
    arrays = [rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n) for n in lengths]
    one, each = T.sums_of_squares(arrays)
    assert len(each) == len(lengths)
    np.testing.assert_array_equal(each, one)
    np.testing.assert_allclose(each, [float(a @ a) for a in arrays], rtol=1e-12)
