"""IntegratedPipeline's construction: printed lines, ports and flags from the
arguments and the environment, the components and the store file, re-entry,
failed and concurrent constructions, secrets, and the restore of stored
prediction memories."""
import datetime
import gc
import os
import threading
import weakref

import numpy as np
import pytest

import Veskarim
from pipehelp import build, lines, rows, store_file

ENV = ("AGENT_PORT", "AGENT_MODE", "USE_ASYNC_QUEUE")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    for k in ENV:
        monkeypatch.delenv(k, raising=False)
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")


def test_default_construction(capsys):
    before = set(os.listdir("."))
    p, out = build(capsys)
    assert out[0] == "[= MEMORY =] Initializing IntegratedPipeline with memory name: agent_memory"
    assert "[= PORT =] IntegratedPipeline initialized on port 5555" in out
    assert not any(l.startswith("|| Found Matched Memory") for l in out)
    assert not any("Async message queue initialized" in l for l in out)
    assert (p.port, p._agent_port, p._use_async, p._agent_mode) == (5555, 5555, True, "single")
    assert p.memory == {} and p.cache == {} and p.pending_batch == [] and p.temporary_id == []
    assert p._async_tasks == set() and p._loop is None
    assert 0 <= p.agent_id <= 10000
    assert p._init_params == {"memory_name": "agent_memory", "port": None, "secret_key": None, "ssl_cert_file": None,
                              "ssl_key_file": None, "shared_auth_token": None}
    assert p._singleton_initialized is True
    assert p._SPECIAL_TOKENS == {"[PAD]": 0, "[UNK]": 1} and dict(p.vocab) == {}
    kinds = {"standard_scaler": Veskarim._StandardScaler, "tfidf": Veskarim._TfidfVectorizer,
             "network_model": Veskarim.LSTMNetwork, "scrapper_model": Veskarim.LSTMEngine,
             "storage": Veskarim.ModelStorage, "distribution": Veskarim.AgentDistributedInference,
             "ensemble": Veskarim.WeightedEnsemblePredictor, "session_automation": Veskarim.CrossSessionAutomation,
             "batcher": Veskarim.AutoBatcherAutomation, "query_node": Veskarim.QueryNode,
             "accurate_cache_lookup": Veskarim.AccurateAnswerCache, "mlp": Veskarim.MLP, "focused_mlp": Veskarim.MLP}
    for name, cls in kinds.items():
        assert type(getattr(p, name)) is cls, name
    assert p.mlp is not p.focused_mlp and p.mlp.layers == [] and p.focused_mlp.layers == []
    assert p.tfidf.max_features == 70
    c = p.accurate_cache_lookup
    assert (c.similarity_threshold, c.max_size, c.cache, c.exact_hash_index) == (0.85, 500, {}, {})
    for name in ("model2", "model3", "knn_tf", "lstm_engine", "manager", "X", "vocab_size", "texts", "intents",
                 "reverse_map", "rules", "titles", "labels", "role_bot", "batch_timer", "ssl_context",
                 "client_ssl_context", "secret_key", "shared_auth_token"):
        assert getattr(p, name) is None, name
    for name in ("embedding_dim", "security_level", "label_map"):
        assert not hasattr(p, name), name
    local = p.distribution.remote_agents["local"]
    assert set(local) == {"sock", "host", "port", "trust", "last_seen", "failures"}
    assert (local["sock"], local["host"], local["port"], local["trust"], local["failures"]) == (None, "localhost", 5555, 1.0, 0)
    assert abs((datetime.datetime.now() - local["last_seen"]).total_seconds()) < 60
    tables = {r[0] for r in rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")}
    assert len(tables) == 8
    # The working directory gains the agents' certificate set and nothing else (no store file).
    assert set(os.listdir(".")) - before == {"ca.crt", "ca.key", "server.crt", "server.key", "client.crt",
                                             "client.key"}


def test_every_component_is_given_the_pipeline(capsys):
    p, _ = build(capsys)
    for owner in (p.network_model, p.scrapper_model, p.storage, p.distribution, p.ensemble, p.session_automation,
                  p.batcher, p.accurate_cache_lookup):
        assert owner.pipeline is p
    assert p.query_node.master_node is p and p.distribution.query_node.master_node is p
    assert p.distribution.storage is p.storage and p.distribution.memory_name == "agent_memory"


@pytest.mark.parametrize("kw, env, port, agent_port, use_async, setup_line", [
    ({"agent_port": 5001}, {}, 5001, 5555, True, False),
    ({}, {"AGENT_PORT": "6000"}, 6000, 6000, True, False),
    ({"agent_port": 0}, {"AGENT_PORT": " 6001 "}, 6001, 6001, True, False),
    ({"agent_port": "7000"}, {}, 7000, 5555, True, False),
    ({"agent_port": 5002}, {"AGENT_PORT": "not a port"}, 5002, 5555, True, False),
    ({"use_async": True}, {"USE_ASYNC_QUEUE": "false"}, 5555, 5555, False, True),
    ({}, {"USE_ASYNC_QUEUE": "TRUE", "AGENT_MODE": "cluster"}, 5555, 5555, True, False),
])
def test_ports_and_flags(capsys, monkeypatch, kw, env, port, agent_port, use_async, setup_line):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    p, out = build(capsys, **kw)
    assert (p.port, p._agent_port, p._use_async) == (port, agent_port, use_async)
    assert type(p.port) is int and p.distribution.port == port and p.distribution.remote_agents["local"]["port"] == port
    assert p._init_params["port"] == kw.get("agent_port")
    assert f"[= PORT =] IntegratedPipeline initialized on port {agent_port}" in out
    assert ("✅ Async message queue initialized" in out) == setup_line
    assert p._agent_mode == env.get("AGENT_MODE", "single")


@pytest.mark.parametrize("kw, env, error, text", [
    ({}, {"AGENT_PORT": "junk"}, ValueError, "AGENT_PORT"),
    ({}, {"AGENT_PORT": "70000"}, ValueError, "AGENT_PORT"),
    ({"agent_port": "abc"}, {}, ValueError, "agent_port"),
    ({"agent_port": 70000}, {}, ValueError, "agent_port"),
    ({"agent_port": -5}, {}, ValueError, "agent_port"),
    ({"agent_port": 5001.5}, {}, TypeError, "agent_port"),
    ({"agent_port": True}, {}, TypeError, "agent_port"),
    ({"secret_key": 12345}, {}, TypeError, "secret_key"),
])
def test_refused_settings_fail_clearly_and_a_later_init_completes(capsys, monkeypatch, kw, env, error, text):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    p = Veskarim.IntegratedPipeline.__new__(Veskarim.IntegratedPipeline)
    with pytest.raises(error, match=text):
        p.__init__(**kw)
    assert not hasattr(p, "_singleton_initialized")
    for k in ENV:
        monkeypatch.delenv(k, raising=False)
    p.__init__(agent_port=5003)
    assert p._singleton_initialized and p.port == 5003 and p.storage.pipeline is p


def test_a_failing_component_constructor_reaches_the_caller(capsys, monkeypatch):
    def broken(*a, **k):
        raise RuntimeError("no store today")

    monkeypatch.setattr(Veskarim, "ModelStorage", broken)
    with pytest.raises(RuntimeError, match="no store today"):
        Veskarim.IntegratedPipeline()
    monkeypatch.undo()
    p, _ = build(capsys)
    assert isinstance(p.storage, Veskarim.ModelStorage)


def test_a_second_init_changes_nothing(capsys):
    p, _ = build(capsys, "first", agent_port=5010)
    before = {k: getattr(p, k) for k in ("memory", "port", "_init_params", "storage", "mlp", "cache")}
    agent_id = p.agent_id
    p.__init__("second", agent_port=6010, secret_key="k")
    assert lines(capsys) == ["[= MEMORY =] Initializing IntegratedPipeline with memory name: second",
                             "[===] IntegratedPipeline already initialized, reusing..."]
    for k, v in before.items():
        assert getattr(p, k) is v, k
    assert p.memory_name == "first" and p.secret_key is None and p.agent_id == agent_id


def test_two_threads_construct_at_once(capsys):
    built, errors = [], []
    barrier = threading.Barrier(3)

    def make(name):
        try:
            barrier.wait()
            built.append(Veskarim.IntegratedPipeline(name))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    shared = Veskarim.IntegratedPipeline.__new__(Veskarim.IntegratedPipeline)
    runs = [threading.Thread(target=make, args=(n,)) for n in ("a", "b")]
    runs.append(threading.Thread(target=lambda: (barrier.wait(), shared.__init__("c"))))
    for t in runs:
        t.start()
    for t in runs:
        t.join(60)
    assert not errors and len(built) == 2
    assert sorted(p.memory_name for p in built) == ["a", "b"]
    assert built[0].storage is not built[1].storage
    # two initialisers of one object at once: one constructs, the other reuses it
    shared.__init__("again")
    assert shared.memory_name == "c" and shared._singleton_initialized
    out = capsys.readouterr().out
    assert out.count("[===] IntegratedPipeline already initialized, reusing...") == 1


def test_secrets_are_kept_but_never_shown(capsys):
    p, _ = build(capsys, secret_key="s3cret-key-0123", shared_auth_token="tok-abcdef")
    assert p.secret_key == "s3cret-key-0123" and p.shared_auth_token == "tok-abcdef"
    assert p.distribution.secret_key == "s3cret-key-0123" and p.distribution.auth_token == "tok-abcdef"
    assert p._init_params["secret_key"] == "***" and p._init_params["shared_auth_token"] == "***"
    assert "s3cret" not in repr(p) and "s3cret" not in repr(p.__dict__)
    p.storage.save_model_dict("agent_memory", {"TP": [0.5]})
    with open(store_file(), "rb") as f:
        blob = f.read()
    assert b"s3cret" not in blob and b"tok-abcdef" not in blob
    p.secret_key = b"raw-bytes"
    assert p.secret_key == b"raw-bytes"


def test_a_dropped_pipeline_is_collected_with_its_components(capsys):
    p, _ = build(capsys)
    p.cache["me"] = p  # a cycle through the pipeline's own state
    storage, seen = p.storage, weakref.ref(p)
    del p
    gc.collect()
    assert seen() is None
    assert storage.pipeline is None  # a component that outlives its pipeline finds none


# ---- the restore of the stored prediction memory ---------------------------------------------

RESET = "[!] Unexpected shape in memory - resetting memory"
KEEP = "[!] Keeping memory but will validate on access"


@pytest.mark.parametrize("stored, kept, verdict_lines", [
    ({"TP": [[1, 2], [0.9, 0.1]], "supervised_memory": [["title one", "work"]]}, True,
     ["[✅] Memory validation passed: Valid dict structure"]),
    ({}, True, ["[✅] Memory validation passed: Empty dict (no memory yet)"]),
    ("[0.1 0.2 0.3]", False, ["[⚠️] MEMORY CORRUPTION DETECTED!",
                              "    Reason: Unexpected array shape: (3,) for 1 classes",
                              "    Suggestion: Clear memory and retrain model", RESET]),
    (0.5, False, ["[!] Memory is single scalar! returning 0.0 similarity", "[⚠️] MEMORY CORRUPTION DETECTED!",
                  "    Reason: Unexpected memory type: float", "    Suggestion: Clear and reinitialize memory", RESET]),
    ({"k" * 101: 1}, True, ["[⚠️] MEMORY CORRUPTION DETECTED!", "    Reason: Dict has very long key (101 chars)",
                            "    Suggestion: Possible corruption, clear memory", KEEP]),
    ([[1, 2], [3]], True, ["[⚠️] MEMORY CORRUPTION DETECTED!",
                           "    Reason: Hybrid feature list (length 2, expected 1) stored as memory",
                           "    Suggestion: Clear memory and retrain", KEEP]),
])
def test_stored_memory_is_kept_or_reset(capsys, stored, kept, verdict_lines):
    writer, _ = build(capsys, "mem")
    writer.storage.save_model_dict("mem", stored)
    capsys.readouterr()
    p, out = build(capsys, "mem")
    assert "|| Found Matched Memory: mem!" in out
    if kept:
        assert out[-len(verdict_lines):] == verdict_lines
        assert rows("SELECT COUNT(*) FROM model_storage WHERE memory_name = 'mem' AND is_active = 1") == [(1,)]
        assert p.memory is not None and (p.memory == stored or p.memory != {})
    else:
        expect = verdict_lines + ["[✅] Cleared corrupted memory for mem"]
        assert out[-len(expect):] == expect
        assert p.memory == {}
        assert rows("SELECT COUNT(*) FROM model_storage WHERE memory_name = 'mem' AND is_active = 1") == [(0,)]


def test_a_kept_dictionary_is_the_one_stored(capsys):
    writer, _ = build(capsys, "mem")
    writer.storage.save_model_dict("mem", {"TP": [[1, 2], [0.25, 0.75]], "supervised_memory": {"a": 1}})
    p, _ = build(capsys, "mem")
    assert p.memory == {"TP": [[1, 2], [0.25, 0.75]], "supervised_memory": {"a": 1}}
    assert np.isclose(p.memory["TP"][1][0], 0.25)


def test_stored_entries_the_gates_cannot_read_are_dropped(capsys):
    # An entry under a key the memory gates match must be a pair of blocks of
    # numbers: a lone number or a label text would fail every later prediction.
    writer, _ = build(capsys, "mem")
    writer.storage.save_model_dict("mem", {"TP": [0.9], "TW": [["title one", "work"]], "supervised_memory": [1]})
    p, out = build(capsys, "mem")
    assert out[-3:] == [
        "[!] Dropping unreadable memory entry 'TP': an entry must be a pair (input, output), not 1 items",
        "[!] Dropping unreadable memory entry 'TW': an entry must be a pair (input, output), not 1 items",
        "[✅] Memory validation passed: Valid dict structure"]
    assert p.memory == {"supervised_memory": [1]}


def test_async_setup_prints_only_with_an_asynchronous_agent(capsys):
    p, _ = build(capsys, use_async=True)
    assert p.distribution.use_async is True
    p._setup_async_queue()
    assert lines(capsys) == ["✅ Async message queue initialized"]
    p.distribution.use_async = 0
    p._setup_async_queue()
    p.distribution = None
    p._setup_async_queue()
    assert lines(capsys) == []
