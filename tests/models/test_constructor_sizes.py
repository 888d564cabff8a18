"""Constructors that size buffers from their arguments refuse a size no buffer
can have (an overflowing product, or more than the bound on one buffer's
elements) with ValueError before they allocate anything, where they used to
run out of memory (MemoryError, or an abort under AddressSanitizer). Sizes
at the bound's edge, which would allocate, are not built here."""
import numpy as np
import pytest

import Veskarim

BIG = 10**12


def rng():
    return np.random.default_rng(0)


@pytest.mark.parametrize("build", [
    pytest.param(lambda: Veskarim.build_snn_network(8, BIG, 3, rng()), id="build_snn_network-hidden"),
    pytest.param(lambda: Veskarim.build_snn_network(BIG, 8, 3, rng()), id="build_snn_network-inputs"),
    pytest.param(lambda: Veskarim.build_snn_network(8, 8, BIG, rng()), id="build_snn_network-classes"),
    pytest.param(lambda: Veskarim.LIFDenseLayer(2**40, 2**40, rng=rng()), id="LIFDenseLayer-overflow"),
    pytest.param(lambda: Veskarim.ReadoutLayer(BIG, 4, rng=rng()), id="ReadoutLayer"),
    pytest.param(lambda: Veskarim.Transformer(BIG), id="Transformer-vocab"),
    pytest.param(lambda: Veskarim.Transformer(10, d_model=2**20, n_heads=2), id="Transformer-width"),
    pytest.param(lambda: Veskarim.Transformer(10, d_model=8, n_heads=2, num_classes=BIG), id="Transformer-classes"),
    pytest.param(lambda: Veskarim.KNNAugmentedTransformer(BIG), id="KNNAugmentedTransformer"),
    pytest.param(lambda: Veskarim.Dense(np.zeros((1, 4)), 10**6, 10**6), id="Dense"),
    pytest.param(lambda: Veskarim.AdamOptimizer({"W": (10**6, 10**6)}), id="AdamOptimizer"),
    pytest.param(lambda: Veskarim.LSTMCell(10**6, 10**6), id="LSTMCell"),
    pytest.param(lambda: Veskarim.LSTMCell(2**62, 2**62), id="LSTMCell-overflow"),
    pytest.param(lambda: Veskarim.LSTMNetwork(None, 4, 8, BIG), id="LSTMNetwork-outputs"),
    pytest.param(lambda: Veskarim.HNSW(BIG), id="HNSW"),
    pytest.param(lambda: Veskarim.PerHeadMemory(10**6, 10**6), id="PerHeadMemory"),
])
def test_oversized_constructors_raise_before_allocating(build):
    with pytest.raises(ValueError, match="elements a buffer may hold"):
        build()


@pytest.mark.parametrize("build", [
    pytest.param(lambda: Veskarim.build_snn_network(8, 16, 3, rng()), id="build_snn_network"),
    pytest.param(lambda: Veskarim.Transformer(50, d_model=8, n_heads=2, num_classes=3), id="Transformer"),
    pytest.param(lambda: Veskarim.LSTMCell(4, 8), id="LSTMCell"),
    pytest.param(lambda: Veskarim.Dense(np.zeros((1, 4)), 4, 3), id="Dense"),
    pytest.param(lambda: Veskarim.HNSW(16), id="HNSW"),
])
def test_ordinary_sizes_still_build(build):
    assert build() is not None
