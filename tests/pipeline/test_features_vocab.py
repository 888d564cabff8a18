"""The word vocabulary and token ids: words cut exactly as str.lower().split()
cuts them (checked against Python on random Unicode text), ids in order of
first use, fixed-length id rows with truncation and padding."""
import random

import numpy as np
import pytest

from pipehelp import build, lines

# Characters around which lower-casing and splitting differ between naive and
# exact implementations: special casings, final sigma contexts, Unicode spaces.
TRICKY = "İIıΣσςΑΒ\u0345\u0300'.:^`ẞǅǈǋﬀŉ\u2003\u00a0\u1680\u2028\u3000\u0085\u001c\u200b\t\n x1-"


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


def random_text(rng, n):
    pool = TRICKY + "".join(chr(rng.randrange(0x20, 0x3000)) for _ in range(40))
    out = []
    for _ in range(n):
        if rng.random() < 0.05:
            out.append(chr(rng.randrange(0x10000, 0x30000)))
        else:
            out.append(rng.choice(pool))
    return "".join(out)


def test_words_match_str_lower_split_on_random_unicode(pipe):
    rng = random.Random(1234)
    for _ in range(300):
        text = random_text(rng, rng.randrange(0, 40))
        pipe.vocab = {}
        pipe.text_encoder([text])
        words = list(dict.fromkeys(text.lower().split()))
        assert list(pipe.vocab)[2:] == words, repr(text)


@pytest.mark.parametrize("text, words", [
    ("İstanbul", ["i̇stanbul"]),
    ("ΟΔΟΣ ΣΑΣ Σ", ["οδος", "σας", "σ"]),
    ("AΣ'b", ["aσ'b"]),
    ("ΑΣ'", ["ας'"]),
    ("a\u2003b\u00a0c\u200bd", ["a", "b", "c\u200bd"]),
    ("report, report", ["report,", "report"]),
])
def test_special_casings_and_spaces(pipe, text, words):
    assert text.lower().split() == words
    pipe.text_encoder([text])
    assert list(pipe.vocab)[2:] == list(dict.fromkeys(words))


def test_ids_in_order_of_first_use(pipe):
    pipe.text_encoder([("Work on report", "work"), ("Lunch break", "break"), "Hello hello HELLO",
                       ["a", "list"], 5, None, "   ", ("\t",)])
    assert dict(pipe.vocab) == {"[PAD]": 0, "[UNK]": 1, "work": 2, "on": 3, "report": 4,
                                "lunch": 5, "break": 6, "hello": 7}
    pipe.text_encoder(["Work on report"])
    assert len(pipe.vocab) == 8
    assert pipe._SPECIAL_TOKENS == {"[PAD]": 0, "[UNK]": 1}


def test_next_id_follows_the_largest(pipe):
    pipe.text_encoder(["Lunch break"])
    pipe.vocab["far"] = 40
    pipe.text_encoder(["new word"])
    assert pipe.vocab["new"] == 41 and pipe.vocab["word"] == 42


def test_not_iterable_is_a_type_error(pipe):
    with pytest.raises(TypeError):
        pipe.text_encoder(5)


@pytest.mark.parametrize("sentence, max_len, ids", [
    ("Lunch break", None, [5, 6] + [0] * 14),
    ("Lunch meeting", 3, [5, 1, 0]),
    ("LUNCH", 2, [5, 0]),
    ("", None, [0] * 16),
    ("   ", 4, [0] * 4),
    (None, 4, [0] * 4),
    (7, None, [0] * 16),
])
def test_encode(pipe, capsys, sentence, max_len, ids):
    pipe.text_encoder([("Work on report", "w"), ("Lunch break", "b")])
    assert pipe.encode(sentence, pipe.vocab, max_len) == ids
    assert lines(capsys) == []


def test_encode_truncation_line(pipe, capsys):
    pipe.text_encoder(["w1"])
    sentence = " ".join("Wörd%d" % i for i in range(20))
    ids = pipe.encode(sentence, pipe.vocab)
    assert len(ids) == 16 and ids[0] == 1
    assert lines(capsys) == ['[!] Truncated "%s..." (20 tokens → 16)' % sentence[:40]]
    pipe.encode(" ".join(["w1"] * 16), pipe.vocab)
    assert lines(capsys) == []


def test_encode_with_another_mapping(pipe):
    assert pipe.encode("A b c", {"a": 9, "c": 3}, 4) == [9, 1, 3, 0]
    with pytest.raises(AttributeError):
        pipe.encode("a", None)
    with pytest.raises(ValueError):
        pipe.encode("a", pipe.vocab, -1)


def test_transformer_input_encoding(pipe, capsys):
    assert pipe.transformer_input_encoding(["x"]) == []
    assert lines(capsys) == ["[-] Cant get sufficient data!"]
    pipe.text_encoder([("Work on report", "w"), ("Lunch break", "b")])
    ids = pipe.transformer_input_encoding(["Lunch break", ("Work on report", "w"), ""])
    assert ids.dtype == np.int64 and ids.shape == (3, 16)
    assert ids[0, :2].tolist() == [5, 6] and ids[1, :3].tolist() == [2, 3, 4] and not ids[2].any()
    assert lines(capsys) == ["🔄 Using Transformer for probability calibration"]


def test_threads_grow_and_read_the_vocabulary(pipe):
    import threading

    errors = []

    def grow(k):
        try:
            for i in range(200):
                pipe.text_encoder(["t%d w%d x%d" % (k, i, i % 7)])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def read():
        try:
            for i in range(300):
                ids = pipe.encode("t1 w%d x3 unknown" % i, pipe.vocab, 6)
                assert len(ids) == 6 and ids[3] == 1
                pipe.transformer_input_encoding(["t0 w1", "x2"])
                pipe._safe_to_2d_float([[1, 2], [3]])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    pipe.text_encoder(["seed"])
    threads = [threading.Thread(target=grow, args=(k,)) for k in range(3)] + [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    ids = sorted(pipe.vocab.values())
    assert ids == list(range(len(ids)))  # no id given twice, none skipped
