/*
 * Computes one TF-IDF row from a fitted scikit-learn vectoriser without calling its transform.
 * row() first checks that the settings are ones it can reproduce, then takes the vocabulary, idf
 * weights and tokens from the vectoriser and does the arithmetic here. An empty result leaves the
 * text to the vectoriser itself. Column names are cached between calls, keyed on the vocabulary
 * object.
 */
#include "core/host/tfidf_host.hpp"

#include <cmath>

#include "core/host/arrays.hpp"
#include "core/host/args.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace {

bool text_is(py::handle v, const char* want) {
    return PyUnicode_Check(v.ptr()) && py::reinterpret_borrow<py::str>(v).cast<std::string>() == want;
}

// Whether the vectoriser is scikit-learn's own with the weighting this code
// reproduces; its tokens may come from any of its analyzer settings.
bool plain_weighting(py::handle tf) {
    // The exact type is compared by name, so a subclass, which may override any step, is not
    // accepted.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(tf.ptr()));
    if (!text_is(type.attr("__module__"), "sklearn.feature_extraction.text") ||
        !text_is(type.attr("__qualname__"), "TfidfVectorizer"))
        return false;
    // Identity, not equality: a setting of 1 in place of True counts as unsupported.
    auto is = [&](const char* attr, PyObject* want) { return py::getattr(tf, attr, py::none()).ptr() == want; };
    static const py::object float64 = py::module_::import("numpy").attr("float64");
    return text_is(py::getattr(tf, "input", py::none()), "content") && is("binary", Py_False) &&
           text_is(py::getattr(tf, "norm", py::none()), "l2") && is("use_idf", Py_True) &&
           is("sublinear_tf", Py_False) && is("dtype", float64.ptr());
}

// Checks a vocabulary index before it is used to address the row or the names, as the dict is open
// to change by the host.
std::size_t column(py::handle index, std::size_t width) {
    const Py_ssize_t j = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (j == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (j < 0 || static_cast<std::size_t>(j) >= width) throw py::value_error("a vocabulary index lies beyond the idf weights");
    return static_cast<std::size_t>(j);
}

}  // namespace

std::optional<TextFeatures> SklearnTfidfRows::row(py::handle tf, const Value& text, std::size_t max_terms) {
    if (!text.text() || !plain_weighting(tf)) return std::nullopt;
    py::object vocab = py::getattr(tf, "vocabulary_", py::none());
    if (!PyDict_CheckExact(vocab.ptr())) return std::nullopt;  // not fitted: the vectoriser says so
    py::object idf, tokens;
    try {
        idf = tf.attr("idf_");
        tokens = tf.attr("build_analyzer")()(from_value(text));
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;  // the vectoriser's own road raises what it raises
    }
    const NdArray w = as_nd(idf, "idf_");
    const std::size_t width = w.size();
    // The names are rebuilt when the vocabulary is another object, has changed size, or no longer
    // matches the idf width.
    if (!(vocab_ && names_ && unwrap(vocab_).is(vocab) &&
          static_cast<std::size_t>(PyDict_Size(vocab.ptr())) == vocab_len_ && names_->size() == width)) {
        // Filled locally and stored only when complete, so an early return or a throw leaves the
        // old cache whole.
        auto names = std::make_shared<std::vector<std::string>>(width);
        for (auto kv : py::reinterpret_borrow<py::dict>(vocab)) {
            if (!PyUnicode_Check(kv.first.ptr())) return std::nullopt;
            (*names)[column(kv.second, width)] = utf8_pass(py::reinterpret_borrow<py::str>(kv.first));
        }
        names_ = std::move(names);
        vocab_ = wrap(vocab);
        vocab_len_ = static_cast<std::size_t>(PyDict_Size(vocab.ptr()));
    }
    // This reference keeps the names alive if Python code run by the token loop replaces the
    // cached ones.
    const std::shared_ptr<const std::vector<std::string>> names = names_;
    // Raw counts of the vocabulary's tokens, weighted by idf and scaled to unit
    // length, summed in column order as scikit-learn sums them.
    TextFeatures out;
    out.row.assign(width, 0.0);
    for (py::handle tok : py::reinterpret_borrow<py::iterable>(tokens)) {
        // A token outside the vocabulary gives null with no error set and is skipped; an
        // unhashable token sets one.
        PyObject* j = PyDict_GetItemWithError(vocab.ptr(), tok.ptr());
        if (j) out.row[column(j, width)] += 1.0;
        else if (PyErr_Occurred()) throw py::error_already_set();
    }
    double sq = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
        if (out.row[j] == 0.0) continue;
        // With counts 2 and 1 and weights 1.5 and 4, the row becomes 3 and 4, sq is 25, and
        // dividing by 5 gives 0.6 and 0.8.
        out.row[j] *= w.data[j];
        sq += out.row[j] * out.row[j];
    }
    // A text with no known token keeps its all-zero row, avoiding a division by zero.
    if (sq != 0.0) {
        const double norm = std::sqrt(sq);
        for (double& v : out.row) v = v == 0.0 ? v : v / norm;
    }
    // Terms come in column order, so max_terms keeps the first ones, not the heaviest.
    for (std::size_t j = 0; j < width && out.terms.size() < max_terms; ++j)
        if (out.row[j] > 0.0) out.terms.push_back((*names)[j]);
    return out;
}

}  // namespace vk::host
