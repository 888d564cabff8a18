"""The pipeline's shared state: every attribute of its table readable and
assignable, settings that keep their type, the vocabulary as a live table, the
in-place containers, and what the components read through the pipeline link."""
import threading

import numpy as np
import pytest

import Veskarim
from Veskarim import _testing
from pipehelp import build


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        yield Veskarim.IntegratedPipeline()


INITIAL = {
    "input_size": 1, "hidden": 32, "output_size": 1, "dropout_rate": 0.1, "max_size": 500, "error_decay": 0.85,
    "performance_result": 1.0, "max_ram_allowed": 150, "mlp_training_epochs": 1000, "mlp_lr": 0.1,
    "transformer_lr": 0.1, "transformer_d_model": 32, "transformer_heads": 4, "transformer_training_epochs": 100,
    "lstm_training_epochs": 100, "lstm_lr": 0.05, "lstm_hidden_dim": 64, "lstm_n_samples": 0,
    "memory_capacity": 8000, "memory_k": 8, "max_seq_len": 16, "timeout": 120, "confidence_threshold": 0.45,
    "peer_assistance_threshold": 0.0, "final_conf_score": 0.0, "temperature": 1.0, "use_transformer": True,
    "agreement": False, "external_peer_enabled": False, "autonomous": False, "show_explainability_details": True,
    "freeze_learning": False, "unsuitable_tolerance": False, "unsuitable_conditions": False,
    "unsuitable_peer_request": False, "_PAD_IDX": 0, "_UNK_IDX": 1, "_cache_save_count": 0, "_prob_save_count": 0,
    "vocab_size": None, "memory_name": "agent_memory",
}


@pytest.mark.parametrize("name", list(INITIAL))
def test_initial_values_and_types(shared, name):
    value = getattr(shared, name)
    assert value == INITIAL[name] and type(value) is type(INITIAL[name])


@pytest.mark.parametrize("name, value, read", [
    ("hidden", np.int64(48), 48), ("max_ram_allowed", 99.5, 99.5), ("timeout", 30, 30),
    ("confidence_threshold", np.float32(0.25), 0.25), ("temperature", 2, 2.0), ("autonomous", 1, True),
    ("vocab_size", 70, 70), ("embedding_dim", 32, 32), ("embedding_dim", None, None), ("agent_id", 7, 7),
    ("_cache_save_count", 3, 3),
])
def test_settings_keep_their_type(capsys, name, value, read):
    p, _ = build(capsys)
    setattr(p, name, value)
    got = getattr(p, name)
    assert got == read and type(got) is type(read)


@pytest.mark.parametrize("name, value, error", [
    ("hidden", 32.5, TypeError), ("hidden", "32", TypeError), ("confidence_threshold", "0.5", TypeError),
    ("confidence_threshold", None, TypeError), ("vocab_size", 1.5, TypeError), ("secret_key", 5, TypeError),
])
def test_refused_assignments_change_nothing(shared, name, value, error):
    before = getattr(shared, name)
    with pytest.raises(error):
        setattr(shared, name, value)
    assert getattr(shared, name) == before


def test_any_object_can_take_a_slot_and_host_attributes_are_free(capsys):
    p, _ = build(capsys)

    class StandIn:
        output = np.zeros((8, 6))

    s = StandIn()
    p.model2 = s
    p.storage = None
    p.label_map = {"work": 0}
    p.security_level = Veskarim.SecurityLevel.PRODUCTION
    assert p.model2 is s and p.storage is None and p._get_num_classes() == 6
    assert p.label_map == {"work": 0} and p.security_level is Veskarim.SecurityLevel.PRODUCTION
    t = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=4)
    p.model2 = t
    assert p.model2 is t and p._get_num_classes() == 4


