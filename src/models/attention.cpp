#include "models/attention.hpp"

#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::attention {

// ---- the forward cache's index -------------------------------------------------------------------

void CacheIndex::mark(int key, std::string_view name, bool is_none) {
    const std::size_t i = std::size_t(key);
    if (i >= present.size()) {
        present.resize(i + 1, 0);
        none.resize(i + 1, 0);
    }
    if (!present[i]) {
        present[i] = 1;
        order.emplace_back(name);
    }
    none[i] = is_none;
}

void CacheIndex::erase(int key, const std::string& name) {
    if (key >= 0) {
        if (!has(key)) return;
        present[std::size_t(key)] = 0;
        none[std::size_t(key)] = 0;
        if (key == id(Key::alpha)) alpha.reset();
    } else if (!extra.erase(name)) {
        return;
    }
    order.erase(std::find(order.begin(), order.end(), name));
}

void CacheIndex::set_extra(const std::string& key, ExtraValue v) {
    if (!extra.count(key)) order.push_back(key);
    extra[key] = std::move(v);
}

// ---- inputs and labels ---------------------------------------------------------------------------

NdArray padded_rows(const std::vector<IdBatch>& batches, std::int64_t pad) {
    std::ptrdiff_t R = 0, W = 0;
    for (const auto& b : batches) {
        R += b.B;
        W = std::max(W, b.S);
    }
    NdArray out({R, W}, double(pad));
    std::ptrdiff_t r = 0;
    for (const auto& b : batches)
        for (std::ptrdiff_t i = 0; i < b.B; ++i, ++r)
            for (std::ptrdiff_t s = 0; s < b.S; ++s) out.data[r * W + s] = double(b.at(i, s));
    return out;
}

NdArray stacked_rows(const std::vector<NdArray>& xs) {
    std::ptrdiff_t R = 0, W = -1;
    for (const auto& x : xs) {
        std::ptrdiff_t w = x.ndim() ? x.shape.back() : 1;
        if (W >= 0 && w != W) throw ValueError("embedded samples must share their last axis");
        W = w;
        R += w ? std::ptrdiff_t(x.size()) / w : 0;
    }
    NdArray out({R, std::max<std::ptrdiff_t>(W, 0)});
    std::size_t k = 0;
    for (const auto& x : xs)
        for (double v : x.data) out.data[k++] = v;
    return out;
}

Mat labels_2d(const NdArray& a) {
    if (a.ndim() == 0) return ConstMatMap(a.ptr(), 1, 1);
    std::ptrdiff_t cols = a.shape.back(), rows = cols ? std::ptrdiff_t(a.size()) / cols : 0;
    if (a.ndim() == 1) rows = 1;
    return ConstMatMap(a.ptr(), rows, cols);
}

Mat smooth_labels(const Mat& y, double s) {
    Mat out = y * (1.0 - s);
    out.array() += s / double(y.cols());
    return out;
}

NdArray smooth_labels(NdArray y, double s) {
    const double k = y.ndim() >= 2 ? double(y.shape[1]) : 1.0;
    for (double& v : y.data) v = v * (1.0 - s) + s / k;
    return y;
}

void align_label_columns(Mat& y, Mat& ys, std::ptrdiff_t C) {
    auto fit = [C](Mat& m, bool check) {
        if (m.cols() > C) {
            if (check && m.rightCols(m.cols() - C).cwiseAbs().sum() != 0)
                throw ValueError("labels have " + std::to_string(m.cols()) + " classes but the model has " +
                                 std::to_string(C) + "; cutting the extra columns would lose labels");
            Mat cut = m.leftCols(C);
            m = cut;
        } else if (m.cols() < C) {
            Mat wide = Mat::Zero(m.rows(), C);
            wide.leftCols(m.cols()) = m;
            m = wide;
        }
    };
    const bool cut = ys.cols() > C;
    fit(y, true);
    if (cut || ys.cols() < C) fit(ys, false);
}

