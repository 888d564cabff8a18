"""NumPy transcription of the memory-augmented attention classifier's additions,
used as the reference of its tests (no tests of its own)."""
import numpy as np

import transformer_ref as ref


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def params(m):
    p = ref.params(m)
    p["mem_gate"] = np.array(m.mem_gate)
    return p


def memory_attention(Q, K_mem, V_mem, mem_mask):
    scale = 1.0 / np.sqrt(Q.shape[-1])
    s = scale * np.einsum("bhsd,bhskd->bhsk", Q, K_mem)
    s = np.where(mem_mask > 0, s, -1e9)
    s = s - s.max(-1, keepdims=True)
    w = np.exp(s) * mem_mask
    w = w / (w.sum(-1, keepdims=True) + 1e-8)
    return w, np.einsum("bhsk,bhskd->bhsd", w, V_mem)


def nearest_slots(Q, keys, values, k):
    """Brute-force neighbours: keys[h], values[h] are head h's stored entries (n_h, dh).
    Returns K_mem, V_mem (B, H, S, k, dh) and mem_mask (B, H, S, k), float32, nearest first."""
    B, H, S, dh = Q.shape
    K_mem = np.zeros((B, H, S, k, dh), np.float32)
    V_mem = np.zeros((B, H, S, k, dh), np.float32)
    mask = np.zeros((B, H, S, k), np.float32)
    for h in range(H):
        kh = np.asarray(keys[h], np.float32).reshape(-1, dh)
        if len(kh) == 0 or k == 0:
            continue
        vh = np.asarray(values[h], np.float32).reshape(-1, dh)
        q = Q[:, h].astype(np.float32)                               # (B, S, dh)
        dist = ((q[:, :, None, :] - kh[None, None]) ** 2).sum(-1)    # (B, S, n)
        order = np.argsort(dist, axis=-1, kind="stable")[..., :k]
        n = order.shape[-1]
        K_mem[:, h, :, :n] = kh[order]
        V_mem[:, h, :, :n] = vh[order]
        mask[:, h, :, :n] = 1.0
    return K_mem, V_mem, mask


def knn_attend(slots, min_neighbors):
    """The memory-augmented attention sublayer; slots is (K_mem, V_mem, mem_mask) or
    a function of the queries giving them."""
    def attend(p, x, mask, mix, scale):
        r = ref.attend(p, x, mask, mix, scale)
        K_mem, V_mem, mem_mask = slots(r["Q"]) if callable(slots) else slots
        mem_weights, mem_out = memory_attention(r["Q"], K_mem, V_mem, mem_mask)
        has = (mem_mask.sum(-1, keepdims=True) >= min_neighbors).astype(np.float32)
        gate = sigmoid(p["mem_gate"]).reshape(1, -1, 1, 1)
        g = has * gate + (1.0 - has) * 1.0
        combined = g * r["attn_output"] + (1.0 - g) * mem_out
        B, H, S, h = combined.shape
        concat = combined.transpose(0, 2, 1, 3).reshape(B, S, H * h)
        return {**r, "local_out": r["attn_output"], "K_mem": K_mem, "V_mem": V_mem, "mem_mask": mem_mask,
                "mem_out": mem_out, "mem_weights": mem_weights, "gate": gate, "has_memory": has,
                "attn_output": combined, "attn_concat": concat, "attn_out": concat @ p["W_o"]}
    return attend
