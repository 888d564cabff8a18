"""A server connection whose peer asks again as soon as it is answered: the
thread that answered takes the next frame itself. Many peers at once, frames
cut in pieces around that wait, PINGs among the requests, a slow handler on
another connection, and stops, Ctrl-C and exit while peers keep asking."""
import pathlib
import struct
import threading
import time

import pytest

from nethelp import KEY, Peer
from reqhelp import peer_agent
from wirehelp import ref_frame


def request(i, text="mail"):
    return {"type": 1, "text": text, "token": None, "requester": 5, "request_id": f"r{i}"}


def start():
    a = peer_agent()
    a.max_requests_per_minute = 10**9
    port = a.start_server().getsockname()[1]
    return a, port


_ids = iter(range(5000, 10**6))


def admitted(port):
    peer = Peer(port)
    info, ack = peer.handshake(agent_id=next(_ids))
    assert ack["status"] == "authenticated", ack
    return peer


def send_in_pieces(peer, frame, cuts, pause):
    """The frame's bytes in pieces cut at `cuts`, `pause` seconds apart."""
    at = 0
    for c in [*cuts, len(frame)]:
        peer.send_raw(frame[at:c])
        at = c
        if c < len(frame):
            time.sleep(pause)


# How a peer sends its requests, each as soon as the last is answered.
PATTERNS = {
    "whole frames": lambda peer, i: peer.send(request(i)),
    # A PING between requests, answered in its turn.
    "a PING before each": lambda peer, i: (peer.send({"type": 10}), peer.send(request(i))),
    # Cut in the prefix and in the body, each piece at once.
    "cut, pieces at once": lambda peer, i: send_in_pieces(peer, ref_frame(request(i), KEY), [2, 30], 0),
    # The rest of the frame arrives only after the answering thread gave up waiting.
    "cut, pieces 20 ms apart": lambda peer, i: send_in_pieces(peer, ref_frame(request(i), KEY), [3, 40], 0.02),
}


@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_many_peers_asking_back_to_back_get_every_answer_in_turn(pattern):
    a, port = start()
    n_peers, n_asks = 6, 30 if "20 ms" not in pattern else 5
    errors = []

    def ask(k):
        peer = admitted(port)
        try:
            for i in range(n_asks):
                PATTERNS[pattern](peer, i)
                if "PING" in pattern:
                    pong = peer.recv()
                    assert pong is not None and pong["type"] == 11, pong
                reply = peer.recv()
                assert reply is not None and reply["type"] == 2, reply
                assert reply["request_id"] == f"r{i}" and reply["prediction"] == "work:mail", reply
            # Still answered after the peer paused longer than any wait for it.
            time.sleep(0.05)
            assert peer.ping()["type"] == 11
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append((k, repr(e)))
        finally:
            peer.close()

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(n_peers)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
        assert errors == []
    finally:
        a.stop_server()


def net_thread_wakes():
    """Times the agents' network threads have gone to sleep and been woken."""
    n = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != "vk-agent-net":
                continue
            status = (task / "status").read_text()
        except OSError:
            continue
        n += int(next(line.split()[1] for line in status.splitlines() if line.startswith("voluntary_ctxt_switches")))
    return n


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").is_dir(), reason="needs /proc")
def test_requests_read_by_the_answering_thread_do_not_wake_the_network_thread():
    # While the thread that answered reads the peer's next requests itself,
    # they must not wake the network thread too (before, every request did).
    # The peer sends a round's requests at once, so each is there when the
    # last is answered: a peer that answered in turn would have to send again
    # within the answering thread's short wait, which a loaded machine often
    # misses. The best of a few rounds is taken.
    a, port = start()
    peer = admitted(port)
    try:
        trips, rounds = 200, []
        for r in range(4):
            before = net_thread_wakes()
            peer.send_raw(b"".join(ref_frame(request(i), KEY) for i in range(trips)))
            assert [peer.recv()["request_id"] for _ in range(trips)] == [f"r{i}" for i in range(trips)]
            rounds.append(net_thread_wakes() - before)
            if rounds[-1] < trips // 4:
                break
        assert min(rounds) < trips // 4, rounds
        # After a pause longer than the answering thread waits, the network
        # thread hears the next request again.
        time.sleep(0.05)
        peer.send(request(0))
        assert peer.recv()["request_id"] == "r0"
    finally:
        peer.close()
        a.stop_server()


