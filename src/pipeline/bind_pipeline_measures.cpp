// The pipeline's measures for the host: the two cosine similarities of a query
// and a stored value, the QVR score and the anisotropy of a sample. Stored
// values come back in many forms (arrays, lists, printed arrays as text, arrays
// of such texts); their texts are read into numbers first, a stored pair (or a
// list of rows) is compared through its first element, and the numbers are
// compared in C++ (similarity.hpp, measures.hpp). The accelerated kernels serve
// when the companion module is present. The measures keep no state and take no
// lock.
#include <stdexcept>
#include <string>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/host/kit.hpp"
#include "core/number_text.hpp"
#include "core/opt.hpp"
#include "kernels/gradient.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/measures.hpp"
#include "pipeline/similarity.hpp"

namespace vk::pipeline::bind {

namespace {

// A number of the host (booleans and float subclasses included).
bool host_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

bool text_array(py::handle v) {
    if (!py::isinstance<py::array>(v)) return false;
    const char k = py::reinterpret_borrow<py::array>(v).dtype().kind();
    return k == 'U' || k == 'S';
}

NdArray vector_of(std::vector<double> v) {
    NdArray a;
    a.shape = {static_cast<std::ptrdiff_t>(v.size())};
    a.data = std::move(v);
    return a;
}

// The numbers of an operand held as text (a printed array) or as an array of
// texts (whose tokens "...", "NaN" and "null" are skipped; ValueError for any
// other token that is no number); nullopt for an operand of another kind.
std::optional<NdArray> read_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return vector_of(numbers_from_text(host::utf8_pass(py::str(v))));
    if (text_array(v)) {
        py::object items = v.attr("astype")("U").attr("ravel")().attr("tolist")();
        return vector_of(numbers_from_tokens(host::utf8_pass(py::str(" ").attr("join")(items))));
    }
    return std::nullopt;
}

// The numbers of an operand: its text read, anything else as the array
// facility makes it (TypeError or ValueError when it holds no numbers).
NdArray numbers(py::handle v, const char* what) {
    if (auto t = read_text(v)) return std::move(*t);
    return host::as_nd(v, what);
}

// A stored pair (or a list of rows) is compared through its first element, the
// stored input; a plain vector, a list of numbers, is compared whole.
py::handle stored_input(py::handle b) {
    if ((PyList_Check(b.ptr()) || PyTuple_Check(b.ptr())) && PySequence_Size(b.ptr()) > 0) {
        py::handle first = PyList_Check(b.ptr()) ? PyList_GET_ITEM(b.ptr(), 0) : PyTuple_GET_ITEM(b.ptr(), 0);
        if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr()) || PyUnicode_Check(first.ptr()) ||
            py::isinstance<py::array>(first))
            return first;
    }
    return b;
}

py::object kernel_result(const opt::KResult& r) {
    if (r.scalar) return py::float_(*r.scalar);
    if (r.arrays.size() == 1) return host::to_numpy(r.arrays.front());
    py::tuple t(r.arrays.size());
    for (std::size_t i = 0; i < r.arrays.size(); ++i) t[i] = host::to_numpy(r.arrays[i]);
    return t;
}

py::object similarity(const NdArray& a, const NdArray& b, double low) { return kernel_result(similarity_of(a, b, low)); }

// ---- sample conversion of the geometric measures

// The sample as the pipeline converts it: _safe_convert, else (after an
// ordinary error) _safe_to_2d_float, whose errors reach the caller; the native
// ones unless the host replaced them.
py::object converted(py::handle self, py::handle x) {
    py::object first = guarded([&] {
        py::object own = host_override(self, "_safe_convert");
        return own ? own(x) : safe_convert(x);
    }, [](const Failure&) { return py::object(); });
    if (first) return first;
    py::object robust = host_override(self, "_safe_to_2d_float");
    return robust ? robust(x) : safe_to_2d_float(x);
}

}  // namespace

py::object cosine_similarity(py::handle a, py::handle b) {
    std::optional<NdArray> ta = read_text(a), tb = read_text(b);
    if ((!tb && host_number(b)) || (!ta && host_number(a))) {
        io::print(kScalarSimilarityLine);
        return py::float_(0.0);
    }
    py::handle stored = tb ? b : stored_input(b);
    return host::or_fallback<py::object>("[!] Cant calculate cosine similarity: ", py::float_(0.0), [&] {
        NdArray y = tb ? std::move(*tb) : numbers(stored, "b");
        NdArray x = ta ? std::move(*ta) : host::as_nd(a, "a");
        return similarity(x, y, x.ndim() >= 2 && y.ndim() >= 2 ? 0.1 : 0.0);
    });
}

py::object cosine_robust_similarity(py::handle a, py::handle b) {
    if (host_number(b) || host_number(a)) {
        io::print(kScalarSimilarityLine);
        return py::float_(0.0);
    }
    std::optional<NdArray> tb = read_text(b);
    NdArray x = numbers(a, "a");
    NdArray y = tb ? std::move(*tb) : numbers(stored_input(b), "b");
    return similarity(x, y, 0.1);
}

namespace {

// The numbers of a sample the measures read (host errors as HostError).
NdArray sample_numbers(py::handle sample) {
    try {
        return host::as_nd(sample, "sample");
    } catch (py::error_already_set& e) {
        host::rethrow_host_error(e);
    }
}

}  // namespace

double qvr_encoder(py::handle self, py::handle x) {
    return qvr_of(self.cast<Pipeline&>(), [&] {
        try {
            return sample_numbers(converted(self, x));
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    });
}

py::object anisotropy_measurement(py::handle self, py::handle x) {
    Pipeline& p = self.cast<Pipeline&>();
    py::object sample = converted(self, x);
    std::optional<std::size_t> list_length;
    if (PyList_Check(sample.ptr())) list_length = py::len(sample);
    return kernel_result(anisotropy_of(p, [&] { return sample_numbers(sample); }, list_length));
}

void bind_measures(PipelineClass& c) {
    c.def("cosine_similarity", [](const Pipeline&, py::handle a, py::handle b) { return bind::cosine_similarity(a, b); },
          py::arg("a"), py::arg("b"),
          "The cosine similarity of a query and a stored value (a stored pair through its input); 0.0 for a "
          "number, a low score for operands that do not line up.");
    c.def("cosine_robust_similarity",
          [](const Pipeline&, py::handle a, py::handle b) { return bind::cosine_robust_similarity(a, b); },
          py::arg("a"), py::arg("b"),
          "The cosine similarity of two feature vectors; its errors reach the caller.");
    c.def("QVR_Encoder", [](py::object self, py::handle x) { return qvr_encoder(self, x); }, py::arg("x"),
          "The QVR score of a sample: ln(1 + |X|) * ln(1 + |grad X|), with its floor and fallbacks.");
    c.def("anisotropy_measurement", [](py::object self, py::handle x) { return anisotropy_measurement(self, x); }, py::arg("x"),
          "The anisotropy of a sample: the spread of its gradient magnitudes over their mean.");
}

}  // namespace vk::pipeline::bind
