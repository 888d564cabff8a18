"""HNSW graph index: Veskarim.HNSW against hnswlib on the same data with the same
M, ef_construction and ef. Both build single-threaded (hnswlib in one batch
call); queries are timed one call per query for Veskarim (its only form) and as
one batch call for hnswlib, with one thread each and then with all threads each
(Veskarim: that many host threads searching one index). Recall@10 of both is
measured against exact search, and must agree before timing. One-thread rows
time the calling thread's processor time (both sides run in it alone), so other
processes on a shared machine do not count; the rows with all threads are wall
time.

With VESKARIM_BENCH_HNSW_NATIVE naming the helper bench/hnsw_threads.cpp builds
(`cmake --build build/dev --target hnsw_threads`), one more row times the same
index and queries searched from that many native threads, with no interpreter
in the way: it tells the walk's own scaling apart from the calls' from host
threads."""
import os
import statistics
import subprocess
import tempfile
import threading
import time

import numpy as np

import Veskarim
from _harness import interleaved, main_guard, row, threads

N = int(os.environ.get("VESKARIM_BENCH_HNSW_N", 100_000))
DIM, NQ, K = 128, 2000, 10
RUN_ONCE = True  # sets its own thread counts
M, EF_CONSTRUCTION, EF = 16, 100, 100


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def exact(X, Q):
    sq = (X * X).sum(1)
    out = []
    for i in range(0, len(Q), 500):
        d2 = sq[None, :] - 2.0 * Q[i:i + 500] @ X.T
        out.append(np.argpartition(d2, K, axis=1)[:, :K])
    return np.vstack(out)


