"""Call sites of the optional accelerated kernels: the flag is read at every call,
the kernel's result is used when it is true, and the C++ code runs otherwise."""
import textwrap

from fake_kernels import FAKE  # noqa: E402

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