def test_vocabulary_is_a_live_table(capsys):
    p, _ = build(capsys)
    v = p.vocab
    assert v is p.vocab and isinstance(v, __import__("collections.abc").abc.MutableMapping)
    p.vocab["hello"] = 2
    v.update({"world": 3}, extra=4)
    assert dict(v) == {"hello": 2, "world": 3, "extra": 4} and list(v) == ["hello", "world", "extra"]
    assert v.get("missing") is None and "hello" in v and 5 not in v and len(v) == 3
    assert v.pop("extra") == 4 and v.setdefault("new", 9) == 9 and v.setdefault("new", 1) == 9
    del v["new"]
    with pytest.raises(KeyError) as err:
        v["nope"]
    assert err.value.args == ("nope",)
    with pytest.raises(TypeError):
        v[1] = 2
    with pytest.raises(TypeError):
        v["x"] = "not an id"
    p.vocab = {"a": 0, "b": 1}
    assert v is p.vocab and v == {"a": 0, "b": 1} and p._SPECIAL_TOKENS == {"[PAD]": 0, "[UNK]": 1}
    assert repr(v) == "{'a': 0, 'b': 1}" and v.copy() == {"a": 0, "b": 1}


def test_vocabulary_edits_from_many_threads(capsys):
    p, _ = build(capsys)
    v = p.vocab

    def fill(k):
        for i in range(500):
            v[f"t{k}-{i}"] = i
            p.vocab.get(f"t{(k + 1) % 4}-{i}")

    threads = [threading.Thread(target=fill, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(v) == 2000 and v["t3-499"] == 499


@pytest.mark.parametrize("name, kind", [
    ("memory", dict), ("cache", dict), ("pending_batch", list), ("temporary_id", list), ("_async_tasks", set),
])
def test_containers_keep_their_identity(capsys, name, kind):
    p, _ = build(capsys)
    c = getattr(p, name)
    assert type(c) is kind and getattr(p, name) is c
    (c.add if kind is set else c.append if kind is list else (lambda x: c.__setitem__("k", x)))("item")
    assert getattr(p, name) is c and len(getattr(p, name)) == 1


def test_components_read_the_pipeline_through_its_own_link(capsys):
    p, _ = build(capsys)
    x = np.array([1.0, 2.0, 4.0, 8.0])
    reads = _testing.pipeline_link_reads(p, x)
    assert reads["native"] is True
    assert reads["qvr"] == pytest.approx(np.log(4.75) * np.log(3.375), rel=1e-12)
    assert reads["confidence_threshold"] == 0.45 and reads["num_classes"] == 1 and reads["model2"] is None
    p.confidence_threshold = 0.3
    t = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=3)
    p.model2 = t
    reads = _testing.pipeline_link_reads(p, np.array([[1.0, 2.0], [3.0, 5.0]]))
    assert reads["confidence_threshold"] == 0.3 and reads["num_classes"] == 3 and reads["model2"] is t
    assert reads["qvr"] == pytest.approx(3.853508, abs=1e-6)
    assert _testing.pipeline_link_reads(p, np.array([2.0, 2.0, 2.0]))["qvr"] == pytest.approx(1 - 0.3 + 1e-5)
    p.model2 = object()
    with pytest.raises(TypeError, match="model2"):
        _testing.pipeline_link_reads(p, x)


def test_the_store_repairs_by_the_pipelines_class_count(capsys):
    p, _ = build(capsys)
    memory = {"TP": [0.2, 0.3, 0.5]}
    assert p.storage._validate_and_repair(dict(memory)) != memory  # one class: the row does not fit
    p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=3)
    assert p.storage._validate_and_repair(dict(memory)) == memory


def test_assigned_settings_reach_the_link_from_other_threads(capsys):
    p, _ = build(capsys)
    seen = []

    def read():
        for _ in range(200):
            seen.append(_testing.pipeline_link_reads(p, np.ones(3))["confidence_threshold"])

    t = threading.Thread(target=read)
    t.start()
    for i in range(200):
        p.confidence_threshold = 0.5 if i % 2 else 0.25
    t.join()
    assert set(seen) <= {0.45, 0.5, 0.25}
