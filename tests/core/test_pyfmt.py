"""Python number and text forms written by the C++ layer agree with Python's own."""
import math
import random
import struct

import pytest

from Veskarim import _testing as T

FLOAT_SPECS = ["", ".2f", ".4f", ".6f", ".1%", ".2%", ">10", ">10.4f", "<12.3f", "^9.2f", "+.3e", ".3e",
               "g", ".3g", ".12g", ".3", ".1", "+", "010.3f", ",.2f", "e", "%", "f", "#.0f", " .2f", "*>12.5g"]


def _random_floats(n, seed):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        pick = i % 6
        if pick == 0:
            out.append(rng.uniform(-1000, 1000))
        elif pick == 1:
            out.append(rng.choice([-1, 1]) * 10 ** rng.uniform(-12, 22))
        elif pick == 2:  # exact binary ties such as 0.125 or 2.5 test rounding
            out.append(rng.randint(-10 ** 6, 10 ** 6) / rng.choice([2, 4, 8, 16, 1024]))
        elif pick == 3:
            out.append(float(rng.randint(-10 ** 9, 10 ** 9)))
        elif pick == 4:  # any bit pattern that is a finite double
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            out.append(x if math.isfinite(x) else 0.5)
        else:
            out.append(rng.random())
    return out + [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1e16, 1e15, 1e-5, 1e-4, 0.1, 2.675,
                  123456789.0, 5e-324, 1.7976931348623157e308]


FLOATS = _random_floats(10_000, 1234)


def test_repr_matches_python():
    bad = [x for x in FLOATS if T.pyfmt_repr(x) != repr(x)]
    assert not bad[:5]


@pytest.mark.parametrize("spec", FLOAT_SPECS)
def test_float_format_matches_python(spec):
    bad = [(x, T.pyfmt_format(x, spec), format(x, spec)) for x in FLOATS
           if T.pyfmt_format(x, spec) != format(x, spec)]
    assert not bad[:5]


@pytest.mark.parametrize("precision", [0, 1, 2, 6, 17])
def test_percent_matches_python(precision):
    spec = f".{precision}%"
    bad = [(x, T.pyfmt_percent(x, precision), format(x, spec)) for x in FLOATS
           if T.pyfmt_percent(x, precision) != format(x, spec)]
    assert not bad[:5]


@pytest.mark.parametrize("spec", ["", "d", ">10", "<8", "^7", "+", ",", "_", "05", ".2f", ".1%", "x", "#x", "e"])
def test_int_format_matches_python(spec):
    rng = random.Random(99)
    ints = [rng.randint(-10 ** 12, 10 ** 12) for _ in range(2000)] + [0, -1, 2 ** 63 - 1, -(2 ** 63)]
    bad = [(n, T.pyfmt_format(n, spec), format(n, spec)) for n in ints if T.pyfmt_format(n, spec) != format(n, spec)]
    assert not bad[:5]


@pytest.mark.parametrize("text", ["", "abc", "Ünïcödé ✅", "it's", 'say "hi"', "both ' and \"", "tab\tnl\n\x00\x7f",
                                  "c1 \x85 ok", "back\\slash"])
@pytest.mark.parametrize("spec", ["", "<10", ">10", "^11", ".2", "*^9", "10.3"])
def test_text_format_and_repr_match_python(text, spec):
    assert T.pyfmt_format(text, spec) == format(text, spec)
    assert T.pyfmt_repr_str(text) == repr(text)


@pytest.mark.parametrize("spec", [".2q", ".", "=10"])
def test_bad_specs_raise_value_error(spec):
    with pytest.raises(ValueError):
        T.pyfmt_format("text" if spec == "=10" else 1.5, spec)


def _format_or_error(fmt, x, spec):
    try:
        return fmt(x, spec)
    except ValueError:
        return ValueError


# Spec forms the fuzzer (tools/fuzz.py) found to differ: the '0' flag on texts,
# zero padding that is grouped, 'z', and float-only codes on infinities.
@pytest.mark.parametrize("x, spec", [
    ("ab", "0"), ("ab", "05"), ("ab", "^07"), ("ab", "x<05"), ("ab", "z5"), ("ab", "#s"), ("ab", ",s"), ("ab", "_"),
    ("ab", "-5"), ("ab", "0=5"),
    (0, "05,"), (-525, "030,d"), (12345, "08,"), (255, ">06"), (-1, "+011,g"), (5, "z"), (5, "zf"),
    (-0.0, "z.1f"), (-0.001, "z.2f"), (-0.0, "014,%"), (-2.25, "+09,.0%"), (1.5, "09,.2f"), (-1.5, "09_.2f"),
    (float("-inf"), "d"), (float("inf"), "s"), (float("nan"), "10x"), (float("-inf"), "+13f"),
])
def test_spec_edge_cases_match_python(x, spec):
    assert _format_or_error(T.pyfmt_format, x, spec) == _format_or_error(format, x, spec)


def test_texts_with_lone_surrogates_are_formatted():
    assert T.pyfmt_format(">\ud800K{", "^7") == format(">\ud800K{", "^7")
