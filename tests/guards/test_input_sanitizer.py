"""InputSanitizer: checked against the host's own re and str.strip()."""
import logging
import random
import re
import sys

import pytest

from Veskarim import InputSanitizer, SecurityError

HEX_ESCAPE = "\\\\x[0-9a-fA-F]{2}"
UNICODE_ESCAPE = "\\\\u[0-9a-fA-F]{4}"


def reference(text, max_length=10000, allow_newlines=False):
    """The sanitising rules written with the host's re module."""
    if not isinstance(text, str):
        raise SecurityError("[-] Input must be a string")
    if len(text) > max_length:
        raise SecurityError(f"[-] Text exceeds maximum length of {max_length}")
    pat = re.compile("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]" if allow_newlines else "[\\x00-\\x1f\\x7f]")
    text = pat.sub("", text)
    for p in (HEX_ESCAPE, UNICODE_ESCAPE):
        text = re.sub(p, "?", text)
    return text.strip()


WS = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]


def test_class_patterns_are_compiled_once():
    cls = InputSanitizer
    assert isinstance(cls._CONTROL_CHARS_PATTERN, re.Pattern)
    assert cls._CONTROL_CHARS_PATTERN.pattern == "[\\x00-\\x1f\\x7f]"
    assert cls._CONTROL_CHARS_ALLOW_WHITESPACE.pattern == "[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]"
    assert cls._CONTROL_CHARS_PATTERN.flags == re.compile("x").flags  # no flags of its own
    assert InputSanitizer()._CONTROL_CHARS_PATTERN is cls._CONTROL_CHARS_PATTERN


@pytest.mark.parametrize(
    "ch, strict, allow_ws",
    [
        ("\t", True, False),
        ("\n", True, False),
        ("\r", True, False),
        ("\x00", True, True),
        ("\x0b", True, True),
        ("\x1b", True, True),
        ("\x7f", True, True),
        ("\x80", False, False),
        ("\x85", False, False),
        (" ", False, False),
        ("a", False, False),
    ],
)
def test_control_classes(ch, strict, allow_ws):
    assert bool(InputSanitizer._CONTROL_CHARS_PATTERN.search(ch)) is strict
    assert bool(InputSanitizer._CONTROL_CHARS_ALLOW_WHITESPACE.search(ch)) is allow_ws
    # the C++ sanitiser removes exactly what the class finds
    kept = InputSanitizer.sanitize_text("a" + ch + "b", allow_newlines=False)
    assert kept == ("ab" if strict else "a" + ch + "b")
    kept = InputSanitizer.sanitize_text("a" + ch + "b", allow_newlines=True)
    assert kept == ("ab" if allow_ws else "a" + ch + "b")


@pytest.mark.parametrize(
    "text, allow_newlines, expected",
    [
        ("\tline one\nline two\r\nend", False, "line oneline twoend"),
        ("\tkeep\tinner\nbreaks\r\n", True, "keep\tinner\nbreaks"),
        ("a\x00b\x07c\x0bd\x0ce\x1bf\x7fg", True, "abcdefg"),
        ("pre\\x41post", False, "pre?post"),
        ("caf\\u00e9!", False, "caf?!"),
        ("\\\\x41", False, "\\?"),
        ("\\x4g \\X41 \\U00e9 \\u00e", False, "\\x4g \\X41 \\U00e9 \\u00e"),
        ("\\xAbc", False, "?c"),
        ("\\\x00x41", False, "?"),  # removal comes first, then the escapes
        ("\x85\u00a0 text \u2028\u3000", False, "text"),
        ("\x80\x9b inner \x9f", False, "\x80\x9b inner \x9f"),
        ("   \x01\x02 \t\x7f ", False, ""),
        ("\ud800 lone \udfff", False, "\ud800 lone \udfff"),
        ("\U0001f600\\u0041\U0001f600", False, "\U0001f600?\U0001f600"),
    ],
)
def test_sanitize_cases(text, allow_newlines, expected):
    assert InputSanitizer.sanitize_text(text, allow_newlines=allow_newlines) == expected
    assert reference(text, allow_newlines=allow_newlines) == expected


@pytest.mark.parametrize("seed", range(8))
def test_random_texts_match_reference(seed):
    rng = random.Random(seed)
    alphabet = (
        [chr(c) for c in range(0x20)] + ["\x7f", "\x80", "\x85", "\x9b", "\\", "\\", "\\", "x", "u", "X", "U"]
        + list("0123456789abcdefABCDEFgG ") + WS[:12] + ["\u200b", "\u202e", "\ud800", "\udc00", "\U0001f600", "é"]
    )
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        for allow in (False, True):
            assert InputSanitizer.sanitize_text(text, allow_newlines=allow) == reference(text, allow_newlines=allow)


