"""The binding kit's shared helpers: argument semantics against Python's own
conversions, the shape text, the missing-attribute error."""
import math

import numpy as np
import pytest

from Veskarim import _testing as T


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value", [3, -3, 3.9, -3.9, True, np.int16(5), np.float32(2.75), 2**40, Indexy()])
def test_int_like_is_pythons_int(value):
    assert T.arg("int_like", value) == int(value)


@pytest.mark.parametrize("value", ["3", b"3", None, [1], object()])
def test_int_like_refuses_what_is_not_a_number(value):
    with pytest.raises(TypeError, match="value must be a number"):
        T.arg("int_like", value)


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_int_like_keeps_the_hosts_errors_for_non_finite_numbers(value):
    with pytest.raises((ValueError, OverflowError)):
        int(value)
    with pytest.raises((ValueError, OverflowError)):
        T.arg("int_like", value)


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (7.9, 7), (-7.9, -7), (2**70, 2**63 - 1), (-(2**70), -(2**63)), (1e30, 2**63 - 1), (True, 1),
     (np.int64(-3), -3), (np.uint64(2**64 - 1), 2**63 - 1), (np.float32(2.5), 2)],
)
def test_int_saturating_truncates_and_saturates(value, expected):
    assert T.arg("int_saturating", value) == expected


@pytest.mark.parametrize("value", ["7", None, 1j])
def test_int_saturating_refuses_non_real_values(value):
    with pytest.raises(TypeError, match="value must be an integer or a real number"):
        T.arg("int_saturating", value)


@pytest.mark.parametrize("value", [1, 2.5, np.float64(0.25), Floaty(), True])
def test_float_like_is_pythons_float(value):
    assert T.arg("float_like", value) == float(value)


@pytest.mark.parametrize("value", [None, "0.5", b"1"])
def test_float_like_refuses_text_and_none(value):
    with pytest.raises(TypeError, match="value must be a number"):
        T.arg("float_like", value)


def test_optional_float_and_truth():
    assert T.arg("opt_float", None) is None
    assert T.arg("opt_float", "0.5") == 0.5  # float() of a text, as the host's float() reads it
    with pytest.raises(ValueError):
        T.arg("opt_float", "x")
    assert T.arg("truth", [0]) is True and T.arg("truth", "") is False


@pytest.mark.parametrize("dims", [(), (5,), (8, 4), (2, 3, 4, 5), (0, 1)])
def test_shape_text_is_the_tuples_str(dims):
    assert T.shape_text(list(dims)) == str(dims)


def test_missing_attribute_reads_as_the_hosts_own():
    with pytest.raises(AttributeError) as native:
        (1.5).missing  # noqa: B018
    with pytest.raises(AttributeError) as ours:
        T.no_attribute(1.5, "missing")
    assert str(ours.value) == str(native.value)
