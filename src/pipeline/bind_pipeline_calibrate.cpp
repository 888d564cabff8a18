// Probability calibration for the host: _calibrate_probs (per-row rescaling of
// the class another model predicted, by what the attention says of the row,
// and the pipeline's temperature from the same quantities) and _softmax at that
// temperature. The arithmetic runs in C++ (calibrate.hpp); the attention's
// anisotropy is the pipeline's own measure, asked once per row.
#include <cmath>
#include <exception>
#include <string>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/interrupt.hpp"
#include "core/opt.hpp"
#include "kernels/pool.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/calibrate.hpp"
#include "pipeline/measures.hpp"

namespace vk::pipeline::bind {

namespace {

// The targets as a flat list of whole numbers, each as int() takes it (texts
// of whole numbers read, fractions truncated, booleans as 1 and 0).
std::vector<std::int64_t> target_list(py::handle target_preds) {
    py::object flat;
    if (PyList_Check(target_preds.ptr()) || PyTuple_Check(target_preds.ptr())) flat = host::flatten_nested(target_preds);
    else flat = py::module_::import("numpy").attr("asarray")(target_preds).attr("ravel")().attr("tolist")();
    std::vector<std::int64_t> out;
    for (py::handle v : flat) {
        PyObject* i = PyNumber_Long(v.ptr());
        if (!i) throw py::error_already_set();
        out.push_back(py::reinterpret_steal<py::int_>(i).cast<std::int64_t>());
    }
    return out;
}

double pstd(const NdArray& a) {
    if (a.data.empty()) return std::nan("");
    double m = 0.0;
    for (double v : a.data) m += v;
    m /= static_cast<double>(a.size());
    double s = 0.0;
    for (double v : a.data) s += (v - m) * (v - m);
    return std::sqrt(s / static_cast<double>(a.size()));
}

// The pipeline's anisotropy of one row's attention.
double anisotropy_of(py::handle self, py::handle x) {
    py::object a = own_or_host(self, "anisotropy_measurement", [&] { return anisotropy_measurement(self, x); }, x);
    return host::float_like(a, "anisotropy");
}

// A row's attention when it has none (an empty one alike).
RowAttention no_attention(double th) {
    RowAttention r;
    r.anisotropy = 1e-5;
    r.quality = {th};
    r.tolvic = 1.0 - th + 1e-5;
    return r;
}

// A row's attention from its own entry of the attention weights.
RowAttention attention_of(py::handle self, py::handle entry, double th) {
    RowAttention r;
    r.anisotropy = anisotropy_of(self, entry);
    NdArray e = host::as_nd(entry, "attention weights");
    r.quality = {e.data.empty() ? th : pstd(e)};
    r.tolvic = th + r.quality[0] * r.anisotropy;
    return r;
}

}  // namespace

py::object calibrate_probs(py::handle self, py::handle probs, py::handle target_preds, py::handle attn) {
    Pipeline& p = self.cast<Pipeline&>();
    NdArray calibrated = host::as_nd(probs, "probs");
    std::vector<std::int64_t> targets;
    try {
        targets = target_list(target_preds);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
        io::print("[!] target_preds could not be coerced to int array: type=" +
                  py::str(py::type::of(target_preds)).cast<std::string>() + " error=" +
                  py::str(e.value()).cast<std::string>());
        return host::to_numpy(calibrated);
    }
    const double th = p.confidence_threshold();
    const std::size_t attn_len = attn.is_none() ? 0 : py::len(attn);
    std::vector<RowAttention> rows(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        RowAttention& r = rows[i];
        if (attn_len == 0) {
            r = no_attention(th);
        } else if (i < attn_len) {
            r = attention_of(self, attn[py::int_(i)], th);
        } else {
            r.anisotropy = anisotropy_of(self, attn[py::int_(0)]);
            NdArray last = host::as_nd(attn[py::int_(attn_len - 1)], "attention weights");
            double s = 0.0;
            for (double& v : last.data) {
                v = 1.0 / (1.0 + std::exp(-v));
                s += v;
            }
            r.quality = last.data.size() == 1 ? std::vector<double>{last.data[0]} : last.data;
            r.tolvic = 1.0 - s / static_cast<double>(last.data.size()) + 1e-5;
        }
    }
    std::optional<double> temp = host::nogil([&] { return calibrate_rows(calibrated, targets, rows); });
    if (targets.empty()) p.settings.temperature.set(1.0);
    else if (temp) p.settings.temperature.set(*temp);
    return host::to_numpy(calibrated);
}

void calibrate_row(Pipeline& p, std::vector<double>& row, std::int64_t target, const RowAttention& attention) {
    NdArray calibrated;
    calibrated.shape = {1, static_cast<std::ptrdiff_t>(row.size())};
    calibrated.data = std::move(row);
    const std::vector<RowAttention> rows{attention};
    const std::vector<std::int64_t> targets{target};
    std::optional<double> temp = calibrate_rows(calibrated, targets, rows);
    if (temp) p.settings.temperature.set(*temp);
    row = std::move(calibrated.data);
}

void calibrate_row(py::handle self, Pipeline& p, std::vector<double>& row, std::int64_t target, py::handle entry) {
    const double th = p.confidence_threshold();
    calibrate_row(p, row, target, entry.is_none() ? no_attention(th) : attention_of(self, entry, th));
}

std::optional<std::vector<RowAttention>> block_attention(py::handle self, Pipeline& p, py::handle attn,
                                                         const std::vector<std::int64_t>& rows) {
    // The measure is the pipeline's own only while neither it nor its
    // conversion was replaced and no accelerator module computes it.
    if (opt::available() || host_override(self, "anisotropy_measurement") || host_override(self, "_safe_convert"))
        return std::nullopt;
    const double th = p.confidence_threshold();
    std::vector<RowAttention> out(rows.size());
    if (attn.is_none()) {
        for (RowAttention& r : out) r = no_attention(th);
        return out;
    }
    if (!py::isinstance<py::array>(attn)) return std::nullopt;
    py::array block = py::reinterpret_borrow<py::array>(attn);
    if (!block.dtype().is(py::dtype::of<double>()) || block.ndim() < 2) return std::nullopt;
    // An entry as the measure converts it: its axes of length 1 dropped, a
    // vector read as a column. An entry that leaves no axis (or no values)
    // goes the host's way.
    std::vector<std::ptrdiff_t> shape;
    for (py::ssize_t d = 1; d < block.ndim(); ++d)
        if (block.shape(d) != 1) shape.push_back(block.shape(d));
    if (shape.empty()) return std::nullopt;
    if (shape.size() == 1) shape.push_back(1);
    host::BorrowedNd b = host::borrow_nd(block, "attention weights");
    const auto entries = static_cast<std::int64_t>(b.view.shape[0]);
    const std::size_t size = NdArray::count(shape);
    if (size == 0) return std::nullopt;
    auto entry_of = [&](std::int64_t k) {
        return NdView(b.view.data + static_cast<std::size_t>(k) * size, shape).copy();
    };
    host::nogil([&] {
        vk::check_interrupt();
        // The entries on the compute pool; an entry whose measure needs its
        // fallbacks (which may print) is measured after, in order.
        std::vector<char> later(rows.size(), 0);
        std::vector<std::exception_ptr> failed(rows.size());
        pool::for_each(static_cast<std::ptrdiff_t>(rows.size()), [&](std::ptrdiff_t j) {
            const auto i = static_cast<std::size_t>(j);
            try {
                const std::int64_t k = rows[i];
                if (k < 0 || k >= entries) {
                    out[i] = no_attention(th);
                    return;
                }
                const NdArray entry = entry_of(k);
                std::optional<double> a = anisotropy_from_magnitudes(entry, th);
                if (!a) {
                    later[i] = 1;
                    return;
                }
                RowAttention& r = out[i];
                r.anisotropy = *a;
                r.quality = {pstd(entry)};
                r.tolvic = th + r.quality[0] * r.anisotropy;
            } catch (...) {
                failed[i] = std::current_exception();
            }
        });
        for (const std::exception_ptr& e : failed)
            if (e) std::rethrow_exception(e);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!later[i]) continue;
            const NdArray entry = entry_of(rows[i]);
            RowAttention& r = out[i];
            r.anisotropy = anisotropy_score(entry, th);
            r.quality = {pstd(entry)};
            r.tolvic = th + r.quality[0] * r.anisotropy;
        }
        return 0;
    });
    return out;
}

void bind_calibration(PipelineClass& c) {
    c.def("_calibrate_probs",
          [](py::object self, py::handle probs, py::handle target_preds, py::handle attn_weights, py::handle input_ids) {
              (void)input_ids;
              return bind::calibrate_probs(self, probs, target_preds, attn_weights);
          },
          py::arg("probs"), py::arg("target_preds"), py::arg("attn_weights"), py::arg("input_ids"),
          "Probability rows with each target class rescaled by what the attention says of its row and renormalised; "
          "sets the pipeline's temperature.");
    c.def("_softmax", [](Pipeline& p, py::handle x) {
        const double t = p.settings.temperature.get();
        NdArray a = host::as_nd(x, "x");
        return host::to_numpy(host::nogil([&] { return temperature_softmax(a, t); }));
    }, py::arg("x"), "The softmax of x / temperature along the second axis (a vector: over all its entries).");
}

}  // namespace vk::pipeline::bind
