"""The two-dimensional float coercion family and its text-tolerant readers,
with NumPy as the reference for conversions and their error classes. Every
row and column is kept; a float64 array comes back as a view of itself."""
import numpy as np
import pytest

from pipehelp import build, lines


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


@pytest.mark.parametrize("x, want", [
    (5, [[5.0]]),
    ([1, 2, 3], [[1.0, 2.0, 3.0]]),
    ([[1, 2, 3], [4, 5, 6]], [[1, 2, 3], [4, 5, 6]]),
    ([[1, 2], [3, 4], [5, 6]], [[1, 2], [3, 4], [5, 6]]),
    ([[1], [2], [3]], [[1.0, 2.0, 3.0]]),
    ("2.5", [[2.5]]),
    ((True, 2), [[1.0, 2.0]]),
])
def test_entry_on_numbers(pipe, capsys, x, want):
    out = pipe._safe_to_2d_float(x)
    assert out.dtype == np.float64 and out.tolist() == want
    assert lines(capsys) == []


@pytest.mark.parametrize("shape, want", [((3, 4, 5), (3, 20)), ((1, 3, 5), (3, 5)), ((0, 5), (0, 5)),
                                         ((3, 5), (3, 5)), ((7,), (1, 7)), ((1, 1), (1, 1))])
def test_entry_on_float_arrays_gives_views(pipe, shape, want):
    x = np.arange(float(np.prod(shape))).reshape(shape)
    out = pipe._safe_to_2d_float(x)
    assert out.shape == want
    if out.size and x.ndim > 0 and x.size > 1:
        assert np.shares_memory(out, x)
        out.flat[0] = -1.0
        assert x.flat[0] == -1.0


def test_entry_on_integer_and_other_arrays(pipe):
    assert pipe._safe_to_2d_float(np.arange(6, dtype=np.int32).reshape(2, 3)).dtype == np.float64
    assert pipe._safe_to_2d_float(np.array([True, False])).tolist() == [[1.0, 0.0]]
    assert pipe._safe_to_2d_float(np.array(["1.5", "2"])).tolist() == [[1.5, 2.0]]
    assert pipe._safe_to_2d_float(np.array(["[1 2]", "[3 4]"])).tolist() == [[1, 2, 3, 4]]


def test_entry_on_ragged_rows(pipe, capsys):
    out = pipe._safe_to_2d_float([[1, 2, 3], [4]])
    assert out.tolist() == [[1, 2, 3], [4, 0, 0]]
    assert lines(capsys) == ["[=] _to_2d_float: ragged input detected — padding to uniform shape",
                             "[=] QVR_Encoder: ragged input detected (lengths: {1, 3}) — padding to 3"]
    assert pipe._coerce_to_2d_float([[1, 2, 3, 4, 5], [1, 2], [1, 2, 3, 4]]).shape == (3, 5)


def test_entry_never_raises_for_bad_data(pipe, capsys):
    out = pipe._safe_to_2d_float(None)
    assert out.dtype == object and out.shape == () and out.item() is None
    assert lines(capsys) == ["[!] _to_2d_float: unexpected error: [!] X samples is None! — using Robust method",
                             "[!] cant Convert and calculate samples! - Using dtype object to compensate for the failure"]
    out = pipe._safe_to_2d_float(["a", "b"])
    assert out.dtype == object and out.tolist() == ["a", "b"]
    assert lines(capsys) == ["[=] _to_2d_float: ragged input detected — padding to uniform shape",
                             "[!] Cant Process and Convert X samples!"]
    out = pipe._safe_to_2d_float("1 2 3")
    assert out.dtype == object and out.shape == ()
    assert lines(capsys)[-1] == "[!] Cant Process and Convert X samples!"


def _numpy_type_error():
    try:
        np.asarray([{"a": 1}], dtype=np.float64)
    except TypeError as e:
        return str(e)


def test_entry_type_error_route(pipe, capsys):
    pipe._safe_to_2d_float([{"a": 1}])
    out = lines(capsys)
    assert out == ["[=] _to_2d_float: type conversion failed — trying safe path",
                   "[!] _to_2d_float: unexpected error: " + _numpy_type_error() + " — using Robust method",
                   "[!] cant Convert and calculate samples! - Using dtype object to compensate for the failure"]


