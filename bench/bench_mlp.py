"""Times MLP.train (1000 full-batch epochs on 2,000 x 70 inputs, the pipeline's
two-layer shape 70 -> 70*c/2 -> c) against the same network and update written
in plain NumPy, and prints the ratio."""

import numpy as np

import Veskarim as V
from _timing import best_of

N, D, C, EPOCHS, REPEATS = 2000, 70, 2, 1000, 3


def numpy_train(X, Y, W1, b1, W2, b2, epochs, lr=0.1):
    """The same training step: forward, softmax cross-entropy gradient, a clipped
    plain step in each layer (with the bias shift), then Adam (clip 5, decay 1e-4)
    on the first layer."""
    W1, b1, W2, b2 = W1.copy(), b1.copy(), W2.copy(), b2.copy()
    m = {"W1": np.zeros_like(W1), "b1": np.zeros_like(b1)}
    v = {"W1": np.zeros_like(W1), "b1": np.zeros_like(b1)}
    t = 0
    perf = 1.0
    n = X.shape[0]
    for _ in range(epochs):
        z1 = X @ W1 + b1
        a1 = np.maximum(z1, 0.0)
        z2 = a1 @ W2 + b2
        a2 = np.maximum(z2, 0.0)
        e = np.exp(a2 - a2.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.mean(np.sum(Y * np.log(np.clip(p, 1e-5, 0.99999)), axis=1))
        grad = (p - Y) / n
        grads = {}
        for layer, (x_in, z, W, b) in enumerate([(a1, z2, W2, b2), (X, z1, W1, b1)][::1]):
            dz = grad * (z > 0)
            dW = x_in.T @ dz
            db = dz.sum(axis=0, keepdims=True)
            grad = dz @ W.T
            norm = np.sqrt(np.sum(dW ** 2) + np.sum(db ** 2))
            if norm > 1.0:
                s = 1.0 / (norm + 1e-5)
                dW *= s
                db *= s
            W -= lr * dW
            b -= lr * db + (1.0 + perf) * 1e-5
            grads = {"W1": dW, "b1": db}
        t += 1
        bc1, bc2 = 1 - 0.9 ** t, 1 - 0.999 ** t
        for k, prm in (("W1", W1), ("b1", b1)):
            g = grads[k]
            gn = np.sqrt(np.sum(g ** 2))
            if gn > 5.0:
                g = g * (5.0 / gn)
            prm -= 0.001 * 1e-4 * prm
            m[k] = 0.9 * m[k] + 0.1 * g
            v[k] = 0.999 * v[k] + 0.001 * g ** 2
            prm -= 0.001 * (m[k] / bc1) / (np.sqrt(v[k] / bc2) + 1e-8)
    return loss


def main():
    rng = np.random.default_rng(0)
    centers = rng.normal(scale=3.0, size=(C, D))
    labels = rng.integers(0, C, size=N)
    X = centers[labels] + rng.normal(size=(N, D))
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    Y = np.eye(C)[labels]
    H = int(D * C / 2)

    def build():
        net = V.MLP()
        net.add(V.Dense(X, D, H, activation="relu"))
        net.add(V.Dense(X, H, C, activation="relu"))
        return net

    ref = build()
    W1, b1 = ref.layers[0].W.copy(), ref.layers[0].b.copy()
    W2, b2 = ref.layers[1].W.copy(), ref.layers[1].b.copy()

    t_np = best_of(lambda: numpy_train(X, Y, W1, b1, W2, b2, EPOCHS), REPEATS)[0]
    nets = [build() for _ in range(REPEATS)]
    it = iter(nets)
    t_vk = best_of(lambda: next(it).train(X, Y, epochs=EPOCHS, verbose=False), REPEATS)[0]
    print(f"MLP.train, {EPOCHS} epochs on {N} x {D} ({D} -> {H} -> {C}):")
    print(f"  NumPy:    {t_np * 1e3:9.1f} ms")
    print(f"  Veskarim: {t_vk * 1e3:9.1f} ms")
    print(f"speed-up vs NumPy: {t_np / t_vk:.1f}x")


if __name__ == "__main__":
    main()
