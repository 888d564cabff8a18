"""Peer assistance: the agent's calibration against a NumPy transcription, the
gates that choose it, the entry's refusals and sources, the local-peer sync,
and the peer menu of the library's own pipeline reaching its agent."""
import builtins
import pathlib
import shutil
import sys

import numpy as np
import pytest

import Veskarim
from reqhelp import connected_pair, peer_agent

HERE = pathlib.Path(__file__).resolve().parent


def reference(probs, target, self_attn, attn, AEL, anisotropy):
    """The calibration in NumPy: per row, the class the peer's target row points at
    is raised by the agreement of the peer's attention with it, then the row is
    renormalised; the trust of the last row, clipped to [0, 1]."""
    cal = np.array(probs, dtype=np.float64, copy=True)
    attn = np.asarray(attn, dtype=np.float64)
    target = np.asarray(target, dtype=np.float32).astype(np.float64)
    n = 0 if target.size == 0 else cal.shape[0]
    if target.ndim > 1:
        n = min(n, target.shape[0])
    n = min(n, len(self_attn))
    trust = None
    for i in range(n):
        t = target[i] if target.ndim > 1 else target
        k = int(np.argmax(t))
        if i < len(attn):
            quality = np.std(self_attn[i])
            consensus = float(np.isclose(k, np.argmax(attn), rtol=1e-5, atol=1e-5))
            justified = (1 - AEL) + (1 - quality) * consensus
            boost = justified * anisotropy + 1e-5
        else:
            quality = np.mean(1 / (1 + np.exp(-np.asarray(self_attn[i], dtype=float))))
            consensus = float(np.argmax(cal[i]) == np.argmax(attn[min(i, len(attn) - 1)]))
            justified = (1 - AEL) * consensus + 1e-5
            boost = (1 + justified) * quality + 1e-5
        err = (1 - quality) * anisotropy + 1e-5
        trust = float(np.clip((1 - err) + boost * justified, 0, 1))
        cal[i, k] = min(cal[i, k] * 1.5 * (1 - err), 0.95)
        cal[i] /= cal[i].sum()
    return cal, trust


RNG = np.random.default_rng(7)
PROBS = RNG.dirichlet(np.ones(4), 3)
TARGET = RNG.dirichlet(np.ones(4), 3)
SELF_ATTN = RNG.random((3, 5))
ATTN = RNG.random((2, 4))


@pytest.mark.parametrize("target, self_attn, attn, AEL", [
    (TARGET, SELF_ATTN, ATTN, 0.8),                    # rows beyond the peer's attention rows too
    (TARGET[:2], SELF_ATTN, ATTN, 0.45),               # fewer target rows than probability rows
    (TARGET[0], SELF_ATTN, np.eye(4)[1:2], 0.6),       # one target row for every row
    (TARGET, np.ones((3, 5)), ATTN, 1.7),              # a flat local row; a threshold above 1
    (TARGET, SELF_ATTN[:1], ATTN, 0.5),                # fewer local rows
])
def test_the_calibration_matches_numpy_and_leaves_the_callers_rows(target, self_attn, attn, AEL):
    agent = peer_agent()
    agent.test_pipeline.anisotropy = 0.3
    probs = PROBS.copy()
    got = agent._calibrate_peer_probs(probs, target, self_attn, attn, None, AEL)
    want, trust = reference(PROBS, target, self_attn, attn, AEL, 0.3)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    np.testing.assert_array_equal(probs, PROBS)
    assert agent.query_node.peer_trust == pytest.approx(trust)
    assert 0.0 <= agent.query_node.peer_trust <= 1.0


def test_peer_evidence_given_as_text_is_read_as_numbers_only():
    agent = peer_agent()
    got = agent._calibrate_peer_probs(PROBS[:1], "[0.1 0.9]", SELF_ATTN, np.array(["[0.2 0.3 ...]"]), None, 0.5)
    want, _ = reference(PROBS[:1], [0.1, 0.9], SELF_ATTN, [0.2, 0.3], 0.5, 0.0)
    np.testing.assert_allclose(got, want)
    with pytest.raises(ValueError):
        agent._calibrate_peer_probs(PROBS, TARGET, SELF_ATTN, np.array(["[0.2 __import__]"]), None, 0.5)
    # No target rows: an unchanged copy, and the trust is left alone.
    agent.query_node.peer_trust = 0.33
    got = agent._calibrate_peer_probs(PROBS, np.array([]), SELF_ATTN, ATTN, None, 0.5)
    assert got is not PROBS and np.array_equal(got, PROBS) and agent.query_node.peer_trust == 0.33


