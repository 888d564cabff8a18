"""Sequence tensors folded from flat rows (the width rule, padding by
repetition, noise on flat steps only, the same tensor for the same input),
pooled features against NumPy, and column adaptation."""
import numpy as np
import pytest

import Veskarim
from pipehelp import build, lines


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


@pytest.mark.parametrize("cols, d, T, pad", [(70, 35, 2, 0), (100, 50, 2, 0), (7, 1, 7, 0), (1, 1, 2, 1),
                                             (16, 8, 2, 0), (17, 2, 9, 1), (200, 100, 2, 0)])
def test_width_rule(pipe, capsys, cols, d, T, pad):
    x = np.random.default_rng(cols).random((3, cols))
    seq = pipe._features_to_sequence(x)
    assert seq.shape == (3, T, d)
    assert lines(capsys) == ["[=] Converted X_provided (3, %d) → sequence_inputs (3, %d, %d) (d_model=%d, T=%d, "
                             "padded %d values)" % (cols, T, d, d, T, pad)]
    if d > 1:  # steps with spread keep their exact values
        np.testing.assert_array_equal(seq.reshape(3, -1)[:, :cols], x)


def test_given_width_pads_by_repetition(pipe):
    x = np.random.default_rng(0).random((2, 70))
    seq = pipe._features_to_sequence(x, d_model=64.9).reshape(2, -1)
    assert seq.shape == (2, 128)
    np.testing.assert_array_equal(seq[:, :70], x)
    np.testing.assert_array_equal(seq[:, 70:], x[:, :58])


def test_model2_gives_the_width(pipe):
    pipe.model2 = Veskarim.Transformer(vocab_size=4, d_model=8, n_heads=2, num_classes=2)
    assert pipe._features_to_sequence(np.ones((1, 70)) * np.arange(70)).shape == (1, 9, 8)


def test_noise_on_flat_steps_only_and_the_same_every_time(pipe):
    x = np.array([[3.0, 3.0, 3.0, 3.0, 1.0, 2.0, 3.0, 4.0]])
    a = pipe._features_to_sequence(x, d_model=4)
    b = pipe._features_to_sequence(x, d_model=4)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a[0, 1], [1, 2, 3, 4])
    noise = a[0, 0] - 3.0
    assert np.all(noise != 0) and np.abs(noise).max() < 1e-5
    single = pipe._features_to_sequence([[5.0]])
    assert single.shape == (1, 2, 1) and np.all(single != 5.0) and np.allclose(single, 5.0, atol=1e-5)


def test_text_inputs(pipe, capsys):
    seq = pipe._features_to_sequence("[0.5, nan, 1e999, abc, NULL, None, -Inf, 7]", d_model=8)
    np.testing.assert_array_equal(seq.ravel()[:8], [0.5, 0, 0, 0, 0, 0, 0, 7.0])
    assert pipe._features_to_sequence("[0.1 0.2 ... 0.9]", d_model=3).reshape(-1)[:3].round(6).tolist() == [0.1, 0.2, 0.9]
    rows = pipe._features_to_sequence(np.array(["[[1 2]", "[3 4]]", "5 6"]), d_model=6)
    assert rows.shape == (1, 2, 6)
    np.testing.assert_array_equal(rows[0, 0], [1, 2, 3, 4, 5, 6])
    empty = pipe._features_to_sequence("")
    assert empty.shape == (1, 2, 1) and np.abs(empty).max() < 1e-5


def test_non_finite_inputs_are_repaired(pipe, capsys):
    x = np.array([[1.0, np.nan, 3.0, -np.inf]])
    seq = pipe._features_to_sequence(x, d_model=2)
    assert np.isfinite(seq).all() and np.isnan(x[0, 1])
    assert lines(capsys)[0] == "[!] _features_to_sequence: sanitizing 2 non-finite input values"
    big = pipe._features_to_sequence([[1e308, -1e308, 1e308, -1e308]], d_model=4)
    assert lines(capsys)[0] == ("[!] _features_to_sequence: FINAL sanitize caught 0 non-finite values (this should "
                                "be rare — investigate if it triggers often)")
    assert big[0, 0, 0] == 1e308


@pytest.mark.parametrize("x, error", [([[1, 2], [3]], ValueError), (np.ones((2, 2, 2)), ValueError),
                                      (5.0, ValueError), ({"a": 1}, TypeError)])
def test_unreadable_inputs(pipe, x, error):
    with pytest.raises(error):
        pipe._features_to_sequence(x)


