"""A started deployment over the library's own trained pipelines (the flows'
window titles, tests/data/flows_titles.csv): start and shutdown (twice on one
loop), its prediction entry points, two deployments linked through the
known-peers file and through signed discovery, a plain-Python UDP peer on the
discovery port (signed, unsigned, stale, replayed and flooding datagrams),
the retrying connect over stand-in agents, a subclass's replaced steps and
Ctrl-C during start.

The deployment's fixed pauses (keep-alive 5 s, discovery cycle 60 s, ...) are
shrunk through the testing hook; the tests wait for states, not for times."""
import asyncio
import contextlib
import hashlib
import hmac
import io
import json
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import Veskarim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "prediction"))
from predhelp import DATA, FLOWS_LABELS, FLOWS_TEXTS, needs_training_hook  # noqa: E402
from subproc_env import silence  # noqa: E402

T = Veskarim._testing
CLASSES = sorted(set(FLOWS_LABELS))
TOKEN = "cluster-token-of-the-tests-0123456789"
KEY = "fallback-secret-of-the-tests"
SECRET = "discovery-secret-of-the-tests"
SCALE = 0.02
answers_requests = pytest.mark.skipif(not hasattr(Veskarim.AgentDistributedInference, "_handle_predict_request"),
                                      reason="the agent's request handling is not built yet")


def quiet(f, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*a, **kw)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ref_sign(record, secret=SECRET):
    return hmac.new(secret.encode(), json.dumps(record, sort_keys=True).encode(), hashlib.sha256).hexdigest()


def signed(record, secret=SECRET):
    return dict(record, signature=ref_sign(record, secret))