@pytest.mark.parametrize("similarity, qvr, anisotropy, road", [
    (0.9, -5.0, 0.9, "pipeline"),      # similar and good attention: the pipeline's calibration
    (0.75, -5.0, 0.9, "agent"),        # exactly 0.75 is not above it
    (0.9, 0.0, 0.5, "agent"),          # low quality
])
def test_uncertainty_chooses_the_calibration(similarity, qvr, anisotropy, road, capsys):
    agent = peer_agent()
    p = agent.test_pipeline
    p.similarity, p.qvr_score, p.anisotropy = similarity, qvr, anisotropy
    p._calibrate_probs = lambda probs, target, attn, ids: "pipeline"
    got = agent.handle_peer_uncertainty(PROBS, TARGET, SELF_ATTN, (ATTN, "extra"), [[1, 2]])
    out = capsys.readouterr().out
    assert ("[!] Low uncertainty" in out) == (road == "agent")
    if road == "pipeline":
        assert got == "pipeline"
    else:
        quality = (1 - 1 / (1 + np.exp(-qvr))) * anisotropy
        want, _ = reference(PROBS, TARGET, SELF_ATTN, ATTN, p.confidence_threshold + 2 * quality, anisotropy)
        np.testing.assert_allclose(got, want)


def test_uncertainty_failures_give_back_the_rows(capsys):
    agent = peer_agent()
    assert agent.handle_peer_uncertainty(PROBS, TARGET, "text", ATTN, [[1]]) is PROBS
    assert agent.handle_peer_uncertainty(PROBS, TARGET, None, ATTN, [[1]]) is PROBS  # the stand-in's model2 has no predict
    assert capsys.readouterr().out.count("[= =] Error in uncertainty handling: ") == 2


class Store:
    """The model store's peer calls, answered by the test."""

    def __init__(self, store, exists=lambda: True, record=None):
        self.store, self.exists, self.record = store, exists, record

    def memory_exists(self, name, type=None):
        return type == "Peer" and self.exists()

    def memory_retrieval(self, name, type_func=None, verbose=False):
        return self.record

    def save_model_dict(self, name, data, type=None, model_type="mlp"):
        return self.store.save_model_dict(name, data)


class Refusing:
    peer_trust = 1.0

    def _establish_peer_nodes(self, node):
        return False


def test_the_entry_refuses_and_keeps_the_rows(capsys):
    agent = peer_agent()
    assert agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]]) is PROBS
    assert "[-] Invalid type..., returning regular probs..." in capsys.readouterr().out
    assert agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type="ExternalPeer") is PROBS
    assert "[-] No viable messages" in capsys.readouterr().out
    # No stored peer record: no evidence (and no failure to report); the rows come back.
    assert agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type="DevicePeer") is PROBS
    out = capsys.readouterr().out
    assert "[-] No stored peer record for agent_memory, returning regular probs..." in out
    assert "[-] Error handling request... " not in out
    agent.query_node = Refusing()
    assert agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type="DevicePeer") is PROBS
    assert "is not permitted, returning regular probs..." in capsys.readouterr().out


def _raise(error):
    raise error


# (case, the entry's type, agreement, what the agent is given, the line told, whether the failure is reported)
EVIDENCE_REFUSALS = [
    ("external message fails", "ExternalPeer", False,
     {"get_external_peer_message": lambda: _raise(RuntimeError("gone"))},
     "[-] No valid in device peer memory id found in database for memory name: agent_memory and error: gone", False),
    ("external message no pair", "ExternalPeer", False, {"get_external_peer_message": lambda: (ATTN, TARGET, None)},
     "[-] Error handling request... the external peer message is not a pair, returning regular probs", True),
    ("external message without targets", "ExternalPeer", False, {"get_external_peer_message": lambda: (ATTN, None)},
     "[-] Cant get viable components needed for processing request, returning regular probs...", False),
    ("stored record no pair", "DevicePeer", False, {"record": (ATTN, TARGET, None)},
     "[-] Error handling request... the stored peer record is not a pair, returning regular probs", True),
    ("agreeing rows fail to process", "ExternalPeer", True,
     {"get_external_peer_message": lambda: (ATTN, TARGET),
      "process_peer_request": lambda *a: _raise(ValueError("bad rows"))},
     "[-] Error processing request: bad rows, returning regular probs", False),
]


