"""The JSON codec against the host's json module: the writer's text equals
json.dumps byte for byte (plain, sorted keys, indent 2, text form, arrays as
lists) and the reader equals json.loads, with the same errors; hostile input
gets a clear error."""
import json
import math
import random

import numpy as np
import pytest

import Veskarim

T = Veskarim._testing

ODD_TEXTS = ["", "plain", 'q"uote\\back', "\n\r\t\b\f\x00\x1f\x7f", "é ü ß", "𝄞 and 😀", "\ud800 lone",
             "\udc00\ud800 reversed", "\u2028\u2029", "[1, 2]"]


def _scalar(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randint(-10**6, 10**6)
    if kind == 3:
        return rng.choice([2**63, -2**63 - 1, 2**64 + 7, -(10**40), 0])
    if kind == 4:
        return rng.random() * 10 ** rng.randint(-30, 30) * rng.choice([1, -1])
    if kind == 5:
        return rng.choice([math.nan, math.inf, -math.inf, -0.0, 1e16, 1e-5, 5e-324, 1.7976931348623157e308])
    if kind == 6:
        return rng.choice(ODD_TEXTS)
    if kind == 7:
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0x80, 0x3000),
                                       rng.randrange(0x10000, 0x10FFFF)])) for _ in range(rng.randrange(8)))
    return rng.uniform(-1, 1)


def _key(rng, sortable):
    if sortable:
        return "k%d" % rng.randrange(50)
    return rng.choice(["k%d" % rng.randrange(20), rng.randint(-5, 50), rng.random(), True, False, None,
                       math.inf, "é", "\ud801"])


def _payload(rng, depth=0, sortable=False):
    if depth > 4 or rng.random() < 0.3:
        return _scalar(rng)
    if rng.random() < 0.5:
        items = [_payload(rng, depth + 1, sortable) for _ in range(rng.randrange(5))]
        return tuple(items) if rng.random() < 0.2 else items
    return {_key(rng, sortable): _payload(rng, depth + 1, sortable) for _ in range(rng.randrange(5))}


PAYLOADS = [_payload(random.Random(seed)) for seed in range(150)]
SORTABLE = [_payload(random.Random(seed), sortable=True) for seed in range(150)]


@pytest.mark.parametrize("kw", [{}, {"indent": 2}], ids=["plain", "indent2"])
def test_writer_equals_dumps(kw):
    for p in PAYLOADS:
        assert T.json_dumps(p, **kw) == json.dumps(p, **kw)


@pytest.mark.parametrize("kw", [{"sort_keys": True}, {"sort_keys": True, "indent": 2}])
def test_writer_sorted_equals_dumps(kw):
    for p in SORTABLE:
        assert T.json_dumps(p, **kw) == json.dumps(p, **kw)


def test_floats_in_repr_form():
    rng = random.Random(7)
    xs = [rng.random() * 10 ** rng.randint(-320, 308) for _ in range(20000)]
    xs += [float(2**k) for k in range(-1074, 1024, 7)]
    assert T.json_dumps(xs) == json.dumps(xs)


@pytest.mark.parametrize("obj,error,message", [
    ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (object(), TypeError, "Object of type object is not JSON serializable"),
    ({1: 2, "a": 3}, TypeError, "'<' not supported"),
    (np.arange(3), TypeError, "Object of type ndarray is not JSON serializable"),
])
def test_writer_errors_equal_dumps(obj, error, message):
    sort = isinstance(obj, dict) and "a" in obj
    with pytest.raises(error, match=message):
        json.dumps(obj, sort_keys=sort)
    with pytest.raises(error, match=message):
        T.json_dumps(obj, sort_keys=sort)


def test_circular_and_too_deep():
    loop = []
    loop.append({"x": loop})
    with pytest.raises(ValueError, match="Circular reference detected"):
        T.json_dumps(loop)
    deep = []
    for _ in range(5000):
        deep = [deep]
    with pytest.raises(RecursionError):
        T.json_dumps(deep)
    shared = [1]
    assert T.json_dumps([shared, shared]) == "[[1], [1]]"  # repeats are not cycles


def test_text_form_equals_dumps_with_str_default():
    class Thing:
        def __str__(self):
            return "thing é"

    for p in PAYLOADS[:50] + [{"when": Thing(), "set": {1}, "b": b"x", "c": 1j}]:
        assert T.json_dumps(p, text_form=True) == json.dumps(p, default=str)


