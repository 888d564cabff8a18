"""Agents over TLS on 127.0.0.1: signed PING/PONG round trips per second, and
one 1000x1000 float64 array frame (about 19 MiB of JSON, so the receiving
agent's frame limit is raised; answered by an acknowledgement), between two
of our agents, against a plain Python transcription of the same exchange
(asyncio + ssl + json + hmac + numpy, server and client, in _agent_ref.py) on
the same certificates. The frames of both sides are checked equal byte for byte before
timing. Both sides run a server thread beside the caller, so wall time is
measured."""
import os
import socket
import sys
import tempfile
import threading

import numpy as np

import Veskarim as V
from _agent_ref import KEY, TOKEN, PyAgents, py_frame
from _harness import interleaved, main_guard, quiet, row

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "tests"))
from pipeline_standin import StandInPipeline  # noqa: E402

RUN_ONCE = True
ROUND_TRIPS = 300


def main():
    folder = tempfile.mkdtemp(prefix="vk-bench-tls-")
    os.chdir(folder)
    os.environ["XDG_DATA_HOME"] = os.path.join(folder, "data")  # the model store of this run only
    p = StandInPipeline()
    kw = dict(secret_key=KEY, shared_auth_token=TOKEN, bind_host="127.0.0.1", port=0,
              security_level=V.SecurityLevel.DEVELOPMENT)
    with quiet():
        server = V.AgentDistributedInference(p, V.ModelStorage(p, "bench_memory"), "bench_memory", **kw)
        client = V.AgentDistributedInference(p, V.ModelStorage(p, "bench_memory"), "bench_memory", **kw)
        server.max_message_size = 64 << 20  # the array's JSON text is about 19 MiB
        port = server.start_server().getsockname()[1]
        sock = client.connect_to_agent("127.0.0.1", port)
    assert sock is not None
    py = PyAgents(folder)
    conn = py.run(py.connect())

    array = np.random.default_rng(0).random((1000, 1000))
    cases = {"signed PING/PONG x%d" % ROUND_TRIPS: ({"type": 10}, ROUND_TRIPS),
             "1000x1000 float64 array frame": ({"type": 77, "data": array, "timestamp": 1.7e9}, 1)}
    # The frames are the same bytes on both sides.
    a, b = socket.socketpair()
    for msg, _ in cases.values():
        frame = py_frame(msg)
        got = []
        t = threading.Thread(target=lambda: got.append(b.recv(len(frame), socket.MSG_WAITALL)))
        t.start()
        with quiet():
            client._send_message(a, msg)
        t.join()
        if got[0] != frame:
            raise SystemExit("the frames differ; not timing")
    a.close()
    b.close()

    for case, (msg, times) in cases.items():
        def ours():
            with quiet():
                for _ in range(times):
                    client._send_message(sock, msg)
                    reply = client._receive_message(sock)
            return reply

        def ref():
            return py.run(py.exchange(conn, msg, times))

        r1, r2 = ours(), ref()
        if r1["type"] != r2["type"]:
            raise SystemExit("the replies differ; not timing")
        res = interleaved({"ours": ours, "ref": ref}, repeats=5)
        row("agent_tls", case, res["ours"], res["ref"], "asyncio+ssl+json+hmac",
            aim=2.0 if times > 1 else 5.0, thread_count=1)
    with quiet():
        client.stop_server()
        server.stop_server()


if __name__ == "__main__":
    main_guard(main)