@pytest.mark.parametrize("case, kind, agreement, given, line, reported", EVIDENCE_REFUSALS,
                         ids=[c[0] for c in EVIDENCE_REFUSALS])
def test_evidence_that_cannot_be_used_keeps_the_rows(case, kind, agreement, given, line, reported, capsys):
    agent = peer_agent()
    reports = []
    agent.report_failure = lambda *a, **kw: reports.append((a, kw))
    for name, value in given.items():
        if name == "record":
            agent.test_pipeline.storage = Store(agent.test_pipeline.storage, record=value)
        else:
            setattr(agent, name, value)
    assert agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type=kind, agreement=agreement) is PROBS
    out = capsys.readouterr().out
    assert line in out and "[||] Successfully calibrate" not in out
    assert bool(reports) == reported


@pytest.mark.parametrize("source", ["ExternalPeer", "DevicePeer"])
def test_the_entry_calibrates_with_peer_evidence_and_saves_it(source, capsys):
    agent = peer_agent()
    agent.test_pipeline.anisotropy = 0.3
    agent.test_pipeline.similarity = 0.1
    if source == "ExternalPeer":
        agent.temporary_message = {"attn_weights": ATTN, "target_preds": TARGET}
    else:  # the stored record is (attention weights, target predictions)
        agent.test_pipeline.storage = Store(agent.test_pipeline.storage, record=(ATTN, TARGET))
    got = agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type=source)
    quality = (1 - 1 / (1 + np.exp(-0.0))) * 0.3
    want, _ = reference(PROBS, TARGET, SELF_ATTN, ATTN, 0.45 + 2 * quality, 0.3)
    np.testing.assert_allclose(got, want)
    out = capsys.readouterr().out
    assert "[||] Successfully calibrate probs" in out and "✅ Saved local peer presence: agent_memory" in out


@pytest.mark.parametrize("source, limited", [("DevicePeer", False), ("ExternalPeer", True)])
def test_only_an_external_peer_is_held_to_the_registry_rate_limit(source, limited, capsys):
    """The in-device peer is the agent's own stored record: the registry's rate
    limit (30 admissions a minute per identity) never decides whether a query's
    rows are calibrated, so a query gets the same rows however many came before
    it. An external peer's admission stays rate limited."""
    agent = peer_agent()
    agent.test_pipeline.anisotropy = 0.3
    agent.test_pipeline.similarity = 0.1
    if source == "ExternalPeer":
        agent.temporary_message = {"attn_weights": ATTN, "target_preds": TARGET}
    else:
        agent.test_pipeline.storage = Store(agent.test_pipeline.storage, record=(ATTN, TARGET))
    agent.query_node._rate_limiter._set_clock(1_000_000.0)  # no token comes back while the test runs
    rows = [agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type=source) for _ in range(31)]
    assert not np.allclose(rows[0], PROBS)
    for row in rows[1:30]:
        np.testing.assert_allclose(row, rows[0])
    out = capsys.readouterr().out
    if limited:
        assert rows[30] is PROBS and "rate-limited" in out
    else:
        np.testing.assert_allclose(rows[30], rows[0])
        assert "rate-limited" not in out

@pytest.mark.parametrize("own", [True, False])
def test_a_device_peer_never_reads_back_the_agents_own_record(own):
    """A stored peer record filed under the agent's own id history (as its
    pipeline files the rows of every query) is the answer to its previous query,
    no peer's evidence: the rows stay as they are, so a query's rows never hang
    on the query before it. Another agent's record calibrates them."""
    agent = peer_agent()
    agent.test_pipeline.anisotropy = 0.3
    agent.test_pipeline.similarity = 0.1
    store = agent.test_pipeline.storage
    store.id_history.append(4242)
    store.save_peer_needs_dict("agent_memory", ATTN, TARGET, [4242, 4242] if own else [17])
    got = agent._handle_peer_agent_request(PROBS, SELF_ATTN, [[1]], type="DevicePeer")
    assert (got is PROBS) if own else not np.allclose(got, PROBS)

