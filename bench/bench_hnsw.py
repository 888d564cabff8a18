"""HNSW graph index: Veskarim.HNSW against hnswlib and exact NumPy search.

Both indexes get the same 10,000 random 64-dim float32 vectors with the same
M and ef_construction, insert single-threaded, and answer the same 500 queries
with ef = 100, one call per query. Recall@10 is measured against exact
brute-force search in NumPy.
"""

import numpy as np

import Veskarim
from _timing import best_of

N, DIM, NQ, K = 10_000, 64, 500, 10
M, EF_CONSTRUCTION, EF = 16, 100, 100
REPEATS = 3


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def main():
    try:
        import hnswlib
    except ImportError:
        raise SystemExit("bench_hnsw needs hnswlib: pip install -r bench/requirements-hnsw.txt")

    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, DIM)).astype(np.float32)
    Q = rng.normal(size=(NQ, DIM)).astype(np.float32)

    def exact():
        d2 = (Q**2).sum(1)[:, None] - 2.0 * Q @ X.T + (X**2).sum(1)[None, :]
        return np.argsort(d2, axis=1)[:, :K]

    t_exact, truth = best_of(exact)

    def build_ours():
        idx = Veskarim.HNSW(DIM, M=M, ef_construction=EF_CONSTRUCTION, seed=1)
        for x in X:
            idx.insert(x)
        return idx

    def build_ref():
        idx = hnswlib.Index(space="l2", dim=DIM)
        idx.init_index(max_elements=N, ef_construction=EF_CONSTRUCTION, M=M, random_seed=1)
        idx.set_num_threads(1)
        for i, x in enumerate(X):
            idx.add_items(x[None, :], [i])
        return idx

    def build_ref_batch():
        idx = hnswlib.Index(space="l2", dim=DIM)
        idx.init_index(max_elements=N, ef_construction=EF_CONSTRUCTION, M=M, random_seed=1)
        idx.add_items(X, np.arange(N), num_threads=1)
        return idx

    t_build_ours, ours = best_of(build_ours, 2)
    t_build_ref, ref = best_of(build_ref, 2)
    t_build_ref_batch, _ = best_of(build_ref_batch, 2)
    ref.set_ef(EF)

    t_q_ours, found_ours = best_of(lambda: [[i for i, _ in ours.search(q, k=K, ef=EF)] for q in Q])
    t_q_ref, found_ref = best_of(lambda: [list(ref.knn_query(q[None, :], k=K, num_threads=1)[0][0]) for q in Q])

    r_ours, r_ref = recall(found_ours, truth), recall(found_ref, truth)
    print(f"data: {N} x {DIM} float32 (normal), {NQ} queries, M={M}, ef_construction={EF_CONSTRUCTION}, ef={EF}, k={K}")
    print(f"recall@{K}: Veskarim {r_ours:.4f}  hnswlib {r_ref:.4f}  (difference {r_ours - r_ref:+.4f})")
    print(f"build: Veskarim {t_build_ours:.3f} s  hnswlib {t_build_ref:.3f} s (one call per vector), "
          f"{t_build_ref_batch:.3f} s (one batch call)")
    print(f"build time ratio vs hnswlib: {t_build_ours / t_build_ref:.2f}x (per vector), "
          f"{t_build_ours / t_build_ref_batch:.2f}x (batch)")
    print(f"query: Veskarim {t_q_ours * 1e3:.1f} ms  hnswlib {t_q_ref * 1e3:.1f} ms  for {NQ} queries")
    print(f"query time ratio vs hnswlib: {t_q_ours / t_q_ref:.2f}x")
    print(f"exact NumPy search of all {NQ} queries: {t_exact * 1e3:.1f} ms; "
          f"speed-up vs NumPy: {t_exact / t_q_ours:.1f}x")


if __name__ == "__main__":
    main()
