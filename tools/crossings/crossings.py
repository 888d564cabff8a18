"""Counts the extension's crossings into host objects on the library's own
trained pipeline: every attribute read, call and GIL take the extension makes
through the C-API (tools/crossings/crossings.c, loaded with ctypes, points the
extension's own C-API slots at its counters), along the paths a user takes
most:

    predict_single        predict_single("main.cpp - Visual Studio Code")
    prediction_batch 10   prediction_batch on 10 titles
    advanced 10           advanced_prediction_method on 10 titles
    advanced 48           advanced_prediction_method on 48 titles
    PREDICT frame         one agent asks another for a prediction over TLS
                          (a signed PREDICT frame, its reply read; both agents'
                          sides are counted, they run in this process)

The pipeline is trained on the prediction flows' fixture (tests/data: 48
window titles of four activities) with short runs, in a temporary folder.
Each path runs once uncounted before its counted run (first calls fill caches).

    python tools/crossings/crossings.py            table of the counts
    python tools/crossings/crossings.py --names    and the attributes read, the
                                                   methods called by name
    python tools/crossings/crossings.py --json     one JSON object

It compiles the counter with the system C compiler into a temporary folder
(--counter names one built already).
"""
import argparse
import contextlib
import csv
import ctypes
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SOURCE = HERE / "crossings.c"
FLOWS = ROOT / "tests" / "data" / "flows_titles.csv"
KINDS = ("attribute reads", "calls", "GIL takes", "attribute writes")
# The kinds a crossing is made of (attribute writes are reported beside them).
CROSSING_KINDS = KINDS[:3]
TITLE = "main.cpp - Visual Studio Code"


def compile_counter(out_dir, cc=None):
    """Builds libcrossings.so into out_dir with the system C compiler; returns its path.
    Raises FileNotFoundError without a compiler, CalledProcessError when it fails."""
    cc = cc or os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        raise FileNotFoundError("no C compiler (cc, gcc or clang) on PATH")
    out = pathlib.Path(out_dir) / "libcrossings.so"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(out), str(SOURCE), "-ldl"], check=True,
                   capture_output=True, text=True)
    return out


class Counter:
    """The counter library, read through ctypes."""

    def __init__(self, path):
        self.lib = lib = ctypes.CDLL(str(path))
        lib.crossings_name.restype = ctypes.c_char_p
        lib.crossings_module.restype = ctypes.c_char_p
        lib.crossings_value.restype = ctypes.c_ulonglong
        lib.crossings_name_text.restype = ctypes.c_char_p
        lib.crossings_name_count.restype = ctypes.c_ulonglong
        self.names = [lib.crossings_name(i).decode() for i in range(lib.crossings_count())]
        self.kinds = [KINDS[lib.crossings_kind(i)] for i in range(len(self.names))]

    def reset(self):
        """Zeroes the counts (the first time, points the extension's C-API slots at
        the counters); False when nothing of the extension counts."""
        import Veskarim  # noqa: F401  (the extension must be loaded to be patched)

        return self.lib.crossings_reset() > 0

    @property
    def module(self):
        return self.lib.crossings_module().decode()

    def read(self):
        """{kind: count, "crossings": reads + calls + GIL takes, "entries": {entry point: count},
        "names": {"attributes": {name: reads}, "methods": {name: calls by name}}}."""
        entries = {n: self.lib.crossings_value(i) for i, n in enumerate(self.names)}
        out = {k: 0 for k in KINDS}
        for (n, v), k in zip(entries.items(), self.kinds):
            out[k] += v
        out["crossings"] = sum(out[k] for k in CROSSING_KINDS)
        out["entries"] = {n: v for n, v in entries.items() if v}
        named = ({}, {})
        for i in range(self.lib.crossings_name_rows()):
            n = self.lib.crossings_name_count(i)
            if n:
                named[self.lib.crossings_name_kind(i)][self.lib.crossings_name_text(i).decode(errors="replace")] = n
        out["names"] = {"attributes": dict(sorted(named[0].items(), key=lambda kv: -kv[1])),
                        "methods": dict(sorted(named[1].items(), key=lambda kv: -kv[1]))}
        return out

    def count(self, fn, *args, **kwargs):
        """(fn's result, the counts of its call)."""
        self.reset()
        result = fn(*args, **kwargs)
        return result, self.read()


def counting_works(counter):
    """True when the counter sees the extension's calls into host objects and none
    of the interpreter's own."""
    import Veskarim

    if not counter.reset():
        return False
    getattr(counter, "names")  # the interpreter's own attribute read and call: not counted
    len(counter.names)
    before = counter.read()["crossings"]
    # The pipeline's constructor reads and calls host objects (the store, the vectoriser).
    with contextlib.redirect_stdout(io.StringIO()):
        Veskarim.IntegratedPipeline(memory_name="crossings-probe")
    return before == 0 and counter.read()["crossings"] > 0


def _refuse(*a):
    raise RuntimeError("the path asked at the console")


