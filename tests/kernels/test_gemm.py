"""The shared matrix product behind the models: every path of its dispatch (tiny
register kernel, one library call, products split by rows or by columns over the
compute pool) against NumPy, from several threads at once, and after a fork."""
import textwrap
import threading

import numpy as np
import pytest

from Veskarim import _testing as T

# (m, n, k): tiny, one call, split by rows, split by columns, deep and thin;
# rows that leave a short last tile of one to three rows; columns that end one
# to three past a whole vector (the last panel's stores).
SHAPES = [(1, 1, 1), (3, 5, 7), (4, 8, 16), (33, 2, 70), (200, 70, 70), (2000, 70, 70), (40, 3000, 64),
          (70, 2, 2000), (5, 64, 9000), (2, 2, 0), (9, 20, 40), (13, 12, 40), (8, 70, 70), (16, 15, 40),
          (40, 1, 200), (32, 13, 70)]


def operands(rng, m, n, k, ta, tb):
    a = rng.normal(size=(k, m) if ta else (m, k))
    b = rng.normal(size=(n, k) if tb else (k, n))
    return a, b


@pytest.mark.parametrize("m,n,k", SHAPES)
@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
def test_product_matches_numpy(m, n, k, ta, tb):
    rng = np.random.default_rng(m * 7 + n * 3 + k)
    a, b = operands(rng, m, n, k, ta, tb)
    ref = (a.T if ta else a) @ (b.T if tb else b)
    got = T.matmul(a, b, trans_a=ta, trans_b=tb)
    assert got.shape == (m, n)
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12 * max(1, k))
    c = rng.normal(size=(m, n))
    np.testing.assert_allclose(T.matmul(a, b, trans_a=ta, trans_b=tb, c=c), c + ref, rtol=1e-12,
                               atol=1e-12 * max(1, k))


# Narrow products in whole and part panels (16 and 12 wide, 3 wide; 15, 70 and 1
# end three, two and one past whole vectors), rows that end
# in a short tile, a tiny one, one split over the pool and a deep one.
@pytest.mark.parametrize("m,n,k", [(32, 32, 16), (16, 16, 16), (13, 12, 40), (20, 3, 16), (9, 20, 40), (3, 5, 7),
                                   (2000, 70, 70), (5, 64, 9000), (16, 15, 40), (32, 70, 70), (40, 1, 200)])
@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
def test_a_scaled_product_is_the_product_then_scaled(m, n, k, ta, tb):
    # The scale is applied to each finished sum: the same bits as scaling after.
    rng = np.random.default_rng(m + 5 * n + 11 * k)
    a, b = operands(rng, m, n, k, ta, tb)
    s = 0.3718
    np.testing.assert_array_equal(T.matmul(a, b, trans_a=ta, trans_b=tb, scale=s),
                                  T.matmul(a, b, trans_a=ta, trans_b=tb) * s)


@pytest.mark.parametrize("m,n,k", [(10, 350, 70), (10, 10, 350), (33, 3, 7), (40, 600, 300), (3000, 350, 70),
                                   (9, 20, 40), (5, 2, 0)])
def test_a_row_exact_product_gives_each_row_its_own_sums(m, n, k):
    # Tiny, narrow, wider than 256, deeper than 256 and shared over the pool:
    # a row's sums do not depend on the rows multiplied with it.
    rng = np.random.default_rng(m + 3 * n + 7 * k)
    a, b = rng.normal(size=(m, k)), rng.normal(size=(k, n))
    whole = T.matmul_exact_rows(a, b)
    np.testing.assert_allclose(whole, a @ b, rtol=1e-12, atol=1e-12 * max(k, 1))
    for start, stop in [(0, 1), (m - 1, m), (1, m), (0, m - 1), (m // 3, m // 2 + 1)]:
        if start < stop:
            assert np.array_equal(T.matmul_exact_rows(a[start:stop], b), whole[start:stop]), (start, stop)


@pytest.mark.parametrize("m,n,k", [(3, 5, 7), (300, 80, 90)])
def test_non_finite_entries_propagate(m, n, k):
    a = np.ones((m, k))
    b = np.ones((k, n))
    a[1, 2], b[3, 4] = np.nan, np.inf
    got = T.matmul(a, b)
    with np.errstate(invalid="ignore"):
        ref = a @ b
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_array_equal(np.isinf(got), np.isinf(ref))


def test_inner_sizes_must_agree():
    with pytest.raises(ValueError, match="inner sizes"):
        T.matmul(np.ones((2, 3)), np.ones((4, 2)))
    with pytest.raises(ValueError, match="inner sizes"):
        T.matmul(np.ones((2, 3)), np.ones((4, 2)), scale=2.0)


def test_concurrent_callers_get_their_own_products():
    # Large products from several threads: one owns the pool, the others run
    # theirs on their own threads; none may see another's operands.
    rng = np.random.default_rng(5)
    jobs = [operands(rng, 600, 64, 80 + i, False, False) for i in range(8)]
    refs = [a @ b for a, b in jobs]
    errors = []

    def worker(i):
        a, b = jobs[i]
        for _ in range(20):
            if not np.allclose(T.matmul(a, b), refs[i], rtol=1e-12, atol=1e-10):
                errors.append(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_thread_count_follows_the_blas_settings_and_products_work_after_fork(run_python):
    code = textwrap.dedent("""
        import os, numpy as np
        from Veskarim import _testing as T
        a, b = np.random.default_rng(0).normal(size=(2000, 70)), np.ones((70, 70))
        assert np.allclose(T.matmul(a, b), a @ b)
        pid = os.fork()
        if pid == 0:
            ok = np.allclose(T.matmul(a, b), a @ b)
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(T.pool_width(), os.waitstatus_to_exitcode(status))
    """)
    for env, width in (({"OPENBLAS_NUM_THREADS": "3"}, "3"), ({"OPENBLAS_NUM_THREADS": "", "OMP_NUM_THREADS": "2"}, "2")):
        r = run_python(code, env=env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-1].split() == [width, "0"]


def test_deep_products_give_the_same_bits_on_any_number_of_threads(last_line_by_threads):
    # A deep product with a small result runs in slices of its inner size; on
    # several threads the slices run at once and are added up in order after.
    code = textwrap.dedent("""
        import hashlib, numpy as np
        from Veskarim import _testing as T
        rng = np.random.default_rng(5)
        h = hashlib.sha256()
        for m, n, k, ta, tb in ((70, 70, 2000, True, False), (70, 70, 2000, False, True), (64, 100, 3000, False, False),
                                (100, 40, 5000, True, True)):
            a = rng.normal(size=(k, m) if ta else (m, k))
            b = rng.normal(size=(n, k) if tb else (k, n))
            h.update(T.matmul(a, b, trans_a=ta, trans_b=tb).tobytes())
            h.update(T.matmul(a, b, trans_a=ta, trans_b=tb, c=rng.normal(size=(m, n))).tobytes())
        print(h.hexdigest())
    """)
    assert len(set(last_line_by_threads(code))) == 1