def test_convert(pipe, capsys):
    assert pipe._convert_to_2d_float(7).tolist() == [[7.0]]
    with pytest.raises(Warning, match=r"\[!\] X samples is None!"):
        pipe._convert_to_2d_float(None)
    empty = pipe._convert_to_2d_float([])
    assert empty.dtype == object and empty.shape == (0,)
    assert lines(capsys) == ["[!] Cant normalize and Convert X Samples! - Using dtype object to compensate failure!"]
    assert pipe._convert_to_2d_float([[1, 2], 5]).tolist() == [[1, 2], [5, 0]]
    assert pipe._convert_to_2d_float([[1, 2], "3 4"]).tolist() == [[1, 2, 3, 4]]
    assert pipe._convert_to_2d_float("[1 2 3]").tolist() == [[1, 2, 3]]
    assert pipe._coerce_to_2d_float(None) is None


@pytest.mark.parametrize("x, want", [
    (None, None), ("", None), ("[ ]", None), ("[1 2 3]", [[1, 2, 3]]), ("[[1 2] [3 4]]", [[1, 2, 3, 4]]),
    (5, [[5.0]]), ([], [[]]), ([1, 2, 3], [[1, 2, 3]]), ([[1, 2, 3]], [[1, 2, 3]]), ([[1], [2], [3]], [[1, 2, 3]]),
    ([[1, 2, 3], [4, 5]], [[1, 2, 3], [4, 5, 0]]), (["0.5", "1.5"], [[0.5, 1.5]]),
])
def test_safe_to_2d(pipe, x, want):
    out = pipe._safe_to_2d(x)
    assert (out is None) if want is None else out.tolist() == want


def test_safe_to_2d_shapes(pipe):
    assert pipe._safe_to_2d(np.ones((3, 3))).shape == (3, 3)
    assert pipe._safe_to_2d(np.ones((3, 1, 2))).shape == (3, 2)
    assert pipe._safe_to_2d(np.ones((2, 3, 4))).shape == (2, 12)
    with pytest.raises(TypeError):
        pipe._safe_to_2d({"a": 1})


@pytest.mark.parametrize("x, want", [
    ([[1, 2, 3], [4]], [[1, 2, 3], [4, 0, 0]]),
    ([[[1, 2], [3, 4]], [5]], [[1, 2, 3, 4], [5, 0, 0, 0]]),
    ([], None), ([[], []], None),
])
def test_pad_ragged(pipe, x, want):
    out = pipe._pad_ragged_to_array(x)
    assert (out is None) if want is None else out.tolist() == want


def test_pad_ragged_with_words(pipe):
    out = pipe._pad_ragged_to_array([[1], "word"])
    assert out.dtype == object and out.tolist() == [[1], "word"]


@pytest.mark.parametrize("x, want, dtype", [
    ([1, 2, 3, 4], [[1], [2], [3], [4]], np.int64), ([1, 2, 3], [[1], [2], [3]], np.int64),
    ("[1 2 3]", [[1.0], [2.0], [3.0]], np.float64), (np.array(["[0.1 0.2 ... 0.9]"]), [[0.1], [0.2], [0.9]], np.float64),
    (np.ones((3, 5)), np.ones((3, 5)).tolist(), np.float64),
])
def test_safe_convert(pipe, x, want, dtype):
    out = pipe._safe_convert(x)
    assert out.dtype == dtype and out.tolist() == want


def test_safe_convert_edges(pipe):
    assert pipe._safe_convert(7).shape == () and pipe._safe_convert([[7]]).shape == ()
    assert np.isnan(pipe._safe_convert("1 nan")[1, 0])
    assert pipe._safe_convert("[ ]").shape == (0, 1)
    with pytest.raises(ValueError):
        pipe._safe_convert("1 null")
    assert pipe._safe_convert(np.ones((2, 3, 4))).shape == (2, 3, 4)


def test_sanitize_string_chars(pipe):
    assert pipe._sanitize_string_chars("[0.5 1.5 ...]").tolist() == [0.5, 1.5]
    assert pipe._sanitize_string_chars(np.array(["[1 2]", "[3 nan]", "null ..."])).tolist() == [1.0, 2.0, 3.0]
    assert np.isnan(pipe._sanitize_string_chars(np.array(["NaN"]))[0])
    for x in (["1", "2"], np.ones(3), None):
        assert pipe._sanitize_string_chars(x) is x
    with pytest.raises(ValueError):
        pipe._sanitize_string_chars(np.array(["0.1,"]))


def test_normalize_to_2d(pipe):
    assert pipe._normalize_to_2d(np.ones((3, 5))).shape == (3, 5)
    assert pipe._normalize_to_2d(X=np.ones((1, 3, 5))).shape == (3, 5)
    assert pipe._normalize_to_2d(np.ones((2, 3, 4))).shape == (2, 12)
    assert pipe._normalize_to_2d(4).tolist() == [[4.0]]