@pytest.mark.parametrize("arr", [
    np.arange(12, dtype=np.float64).reshape(3, 4) / 7,
    (np.arange(12, dtype=np.float32).reshape(3, 4) / 7).T,  # Fortran order, float32
    np.array([[True, False], [False, True]]),
    np.arange(-4, 4, dtype=np.int8), np.arange(5, dtype=">i4"), np.array([2**64 - 1], dtype=np.uint64),
    np.arange(6, dtype=np.float16) / 3, np.array([np.nan, np.inf, -np.inf, -0.0]),
    np.zeros((2, 0, 3)), np.zeros((0, 3)), np.array(2.5), np.arange(24.0).reshape(2, 3, 4)[:, ::2, 1:],
    np.array([{"a": 1}, None], dtype=object),
], ids=lambda a: f"{a.dtype}{a.shape}")
def test_arrays_as_lists_equal_tolist(arr):
    for kw in ({}, {"indent": 2}):
        assert T.json_dumps({"a": arr}, arrays_as_lists=True, **kw) == json.dumps({"a": arr.tolist()}, **kw)


def test_array_text_form():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3) / 3
    text = T.json_dumps({"a": arr, "s": np.float32(0.1), "i": np.int64(3), "b": np.bool_(True)}, text_form=True)
    back = json.loads(text)
    # the host sees the full-precision list text; scalars are numbers
    assert back == {"a": json.dumps(arr.tolist()), "s": float(np.float32(0.1)), "i": 3, "b": True}
    assert text.startswith('{"a": "\\u005b[')


@pytest.mark.parametrize("kw", [{}, {"indent": 2}, {"sort_keys": True}])
def test_reader_equals_loads(kw):
    for p in SORTABLE:
        text = json.dumps(p, **kw)
        a, b = T.json_loads(text), json.loads(text)
        assert repr(a) == repr(b)
        assert [type(x) for x in _leaves(a)] == [type(x) for x in _leaves(b)]


def _leaves(v):
    if isinstance(v, dict):
        for k, x in v.items():
            yield k
            yield from _leaves(x)
    elif isinstance(v, list):
        for x in v:
            yield from _leaves(x)
    else:
        yield v


@pytest.mark.parametrize("text", [
    "1e400", "-1e400", "1e-400", "2e-324", "3e-324", "1.7976931348623159e308", "123456789012345678901234567890",
    "-9223372036854775809", "-0", "-0.0", "0.5e1", "1E+2", '"\\ud800"', '"\\ud83d\\ude00"', '"\\udc00\\ud800"',
    '"\\ud800\\u00e9"', '"\\/\\b\\f"', '{"a": 1, "a": 2, "b": 3}', " \n[1 ,\t2 ]\r\n", "NaN", "-Infinity",
    '"\ud800 raw"', '"é 😀"',
])
def test_reader_values(text):
    assert repr(T.json_loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize("text", [
    '"\\uZZZZ"', '"\\u12"', '"\\u1234', '"\\ud800\\uZZZZ"', '"\\x"', '"abc', '"a\\', '"a\x01"', '"é\x01"',
    '{"a" 1}', "{1:2}", "[1 2]", "", "  ", "1 2", "-", "-a", "01", "1.", "1e", "[", "{", '{"a"', '{"a":', "\ufeff1",
    "nul", "NaN1", "-NaN", "[1,,2]", '{"a":1 "b"}', "{,}", "\n\n  [1,\n 2 x]",
])
def test_reader_errors_equal_loads(text):
    with pytest.raises(json.JSONDecodeError) as ref:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as ours:
        T.json_loads(text)
    assert (ours.value.msg, ours.value.pos, ours.value.lineno, ours.value.colno) == \
        (ref.value.msg, ref.value.pos, ref.value.lineno, ref.value.colno)


@pytest.mark.parametrize("text", ["[1,]", '{"a":1,}'])
def test_trailing_commas_refused(text):
    with pytest.raises(json.JSONDecodeError):
        json.loads(text)
    with pytest.raises(json.JSONDecodeError, match="trailing comma"):
        T.json_loads(text)


def test_hostile_input_is_bounded():
    with pytest.raises(json.JSONDecodeError, match="Nesting deeper than 1000 levels"):
        T.json_loads("[" * 200000 + "]" * 200000)
    # 999 levels are still read; walked by hand, since Python's own json.loads and list
    # comparison recurse and reach the interpreter's recursion limit at this depth on 3.11.
    value, depth = T.json_loads("[" * 999 + "]" * 999), 1
    while value:
        assert isinstance(value, list) and len(value) == 1
        value, depth = value[0], depth + 1
    assert value == [] and depth == 999
    with pytest.raises(ValueError, match="exceeds the limit of 100 bytes"):
        T.json_loads("[" + "1," * 100 + "1]", max_bytes=100)
    with pytest.raises(ValueError, match="4300 digits"):
        T.json_loads("1" * 5000)
    with pytest.raises(TypeError, match="must be str, bytes or bytearray, not int"):
        T.json_loads(5)


def test_marked_array_texts():
    class Marked(str):
        pass

    text = T.json_dumps({"a": np.arange(3.0), "t": "[0.0, 1.0, 2.0]"}, text_form=True)
    back = T.json_loads(text, marked_type=Marked)
    assert type(back["a"]) is Marked and back["a"] == "[0.0, 1.0, 2.0]"
    assert type(back["t"]) is str  # an ordinary text that only looks like an array
