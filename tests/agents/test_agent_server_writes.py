"""Replies written on an admitted connection by its handler while other threads
write small and large frames on the same connection: every frame reaches the
peer whole and signed, in each writer's own order, and stopping the server in
the middle of it ends every writer and the server at once."""
import threading
import time

import numpy as np

import Veskarim
from nethelp import KEY, Peer, make_agent


class Grabbing(Veskarim.AgentDistributedInference):
    """An agent whose reader (replaced on the class) hands out the connection it reads."""

    def _receive_message(self, sock):
        self.reads = getattr(self, "reads", 0) + 1
        if getattr(self, "admitted", None) is None and getattr(self, "want", False):
            self.admitted = sock
            self.got.set()
        return super()._receive_message(sock)


def start(cls):
    a = make_agent(cls)
    a.max_requests_per_minute = 10**9
    a.got = threading.Event()
    a.admitted = None
    port = a.start_server().getsockname()[1]
    peer = Peer(port)
    info, ack = peer.handshake()
    assert ack["status"] == "authenticated"
    return a, peer


def storm(a, sock, n_small, n_large, stop=None):
    """Small frames (written at once) and large ones (queued) from two threads."""
    big = np.arange(30000.0)
    errors = []

    def small():
        for i in range(n_small):
            if stop is not None and stop.is_set():
                return
            if not a._send_message(sock, {"type": 78, "i": i}):
                errors.append(("small", i))
                return

    def large():
        for i in range(n_large):
            if stop is not None and stop.is_set():
                return
            if not a._send_message(sock, {"type": 77, "i": i, "data": big}):
                errors.append(("large", i))
                return

    threads = [threading.Thread(target=small), threading.Thread(target=large)]
    for t in threads:
        t.start()
    return threads, errors


def test_replies_and_frames_of_other_threads_never_interleave():
    a, peer = start(Grabbing)
    try:
        a.want = True
        peer.send({"type": 10})  # answered; its reading hands out the connection
        assert a.got.wait(10)
        sock = a.admitted
        assert peer.recv()["type"] == 11
        n_req, n_small, n_large = 150, 300, 6
        threads, errors = storm(a, sock, n_small, n_large)
        # The peer's requests go out while the other writers write (all of
        # them first: the peer's one TLS socket is not used by two threads).
        for i in range(n_req):
            peer.send({"type": 1, "text": f"t{i}", "token": None, "requester": 5, "request_id": f"r{i}"})
        seen = {2: [], 77: [], 78: []}
        for _ in range(n_req + n_small + n_large):
            m = peer.recv()  # checks each signature with the shared key
            assert m is not None, "a frame was lost or garbled"
            seen[m["type"]].append(m)
        for t in threads:
            t.join(30)
        assert errors == []
        # Each writer's frames in its own order; every reply answers its request in turn.
        assert [m["request_id"] for m in seen[2]] == [f"r{i}" for i in range(n_req)]
        assert [m["i"] for m in seen[78]] == list(range(n_small))
        assert [m["i"] for m in seen[77]] == list(range(n_large))
        assert all(len(m["data"]["data"]) == 30000 for m in seen[77])
        assert a.reads >= n_req + 1  # the replaced reader read every request
        # The connection still answers in order afterwards.
        peer.send({"type": 10})
        assert peer.recv()["type"] == 11
    finally:
        a.stop_server()
        peer.close()


def test_stopping_the_server_while_every_writer_writes_ends_them_all():
    a, peer = start(Grabbing)
    stop = threading.Event()
    try:
        a.want = True
        peer.send({"type": 10})
        assert a.got.wait(10)
        sock = a.admitted
        assert peer.recv()["type"] == 11
        threads, errors = storm(a, sock, 10**6, 10**6, stop)
        for _ in range(200):
            peer.send({"type": 1, "text": "x", "token": None, "requester": 5})
        def drain():
            try:
                while peer.recv() is not None:
                    pass
            except ValueError:
                pass  # the stop cut the frame under way

        reader = threading.Thread(target=drain)
        reader.start()
        time.sleep(0.3)
        t0 = time.monotonic()
        a.stop_server()
        took = time.monotonic() - t0
        for t in threads:
            t.join(10)
            assert not t.is_alive()
        assert took < 15  # milliseconds when quiet; seconds allow a loaded machine
        assert sock.closed
        assert errors  # the writers met the closed connection
        reader.join(10)
        assert not reader.is_alive()
    finally:
        stop.set()
        peer.close()
        a.stop_server()