# Sequences are read in place: strided views and other element types too.
@pytest.mark.parametrize("shape, form", [((3, 2, 4), np.asarray), ((2, 5, 3), np.asarray), ((4, 7), np.asarray),
                                         ((3, 4, 2), lambda x: x.transpose(0, 2, 1)),
                                         ((2, 6, 3), lambda x: x[:, ::2]),
                                         ((3, 5, 4), lambda x: np.rint(x * 10).astype(np.int32)),
                                         ((2, 3, 2), lambda x: x.tolist())])
def test_pooled_features_match_numpy(pipe, shape, form):
    x = form(np.random.default_rng(1).normal(size=shape))
    x, given = np.asarray(x, dtype=np.float64), x
    want = np.concatenate([x.mean(1), x.max(1), x.std(1)], axis=-1)
    np.testing.assert_allclose(pipe.transformer_pooled_features(given), want, rtol=1e-12, atol=1e-12)


def test_pooled_single_step(pipe, capsys):
    out = pipe.transformer_pooled_features(np.arange(4.0).reshape(1, 1, 4))
    np.testing.assert_array_equal(out, [0, 1, 2, 3, 0, 1, 2, 3, 0, 0, 0, 0])
    assert lines(capsys) == ["[=] transformer_pooled_features: single-timestep input, std_pool will be all zeros "
                             "(no variance across T=1)", "[=] Reshaping sequence inputs to 2 dimension..."]
    with pytest.raises(ValueError):
        pipe.transformer_pooled_features(np.ones(3))


def test_shape_adaptation(pipe, capsys):
    x = np.arange(210.0).reshape(3, 70)
    assert pipe.shape_adaptation(x, 70) is x
    ints = np.arange(6).reshape(2, 3)
    assert pipe.shape_adaptation(ints, 3) is ints and lines(capsys) == []
    cut = pipe.shape_adaptation(x, 64)
    np.testing.assert_array_equal(cut, x[:, :64])
    assert lines(capsys) == ["[⚠️] shape_adaptation: X has 70 features, target is 64 — adapting columns only (rows=3 unchanged)",
                             "[⚠️] shape_adaptation: TRUNCATED 6 feature columns (70 → 64)"]
    padded = pipe.shape_adaptation(ints, 5)
    assert padded.dtype == np.float64 and padded.tolist() == [[0, 1, 2, 0, 0], [3, 4, 5, 0, 0]]
    assert lines(capsys)[1] == "[=] shape_adaptation: PADDED 2 feature columns with zeros"
    assert pipe.shape_adaptation(np.arange(5.0), 8).tolist() == [[0, 1, 2, 3, 4, 0, 0, 0]]
    assert pipe.shape_adaptation(x, 0).shape == (3, 0)


def test_shape_adaptation_fallbacks(pipe, capsys):
    out = pipe.shape_adaptation(np.array([["a", "b"]]), 3)
    assert out.tolist() == [[0, 0, 0]]
    out = lines(capsys)
    assert out[1].startswith("[-] Fallback to primitive shape adaptation due to could not convert string to float")
    assert out[2:] == ["[!] WARNING: This may pad shapes aggressively! "]
    with pytest.raises(TypeError, match="shape_adaptation needs"):
        pipe.shape_adaptation([[1, 2]], 3)
    assert lines(capsys) == ["[-] Fallback to primitive shape adaptation due to 'list' object has no attribute 'ndim'",
                             "[!] WARNING: This may pad shapes aggressively! "]


def test_shape_adaptation_says_a_width_too_large_to_hold_is_a_memory_error(pipe, capsys, monkeypatch):
    # The zero matrix of the wanted width cannot be had: the caller gets NumPy's own
    # MemoryError after the fallback lines, not an error about its argument.
    def no_room(shape, dtype=None):
        raise MemoryError(f"Unable to allocate for an array with shape {shape}")

    monkeypatch.setattr(np, "zeros", no_room)
    with pytest.raises(MemoryError, match=r"shape \(2, 4\)"):
        pipe.shape_adaptation(np.ones((2, 3)), 4)
    out = lines(capsys)
    assert out[1:] == ["[-] Fallback to primitive shape adaptation due to Unable to allocate for an array with shape (2, 4)",
                       "[!] WARNING: This may pad shapes aggressively! "]


TOKENS = ["7", "-2.5", "+.5", "5.", "1e3", "1E-2", "-0", "00012", "3.25e+2", "inf", "-Infinity", "nan", "1e999",
          "abc", "1.2.3", "0x10", "e5", "--1", "1e", "."]


def python_value(tok):
    try:
        v = float(tok)
    except ValueError:
        return 0.0
    return v if np.isfinite(v) else 0.0


def test_number_tokens_read_as_float_does(pipe):
    seq = pipe._features_to_sequence(" ".join(TOKENS), d_model=len(TOKENS))
    assert seq[0, 0].tolist() == [python_value(t) for t in TOKENS]
