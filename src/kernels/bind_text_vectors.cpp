// The text-vector support types the pipeline holds: its TF-IDF vectoriser
// (_TfidfVectorizer, with the sparse rows it gives, _TfidfRows) and its
// standard scaler (_StandardScaler), with the host API of their scikit-learn
// counterparts that the system uses.
#include <memory>

#include "core/host/kit.hpp"
#include "core/host/texts.hpp"
#include "core/host/typed.hpp"
#include "kernels/scaler.hpp"
#include "kernels/tfidf.hpp"

namespace py = pybind11;
using namespace vk;
using text::SparseRows;
using text::StandardScaler;
using text::TfidfVectorizer;

namespace {

using RowsPtr = std::shared_ptr<SparseRows>;

std::optional<std::int64_t> max_features_arg(py::handle v) {
    // None becomes nullopt here, and the max_features getter turns nullopt back into None.
    if (v.is_none()) return std::nullopt;
    // Python's bool is a subclass of int, so it has to be refused explicitly before the index
    // check, which would take True as 1. The index check also admits integer types other than int,
    // such as numpy's.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        throw ValueError("The 'max_features' parameter of TfidfVectorizer must be an int in the range [1, inf) or None. Got " +
                         host::repr(v) + " instead.");
    return host::int_saturating(v, "max_features");
}

// The rows as a fresh dense array, written in place into numpy's zeroed buffer.
py::array_t<double> dense(const SparseRows& r) {
    py::array_t<double> out = py::module_::import("numpy").attr("zeros")(py::make_tuple(r.rows, r.cols));
    double* p = out.mutable_data();
    // The data pointer is taken before this section starts, so the lambda itself touches no Python
    // object. The returned 0 is a dummy that nobody reads.
    host::nogil([&] {
        r.scatter(p);
        return 0;
    });
    return out;
}

// A 2-D float64 matrix; the scaler refuses other ranks as the reference does.
Mat matrix_arg(py::handle x) {
    NdArray a = host::as_nd(x, "X");
    if (a.ndim() != 2) {
        // The pointer stays null for three or more dimensions, and that picks the message: a 3-D
        // array is reported as "dim 3", while a scalar or 1-D array gets the hint to reshape.
        const char* got = a.ndim() == 0 ? "scalar array" : a.ndim() == 1 ? "1D array" : nullptr;
        if (!got) throw ValueError("Found array with dim " + std::to_string(a.ndim()) + ". StandardScaler expected <= 2.");
        throw ValueError(std::string("Expected 2D array, got ") + got +
                         " instead. Reshape your data either using array.reshape(-1, 1) if your data has a single "
                         "feature or array.reshape(1, -1) if it contains a single sample.");
    }
    return a.as_matrix();
}

// Hands back the reference it was given, without a copy, so the argument must outlive the use of
// the result. The argument is evaluated before the check, which means that a getter called in it
// also runs on an unfitted object.
template <class T> const T& fitted_or(const T& v, bool fitted, const char* cls, const char* attr) {
    if (!fitted) throw no_attribute(cls, attr);
    return v;
}

}  // namespace

