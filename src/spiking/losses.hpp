// Loss functions of the spiking toolkit: (logits, labels) -> (loss, gradient of
// the loss with respect to the logits).
#pragma once
#include <cstdint>
#include <exception>
#include <vector>

#include "spiking/array.hpp"
#include "spiking/protocol.hpp"

namespace vk::spiking {

// Labels of softmax_cross_entropy: B class indices (negative ones count from the
// last class), or targets that broadcast to (B, C). A conversion error is kept
// and raised when the loss is taken, where the host's array code would raise it.
struct Targets {
    bool indices = false;
    std::vector<std::int64_t> index;
    Array dense;
    std::exception_ptr error;
};

std::pair<double, Array> softmax_cross_entropy(const Array& logits, const Targets& labels);
std::pair<double, Array> mse_loss(const Array& pred, const Array& target);

class CrossEntropyLoss final : public Loss {
public:
    explicit CrossEntropyLoss(Targets t) : t_(std::move(t)) {}
    std::pair<double, Array> operator()(const Array& logits) override { return softmax_cross_entropy(logits, t_); }

private:
    Targets t_;
};

class MseLoss final : public Loss {
public:
    explicit MseLoss(Array target) : target_(std::move(target)) {}
    std::pair<double, Array> operator()(const Array& pred) override { return mse_loss(pred, target_); }

private:
    Array target_;
};

// The shape two arrays broadcast to, as numpy broadcasts them (ValueError otherwise),
// and the offsets of each operand for every element of that shape, in order.
Shape broadcast_shape(const Shape& a, const Shape& b);
void broadcast_offsets(const Shape& in, const Shape& out, std::vector<std::size_t>& offsets);

}  // namespace vk::spiking