def test_local_peer_sync_adds_only_what_the_memory_lacks(capsys):
    a, b, bid = connected_pair()
    try:
        store = a.test_pipeline.storage = Store(a.test_pipeline.storage, record={"TW": "kept", "new": [1]})
        assert a.sync_with_local_peer("agent_memory") is True
        assert a.test_pipeline.memory["new"] == [1] and isinstance(a.test_pipeline.memory["TW"], np.ndarray)
        # A stored pair: the peer served last is asked, and its mapping fills absent keys only.
        b.test_pipeline.memory["agent_memory"] = {"TW": "peer", "from_peer": 3}
        store.record = (ATTN, TARGET)
        assert a.temporary_agent_id is None and a.sync_with_local_peer("agent_memory") is True
        out = capsys.readouterr().out
        assert "|| Using sync memory function because of " in out and "✅ Synced with local peer: 2 memories" in out
        a.remote_agents["127.0.0.1:9"] = a.remote_agents[bid]
        a.temporary_agent_id = "127.0.0.1:9"
        assert a.sync_with_local_peer("agent_memory") is True
        assert a.test_pipeline.memory["from_peer"] == 3 and isinstance(a.test_pipeline.memory["TW"], np.ndarray)
        assert "|| Merged from the peer: 1 memories" in capsys.readouterr().out
        store.exists = lambda: (_ for _ in ()).throw(RuntimeError("database gone"))
        assert a.sync_with_local_peer("agent_memory") is False
        assert "|| Memory Exist: False" in capsys.readouterr().out
    finally:
        a.stop_server()
        b.stop_server()


def test_external_peer_messages():
    agent = peer_agent()
    assert agent.get_external_peer_message() == (None, None)
    agent.temporary_message = {"attn_weights": ATTN}
    attn, target = agent.get_external_peer_message()
    assert attn is ATTN and target is None
    agent.temporary_message = {"target_preds": TARGET}
    assert agent.get_external_peer_message() == (None, None)
    agent.temporary_message = ["not", "a", "mapping"]
    assert agent.get_external_peer_message() == (None, None)


# ---- the peer menu of the library's own pipeline ----

sys.path.insert(0, str(HERE.parent / "prediction"))
from predhelp import FLOWS_RULES, FLOWS_TEXTS, flows_manager, needs_training_hook, places  # noqa: E402,F401


@needs_training_hook
def test_the_unattended_peer_menu_reaches_the_agent(flows_manager, capsys):
    m = flows_manager
    m.regular_prediction_method(list(FLOWS_TEXTS), m.label_map, FLOWS_RULES)
    pipe = m.pipeline
    agent = pipe.distribution
    other = peer_agent("peer")
    port = other.start_server().getsockname()[1]
    agent.security_level, agent.bind_host = Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1"
    agent.auth_token, agent.secret_key = other.auth_token, other.secret_key
    try:
        assert agent.connect_to_agent("127.0.0.1", port) is not None
        ids = pipe.transformer_input_encoding(list(FLOWS_TEXTS[:2]))
        probs = np.asarray(pipe.prediction_batch(list(FLOWS_TEXTS[:2])))
        agent.query_node.peer_trust = 0.0  # low trust: the menu pings for better peers
        capsys.readouterr()
        out_probs = pipe._handle_distributed_connections(probs, None, ids, False)
        out = capsys.readouterr().out
        assert "=== IN-DEVICE PEER REQUEST INITIATED ===" in out
        assert "[||] Connection established and permitted with peer agent" in out
        assert "[+] Alive agents: " in out
        assert np.shape(out_probs) == probs.shape
    finally:
        agent.stop_server()
        other.stop_server()



@pytest.mark.parametrize("anisotropy", [0.0, 0.3, 0.8])
def test_rows_held_in_column_order_calibrate_as_the_same_rows_in_row_order(anisotropy):
    # The third row lies beyond the peer's attention rows: its consensus compares that row's own most
    # likely class (3, where the peer's second attention row points too) with the attention's.
    rows = np.array([[0.1, 0.7, 0.1, 0.1], [0.1, 0.7, 0.1, 0.1], [0.1, 0.1, 0.1, 0.7]])
    attn = np.array([[0.9, 0.0, 0.0, 0.1], [0.0, 0.1, 0.0, 0.9]])
    agent = peer_agent()
    agent.test_pipeline.anisotropy = anisotropy
    probs = np.asfortranarray(rows)
    got = agent._calibrate_peer_probs(probs, TARGET, SELF_ATTN, attn, None, 0.2)
    want, trust = reference(rows, TARGET, SELF_ATTN, attn, 0.2, anisotropy)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    np.testing.assert_array_equal(probs, rows)
    assert agent.query_node.peer_trust == pytest.approx(trust)