std::optional<Mat> given_smoothed_labels(const NdArray& given) {
    NdArray a = given;
    if (a.ndim() == 0) {
        io::print("[!] y_true_smooth was scalar (" + pyfmt::format(a.data[0], ".4f") + ") — recomputing");
        return std::nullopt;
    }
    while (a.ndim() > 2) {
        if (a.shape[0] != 1)
            throw ValueError("cannot squeeze y_true_smooth of shape " + pyfmt::shape(a.shape) + " to two axes");
        a.shape.erase(a.shape.begin());
    }
    if (a.ndim() == 1) return Mat(ConstMatMap(a.ptr(), 1, a.shape[0]));
    return Mat(ConstMatMap(a.ptr(), a.shape[0], a.shape[1]));
}

// ---- projections, dropout, updates ---------------------------------------------------------------

Mat heads_side_by_side(const NdArray& w, std::int64_t H, std::int64_t d, const char* name) {
    if (w.ndim() != 3 || w.shape[0] != H || w.shape[1] != d || w.shape[2] != d / H)
        throw ValueError(std::string(name) + " must have shape (n_heads, d_model, head_dim)");
    const std::ptrdiff_t hd = w.shape[2];
    Mat out(d, H * hd);
    for (std::ptrdiff_t h = 0; h < H; ++h)
        for (std::ptrdiff_t i = 0; i < d; ++i)
            for (std::ptrdiff_t k = 0; k < hd; ++k) out(i, h * hd + k) = w.data[(h * d + i) * hd + k];
    return out;
}

Mat blend_side_by_side(const NdArray& fixed, const NdArray& w, double a, std::int64_t H, std::int64_t d) {
    if (fixed.shape != w.shape) throw ValueError("a projection and its frozen copy must have the same shape");
    NdArray r = fixed;
    for (std::size_t i = 0; i < r.size(); ++i) r.data[i] = (1.0 - a) * fixed.data[i] + a * w.data[i];
    return heads_side_by_side(r, H, d, "W_mix");
}

std::vector<float> dropout(NdArray& x, double r, std::mt19937_64& gen) {
    std::vector<float> mask(x.size());
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        mask[i] = u(gen) > r ? 1.0f : 0.0f;
        x.data[i] = x.data[i] * double(mask[i]) / (1.0 - r);
    }
    return mask;
}

NdArray apply_update(NdArray p, const NdArray& g, double lr, double wd) {
    if (p.shape != g.shape && g.size() != 1)
        throw ValueError("grad of shape " + pyfmt::shape(g.shape) + " does not fit param of shape " +
                         pyfmt::shape(p.shape));
    for (std::size_t i = 0; i < p.size(); ++i)
        p.data[i] = p.data[i] - lr * (g.data[g.size() == 1 ? 0 : i] + wd * p.data[i]);
    return p;
}

double global_norm(const std::vector<NdArray>& arrays) {
    double total = 0;
    for (const auto& a : arrays)
        for (double v : a.data) total += v * v;
    return std::sqrt(total);
}

double clip_coefficient(double norm, double max_norm) { return max_norm / (norm + 1e-6); }

// ---- the training set ----------------------------------------------------------------------------

namespace {

// Labels of a group, stacked on a new first axis (all of one shape).
NdArray stack(const std::vector<NdArray>& parts) {
    if (parts.empty()) throw ValueError("need at least one array to stack");
    NdArray out;
    out.shape = parts[0].shape;
    out.shape.insert(out.shape.begin(), std::ptrdiff_t(parts.size()));
    for (const auto& p : parts) {
        if (p.shape != parts[0].shape) throw ValueError("all input arrays must have the same shape");
        out.data.insert(out.data.end(), p.data.begin(), p.data.end());
    }
    return out;
}

IdBatch flattened(const IdBatch& b) {
    IdBatch f;
    f.B = 1;
    f.S = b.B * b.S;
    f.ids = b.ids;
    return f;
}

}  // namespace

