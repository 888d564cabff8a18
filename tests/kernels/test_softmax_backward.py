"""The attention heads' softmax backward step in vector variants: each row's
sum of g * w in the lane order of the Eigen expressions it replaces, so every
level gives the Eigen code's bits (zeros keep their sign, tiny and huge values
round as there)."""
import numpy as np
import pytest

from Veskarim import _testing as T


@pytest.mark.parametrize("rows,n", [(1, 4), (16, 16), (12, 12), (3, 32), (5, 8)])
def test_rows_match_the_eigen_expressions_bit_for_bit(rows, n):
    rng = np.random.default_rng(rows * 31 + n)
    g = rng.normal(size=(rows, n)) * 10.0 ** rng.integers(-8, 9, size=(rows, n))
    w = rng.dirichlet(np.ones(n), size=rows)
    w[-1, :2] = 0.0  # masked positions
    # A row masked whole, its gradient negative: every product is -0, and so is
    # the sum only when it starts from the first product (from +0 the first
    # entry's result would come out as -0 instead of +0).
    w[0] = 0.0
    g[0] = -np.abs(g[0])
    g[0, 0] = -0.0
    kernel, eigen = T.softmax_backward_rows(g, w, 0.25)
    np.testing.assert_array_equal(kernel, eigen)
    np.testing.assert_array_equal(np.signbit(kernel), np.signbit(eigen))
    ref = w * (g - np.sum(g * w, axis=1, keepdims=True)) * 0.25
    np.testing.assert_allclose(kernel, ref, rtol=1e-9, atol=1e-9 * np.abs(g).max())


def test_widths_that_are_not_lane_multiples_are_refused():
    with pytest.raises(ValueError, match="multiple of 4"):
        T.softmax_backward_rows(np.ones((2, 6)), np.ones((2, 6)), 1.0)
