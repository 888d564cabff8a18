"""A stand-in for the optional accelerated-kernel module: every kernel name the
module probes for, each refusing to be called unless a test defines it."""
import textwrap

KERNELS = ["optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
           "optimized_project_heads", "optimized_qvr_encoder", "optimized_anisotropy", "optimized_cosine_similarity",
           "optimized_softmax_2d", "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad",
           "optimized_qkv_input_grad", "optimized_lstm_cell_backward"]

FAKE = "import numpy as np\nCALLS = []\n" + "".join(
    f"def {n}(*a):\n    CALLS.append('{n}')\n    raise AssertionError('{n} must not be called')\n"
    for n in KERNELS if n not in ("optimized_softmax_2d", "optimized_qvr_encoder", "optimized_anisotropy")) + \
    textwrap.dedent("""
    SHAPE_OK = True
    def optimized_softmax_2d(x):
        CALLS.append('softmax')
        return np.full(x.shape if SHAPE_OK else (1,), 0.25)
    def optimized_qvr_encoder(x):
        CALLS.append('qvr')
        return 7.5
    def optimized_anisotropy(x):
        CALLS.append('aniso')
        return 0.125
    """)