async def until(pred, limit=30.0):
    """Waits (on the loop) until pred() holds; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not pred():
        assert time.monotonic() < deadline, "the state was not reached"
        await asyncio.sleep(0.01)


@pytest.fixture(autouse=True)
def fast_times():
    old = T.deployment_time_scale(SCALE)
    old_addr = T.discovery_broadcast_address("127.255.255.255")
    yield
    T.deployment_time_scale(old)
    T.discovery_broadcast_address(old_addr)


@pytest.fixture
def answer_time():
    """The deployment's own times, for tests whose result needs the peer's
    answer: its time limit (10 s) shrunk to a fraction of a second, a busy
    machine's peer often answers too late and the question counts as
    unanswered."""
    T.deployment_time_scale(1.0)
    yield
    T.deployment_time_scale(SCALE)


def train(name):
    p = Veskarim.IntegratedPipeline(memory_name=name)
    p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
    quiet(p.train, list(FLOWS_TEXTS), [CLASSES.index(label) for label in FLOWS_LABELS])
    quiet(p.transformer_utilities, datasets=list(zip(FLOWS_TEXTS, FLOWS_LABELS)), rules=[])
    p.distribution.bind_host = "127.0.0.1"
    return p


@pytest.fixture(scope="module")
def pipes(tmp_path_factory, agent_cert_folder):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        mp.chdir(agent_cert_folder)  # the agents load the shared certificate set
        yield quiet(train, "deploy_a"), quiet(train, "deploy_b")


@pytest.fixture
def work(tmp_path, monkeypatch):
    shutil.copy(DATA / "flows_titles.csv", tmp_path / "labels.csv")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DISCOVERY_SECRET", raising=False)
    return tmp_path


def deploy(pipe, name, peers=(), disc_port=None, **kw):
    """A development-level deployment with its own known-peers file and free ports."""
    pipe.distribution.port = free_port()
    pathlib.Path(f"{name}.json").write_text(json.dumps({"known_peers": [list(p) for p in peers]}))
    kw.setdefault("trusted_networks", ["127.0.0.0/8"])
    d = quiet(Veskarim.CohesiveAgentDeployment, pipe, "mem", "labels.csv", "title", "label",
              security_level="DEVELOPMENT", secret_key=KEY, shared_auth_token=TOKEN,
              peer_discovery_port=disc_port or free_port(socket.SOCK_DGRAM), peer_config=f"{name}.json", **kw)
    am = d.async_manager
    am.config.max_cpu_percent = am.config.max_memory_percent = 1000.0
    return d


def agent_port(d):
    return d.pipeline.distribution.socket.getsockname()[1]


def test_start_shutdown_twice_on_one_loop_leaves_nothing_running(pipes, work, capsys):
    d = deploy(pipes[0], "alone")

    async def main():
        for _ in range(2):
            assert await d.start() is True
            assert d.pipeline.distribution.socket is not None
            assert not d._shutdown_event.is_set()
            got = await d.predict_async(FLOWS_TEXTS[0])
            assert got["prediction"] in CLASSES
            await asyncio.wait_for(d.shutdown(), 60)
            assert d._shutdown_event.is_set()
        return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    assert asyncio.run(main()) == []
    out = capsys.readouterr().out
    assert out.count("[💓] Peer health monitor started") == 2
    assert out.count("✅ Agent shutdown complete") == 2
    assert "=== 🤖 COHESIVE INTEGRATED PIPELINE - STATUS ===" in out


def test_prediction_entry_points_started_and_not(pipes, work, capsys):
    d = deploy(pipes[0], "entry")
    request = {"test_titles": [(t, None) for t in FLOWS_TEXTS[:2]], "label_map": d.manager.label_map,
               "rules": [], "X": None, "y": None}

    # Not started: no worker takes the request; the time-out form comes back.
    assert asyncio.run(d.predict_async(FLOWS_TEXTS[0])) == {
        "prediction": "timeout", "confidence": 0.0, "error": "Request timeout"}
    # A request without its optional "X" and "y" is read with none of them; "Advanced" is not the advanced path.
    short = dict(request)
    del short["X"], short["y"]
    got = d.predict_sync(short)
    assert got["prediction"] in CLASSES and 0.0 <= got["confidence"] <= 1.0
    assert d.predict_sync(FLOWS_TEXTS[:2], method="Advanced")["prediction"] in CLASSES
    with pytest.raises(TypeError):
        d.predict_batch_async([FLOWS_TEXTS[0], 5])
    with pytest.raises(TypeError):
        d.predict_sync(FLOWS_TEXTS[0], method=None)

    async def main():
        await d.start()
        try:
            sync = d.predict_sync(request)
            single = await d.predict_async(FLOWS_TEXTS[2])
            batch = await d.predict_batch_async(FLOWS_TEXTS[:3])
            empty = await d.predict_batch_async([])
        finally:
            await d.shutdown()
        return sync, single, batch, empty

    sync, single, batch, empty = asyncio.run(main())
    assert list(sync) == ["prediction", "confidence", "result"] and sync["prediction"] in CLASSES
    assert single["prediction"] in CLASSES and 0.0 <= single["confidence"] <= 1.0
    assert [e["text"] for e in batch] == FLOWS_TEXTS[:3]
    for e in batch:
        assert list(e)[:3] == ["text", "prediction", "confidence"] and e["prediction"] in CLASSES
    assert empty == []


def test_two_deployments_link_through_known_peers_and_keep_alive(pipes, work, capsys):
    b = deploy(pipes[1], "b_peers")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_peers", peers=[("127.0.0.1", agent_port(b))])
        key = f"127.0.0.1:{agent_port(b)}"
        try:
            await a.start()
            assert a._known_peers[key]["connected"] is True
            # Several keep-alive rounds: each reads its own answer on the link.
            pings = [0]

            def counted():
                pings[0] += capsys.readouterr().out.count("[==] Peer name: ")
                return pings[0] >= 4

            await until(counted)
            assert a._known_peers[key]["connected"] is True
            got = await a.predict_with_peers(FLOWS_TEXTS[0], method="basic", disable_sync=True)
        finally:
            await a.shutdown()
            await b.shutdown()
        # The link ended with the deployment: marked, closed and out of the agent's table.
        assert a._known_peers[key]["connected"] is False
        assert [k for k in a.pipeline.distribution.remote_agents if k != "local"] == []
        return got

    got = asyncio.run(main())
    # A peer either answers with a label of the file, or the placeholder stands.
    assert got["prediction"] is None or got["prediction"] in CLASSES
    assert got["peer_count"] in (0, 1)


def test_malformed_known_peer_entries_are_skipped(pipes, work, caplog):
    b = deploy(pipes[1], "b_listed")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_listed")
        bad = ["a", 1, [None, None], ["127.0.0.1"], ["127.0.0.1", 1, 2]]
        pathlib.Path("a_listed.json").write_text(json.dumps({"known_peers": bad + [["127.0.0.1", agent_port(b)]]}))
        try:
            await a.start()
            linked = a._known_peers[f"127.0.0.1:{agent_port(b)}"]["connected"]
            ensured = await a._ensure_peer_connections()
        finally:
            await a.shutdown()
            await b.shutdown()
        return linked, ensured

    linked, ensured = quiet(asyncio.run, main())
    assert linked is True and ensured is True
    skipped = [r.getMessage() for r in caplog.records if "Skipping known peer entry" in r.getMessage()]
    assert len(skipped) == 2 * 5  # at start and at the upkeep


@answers_requests
def test_upkeep_drops_a_dead_link_and_connects_the_known_peer_again(pipes, work, capsys, answer_time):
    b = deploy(pipes[1], "b_upkeep")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_upkeep", peers=[("127.0.0.1", agent_port(b))])
        agent = a.pipeline.distribution
        try:
            await a.start()
            dead = next(k for k in agent.remote_agents if k != "local")
            agent.remote_agents[dead]["sock"].close()
            capsys.readouterr()
            ok = await a._ensure_peer_connections()
            live = [k for k, e in agent.remote_agents.items() if k != "local" and e.get("port") == agent_port(b)]
            # The new link is asked and answers.
            answer = await a._ask_peer_simple(live[0], FLOWS_TEXTS[0]) if live else None
        finally:
            await a.shutdown()
            await b.shutdown()
        return dead, ok, live, answer

    dead, ok, live, answer = asyncio.run(main())
    out = capsys.readouterr().out
    assert f"[=] Removing dead connection: {dead}" in out and ok is True
    assert len(live) == 1 and answer is not None and answer["prediction"] in CLASSES


@answers_requests
def test_a_peer_answers_the_other_deployments_prediction(pipes, work, answer_time):
    b = deploy(pipes[1], "b_answer")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_answer", peers=[("127.0.0.1", agent_port(b))])
        try:
            await a.start()
            return await a.predict_with_peers(FLOWS_TEXTS[0], method="basic", disable_sync=True)
        finally:
            await a.shutdown()
            await b.shutdown()

    got = quiet(asyncio.run, main())
    assert got["prediction"] in CLASSES and got["confidence"] > 0 and got["peer_count"] == 1


@answers_requests
def test_a_late_answer_on_the_link_is_never_taken_for_another_question(pipes, work, answer_time):
    """The answer to an earlier question (asked and given up) reaches A ahead
    of the answer to the next one: A's next question still gets its own."""
    b = deploy(pipes[1], "b_stale")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_stale", peers=[("127.0.0.1", agent_port(b))])
        agent = a.pipeline.distribution
        try:
            await a.start()
            peer = next(k for k in agent.remote_agents if k != "local")
            asked = FLOWS_TEXTS[0]
            first = await a._ask_peer_simple(peer, asked)
            other = None
            for t in FLOWS_TEXTS[1:]:
                if (await a._ask_peer_simple(peer, t))["prediction"] != first["prediction"]:
                    other = t
                    break
            # A question whose answer nobody reads: it arrives late, naming its own request.
            agent._send_message(agent.remote_agents[peer]["sock"], {
                "type": agent.MSG_TYPES["PREDICT_REQUEST"], "text": other, "request_id": "an-earlier-request"})
            again = await a._ask_peer_simple(peer, asked)
            assisted = await a.predict_with_peers(asked, method="basic", disable_sync=True)
        finally:
            await a.shutdown()
            await b.shutdown()
        return first, other, again, assisted

    first, other, again, assisted = quiet(asyncio.run, main())
    assert other is not None
    assert again["prediction"] == first["prediction"]
    assert assisted["peer_count"] == 1