def trained_manager(workdir):
    """A prediction manager over the library's own autonomous pipeline, trained on
    the flows' fixture with short runs (the label file is the fixture)."""
    import Veskarim

    shutil.copy(FLOWS, pathlib.Path(workdir) / "labels.csv")
    with open(FLOWS, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))[1:]
    texts, labels = [t for t, _ in rows], [y for _, y in rows]
    pipe = Veskarim.IntegratedPipeline(memory_name="crossings")
    pipe.mlp_training_epochs, pipe.transformer_training_epochs, pipe.lstm_training_epochs = 150, 3, 3
    pipe.autonomous = True
    manager = Veskarim.PipelinePredictionManager(pipe)
    label_map = manager.label_map
    pipe.train(list(texts), [label_map[c] for c in labels])
    pipe.transformer_utilities(datasets=list(zip(texts, labels)), rules=[], label_map=label_map)
    return manager, texts


def agent_pair(pipe):
    """The pipeline's own agent serving on 127.0.0.1 and a second agent over the
    same pipeline connected to it: (client, the server's id in its table, server)."""
    import Veskarim

    token, key = "crossings-token", "crossings-signing-key"
    server = pipe.distribution
    server.auth_token, server.secret_key = token, key
    server.security_level, server.bind_host, server.port = Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1", 0
    port = server.start_server().getsockname()[1]
    client = Veskarim.AgentDistributedInference(pipe, pipe.storage, "crossings-client", shared_auth_token=token,
                                                secret_key=key, bind_host="127.0.0.1", port=0,
                                                security_level=Veskarim.SecurityLevel.DEVELOPMENT)
    if client.connect_to_agent("127.0.0.1", port) is None:
        raise RuntimeError("the client agent could not connect to the pipeline's agent")
    sid = next(k for k in client.remote_agents if k != "local")
    return client, sid, server


def measure(counter, workdir):
    """{path: counts} of the paths above, in this process."""
    import builtins

    import Veskarim

    os.chdir(workdir)
    Veskarim._testing.agent_cert_set(str(workdir))  # the agents' TLS set, in the working folder
    saved, builtins.input = builtins.input, _refuse
    out = {}
    client = server = None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            manager, texts = trained_manager(workdir)
        pipe, label_map = manager.pipeline, dict(manager.label_map)

        def advanced(titles):
            return manager.advanced_prediction_method(titles=list(titles), label_map=label_map, rules=[])

        runs = {
            "predict_single": (lambda: pipe.predict_single("vim debugging the parser again"),
                               lambda: pipe.predict_single(TITLE)),
            "prediction_batch 10": (lambda: pipe.prediction_batch(texts[-10:]),
                                    lambda: pipe.prediction_batch(texts[:10])),
            "advanced 10": (lambda: advanced(texts[-10:]), lambda: advanced(texts[:10])),
            "advanced 48": (lambda: advanced(texts), lambda: advanced(texts)),
        }
        for name, (warm, counted) in runs.items():
            with contextlib.redirect_stdout(io.StringIO()):
                warm()
                out[name] = counter.count(counted)[1]
        with contextlib.redirect_stdout(io.StringIO()):
            client, sid, server = agent_pair(pipe)
            client.request_prediction(sid, "vim debugging the parser again")
            reply, out["PREDICT frame"] = counter.count(client.request_prediction, sid, TITLE)
        if not reply or "prediction" not in reply:
            raise RuntimeError(f"the PREDICT frame got no prediction: {reply!r}")
    finally:
        builtins.input = saved
        with contextlib.redirect_stdout(io.StringIO()):
            for agent in (client, server):
                if agent is not None:
                    agent.stop_server()
    return out


def names_table(counts, most=12):
    lines = []
    for path, c in counts.items():
        for what, named in c["names"].items():
            top = ", ".join(f"{n} {v}" for n, v in list(named.items())[:most])
            more = f" (+{len(named) - most} more)" if len(named) > most else ""
            lines.append(f"{path:<19} {what:<10} {top}{more}")
    return "\n".join(lines)


def table(counts):
    lines = [f"{'path':<19} {'crossings':>9} {'reads':>6} {'calls':>6} {'GIL':>5} {'(writes)':>9}  entry points"]
    for path, c in counts.items():
        entries = ", ".join(f"{n} {v}" for n, v in sorted(c["entries"].items(), key=lambda kv: -kv[1]))
        lines.append(f"{path:<19} {c['crossings']:>9} {c['attribute reads']:>6} {c['calls']:>6} "
                     f"{c['GIL takes']:>5} {c['attribute writes']:>9}  {entries}")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    ap.add_argument("--names", action="store_true", help="also list the attributes read and the methods "
                                                         "called by name, most first")
    ap.add_argument("--counter", help="a libcrossings.so built already (compile_counter)")
    ap.add_argument("--workdir", help="folder for the label file, the store and the TLS set (a temporary one "
                                      "when not given)")
    args = ap.parse_args(argv)
    with contextlib.ExitStack() as stack:
        lib = args.counter or compile_counter(stack.enter_context(tempfile.TemporaryDirectory(prefix="crossings-")))
        counter = Counter(lib)
        d = args.workdir or stack.enter_context(tempfile.TemporaryDirectory(prefix="crossings-work-"))
        os.environ["XDG_DATA_HOME"] = os.path.join(d, "xdg")  # the store's file, in the working folder
        if not counting_works(counter):
            print("the counter sees none of the extension's calls into host objects", file=sys.stderr)
            return 2
        counts = measure(counter, d)
    if args.json:
        # One write, so a line another thread prints (an agent's closing
        # connection) cannot land inside it.
        sys.stdout.write("\n" + json.dumps(counts) + "\n")
        sys.stdout.flush()
    else:
        print(table(counts) + ("\n\n" + names_table(counts) if args.names else ""), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