def test_trims_every_unicode_space_and_only_those():
    for ch in WS:
        text = ch + "x" + ch + "y" + ch
        out = InputSanitizer.sanitize_text(text, allow_newlines=True)
        assert out == reference(text, allow_newlines=True)
        assert out in ("x" + ch + "y", "xy")  # inner whitespace stays unless it is a removed control
    for ch in ["\u200b", "\u180e", "\ufeff", "\u00ad", "\u2060"]:  # format characters are not spaces
        assert InputSanitizer.sanitize_text(ch + "x" + ch) == ch + "x" + ch


@pytest.mark.parametrize(
    "text, max_length, ok",
    [
        ("a" * 10000, 10000, True),
        ("a" * 10001, 10000, False),
        ("\x00" * 10001, 10000, False),  # the length test comes before removal
        ("é" * 10000, 10000, True),  # characters, not bytes
        ("\U0001f600" * 10000, 10000, True),
        ("abc", 2.9, False),
        ("ab", 2.9, True),
        ("", 0, True),
        ("a", -1, False),
    ],
)
def test_length_limit(text, max_length, ok):
    if ok:
        assert InputSanitizer.sanitize_text(text, max_length=max_length) == reference(text, max_length=int(max_length))
    else:
        with pytest.raises(SecurityError) as ei:
            InputSanitizer.sanitize_text(text, max_length=max_length)
        assert str(ei.value) == f"[-] Text exceeds maximum length of {int(max_length)}"


def test_huge_text_is_handled_in_linear_time():
    # many matches of every pattern in one large text
    text = ("\\x41\x00\\u00e9 \\x4" * 50_000) + "\ud800"
    out = InputSanitizer.sanitize_text(text, max_length=len(text))
    assert out == reference(text, max_length=len(text))
    with pytest.raises(SecurityError):
        InputSanitizer.sanitize_text("a" * 10_000_001, max_length=10**7)


def test_escape_warning_once_per_pattern(caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    InputSanitizer.sanitize_text("\\x41 \\x42 \\x43 \\u0041 \\u0042")
    assert [r.getMessage() for r in caplog.records] == [
        "[!] sanitize_text: literal escape sequence pattern detected and neutralized (pattern=\\\\x[0-9a-fA-F]{2})",
        "[!] sanitize_text: literal escape sequence pattern detected and neutralized (pattern=\\\\u[0-9a-fA-F]{4})",
    ]
    caplog.clear()
    InputSanitizer.sanitize_text("plain text, \\X41 and \\x4")
    assert caplog.records == []


class Text(str):
    pass


@pytest.mark.parametrize("value", [None, 3, 2.5, b"bytes", ["a"]])
def test_non_text_is_refused(value):
    with pytest.raises(SecurityError) as ei:
        InputSanitizer.sanitize_text(value)
    assert str(ei.value) == "[-] Input must be a string"


def test_text_subclass_is_text():
    assert InputSanitizer.sanitize_text(Text(" ok ")) == "ok"


@pytest.mark.parametrize("kwargs", [{"max_length": "10"}, {"max_length": None}])
def test_max_length_kind_is_checked(kwargs):
    with pytest.raises(TypeError, match="max_length"):
        InputSanitizer.sanitize_text("x", **kwargs)


@pytest.mark.parametrize(
    "size, max_batch, error",
    [
        (1, 100, None),
        (100, 100, None),
        (5, 5.9, None),
        (0, 100, "[-] Batch size must be between 1 and 100"),
        (-3, 100, "[-] Batch size must be between 1 and 100"),
        (101, 100, "[-] Batch size must be between 1 and 100"),
        (10**30, 100, "[-] Batch size must be between 1 and 100"),
        (6, 5.9, "[-] Batch size must be between 1 and 5"),
        (2.5, 100, "[-] Batch size must be an integer, got float"),
        ("5", 100, "[-] Batch size must be an integer, got str"),
        (None, 100, "[-] Batch size must be an integer, got NoneType"),
    ],
)
def test_validate_batch_size(size, max_batch, error):
    if error is None:
        assert InputSanitizer.validate_batch_size(size, max_batch=max_batch) is True
        assert InputSanitizer().validate_batch_size(size, max_batch) is True
    else:
        with pytest.raises(SecurityError) as ei:
            InputSanitizer.validate_batch_size(size, max_batch=max_batch)
        assert str(ei.value) == error


def test_max_batch_kind_is_checked():
    with pytest.raises(TypeError, match="max_batch"):
        InputSanitizer.validate_batch_size(1, max_batch="100")