@answers_requests
def test_keep_alive_and_predictions_share_one_link(pipes, work, capsys):
    """Keep-alive passes on the loop, predictions from another thread and
    from the loop, all on A's one link to B: each reads its own answer."""
    # A keep-alive pass every second. A prediction's limit scales too (2 s): it
    # may wait for the link behind the worker's exchange, so a busy machine
    # needs the headroom.
    T.deployment_time_scale(0.2)
    b = deploy(pipes[1], "b_shared")
    texts = FLOWS_TEXTS[:12]

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_shared", peers=[("127.0.0.1", agent_port(b))])
        key = f"127.0.0.1:{agent_port(b)}"
        agent = a.pipeline.distribution
        try:
            await a.start()
            peer = next(k for k in agent.remote_agents if k != "local")
            from_thread = []
            worker = threading.Thread(target=lambda: from_thread.extend(
                agent.request_prediction(peer, t, timeout=20) for t in texts))
            capsys.readouterr()
            worker.start()
            from_loop = []
            pings = [0]

            def settled():
                pings[0] += capsys.readouterr().out.count("[==] Peer name: ")
                return not worker.is_alive() and pings[0] >= 3

            # B answers at most 40 predictions a minute from one peer: the
            # worker's 12 and the loop's at most 20 stay under it, however
            # long a busy machine makes the keep-alive passes wait.
            while not settled():
                if len(from_loop) < 20:
                    from_loop.append(await a._ask_peer_simple(peer, texts[len(from_loop) % len(texts)]))
                await asyncio.sleep(0.05)
            worker.join()
            linked = a._known_peers[key]["connected"]
        finally:
            await a.shutdown()
            await b.shutdown()
        return from_thread, from_loop, linked

    from_thread, from_loop, linked = asyncio.run(main())
    assert linked is True
    assert [r is not None and r["prediction"] in CLASSES for r in from_thread] == [True] * len(texts)
    assert from_loop and all(r is not None and r["prediction"] in CLASSES for r in from_loop)
    assert "disconnected" not in capsys.readouterr().out


