"""Call sites of the optional accelerated kernels: the flag is read at every call,
the kernel's result is used when it is true, and the C++ code runs otherwise."""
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

SCRIPT = textwrap.dedent("""
    import numpy as np, Olbrethis, Veskarim as V
    x = np.array([[1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 0.0, 1.0]])
    g = V.GeometricWeightShaping(4, 2)
    print("kernel", V.Activation.softmax(x).tolist(), g.QVR_Encoder(x), g.anisotropy_measurement(x))
    V._OPT_AVAILABLE = False          # read anew at each call
    e = np.exp(x - x.max(axis=1, keepdims=True))
    print("plain", np.allclose(V.Activation.softmax(x), e / e.sum(axis=1, keepdims=True)),
          g.QVR_Encoder(x) != 7.5, g.anisotropy_measurement(x) != 0.125)
    V._OPT_AVAILABLE = True
    Olbrethis.SHAPE_OK = False        # a faulty kernel result is refused, not passed on
    try:
        V.Activation.softmax(x)
        print("bad shape accepted")
    except ValueError as err:
        print("refused", "optimized_softmax_2d" in str(err))
    print("calls", Olbrethis.CALLS)
""")


def test_kernels_used_when_flag_true_and_plain_code_otherwise(run_python, tmp_path):
    (tmp_path / "Olbrethis.py").write_text(FAKE)
    r = run_python(SCRIPT, path=[tmp_path])
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()[2:]
    assert out == [
        "kernel [[0.25, 0.25, 0.25, 0.25], [0.25, 0.25, 0.25, 0.25]] 7.5 0.125",
        "plain True True True",
        "refused True",
        "calls ['softmax', 'qvr', 'aniso', 'softmax']",
    ]


def test_no_kernel_without_the_companion_even_if_flag_is_set(run_python):
    code = ("import numpy as np, Veskarim as V\nV._OPT_AVAILABLE = True\n"
            "print(V.Activation.softmax(np.array([[0.0, 0.0]])).tolist())")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "[[0.5, 0.5]]"
