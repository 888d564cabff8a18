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
#include "core/opt.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/calibrate.hpp"
#include "pipeline/calibrate_attention.hpp"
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

// The pipeline's anisotropy of one row's attention.
double anisotropy_of(py::handle self, py::handle x) {
    py::object a = own_or_host(self, "anisotropy_measurement", [&] { return anisotropy_measurement(self, x); }, x);
    return host::float_like(a, "anisotropy");
}

RowAttention attention_of(py::handle self, py::handle entry, double th) {
    const double a = anisotropy_of(self, entry);
    return entry_attention(host::as_nd(entry, "attention weights"), a, th);
}

}  // namespace

py::object calibrate_probs(py::handle self, py::handle probs, py::handle target_preds, py::handle attn) {
    Pipeline& p = self.cast<Pipeline&>();
    NdArray calibrated = host::as_nd(probs, "probs");
    std::vector<std::int64_t> targets;
    try {
        targets = target_list(target_preds);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C, exits and other BaseExceptions pass
        io::print("[!] target_preds could not be coerced to int array: type=" +
                  py::str(py::type::of(target_preds)).cast<std::string>() + " error=" +
                  py::str(e.value()).cast<std::string>());
        return host::to_numpy(calibrated);
    }
    const double th = p.confidence_threshold();
    const std::size_t attn_len = attn.is_none() ? 0 : py::len(attn);
    const std::vector<RowAttention> rows = rows_attention(
        targets.size(), attn_len, th, [&](std::size_t k) { return anisotropy_of(self, attn[py::int_(k)]); },
        [&](std::size_t k) { return host::as_nd(attn[py::int_(k)], "attention weights"); });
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
    if (attn.is_none()) return std::vector<RowAttention>(rows.size(), no_attention(th));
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
    if (NdArray::count(shape) == 0) return std::nullopt;
    return host::nogil([&] { return block_attention_rows(b.view.data, entries, shape, rows, th); });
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