def test_two_deployments_find_each_other_by_signed_discovery(pipes, work, monkeypatch, capsys):
    monkeypatch.setenv("DISCOVERY_SECRET", SECRET)
    disc = free_port(socket.SOCK_DGRAM)
    b = deploy(pipes[1], "b_disc", disc_port=disc)

    async def main():
        await b.start()
        # A's only known peer is gone: discovery takes over.
        a = deploy(pipes[0], "a_disc", peers=[("127.0.0.1", free_port())], disc_port=disc)
        key = f"127.0.0.1:{agent_port(b)}"
        try:
            await a.start()
            await until(lambda: key in a._known_peers and a._known_peers[key]["connected"])
        finally:
            await a.shutdown()
            await b.shutdown()

    asyncio.run(main())
    assert "[broadcast_discovery() SOCKET CREATED]" in capsys.readouterr().out


def test_responder_answers_only_signed_fresh_trusted_datagrams(pipes, work, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", SECRET)
    d = deploy(pipes[0], "responder", enable_peers=True)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(0.3)

    def ask(record):
        peer.sendto(json.dumps(record).encode(), ("127.0.0.1", d.peer_discovery_port))
        try:
            return json.loads(peer.recvfrom(4096)[0])
        except socket.timeout:
            return None

    def question(**kw):
        return dict({"type": "DISCOVERY", "agent_id": 1, "port": 1, "timestamp": time.time()}, **kw)

    async def main():
        await d.start()
        try:
            reply = ask(signed(question()))
            assert reply is not None
            sig = reply.pop("signature")
            assert sig == ref_sign(reply)
            assert reply["type"] == "DISCOVERY_RESPONSE" and reply["port"] == agent_port(d)
            assert ask(question()) is None                                        # unsigned
            assert ask(signed(question(), secret="forged")) is None               # another key
            assert ask(signed(question(timestamp=time.time() - 300))) is None     # stale
            msg = signed(question(x=1))
            assert ask(msg) is not None and ask(msg) is None                      # replayed
            # A flood from one sender gets the allowance (5 a minute), no more.
            answered = sum(ask(signed(question(n=i))) is not None for i in range(8))
            assert answered == 3  # two of the five were spent above
        finally:
            await d.shutdown()

    quiet(asyncio.run, main())
    peer.close()


def test_broadcast_connects_only_for_signed_fresh_replies_within_the_allowance(pipes, work, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", SECRET)
    T.discovery_broadcast_address("127.0.0.1")
    T.deployment_time_scale(0.01)
    disc = free_port(socket.SOCK_DGRAM)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("127.0.0.1", disc))
    udp.settimeout(0.05)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # replies leave from another port
    out.bind(("127.0.0.1", 0))
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    tcp.settimeout(0.05)
    target = tcp.getsockname()[1]
    accepted = []
    seen = []
    stop = threading.Event()

    def reply(n):
        rec = {"type": "DISCOVERY_RESPONSE", "version": "1.0", "port": target, "requires_auth": True,
               "timestamp": time.time(), "n": n}
        if n == 0:
            return rec                                  # unsigned
        if n == 1:
            return signed(dict(rec, timestamp=time.time() - 300))  # stale
        if n == 3:
            return seen[2]                              # the signed reply of the last cycle again
        return signed(rec)

    def responder():
        n = 0
        while not stop.is_set():
            try:
                data, addr = udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            msg = json.loads(data)
            if msg.get("signature") != ref_sign({k: v for k, v in msg.items() if k != "signature"}):
                continue
            r = reply(n)
            seen.append(r)
            for _ in range(1 if n < 3 else 10):         # later cycles flood the broadcaster
                out.sendto(json.dumps(r).encode(), addr)
            n += 1

    def acceptor():
        while not stop.is_set():
            try:
                c, _ = tcp.accept()
                accepted.append(c)
                c.close()  # not an agent: the connect fails at once
            except OSError:
                pass

    threads = [threading.Thread(target=responder), threading.Thread(target=acceptor)]
    for t in threads:
        t.start()
    d = deploy(pipes[0], "bcast", peers=[("127.0.0.1", free_port())], disc_port=disc)

    async def main():
        await d.start()
        try:
            await until(lambda: len(seen) >= 10, 120)
        finally:
            await d.shutdown()

    try:
        quiet(asyncio.run, main())
    finally:
        stop.set()
        udp.close()
        for t in threads:
            t.join()
        out.close()
        tcp.close()
    # Cycles 2 and 4..9 carried signed fresh replies; the allowance admits five.
    assert len(accepted) == 5


def test_peer_registry_between_two_deployments(pipes, work, capsys):
    """add_peer from a worker thread records the link on the deployment's
    loop and trusts only a peer that passed the handshake; self and
    unreachable peers are refused without a trace; remove_peer forgets."""
    b = deploy(pipes[1], "b_registry")

    async def main():
        await b.start()
        a = deploy(pipes[0], "a_registry")
        agent = a.pipeline.distribution
        try:
            await a.start()
            key = f"127.0.0.1:{agent_port(b)}"
            tasks = len(a._peer_tasks)
            assert await asyncio.to_thread(a.add_peer, "127.0.0.1", agent_port(b), "key-of-the-peer") is True
            await until(lambda: len(a._peer_tasks) == tasks + 1)
            assert a._known_peers[key]["connected"] is True and key in agent.trusted_agents
            gone = f"127.0.0.1:{free_port()}"
            refused = [a.add_peer("127.0.0.1", agent_port(a), "k"),
                       a.add_peer("localhost", 0, "k"),
                       a.add_peer("127.0.0.1", int(gone.split(":")[1]), "key-of-nobody")]
            assert refused == [False] * 3
            assert gone not in agent.trusted_agents and gone not in a._known_peers
            assert len(a._peer_tasks) == tasks + 1
            assert "[❌] Cannot add self as peer (127.0.0.1:" in capsys.readouterr().out
            a.remove_peer("127.0.0.1", agent_port(b))
            assert key not in a._known_peers
            await until(lambda: all(e.get("port") != agent_port(b) for k, e in agent.remote_agents.items()
                                    if k != "local"))
        finally:
            await a.shutdown()
            await b.shutdown()

    asyncio.run(main())


@answers_requests
def test_multi_modal_prediction_takes_a_peer_backed_answer_or_the_fallback_ensemble(pipes, work, capsys, answer_time):
    b = deploy(pipes[1], "b_multi")
    pipe = pipes[0]
    kept = pipe.autonomous, pipe.ensemble.explainer.supervised_learning, pipe.timeout

    async def main():
        await b.start()
        alone = deploy(pipe, "a_alone")
        a = deploy(pipe, "a_multi", peers=[("127.0.0.1", agent_port(b))])
        try:
            pipe.autonomous = False
            got = [await alone.multi_modal_peer_ensemble_prediction(FLOWS_TEXTS[0], method="basic",
                                                                    disable_sync=True)]
            got.append((pipe.autonomous, pipe.ensemble.explainer.supervised_learning))
            await a.start()
            got.append(await a.multi_modal_peer_ensemble_prediction(FLOWS_TEXTS[0], method="basic",
                                                                    disable_sync=True))
            pipe.timeout = 0.0
            got.append(await a.multi_modal_peer_ensemble_prediction(FLOWS_TEXTS[0], method="basic",
                                                                    disable_sync=True))
        finally:
            await a.shutdown()
            await b.shutdown()
            pipe.autonomous, pipe.ensemble.explainer.supervised_learning, pipe.timeout = kept
        return got

    alone, flags, backed, late = asyncio.run(main())
    out = capsys.readouterr().out
    # No peer: the fallback ensemble answers, and the pipeline is left unattended.
    assert alone.get("fallback") is True and alone.get("peer_count") is None
    assert flags == (True, False) and out.count("[==] Initiating Autonomous ensemble prediction...") == 1
    # The peer's confident answer (the placeholder stands for the local one) is taken as it is.
    assert backed["peer_count"] == 1 and backed["prediction"] in CLASSES and "fallback" not in backed
    # Out of time: the main prediction is given up for the fallback ensemble.
    assert late.get("fallback") is True
    assert "[=] Main prediction failed: , using consecutive ensemble..." in out


class StandIn:
    """An agent offering add_peer (plain or async) and list_peers."""

    def __init__(self, results, listed=(), asynchronous=False):
        self.results = list(results)
        self.listed = list(listed)
        self.calls = 0
        if asynchronous:
            async def add_peer(host, port, api_key):
                return self._next()
            self.add_peer = add_peer
        else:
            self.add_peer = lambda host, port, api_key: self._next()

    def _next(self):
        self.calls += 1
        r = self.results.pop(0)
        if isinstance(r, Exception):
            raise r
        return r

    def list_peers(self):
        return self.listed


@pytest.mark.parametrize("asynchronous", [False, True])
@pytest.mark.parametrize("results, listed, max_retries, expect, lines, waits", [
    ([False, False, False], [], 3, False, ["Attempt 1/3", "Attempt 2/3", "Attempt 3/3"], ["1", "1.5"]),
    ([RuntimeError("boom"), True], [], 3, True, ["Attempt 1 failed: boom", "Connection reported success but peer not found"], ["1"]),
    ([False], [], 1, False, ["Attempt 1/1"], []),
    ([], [{"host": "10.0.0.9", "port": 7}], 3, True, ["Already connected to 10.0.0.9:7, skipping retry"], []),
    ([], [], 0, False, [], []),
])
def test_connect_with_smart_retry(work, capsys, asynchronous, results, listed, max_retries, expect, lines, waits):
    d = deploy(Veskarim.IntegratedPipeline(memory_name="retry"), "retry")
    agent = StandIn(results, listed, asynchronous)
    got = asyncio.run(d._connect_with_smart_retry(agent, "10.0.0.9", 7, None, max_retries=max_retries))
    out = capsys.readouterr().out
    assert got is expect
    for line in lines:
        assert line in out
    assert [w.split("Waiting ")[1].split("s before")[0] for w in out.splitlines() if "Waiting " in w] == waits
    assert agent.calls == len(results)


class FallbackDown(LookupError):
    pass


class Replaced(Veskarim.CohesiveAgentDeployment):
    """A deployment whose replaceable steps fail (or answer) as its table says."""

    async def predict_with_peers(self, *args, **kwargs):
        raise ValueError("main down")

    async def predict_with_peer_consecutive(self, *args, **kwargs):
        raise FallbackDown("fallback down")

    async def _connect_single_attempt(self, host, port, api_key, timeout=5):
        raise KeyError("refused by the replacement")


@pytest.mark.parametrize("call, raised, line, answer", [
    # The fallback's own error reaches the caller as it was raised.
    (lambda d: d.multi_modal_peer_ensemble_prediction("x"), FallbackDown,
     "[=] Main prediction failed: main down, using consecutive ensemble...", None),
    # An attempt's error becomes its line, and the upkeep goes on without it.
    (lambda d: d._ensure_peer_connections(), None,
     "[=] ❌ Error connecting to 10.9.9.9:7: 'refused by the replacement'", False),
])
def test_replaced_steps_reach_the_running_operations(work, capsys, call, raised, line, answer):
    pathlib.Path("replaced.json").write_text(json.dumps({"known_peers": [["10.9.9.9", 7]]}))
    d = quiet(Replaced, Veskarim.IntegratedPipeline(memory_name="replaced"), "mem", "labels.csv", "title", "label",
              security_level="DEVELOPMENT", peer_config="replaced.json",
              peer_discovery_port=free_port(socket.SOCK_DGRAM))
    if raised:
        with pytest.raises(raised) as caught:
            asyncio.run(call(d))
        assert caught.value.__traceback__ is not None
    else:
        assert asyncio.run(call(d)) is answer
    assert line in capsys.readouterr().out.splitlines()


def test_ctrl_c_during_start_ends_the_process(tmp_path, agent_cert_folder):
    """start blocks in the connect to a known peer that never answers its
    handshake; Ctrl-C ends the process instead."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    silent.settimeout(120)
    shutil.copy(DATA / "flows_titles.csv", tmp_path / "labels.csv")
    (tmp_path / "peer_config.json").write_text(json.dumps({"known_peers": [["127.0.0.1", silent.getsockname()[1]]]}))
    code = f"""
import asyncio, os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child inherits it ignored
os.chdir({str(agent_cert_folder)!r})
import Veskarim
p = Veskarim.IntegratedPipeline(memory_name="ctrlc")
p.distribution.bind_host = "127.0.0.1"
p.distribution.port = 0
os.chdir({str(tmp_path)!r})
d = Veskarim.CohesiveAgentDeployment(p, "mem", "labels.csv", "title", "label", security_level="DEVELOPMENT",
                                     secret_key="k" * 20, peer_discovery_port=0)
d.async_manager.config.max_cpu_percent = d.async_manager.config.max_memory_percent = 1000.0
print("READY", flush=True)
try:
    asyncio.run(d.start())
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
    sys.exit(130)
"""
    env = dict(__import__("os").environ, PYTHONPATH=":".join(sys.path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=tmp_path)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if "Connecting to" in line or "Loading known peers" in line:
                break
        conn, _ = silent.accept()  # the connect is in its handshake now
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        conn.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        silent.close()
    assert proc.returncode == 130 and "INTERRUPTED" in out, err[-2000:]


CHILD = """
import asyncio, json, os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child inherits it ignored
os.chdir({certs!r})
import Veskarim
p = Veskarim.IntegratedPipeline(memory_name={name!r})
p.distribution.bind_host = "127.0.0.1"
p.distribution.port = 0
os.chdir({work!r})
with open({name!r} + ".json", "w") as f:
    json.dump({{"known_peers": {peers!r}}}, f)
d = Veskarim.CohesiveAgentDeployment(p, "mem", "labels.csv", "title", "label", security_level="DEVELOPMENT",
                                     secret_key="k" * 20, shared_auth_token={token!r}, peer_discovery_port=0,
                                     peer_config={name!r} + ".json")
d.async_manager.config.max_cpu_percent = d.async_manager.config.max_memory_percent = 1000.0

async def main():
    await d.start()
    print("AGENT_PORT=" + str(p.distribution.socket.getsockname()[1]), flush=True)
{body}
try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
    sys.exit(130)
"""


def spawn(tmp_path, certs, name, peers=(), body="    await asyncio.Event().wait()"):
    """A deployment in a child process (untrained pipeline, free ports)."""
    work = tmp_path / name
    work.mkdir()
    shutil.copy(DATA / "flows_titles.csv", work / "labels.csv")
    code = CHILD.format(certs=str(certs), work=str(work), name=name, peers=[list(p) for p in peers], token=TOKEN,
                        body=body)
    env = dict(__import__("os").environ, PYTHONPATH=":".join(sys.path), XDG_DATA_HOME=str(work / "xdg"))
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=work)


def read_until(proc, marker):
    for line in proc.stdout:
        if marker in line:
            return line
    raise AssertionError(f"the child ended before {marker!r}: {proc.stderr.read()[-2000:]}")


def test_ctrl_c_during_a_peer_exchange_ends_the_process(tmp_path, agent_cert_folder):
    """A asks B over their link while B is stopped (SIGSTOP) and never
    answers; Ctrl-C ends A with the main guard's status, nothing listening."""
    b = spawn(tmp_path, agent_cert_folder, "silent_b")
    a = None
    try:
        b_port = int(read_until(b, "AGENT_PORT=").split("=")[1])
        body = (
            "    peer = next(k for k in p.distribution.remote_agents if k != 'local')\n"
            "    Veskarim._testing.deployment_time_scale(60)  # the exchange waits up to 10 minutes\n"
            "    print('LINKED', flush=True)\n"
            "    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)\n"
            "    print('ANSWER', await d._ask_peer_simple(peer, 'Inbox - Mail'), flush=True)\n")
        a = spawn(tmp_path, agent_cert_folder, "asking_a", peers=[("127.0.0.1", b_port)], body=body)
        a_port = int(read_until(a, "AGENT_PORT=").split("=")[1])
        read_until(a, "LINKED")
        silence(b)
        a.stdin.write("go\n")
        a.stdin.flush()
        read_until(a, "[=] Socket still present!")  # the exchange is under way
        a.send_signal(signal.SIGINT)
        out, err = a.communicate(timeout=30)
        assert a.returncode == 130, err[-2000:]
        assert "INTERRUPTED" in out and "ANSWER" not in out
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", a_port), timeout=5).close()
    finally:
        for proc in (a, b):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.communicate()


def test_a_silent_peer_gives_no_answer(pipes, work, tmp_path, agent_cert_folder, capsys):
    """B (another process) is stopped after the link is made: A asks it,
    gets nothing in time and keeps its own result, no peer counted; the
    link's keep-alive then gives the link up."""
    b = spawn(tmp_path, agent_cert_folder, "stopped_b")
    try:
        b_port = int(read_until(b, "AGENT_PORT=").split("=")[1])
        a = deploy(pipes[0], "a_alone", peers=[("127.0.0.1", b_port)])
        # The health monitor's ping of the silent peer holds the loop for the agent's time limit.
        kept = a.pipeline.distribution.connection_timeout
        a.pipeline.distribution.connection_timeout = 1

        async def main():
            await a.start()
            try:
                assert any(k != "local" for k in a.pipeline.distribution.remote_agents)
                await asyncio.to_thread(silence, b)
                capsys.readouterr()
                got = await a.predict_with_peers(FLOWS_TEXTS[0], method="basic", disable_sync=True)
                out = capsys.readouterr().out
                # No PONG comes either: the link is closed and forgotten.
                key = f"127.0.0.1:{b_port}"
                await until(lambda: not a._known_peers[key]["connected"])
                assert [k for k in a.pipeline.distribution.remote_agents if k != "local"] == []
                return got, out
            finally:
                await a.shutdown()

        try:
            got, out = asyncio.run(main())
        finally:
            a.pipeline.distribution.connection_timeout = kept
    finally:
        b.send_signal(signal.SIGCONT)
        b.kill()
        b.communicate()
    assert "[=/=] Asking 1 peers..." in out and "[/==] Peer " not in out
    # Without the local step the placeholder is the deployment's own result.
    assert got["prediction"] is None and got["peer_count"] == 0
