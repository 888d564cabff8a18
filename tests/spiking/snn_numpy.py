"""Plain NumPy transcriptions of the spiking layers, step by step over time, used
as references by the spiking tests."""
import numpy as np


def fast_sigmoid(x, k=25.0, eps=1e-5):
    d = 1.0 + k * np.abs(x)
    return 1.0 / (d * d) + eps


def lif_forward(x, W, b, decay, thr, step=lambda v: (v >= 0.0).astype(np.float64)):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    prev = np.zeros_like(mem)
    mh, sh = np.empty((T, B, W.shape[1])), np.empty((T, B, W.shape[1]))
    for t in range(T):
        cur = x[t] @ W + (b if b is not None else 0.0)
        mem = decay * mem + cur - prev * thr
        spk = step(mem - thr)
        mh[t], sh[t], prev = mem, spk, spk
    return mh, sh


def lif_backward(x, mh, g, W, decay, thr, slope=fast_sigmoid):
    T, B, O = g.shape
    gW, gb, gin = np.zeros_like(W), np.zeros(O), np.empty(x.shape)
    G = np.zeros((B, O))
    for t in range(T - 1, -1, -1):
        gs = g[t] - G * thr
        gm = gs * slope(mh[t] - thr) + G * decay
        gin[t] = gm @ W.T
        gW += x[t].T @ gm
        gb += gm.sum(axis=0)
        G = gm
    return gW, gb, gin


def readout_forward(x, W, b, decay):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    out = np.empty((T, B, W.shape[1]))
    for t in range(T):
        mem = decay * mem + x[t] @ W + (b if b is not None else 0.0)
        out[t] = mem
    return out


def readout_backward(x, g, W, decay):
    T, B, O = g.shape
    gW, gb, gin = np.zeros_like(W), np.zeros(O), np.empty(x.shape)
    G = np.zeros((B, O))
    for t in range(T - 1, -1, -1):
        G = g[t] + G * decay
        gin[t] = G @ W.T
        gW += x[t].T @ G
        gb += G.sum(axis=0)
    return gW, gb, gin


def central_diff(f, a, h=1e-6):
    """Gradient of the scalar f() with respect to every element of a (changed in place)."""
    out = np.zeros_like(a)
    for i in np.ndindex(a.shape):
        old = a[i]
        a[i] = old + h
        up = f()
        a[i] = old - h
        down = f()
        a[i] = old
        out[i] = (up - down) / (2 * h)
    return out


class SmoothStep:
    """A host step function for LIF layers: a steep logistic, differentiable everywhere."""

    def heaviside(self, x):
        return 1.0 / (1.0 + np.exp(-4.0 * x))


def smooth_slope(x, **kwargs):
    """The exact derivative of SmoothStep.heaviside."""
    s = 1.0 / (1.0 + np.exp(-4.0 * x))
    return 4.0 * s * (1.0 - s)