def test_a_slow_handler_on_one_connection_holds_up_no_other():
    a, port = start()
    pipe = a.test_pipeline
    slow, quick = admitted(port), admitted(port)
    # Two more peers that ask once and then keep quiet.
    idle = [admitted(port) for _ in range(2)]
    try:
        slow.send(request(0, "slow"))
        assert pipe.started.wait(10)
        for p in idle:
            p.send(request(1))
            assert p.recv()["request_id"] == "r1"
        for i in range(40):
            quick.send(request(i))
            assert quick.recv()["request_id"] == f"r{i}"
        assert not pipe.release.is_set()  # all answered while the slow one is held
        pipe.release.set()
        reply = slow.recv()
        assert reply["type"] == 2 and reply["request_id"] == "r0"
        # The slow connection's next requests are answered as before.
        slow.send(request(1))
        assert slow.recv()["request_id"] == "r1"
    finally:
        pipe.release.set()
        a.stop_server()
        for p in (slow, quick, *idle):
            p.close()


def test_stopping_the_server_while_peers_ask_back_to_back_ends_them_at_once():
    a, port = start()
    peers = [admitted(port) for _ in range(4)]
    answered = [0] * len(peers)

    def ask(k):
        peer = peers[k]
        i = 0
        while True:
            try:
                peer.send(request(i))
            except OSError:
                return
            if peer.recv() is None:
                return
            answered[k] += 1
            i += 1

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(len(peers))]
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while min(answered) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert min(answered) >= 20
        t0 = time.monotonic()
        a.stop_server()
        took = time.monotonic() - t0
        for t in threads:
            t.join(15)
        assert not any(t.is_alive() for t in threads), "a peer was still answered after the stop"
        assert took < 15  # milliseconds when quiet; seconds allow a loaded machine
        # The port is closed: nobody else is admitted.
        with pytest.raises(OSError):
            Peer(port).hello()
    finally:
        a.stop_server()
        for p in peers:
            p.close()


# A server and our own requester in one process, a thread asking back to back;
# Ctrl-C reaches the main thread in its own request, then the process exits
# with the server and the asking thread still running (the exit hook ends them).
CTRL_C_AND_EXIT = """
import os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path[:0] = [{here!r}, os.path.dirname({here!r})]
import Veskarim
from reqhelp import connected_pair
Veskarim._testing.agent_cert_set(".")
client, server, peer = connected_pair()
server.max_requests_per_minute = 10**9
count = [0]
def asking():
    while True:
        r = client.request_prediction(peer, "mail")
        if r is None or "error" in r:
            return
        count[0] += 1
threading.Thread(target=asking, daemon=True).start()
import time
deadline = time.monotonic() + 60
while count[0] < 50 and time.monotonic() < deadline:
    time.sleep(0.005)
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    while True:
        client.request_prediction(peer, "mail")
except KeyboardInterrupt:
    # Into a file: the asking thread's console lines may cut into a printed line.
    with open("end.txt", "w") as f:
        f.write(f"interrupted {count[0] > 50}")
"""


def test_ctrl_c_and_exit_while_a_peer_asks_back_to_back(run_python, tmp_path):
    import os

    t0 = time.monotonic()
    r = run_python(CTRL_C_AND_EXIT.replace("{here!r}", repr(os.path.dirname(__file__))), args=("-u",))
    end = tmp_path / "end.txt"
    assert end.exists() and end.read_text() == "interrupted True", r.stdout[-2000:] + r.stderr[-2000:]
    assert r.returncode == 0, r.stderr[-2000:]
    assert time.monotonic() - t0 < 60
