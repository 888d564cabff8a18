"""The spiking classifier (LIF layer, spike dropout, leaky readout, mean over
time) written in NumPy as a competent NumPy programmer would: one product over
all time steps for the input currents and for each weight gradient, the LIF
recurrences as loops over time, the linear readout in closed form (decay
weights over the steps), softmax cross-entropy, global-norm clipping and Adam.
Draws come from the same numpy Generator calls as the module makes, so both
sides see the same dropout masks and spike trains."""

import numpy as np


class NumpySNN:
    def __init__(self, W1, b1, W2, b2, rng, decay=0.95, threshold=0.1, p=0.2, lr=0.002, weight_decay=0.0):
        self.W1, self.b1, self.W2, self.b2 = W1.copy(), b1.copy(), W2.copy(), b2.copy()
        self.rng, self.decay, self.thr, self.p = rng, decay, threshold, p
        self.lr, self.wd = lr, weight_decay
        self.params = [self.W1, self.b1, self.W2, self.b2]
        self.m = [np.zeros_like(a) for a in self.params]
        self.v = [np.zeros_like(a) for a in self.params]
        self.t = 0

    def _lif(self, x):
        T, B, F = x.shape
        cur = (x.reshape(T * B, F) @ self.W1 + self.b1).reshape(T, B, -1)
        mem = np.zeros(cur.shape[1:])
        spk = np.zeros_like(mem)
        mh, sh = np.empty_like(cur), np.empty_like(cur)
        for t in range(T):
            mem = self.decay * mem + cur[t] - spk * self.thr
            spk = (mem - self.thr >= 0.0).astype(np.float64)
            mh[t], sh[t] = mem, spk
        return mh, sh

    def _readout_weights(self, T):
        # logits = sum_s w[s] (h[s] W2 + b2) with w[s] = sum_{t >= s} decay^(t - s) / T.
        return (1.0 - self.decay ** (T - np.arange(T))) / (1.0 - self.decay) / T

    def forward(self, x, training):
        T, B, _ = x.shape
        mh, sh = self._lif(x)
        self.last_spikes = sh
        if training and self.p != 0.0:
            mask = (self.rng.random((1, B, sh.shape[2])) >= self.p) / (1.0 - self.p)
            h = sh * mask
        else:
            mask, h = None, sh
        w = self._readout_weights(T)
        hw = np.tensordot(w, h, axes=(0, 0))  # (B, H)
        logits = hw @ self.W2 + w.sum() * self.b2
        return logits, (x, mh, h, hw, mask, w)

    def predict(self, x):
        logits, _ = self.forward(x, False)
        return logits.argmax(axis=1), logits

    def train_step(self, x, labels, max_grad_norm=5.0):
        logits, (x, mh, h, hw, mask, w) = self.forward(x, True)
        T, B, F = x.shape
        z = logits - logits.max(axis=1, keepdims=True)
        e = np.exp(z)
        s = e.sum(axis=1, keepdims=True)
        loss = -np.mean(z[np.arange(B), labels] - np.log(s[:, 0]))
        g = e / s
        g[np.arange(B), labels] -= 1.0
        g /= B
        gW2 = hw.T @ g
        gb2 = w.sum() * g.sum(axis=0)
        gh = w[:, None, None] * (g @ self.W2.T)[None]  # (T, B, H)
        if mask is not None:
            gh = gh * mask
        G = np.zeros(gh.shape[1:])
        gm = np.empty_like(gh)
        for t in range(T - 1, -1, -1):
            sg = 1.0 / (1.0 + 25.0 * np.abs(mh[t] - self.thr)) ** 2 + 1e-5
            G = (gh[t] - G * self.thr) * sg + G * self.decay
            gm[t] = G
        gW1 = x.reshape(T * B, F).T @ gm.reshape(T * B, -1)
        gb1 = gm.sum(axis=(0, 1))
        grads = [gW1, gb1, gW2, gb2]
        norm = np.sqrt(sum(float(np.sum(gr * gr)) for gr in grads))
        if norm > max_grad_norm:
            for gr in grads:
                gr *= max_grad_norm / (norm + 1e-6)
        self.t += 1
        c1, c2 = 1 - 0.9 ** self.t, 1 - 0.999 ** self.t
        for p, gr, m, v in zip(self.params, grads, self.m, self.v):
            if self.wd:
                gr = gr + self.wd * p
            m *= 0.9
            m += 0.1 * gr
            v *= 0.999
            v += 0.001 * (gr * gr)
            p -= self.lr * (m / c1) / (np.sqrt(v / c2) + 1e-8)
        return loss, logits

    def homeostasis(self, target_rate=0.15, adjust_rate=0.05, lo=0.1, hi=10.0):
        """Threshold homeostasis on the latest forward pass's spikes."""
        err = float(np.mean(self.last_spikes)) - target_rate
        scale = min(abs(err) / max(target_rate, 1e-6), 1.0)
        self.thr = float(np.clip(self.thr * (1.0 + adjust_rate * np.sign(err) * scale), lo, hi))
