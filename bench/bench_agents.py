"""A prediction asked of a peer agent over TLS on 127.0.0.1: round trips per
second and per-trip p50/p99 of `request_prediction` between two of our agents,
against a plain Python transcription (asyncio + ssl + json + hmac, server and
client) that speaks the same frames, handshake and signatures and answers with
the same peer pipeline's `predict_single`. Two peers: a trivial stand-in
prediction, and the library's own pipeline trained on the test fixture (the
reference then predicts in a worker thread, as asyncio code must for blocking
work). The answers of both sides are checked equal before timing. Both sides
run a server beside the caller, so wall time is measured.

With VESKARIM_BENCH_AGENT_BOUND naming the helper bench/agent_bound.cpp builds
(`cmake --build build/dev --target agent_bound`), its figures follow: the same
signed TLS request and reply on the same certificates with nothing but OpenSSL
and threads, on one thread, on two, and with a hand-over to an executor thread
(the floor under the trivial peer's round trip in each thread layout)."""
import asyncio
import builtins
import csv
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row
from _agent_ref import KEY, TOKEN, PyAgents, py_frame, py_read

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from pipeline_standin import StandInPipeline  # noqa: E402

RUN_ONCE = True
TRIPS = 200


class TrivialPeer(StandInPipeline):
    def __init__(self):
        super().__init__()
        self.autonomous = True
        self.memory = {}

    def predict_single(self, text):
        return {"prediction": "work", "confidence": 0.9, "probabilities": np.array([0.9, 0.1])}


class PyPeer(PyAgents):
    """The reference server: PREDICT_REQUEST answered with the peer pipeline's prediction."""

    def __init__(self, folder, pipeline, blocking):
        self.pipeline, self.blocking = pipeline, blocking
        super().__init__(folder)

    async def answer(self, msg):
        if msg.get("type") != 1:
            return await super().answer(msg)
        if self.blocking:
            r = await asyncio.get_running_loop().run_in_executor(None, self.pipeline.predict_single, msg["text"])
        else:
            r = self.pipeline.predict_single(msg["text"])
        reply = {"type": 2, "prediction": r["prediction"], "confidence": float(r["confidence"]),
                 "probabilities": np.asarray(r["probabilities"]).tolist(), "agent_id": 1}
        if "request_id" in msg:
            reply["request_id"] = msg["request_id"]
        return reply

    async def ask(self, conn, text):
        reader, writer = conn
        writer.write(py_frame({"type": 1, "text": text, "token": None, "requester": 2, "request_id": "r"}))
        await writer.drain()
        return await py_read(reader)


def trained_pipeline(folder):
    shutil.copy(ROOT / "tests" / "data" / "flows_titles.csv", pathlib.Path(folder) / "labels.csv")
    with open(ROOT / "tests" / "data" / "flows_titles.csv", newline="") as f:
        texts = [t for t, _ in list(csv.reader(f))[1:]]
    rules = [tuple(r) for r in json.loads((ROOT / "tests" / "data" / "flows_rules.json").read_text())]
    pipe = V.IntegratedPipeline()
    pipe.mlp_training_epochs, pipe.transformer_training_epochs, pipe.lstm_training_epochs = 150, 3, 3
    pipe.autonomous = True
    m = V.PipelinePredictionManager(pipe)
    m.regular_prediction_method(list(texts), m.label_map, rules)
    return pipe, texts


def run_case(case, folder, pipe, texts, blocking, aim):
    kw = dict(secret_key=KEY, shared_auth_token=TOKEN, bind_host="127.0.0.1", port=0,
              security_level=V.SecurityLevel.DEVELOPMENT)
    with quiet():
        server = V.AgentDistributedInference(pipe, V.ModelStorage(pipe, "bench_memory"), "bench_memory", **kw)
        client_pipe = TrivialPeer()
        client = V.AgentDistributedInference(client_pipe, V.ModelStorage(client_pipe, "bench_memory"),
                                             "bench_memory", **kw)
        server.max_requests_per_minute = 10**9  # the benchmark asks far more than a peer may per minute
        port = server.start_server().getsockname()[1]
        assert client.connect_to_agent("127.0.0.1", port) is not None
    peer_id = next(k for k in client.remote_agents if k != "local")
    py = PyPeer(folder, pipe, blocking)
    conn = py.run(py.connect())

    def ours_one(text):
        with quiet():
            r = client.request_prediction(peer_id, text)
        if "error" in r:
            raise SystemExit(f"{case}: the peer answered {r}")
        return r

    def ref_one(text):
        return py.run(py.ask(conn, text))

    for t in texts[:5]:
        a, b = ours_one(t), ref_one(t)
        if (a["prediction"], round(a["confidence"], 9)) != (b["prediction"], round(b["confidence"], 9)):
            raise SystemExit(f"{case}: the answers differ ({a} / {b}); not timing")

    picks = [texts[i % len(texts)] for i in range(TRIPS)]
    res = interleaved({"ours": lambda: [ours_one(t) for t in picks], "ref": lambda: [ref_one(t) for t in picks]},
                      repeats=5)
    lat = {}
    for name, fn in (("ours", ours_one), ("ref", ref_one)):
        ts = []
        for t in picks:
            t0 = time.perf_counter()
            fn(t)
            ts.append(time.perf_counter() - t0)
        ts.sort()
        lat[name] = (ts[len(ts) // 2] * 1e6, ts[int(len(ts) * 0.99)] * 1e6)
    rate = {k: (TRIPS / v[0], TRIPS / v[1]) for k, v in res.items()}
    note = "p50/p99 µs: ours %.0f/%.0f, ref %.0f/%.0f" % (*lat["ours"], *lat["ref"])
    row("agents", case, rate["ours"], rate["ref"], "asyncio+ssl+json+hmac", aim=aim, unit="round trips/s",
        higher_is_better=True, thread_count=1, note=note)
    with quiet():
        client.stop_server()
        server.stop_server()


def main():
    folder = tempfile.mkdtemp(prefix="vk-bench-agents-")
    os.chdir(folder)
    os.environ["XDG_DATA_HOME"] = os.path.join(folder, "data")  # the model store of this run only
    builtins.input = lambda *a: (_ for _ in ()).throw(RuntimeError("the benchmark asked at the console"))
    with quiet():
        V._testing.agent_cert_set(folder)
    run_case("prediction round trip, trivial peer", folder, TrivialPeer(), ["mail", "code"], False, 2.0)
    bound = os.environ.get("VESKARIM_BENCH_AGENT_BOUND")
    if bound:
        out = subprocess.run([bound, folder, "2000", "7"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            print("agents             floor (OpenSSL + threads only): " + line)
    with quiet():
        pipe, texts = trained_pipeline(folder)
    run_case("prediction round trip, trained pipeline", folder, pipe, texts, True, 1.0)


if __name__ == "__main__":
    main_guard(main)