VK_BIND_SUPPORT(_TfidfRows) {
    py::class_<SparseRows, RowsPtr> c(m, "_TfidfRows", "TF-IDF rows of a batch of texts, kept sparse.");
    c.def("toarray", [](const SparseRows& r) { return dense(r); }, "The rows as a dense float64 array.");
    c.def("todense", [](const SparseRows& r) { return dense(r); }, "The rows as a dense float64 array.");
    // The third parameter, copy, is accepted because numpy may pass it, but it is not read: dense
    // builds a new array on each call. Asking for a dtype goes through astype on top of that.
    c.def("__array__", [](const SparseRows& r, py::handle dtype, py::handle) {
        py::object a = dense(r);
        return dtype.is_none() ? a : a.attr("astype")(dtype);
    }, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    c.def_property_readonly("shape", [](const SparseRows& r) { return py::make_tuple(r.rows, r.cols); });
    c.def_property_readonly("nnz", [](const SparseRows& r) { return r.data.size(); });
    c.def("__repr__", [](const SparseRows& r) {
        return "<" + std::to_string(r.rows) + "x" + std::to_string(r.cols) + " TF-IDF rows with " +
               std::to_string(r.data.size()) + " stored elements>";
    });
}

VK_BIND_SUPPORT(_TfidfVectorizer) {
    py::class_<TfidfVectorizer, std::shared_ptr<TfidfVectorizer>> c(
        m, "_TfidfVectorizer", "The pipeline's TF-IDF vectoriser: lower-cased word tokens, smooth idf, unit-length rows.");
    c.def(py::init([](py::handle max_features) { return std::make_shared<TfidfVectorizer>(max_features_arg(max_features)); }),
          py::arg("max_features") = py::none());
    c.def_property(
        "max_features",
        [](const TfidfVectorizer& v) -> py::object {
            auto mf = v.max_features();
            return mf ? py::object(py::int_(*mf)) : py::object(py::none());
        },
        [](TfidfVectorizer& v, py::handle mf) {
            // The value is checked before the exclusive section, so a refused one throws with the
            // vectoriser unchanged.
            auto x = max_features_arg(mf);
            host::exclusive(v, [&] { v.set_max_features(x); });
        });
    // self is taken as a py::object so that the same Python object can be returned, which lets
    // calls be chained as in fit(docs).transform(docs).
    c.def("fit", [](py::object self, py::handle docs, py::handle) {
        auto& v = self.cast<TfidfVectorizer&>();
        // The Python documents are turned into C++ strings first, so the exclusive section that
        // follows works on plain data and a bad document throws before the old fit is touched.
        std::vector<std::string> texts = host::lowered_documents(docs);
        host::exclusive(v, [&] { v.fit(texts); });
        return self;
    }, py::arg("raw_documents"), py::arg("y") = py::none(), "Learns the vocabulary and idf of the texts; returns self.");
    c.def("fit_transform", [](TfidfVectorizer& v, py::handle docs, py::handle) {
        std::vector<std::string> texts = host::lowered_documents(docs);
        // Learning and building the rows share one exclusive section, so no other fit can replace
        // the vocabulary between the two.
        return std::make_shared<SparseRows>(host::exclusive(v, [&] { return v.fit_transform(texts); }));
    }, py::arg("raw_documents"), py::arg("y") = py::none(), "Fits on the texts and returns their rows.");
    c.def("transform", [](TfidfVectorizer& v, py::handle docs) {
        std::vector<std::string> texts = host::lowered_documents(docs);
        // Transforming uses shared access, as do the fitted getters below, while the fits and the
        // max_features setter take exclusive access.
        return std::make_shared<SparseRows>(host::shared(v, [&] { return v.transform(texts); }));
    }, py::arg("raw_documents"), "The rows of the texts under the latest fit's vocabulary.");
    c.def("get_feature_names_out", [](TfidfVectorizer& v, py::handle) {
        // The lock is held until the lambda returns, since the terms are walked in place while the
        // list is built.
        host::SharedLock lk(v);
        if (!v.fitted()) throw ValueError("The TF-IDF vectorizer is not fitted");
        py::list names;
        for (const auto& t : v.terms()) names.append(host::str_from_pass(t));
        // The object dtype keeps the entries as Python strings; left to itself, numpy would choose
        // a fixed-width string type sized for the longest term.
        return py::module_::import("numpy").attr("array")(names, py::arg("dtype") = py::module_::import("builtins").attr("object"));
    }, py::arg("input_features") = py::none(), "The vocabulary's terms in column order.");
    c.def_property_readonly("vocabulary_", [](TfidfVectorizer& v) {
        host::SharedLock lk(v);
        if (!v.fitted()) throw no_attribute("_TfidfVectorizer", "vocabulary_");
        py::dict out;
        const auto& terms = v.terms();
        // A term's position is its column, so terms "cat", "dog" give {"cat": 0, "dog": 1}.
        for (std::size_t j = 0; j < terms.size(); ++j) out[host::str_from_pass(terms[j])] = py::int_(j);
        return out;
    }, "Term -> column of the latest fit.");
    c.def_property_readonly("idf_", [](TfidfVectorizer& v) {
        host::SharedLock lk(v);
        if (!v.fitted()) throw no_attribute("_TfidfVectorizer", "idf_");
        const auto& idf = v.idf();
        // Wrapping the map in Vec copies the weights while the lock is held, so the array handed
        // out does not point into storage that a later fit may replace.
        return host::to_numpy(Vec(Eigen::Map<const Vec>(idf.data(), static_cast<Eigen::Index>(idf.size()))));
    }, "The idf weight of each column.");
}

VK_BIND_SUPPORT(_StandardScaler) {
    py::class_<StandardScaler, std::shared_ptr<StandardScaler>> c(
        m, "_StandardScaler", "The pipeline's standard scaler: per-column mean and population variance.");
    c.def(py::init([] { return std::make_shared<StandardScaler>(); }));
    c.def("fit", [](py::object self, py::handle X, py::handle) {
        auto& s = self.cast<StandardScaler&>();
        Mat x = matrix_arg(X);
        host::exclusive(s, [&] { s.fit(x); });
        return self;
    }, py::arg("X"), py::arg("y") = py::none(), "Learns the columns' mean, variance and scale; returns self.");
    c.def("fit_transform", [](StandardScaler& s, py::handle X, py::handle) {
        Mat x = matrix_arg(X);
        // Fit and transform run in one exclusive section, so the rows are scaled by the statistics
        // they have just produced. The conversion to numpy happens after the section has ended.
        return host::to_numpy(host::exclusive(s, [&] {
            s.fit(x);
            return s.transform(x);
        }));
    }, py::arg("X"), py::arg("y") = py::none(), "Fits on the rows and returns them scaled.");
    c.def("transform", [](StandardScaler& s, py::handle X) {
        Mat x = matrix_arg(X);
        return host::to_numpy(host::shared(s, [&] { return s.transform(x); }));
    }, py::arg("X"), "(X - mean_) / scale_.");
    c.def("inverse_transform", [](StandardScaler& s, py::handle X) {
        Mat x = matrix_arg(X);
        return host::to_numpy(host::shared(s, [&] { return s.inverse_transform(x); }));
    }, py::arg("X"), "X * scale_ + mean_.");
    // The outer lambda may hold c by reference because it runs only during registration. The
    // getter it registers outlives this function, so it captures the name pointer and the member
    // pointer by value; the names passed are string literals and stay valid.
    auto vec_attr = [&c](const char* name, const Vec& (StandardScaler::*get)() const) {
        c.def_property_readonly(name, [name, get](StandardScaler& s) {
            host::SharedLock lk(s);
            return host::to_numpy(fitted_or((s.*get)(), s.fitted(), "_StandardScaler", name));
        });
    };
    vec_attr("mean_", &StandardScaler::mean);
    vec_attr("var_", &StandardScaler::var);
    vec_attr("scale_", &StandardScaler::scale);
    c.def_property_readonly("n_samples_seen_", [](StandardScaler& s) -> py::object {
        host::SharedLock lk(s);
        const auto& seen = fitted_or(s.samples_seen(), s.fitted(), "_StandardScaler", "n_samples_seen_");
        bool same = true;
        // Counts that agree across columns collapse to one int: {5, 5, 5} gives 5, but {5, 4, 5}
        // gives an int64 array of all three.
        for (auto n : seen) same = same && n == seen.front();
        if (same) return py::int_(seen.front());
        // Built from a pointer without a base object, the array copies the counts and does not
        // depend on the scaler's storage once the lock is gone.
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(seen.size()), seen.data());
    });
    c.def_property_readonly("n_features_in_", [](StandardScaler& s) {
        host::SharedLock lk(s);
        return fitted_or(s.features(), s.fitted(), "_StandardScaler", "n_features_in_");
    });
}