def search_threads(idx, Q, n_threads):
    """Queries searched by n host threads, one search call per query, each thread
    taking the next query not yet taken (as hnswlib's batch call hands them to its
    threads: a fixed share per thread waits for the slowest processor, and the
    processors of a shared or virtual machine do not all run at one speed);
    returns the ids."""
    found = [None] * len(Q)
    todo = iter(range(len(Q)))  # shared; the GIL makes each next() whole

    def work():
        for i in todo:
            found[i] = [j for j, _ in idx.search(Q[i], k=K, ef=EF)]

    ts = [threading.Thread(target=work) for _ in range(n_threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return found


def search_one(idx, Q):
    """The queries one by one in the calling thread."""
    return [[j for j, _ in idx.search(q, k=K, ef=EF)] for q in Q]


def sort_threads(X, n_threads, jobs=64):
    rows = [X[i % len(X)] for i in range(0, 64 * 997, 997)]
    block = np.concatenate(rows * 40)  # about 1.3 MB of float32 per sort

    todo = iter(range(jobs))

    def work():
        for _ in todo:
            np.sort(block)

    ts = [threading.Thread(target=work) for _ in range(n_threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def native_row(program, ours, ref, Q, n, note):
    """Our search from n native threads (the helper program, one process per
    round; the time is its own, from its threads' start to their end; each thread
    takes the next query not yet taken) against hnswlib's batch call with n
    threads. Same index and queries, answers checked equal to the host threads'
    first."""
    with tempfile.TemporaryDirectory() as tmp:
        index, queries, ids = (os.path.join(tmp, f) for f in ("index.bin", "queries.f32", "ids.i64"))
        with open(index, "wb") as f:
            f.write(ours.__getstate__()[0])  # the index's own bytes (its pickled state)
        np.ascontiguousarray(Q, dtype=np.float32).tofile(queries)

        def once():
            out = subprocess.run([program, index, queries, str(K), str(EF), str(n), "1", "shared", ids],
                                 check=True, capture_output=True, text=True).stdout
            return float(out.split()[0])

        once()  # also warms the machine's caches with the index, as the rounds before did
        found = np.fromfile(ids, dtype=np.int64).reshape(len(Q), K)
        if found.tolist() != search_threads(ours, Q, 1):
            raise SystemExit("HNSW: the native threads' answers differ from the host threads'; not timing")
        walls = {"ours": [], "ref": []}
        for _ in range(5):
            walls["ours"].append(once())
            t0 = time.perf_counter()
            ref.knn_query(Q, k=K, num_threads=n)
            walls["ref"].append(time.perf_counter() - t0)
        per_q = {k: (min(v) / len(Q), statistics.median(v) / len(Q)) for k, v in walls.items()}
    row("HNSW search", f"{len(Q)} queries, ef {EF}, per query, from {n} native threads", per_q["ours"], per_q["ref"],
        "hnswlib batch", thread_count=n, note=note)


def run():
    try:
        import hnswlib
    except ImportError:
        raise SystemExit("bench_hnsw needs hnswlib: pip install -r bench/requirements-hnsw.txt")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, DIM)).astype(np.float32)
    Q = rng.normal(size=(NQ, DIM)).astype(np.float32)
    truth = exact(X, Q)

    def build_ours():
        idx = Veskarim.HNSW(DIM, M=M, ef_construction=EF_CONSTRUCTION, seed=1)
        for x in X:
            idx.insert(x)
        return idx

    def build_ref():
        idx = hnswlib.Index(space="l2", dim=DIM)
        idx.init_index(max_elements=N, ef_construction=EF_CONSTRUCTION, M=M, random_seed=1)
        idx.add_items(X, np.arange(N), num_threads=1)
        idx.set_ef(EF)
        return idx

    built = {}

    def timed(name, fn):
        def go():
            built[name] = fn()
        return go

    t = interleaved({"ours": timed("ours", build_ours), "ref": timed("ref", build_ref)}, repeats=2, warmup=0,
                    clock=time.thread_time)
    ours, ref = built["ours"], built["ref"]
    # Equal recall: hnswlib's ef is raised (or lowered) until its recall@10 is
    # within half a point of ours at EF.
    r_ours = recall(search_threads(ours, Q, 1), truth)
    ef_ref = EF
    for step in range(40):
        ref.set_ef(ef_ref)
        r_ref = recall(ref.knn_query(Q, k=K, num_threads=1)[0], truth)
        if abs(r_ref - r_ours) <= 0.005:
            break
        ef_ref = max(K, ef_ref + (max(2, ef_ref // 20) if r_ref < r_ours else -max(2, ef_ref // 20)))
    note = f"recall@{K} ours {r_ours:.3f} (ef {EF}), hnswlib {r_ref:.3f} (ef {ef_ref})"
    if abs(r_ours - r_ref) > 0.01:
        raise SystemExit(f"HNSW: recall differs ({note}); not timing")
    row("HNSW build", f"{N} x {DIM}, M {M}, efC {EF_CONSTRUCTION}", t["ours"], t["ref"], "hnswlib", aim=1,
        thread_count=1, note=note)

    all_threads = threads()
    for n in sorted({1, all_threads}):
        one_thread = {"ours": lambda: search_one(ours, Q), "ref": lambda: ref.knn_query(Q, k=K, num_threads=1)}
        t = interleaved(one_thread if n == 1 else {"ours": lambda: search_threads(ours, Q, n),
                                                   "ref": lambda: ref.knn_query(Q, k=K, num_threads=n)},
                        repeats=5, clock=time.thread_time if n == 1 else time.perf_counter)
        per_q = {k: (v[0] / NQ, v[1] / NQ) for k, v in t.items()}
        row("HNSW search", f"{NQ} queries, ef {EF}, per query", per_q["ours"], per_q["ref"], "hnswlib batch",
            aim=1 if n == 1 else None, thread_count=n, note=note)
    native = os.environ.get("VESKARIM_BENCH_HNSW_NATIVE")
    if native and all_threads > 1:
        native_row(native, ours, ref, Q, all_threads, note)
    if all_threads > 1:
        # Wall time on both sides here: one thread against all of them.
        t = interleaved({"one": lambda: search_one(ours, Q), "all": lambda: search_threads(ours, Q, all_threads)},
                        repeats=5)
        one, t8 = (t["one"][0] / NQ, t["one"][1] / NQ), (t["all"][0] / NQ, t["all"][1] / NQ)
        # What the machine gives at this moment: the same split of NumPy sorts
        # (which run without the GIL and, like a graph search, mostly wait on memory).
        cal = interleaved({"one": lambda: sort_threads(X, 1), "all": lambda: sort_threads(X, all_threads)},
                          repeats=5)
        note = f"NumPy sorts split the same way reach {cal['one'][1] / cal['all'][1]:.1f}x on this machine now"
        row("HNSW scaling", f"{all_threads} host threads vs 1, per query", t8, one, "ours on 1 thread",
            aim=5 if all_threads >= 8 else None, thread_count=all_threads, note=note)


if __name__ == "__main__":
    main_guard(run)
