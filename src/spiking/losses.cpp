/*
 * Computes a scalar loss and its gradient for cross-entropy over class logits and for mean squared
 * error. Both bring their operands to one shape first: broadcast_shape finds it, and
 * broadcast_offsets lists, for each element of that shape, where to read in an operand, so the
 * loss loops run over flat indices. The gradient is built in the returned array, which also holds
 * intermediate values on the way, so the order of the loops matters.
 */
#include "spiking/losses.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace vk::spiking {

// Shapes are aligned at their last axis, and missing leading axes count as 1: (3, 1) and (4) give
// (3, 4).
Shape broadcast_shape(const Shape& a, const Shape& b) {
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::ptrdiff_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw ValueError("operands could not be broadcast together with shapes " + shape_text(a) + " " +
                             shape_text(b));
        // A size of 1 gives way to the other size, even to 0, so 1 against 0 yields an empty axis.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// Counts through the output shape like an odometer, last axis fastest. An axis of size 1 has
// stride 0 and so repeats its element: (3, 1) read as (3, 2) gives the offsets 0, 0, 1, 1, 2, 2.
void broadcast_offsets(const Shape& in, const Shape& out, std::vector<std::size_t>& offsets) {
    const std::size_t n = out.size(), lead = n - in.size();
    std::vector<std::size_t> stride(n, 0);
    std::size_t s = 1;
    for (std::size_t i = n; i-- > lead;) {
        const std::ptrdiff_t d = in[i - lead];
        stride[i] = d == 1 ? 0 : s;
        s *= std::size_t(d);
    }
    const std::size_t total = count(out);
    offsets.resize(total);
    std::vector<std::ptrdiff_t> idx(n, 0);
    std::size_t off = 0;
    for (std::size_t k = 0; k < total; ++k) {
        offsets[k] = off;
        for (std::size_t i = n; i-- > 0;) {
            if (++idx[i] < out[i]) {
                off += stride[i];
                break;
            }
            // This axis is full: undo the steps taken along it, then carry into the axis on its
            // left.
            off -= stride[i] * std::size_t(out[i] - 1);
            idx[i] = 0;
        }
    }
}

std::pair<double, Array> softmax_cross_entropy(const Array& logits, const Targets& labels) {
    if (logits.ndim() != 2)
        throw ValueError("logits must be a 2-D (batch, classes) array, got " + std::to_string(logits.ndim()) + "-D");
    const std::ptrdiff_t B = logits.dim(0), C = logits.dim(1);
    if (C == 0 && B > 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const double* z = logits.data();
    Array grad = Array::empty({B, C});
    double* probs = grad.data();
    std::vector<double> logp(static_cast<std::size_t>(B * C));
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        const double* zr = z + b * C;
        // The row maximum is subtracted before exp to prevent overflow: logits 1000 and 1001
        // become exp(-1) and exp(0). A NaN is taken as the maximum and then stays, so it spreads
        // through the row.
        double m = zr[0];
        for (std::ptrdiff_t c = 1; c < C; ++c)
            if (zr[c] > m || std::isnan(zr[c])) m = std::isnan(m) ? m : zr[c];
        double s = 0.0;
        for (std::ptrdiff_t c = 0; c < C; ++c) {
            const double sh = zr[c] - m;
            logp[std::size_t(b * C + c)] = sh;
            probs[b * C + c] = std::exp(sh);
            s += probs[b * C + c];
        }
        const double ls = std::log(s);
        for (std::ptrdiff_t c = 0; c < C; ++c) {
            probs[b * C + c] /= s;
            // Taken from the shifted logit, not as the log of the probability, so it stays finite
            // where the probability underflows to 0.
            logp[std::size_t(b * C + c)] -= ls;
        }
    }
    if (labels.error) std::rethrow_exception(labels.error);
    // targets (B, C): one-hot rows of the indices, or the given targets broadcast.
    std::vector<double> tgt(static_cast<std::size_t>(B * C), 0.0);
    if (labels.indices) {
        if (std::ptrdiff_t(labels.index.size()) != B)
            throw IndexError("shape mismatch: indexing arrays could not be broadcast together with shapes (" +
                             std::to_string(B) + ",) (" + std::to_string(labels.index.size()) + ",) ");
        for (std::ptrdiff_t b = 0; b < B; ++b) {
            std::int64_t c = labels.index[std::size_t(b)];
            // Valid indices run from -C to C - 1; with C = 5, -1 becomes 4. The test must come
            // before the shift.
            if (c >= C || c < -C)
                throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                                 std::to_string(C));
            if (c < 0) c += C;
            tgt[std::size_t(b * C + c)] = 1.0;
        }
    } else {
        // The targets may be stretched to the logits' shape, but the logits are not stretched to
        // theirs.
        const Shape out = broadcast_shape(labels.dense.shape, {B, C});
        if (out != Shape{B, C})
            throw ValueError("non-broadcastable targets: shape " + shape_text(labels.dense.shape) +
                             " does not fit logits of shape " + shape_text({B, C}));
        std::vector<std::size_t> off;
        broadcast_offsets(labels.dense.shape, out, off);
        for (std::size_t i = 0; i < off.size(); ++i) tgt[i] = labels.dense.data()[off[i]];
    }
    double total = 0.0;
    for (std::size_t i = 0; i < tgt.size(); ++i) total += tgt[i] * logp[i];
    const double loss = -total / double(B);
    // Turns the probabilities into the gradient in place. (p - t) / B is the derivative for target
    // rows that sum to 1.
    for (std::size_t i = 0; i < tgt.size(); ++i) probs[i] = (probs[i] - tgt[i]) / double(B);
    return {loss, grad};
}

// Averages over all n elements of the broadcast shape, which is also the gradient's shape. A
// difference of 2 among n = 4 elements adds 1 to the loss and gives a gradient of 2 * 2 / 4 = 1.
std::pair<double, Array> mse_loss(const Array& pred, const Array& target) {
    const Shape out = broadcast_shape(pred.shape, target.shape);
    std::vector<std::size_t> op, ot;
    broadcast_offsets(pred.shape, out, op);
    broadcast_offsets(target.shape, out, ot);
    Array grad = Array::empty(out);
    const std::size_t n = op.size();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = pred.data()[op[i]] - target.data()[ot[i]];
        s += d * d;
        grad.data()[i] = d;
    }
    for (std::size_t i = 0; i < n; ++i) grad.data()[i] = 2.0 * grad.data()[i] / double(n);
    return {s / double(n), grad};
}

}  // namespace vk::spiking
