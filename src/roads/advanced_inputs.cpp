#include "roads/advanced_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::roads {

const char* const kProcessingRowsLine = "[🔍] Processing X and y samples for prediction and Training...";

namespace {

// A tuple of sizes as the host writes it: "(3,)", "(0, 4)".
std::string tuple_text(const std::vector<std::int64_t>& shape, const char* sep = ", ") {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? sep : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

std::vector<std::int64_t> sizes(const std::vector<std::ptrdiff_t>& shape) { return {shape.begin(), shape.end()}; }

// Labels as integer class indices (whole floats converted), in their shape;
// a clear error for others.
struct Indices {
    std::vector<std::int64_t> shape, values;
};

std::int64_t as_int64(double d) {
    // Values beyond int64 convert the way numpy's cast does on this machine.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

Indices class_indices(PipelineLink::LabelNumbers n) {
    Indices out;
    out.shape = std::move(n.shape);
    if (n.kind == 'f') {
        for (double d : n.floats)
            if (!(std::isfinite(d) && d == std::floor(d)))
                throw ValueError("labels must be whole class indices to be one-hot encoded");
        out.values.reserve(n.floats.size());
        for (double d : n.floats) out.values.push_back(as_int64(d));
    } else if (n.kind == 'i' || n.kind == 'u' || n.kind == 'b') {
        out.values = std::move(n.ints);
    } else {
        throw ValueError("labels must be class indices to be one-hot encoded, not " + n.dtype_text + " values");
    }
    if (!out.values.empty()) {
        const std::int64_t least = *std::min_element(out.values.begin(), out.values.end());
        if (least < 0) throw ValueError("labels must be class indices from 0, not " + std::to_string(least));
    }
    return out;
}

std::int64_t largest(const Indices& idx) {
    if (idx.values.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    return *std::max_element(idx.values.begin(), idx.values.end());
}

// Rows k of the n x n identity, in the labels' shape (numpy's indexing of eye(n)).
Value one_hot(PipelineLink& pipe, const Indices& idx, std::int64_t n) {
    std::vector<std::ptrdiff_t> shape(idx.shape.begin(), idx.shape.end());
    shape.push_back(static_cast<std::ptrdiff_t>(n));
    NdArray out(shape);
    for (std::size_t i = 0; i < idx.values.size(); ++i) {
        const std::int64_t k = idx.values[i];
        if (k >= n)
            throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                             std::to_string(n));
        out.data[i * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)] = 1.0;
    }
    return pipe.rows_value(out);
}

// numpy's sum of n contiguous values (pairwise, in blocks of 128 unrolled by 8).
double pairwise_sum(const double* a, std::size_t n, std::size_t stride) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// The sums over the first axis of rows of `width` values each, as numpy's
// add.reduce(axis=0) of a C-ordered array makes them: row after row, or
// pairwise when each row holds one value (the reduction is then contiguous).
std::vector<double> first_axis_sums(const std::vector<double>& v, std::size_t rows, std::size_t width) {
    std::vector<double> s(width, 0.0);
    if (width == 1) {
        s[0] += pairwise_sum(v.data(), rows, 1);
        return s;
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < width; ++j) s[j] += v[i * width + j];
    return s;
}

// The training rows' mean and standard deviation (+1e-8) over the first axis,
// as numpy's mean(axis=0) and std(axis=0) give them.
struct Stats {
    std::vector<std::int64_t> shape;  // of one row
    std::vector<double> mean, std;
};

Stats first_axis_stats(const NdArray& train) {
    Stats st;
    st.shape.assign(train.shape.begin() + (train.shape.empty() ? 0 : 1), train.shape.end());
    const std::size_t rows = train.shape.empty() ? 1 : static_cast<std::size_t>(train.shape[0]);
    std::size_t width = 1;
    for (std::int64_t d : st.shape) width *= static_cast<std::size_t>(d);
    const auto count = static_cast<double>(rows);
    st.mean = first_axis_sums(train.data, rows, width);
    for (double& m : st.mean) m /= count;
    std::vector<double> sq(train.data.size());
    for (std::size_t i = 0; i < sq.size(); ++i) {
        const double d = train.data[i] - st.mean[i % width];
        sq[i] = d * d;
    }
    st.std = first_axis_sums(sq, rows, width);
    for (double& s : st.std) s = std::sqrt(s / count) + 1e-8;
    return st;
}

// (rows - mean) / std, broadcast the way numpy broadcasts a row over rows.
Value standardised(PipelineLink& pipe, NdArray rows, const Stats& st) {
    const std::vector<std::int64_t> shape = sizes(rows.shape);
    const std::size_t width = st.mean.size();
    if (shape.size() < st.shape.size() || !std::equal(st.shape.rbegin(), st.shape.rend(), shape.rbegin()))
        throw ValueError("operands could not be broadcast together with shapes " + tuple_text(shape, ",") + " " +
                         tuple_text(st.shape, ",") + " ");
    for (std::size_t i = 0; i < rows.data.size(); ++i)
        rows.data[i] = (rows.data[i] - st.mean[i % width]) / st.std[i % width];
    return pipe.rows_value(rows);
}

}  // namespace

void request_rows(PipelineLink& pipe, FlowHost& manager, RequestRows& r) {
    const std::int64_t n_rows = pipe.length_of(r.X);
    if (n_rows <= 4)
        io::print("[⚠️] Warning: Only " + std::to_string(n_rows) +
                  " samples provided. Consider providing more samples for better prediction accuracy!");
    const std::vector<std::int64_t> shape = pipe.shape_of(r.X);
    if (std::find(shape.begin(), shape.end(), 0) != shape.end())
        throw ValueError("[!] X has zero samples in the total shapes, X shapes: " + tuple_text(shape) +
                         "; there is nothing to predict");
    // Titles given with their rows: each title is predicted on its own row
    // (the split serves the training hook and the row statistics only).
    const bool per_title = given(pipe, r.titles);
    if (per_title) {
        const auto n_titles = static_cast<std::int64_t>(pipe.value_length(r.titles));
        if (n_titles != n_rows)
            throw ValueError("[!] " + std::to_string(n_titles) + " titles but " + std::to_string(n_rows) +
                             " labelled rows: each title needs its own row of X and y");
    }
    auto parts = manager.train_val_split(r.X, r.y);
    r.X_train = parts[0], r.X_val = parts[1], r.y_train = parts[2], r.y_val = parts[3];
    Value y_all = r.y;
    if (pipe.one_hot_labels(r.y_train)) {
        const auto n_labels = static_cast<std::int64_t>(pipe.value_length(r.label_map));
        if (r.num_classes != n_labels) r.num_classes = n_labels;
        const Indices train = class_indices(pipe.label_numbers(r.y_train));
        if (r.num_classes > largest(train)) {
            r.y_train = one_hot(pipe, train, r.num_classes);
            r.y_val = one_hot(pipe, class_indices(pipe.label_numbers(r.y_val)), r.num_classes);
            if (per_title) y_all = one_hot(pipe, class_indices(pipe.label_numbers(y_all)), r.num_classes);
        } else {
            io::print("[⚠️] Warning: Y onehot encoding fails, Returning y samples as is, This may cause Exploding "
                      "Gradient in MLP Training!");
        }
    }
    NdArray train = pipe.float64_array(r.X_train);
    const Stats st = first_axis_stats(train);
    r.X_train = standardised(pipe, std::move(train), st);
    r.X = standardised(pipe, pipe.float64_array(per_title ? r.X : r.X_val), st);
    r.y = pipe.copy_of(per_title ? y_all : r.y_val);
}

Value training_targets(PipelineLink& pipe, const Value& y_train, const Value& label_map) {
    if (y_train.is_none()) return y_train;
    PipelineLink::LabelNumbers n = pipe.label_numbers(y_train);
    if (n.shape.size() != 1 || n.shape[0] == 0 || n.kind == 'b') return y_train;
    std::optional<Indices> idx;
    try {
        idx = class_indices(std::move(n));
    } catch (const ValueError&) {
        return y_train;  // not whole class indices: handed on as they are
    }
    std::int64_t width = largest(*idx) + 1;
    if (!label_map.is_none()) width = std::max<std::int64_t>(width, pipe.length_of(label_map));
    return one_hot(pipe, *idx, width);
}

}  // namespace vk::roads
