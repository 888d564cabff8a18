"""The attention classifier's inputs: one-hot targets and token ids of (text,
intent) pairs, model2 kept, widened with its weights or built, embedded
sequences from its tables, and its token table grown to the vocabulary."""
import gc

import numpy as np
import pytest

import Veskarim
from pipehelp import build, lines

PAIRS = [("Lunch", "break"), ("Report", "work"), ("Lunch again", "break")]


@pytest.fixture
def pipe(capsys):
    p, _ = build(capsys)
    return p


@pytest.mark.parametrize("data", [None, []])
def test_empty_dataset(pipe, capsys, data):
    ids, y = pipe.input_encoding(data)
    assert ids == [] and y.shape == (0, 1)
    assert pipe.texts == [] and pipe.intents == [] and pipe.reverse_map == {} and pipe.model2 is None
    assert lines(capsys)[0].startswith("[⚠️] input_encoding: datasets is empty")
    with pytest.raises(Warning, match=r"^\[!\] Dataset is None or empty!"):
        pipe.sequence_encoding(data)


def test_targets_ids_and_maps(pipe, capsys):
    pipe.text_encoder(PAIRS)
    ids, y = pipe.input_encoding(PAIRS)
    np.testing.assert_array_equal(y, [[1, 0], [0, 1], [1, 0]])
    assert pipe.reverse_map == {0: "break", 1: "work"}
    assert pipe.texts == ["Lunch", "Report", "Lunch again"] and pipe.intents == ["break", "work", "break"]
    assert [a.tolist()[:3] for a in ids] == [[2, 0, 0], [3, 0, 0], [2, 4, 0]] and ids[0].dtype == np.int64
    assert isinstance(pipe.model2, Veskarim.Transformer) and pipe.model2.output.shape == (32, 2)
    assert lines(capsys) == ["[⚠️] input_encoding: batch has 2 classes but model only supports 1 — expanding num_classes to 2"]


def test_pairs_without_text_are_dropped_by_both_encoders(pipe, capsys):
    data = [("Lunch", "break"), ("  ", "work"), (None, "work"), (7, "work")]
    pipe.text_encoder(data)
    ids, y = pipe.input_encoding(data)
    np.testing.assert_array_equal(y, [[1, 0], [0, 1]])
    assert not ids[1].any()  # a number is a usable text without words
    assert "[⚠️] input_encoding: dropped 2 entries with empty/None text" in lines(capsys)
    seq = pipe.sequence_encoding(data, max_len=8)
    assert seq.shape == (2, 8, 32)
    assert "[⚠️] sequence_encoding: dropped 2 entries with empty/None text" in lines(capsys)


def test_model2_is_kept_or_widened_with_its_weights(pipe, capsys):
    pipe.text_encoder(PAIRS)
    pipe.input_encoding(PAIRS)
    first = pipe.model2
    W_q = first.W_q.copy()
    pipe.input_encoding(PAIRS)
    assert pipe.model2 is first
    more = PAIRS + [("Team call", "meeting")]
    pipe.text_encoder(more)
    capsys.readouterr()
    pipe.input_encoding(more)
    wide = pipe.model2
    assert wide is not first and wide.output.shape == (32, 3)
    np.testing.assert_array_equal(wide.W_q, W_q)
    np.testing.assert_array_equal(wide.output[:, :2], first.output)
    np.testing.assert_array_equal(wide.token_embedding[:first.token_embedding.shape[0]], first.token_embedding)
    assert wide.token_embedding.shape[0] == len(pipe.vocab)


def test_label_map_renumbers_and_unknown_intents_get_their_own_ids(pipe, capsys):
    pipe.model2 = Veskarim.Transformer(vocab_size=4, d_model=32, n_heads=4, num_classes=5)
    pipe.label_map = {"break": 3, "work": 4}
    data = [("a", "break"), ("b", "meeting"), ("c", "work"), ("d", "chat")]
    _, y = pipe.input_encoding(data)
    out = lines(capsys)
    assert '[⚠️] Unknown intent "chat" not in label_map — assigned index 5' in out
    assert '[⚠️] Unknown intent "meeting" not in label_map — assigned index 6' in out
    assert "[⚠️] Max label index 6 >= num_classes 5 — expanding num_classes to 7" in out
    assert y.argmax(1).tolist() == [3, 6, 4, 5] and y.shape == (4, 7)
    assert pipe.reverse_map == {3: "break", 5: "chat", 6: "meeting", 4: "work"}
    assert pipe.model2.output.shape[1] == 7


def test_sequence_encoding_adds_token_and_position_rows(pipe):
    pipe.text_encoder(PAIRS)
    seq = pipe.sequence_encoding(PAIRS + [("x y z", "w")], max_len=32)
    m = pipe.model2
    assert seq.shape == (4, 32, 32)
    ids = pipe.encode("Lunch again", pipe.vocab, 32)
    np.testing.assert_allclose(seq[2], m.token_embedding[ids] + m.pos_embedding[:32])
    with pytest.raises(ValueError):
        pipe.sequence_encoding(PAIRS, max_len=101)


def test_sequences_are_an_array_of_their_own(capsys):
    # The result is handed over without a copy: it outlives its pipeline, and
    # writing into it changes neither the tables nor the next encoding.
    pipe = Veskarim.IntegratedPipeline()
    pipe.text_encoder(PAIRS)
    seq = pipe.sequence_encoding(PAIRS, max_len=8)
    first = seq.copy()
    table = pipe.model2.token_embedding.copy()
    seq[:] = 7.0
    np.testing.assert_array_equal(pipe.model2.token_embedding, table)
    np.testing.assert_array_equal(pipe.sequence_encoding(PAIRS, max_len=8), first)
    del pipe
    gc.collect()
    assert seq.flags.writeable and (seq == 7.0).all()
    capsys.readouterr()


def test_token_table_grows_and_unknown_ids_map_to_unk(pipe, capsys):
    pipe.text_encoder(["w%d" % i for i in range(38)])
    pipe.sequence_encoding(["w1"])
    table = pipe.model2.token_embedding.copy()
    assert table.shape[0] == 40
    pipe.text_encoder(["v%d" % i for i in range(10)])
    capsys.readouterr()
    pipe._sync_vocab_to_embedding()
    assert lines(capsys) == ["[=] token embedding grown: 40 → 50"]
    grown = pipe.model2.token_embedding
    np.testing.assert_array_equal(grown[:40], table)
    assert 0 < np.abs(grown[40:]).max() < 0.2
    pipe._sync_vocab_to_embedding()
    assert lines(capsys) == []
    pipe.vocab["far"] = 500
    seq = pipe.sequence_encoding(["far w1"], max_len=4)
    out = lines(capsys)
    assert out[0] == "[=] token embedding grown: 50 → 51"
    assert out[1].startswith('[⚠️] sequence_encoding: 1 token id(s) out of range [0, 51) for text="far w1"')
    m = pipe.model2
    np.testing.assert_allclose(seq[0, 0], m.token_embedding[1] + m.pos_embedding[0])