TrainingSet build_training_set(const TrainInputs& in, std::int64_t C, bool need_shaping_input) {
    TrainingSet out;
    const std::size_t nx = in.embedded ? in.embedded_x.size() : in.ids.size(), ny = in.labels.size();
    // Shaping sample of a first training: the inputs as one array.
    if (need_shaping_input) {
        if (in.embedded) {
            out.shaping_input = stacked_rows(in.embedded_x);
        } else if (in.as_array) {
            out.shaping_input = *in.as_array;
        } else {
            std::vector<IdBatch> flat;
            for (const auto& b : in.ids) flat.push_back(flattened(b));
            out.shaping_input = padded_rows(flat, in.pad_token_id);
        }
    }
    // Samples or padded groups, each with its hard and smoothed labels.
    const bool grouped = in.batch_size && !in.embedded;
    if (grouped) {
        const std::int64_t bs = *in.batch_size;
        if (bs <= 0) throw ValueError("batch_size must be a positive integer");
        for (std::size_t start = 0; start < std::min(nx, ny); start += std::size_t(bs)) {
            const std::size_t end = std::min(start + std::size_t(bs), nx);
            Sample smp;
            std::ptrdiff_t W = 0;
            for (std::size_t i = start; i < end; ++i) W = std::max(W, in.ids[i].B * in.ids[i].S);
            smp.ids.B = std::ptrdiff_t(end - start);
            smp.ids.S = W;
            smp.ids.ids.assign(std::size_t(smp.ids.B * W), in.pad_token_id);
            for (std::size_t i = start; i < end; ++i)
                std::copy(in.ids[i].ids.begin(), in.ids[i].ids.end(),
                          smp.ids.ids.begin() + std::ptrdiff_t((i - start) * std::size_t(W)));
            std::vector<NdArray> group(in.labels.begin() + std::ptrdiff_t(start),
                                       in.labels.begin() + std::ptrdiff_t(std::min(start + std::size_t(bs), ny)));
            smp.y = labels_2d(stack(group));
            out.samples.push_back(std::move(smp));
        }
    } else {
        for (std::size_t i = 0; i < std::min(nx, ny); ++i) {
            Sample smp;
            if (in.embedded) {
                NdArray x = in.embedded_x[i];
                if (x.ndim() == 1) x.shape.insert(x.shape.begin(), 1);
                if (x.ndim() == 2) x.shape.insert(x.shape.begin(), 1);
                if (x.ndim() != 3) throw ValueError("embedded samples must have one to three axes");
                smp.embedded = std::move(x);
            } else {
                smp.ids = in.ids[i];
            }
            smp.y = labels_2d(in.labels[i]);
            out.samples.push_back(std::move(smp));
        }
    }
    for (auto& smp : out.samples) {
        smp.y_smooth = smooth_labels(smp.y);
        align_label_columns(smp.y, smp.y_smooth, C);
    }
    // The array the QVR score is taken of: the (grouped) inputs; inputs that do
    // not form one array are scored as their rows padded to one width.
    const std::size_t n_inputs = grouped ? out.samples.size() : nx;
    if (n_inputs == 0) return out;
    if (in.embedded) {
        out.qvr_input = in.as_array ? *in.as_array : stacked_rows(in.embedded_x);
        return out;
    }
    std::vector<IdBatch> rows;
    for (const auto& smp : out.samples) rows.push_back(smp.ids);
    bool same = true;
    for (const auto& b : rows) same = same && b.B == rows[0].B && b.S == rows[0].S;
    if (grouped && same) {
        NdArray q({std::ptrdiff_t(rows.size()), rows[0].B, rows[0].S});
        std::size_t k = 0;
        for (const auto& b : rows)
            for (auto v : b.ids) q.data[k++] = double(v);
        out.qvr_input = std::move(q);
    } else if (!grouped && in.as_array) {
        out.qvr_input = *in.as_array;
    } else {
        out.qvr_input = padded_rows(rows, in.pad_token_id);
    }
    return out;
}

}  // namespace vk::attention
