// What a restarted process needs to predict as the pipeline did, beside the
// models' weights that the store keeps anyway: the word vocabulary (the
// attention classifier's token ids), the TF-IDF vectoriser (the dense
// network's columns), the dense networks themselves (model3 and mlp, in their
// binary form), the label maps (reverse_map, label_map), the thresholds the
// calibration reads and the lessons of corrections. The store writes
// them as members of its weight snapshot and hands them back at the weight
// load (pipeline link: prediction_state / restore_prediction_state).
// The pipeline's own parts are read and put back in plain C++
// (stored_state.cpp: own_state_parts, restore_own_parts); here the maps and
// label bins the host holds join them.
//
// A restore reads and checks every member before it assigns the first, so a
// damaged snapshot changes nothing; members that are absent (a snapshot of an
// older version) leave their part of the pipeline as it is.
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/host/kit.hpp"
#include "kernels/tfidf.hpp"
#include "models/mlp.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/stored_state.hpp"

namespace vk::pipeline::bind {

namespace {

using Tree = nlohmann::ordered_json;

// A label or class index as JSON: None, booleans, integers, floats and texts;
// nullopt for any other host value (the map is then not stored).
std::optional<Tree> plain(py::handle v) {
    if (v.is_none()) return Tree(nullptr);
    if (PyBool_Check(v.ptr())) return Tree(v.ptr() == Py_True);
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow) return std::nullopt;
        return Tree(static_cast<std::int64_t>(n));
    }
    if (PyFloat_Check(v.ptr())) return Tree(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!s) {
            PyErr_Clear();  // lone surrogates: no JSON text
            return std::nullopt;
        }
        return Tree(std::string(s, static_cast<std::size_t>(n)));
    }
    return std::nullopt;
}
// A host mapping as a list of [key, value] pairs in its order; nullopt when it
// is no dict or holds values JSON cannot keep.
std::optional<Tree> pairs_of(py::handle m) {
    if (!PyDict_Check(m.ptr())) return std::nullopt;
    Tree out = Tree::array();
    for (auto kv : py::reinterpret_borrow<py::dict>(m)) {
        auto k = plain(kv.first), v = plain(kv.second);
        if (!k || !v) return std::nullopt;
        out.push_back(Tree::array({*k, *v}));
    }
    return out;
}
py::dict dict_of(const std::vector<std::pair<Value, Value>>& pairs) {
    py::dict out;
    for (const auto& [k, v] : pairs) out[host::from_value(k)] = host::from_value(v);
    return out;
}

}  // namespace

// The cache's label bins as [[label, low, high], ...] in their order; nullopt
// when there are none or they are not text labels with two finite numbers.
static std::optional<Tree> stored_bins(py::handle self) {
    py::object cache = py::getattr(self, "cache", py::none());
    if (!PyDict_Check(cache.ptr())) return std::nullopt;
    PyObject* bins = PyDict_GetItemString(cache.ptr(), "label_bins");
    if (!bins || !PyDict_Check(bins)) return std::nullopt;
    Tree out = Tree::array();
    for (auto [label, range] : py::reinterpret_borrow<py::dict>(bins)) {
        if (!PyUnicode_Check(label.ptr()) || !PySequence_Check(range.ptr()) || py::len(range) != 2) return std::nullopt;
        double low, high;
        try {
            low = host::float_like(range[py::int_(0)], "low");
            high = host::float_like(range[py::int_(1)], "high");
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!std::isfinite(low) || !std::isfinite(high)) return std::nullopt;
        const std::string name = host::utf8_pass(py::reinterpret_borrow<py::str>(label));
        out.push_back(Tree::array({Tree(name), Tree(low), Tree(high)}));
    }
    return out;
}

std::string prediction_state(py::handle self, Pipeline& p) {
    host::SharedLock held(p);
    StateParts parts = host::nogil([&] {
        return own_state_parts(p, [](const Value& label) { return host::with_gil([&] { return plain(host::from_value(label)); }); });
    });
    parts.reverse_map = pairs_of(py::getattr(self, "reverse_map", py::none()));
    parts.label_map = pairs_of(py::getattr(self, "label_map", py::none()));
    parts.label_bins = stored_bins(self);
    return stored_state_text(parts);
}

void restore_prediction_state(py::handle self, Pipeline& p, const std::string& object_text) {
    auto own_tfidf = p.parts.tfidf.model();
    StoredState st = host::nogil([&] { return read_stored_state(object_text, own_tfidf.get()); });
    std::optional<py::dict> label_bins, reverse_map, label_map;
    if (st.label_bins) {
        label_bins.emplace();
        for (const auto& [label, low, high] : *st.label_bins) (*label_bins)[py::str(label)] = py::make_tuple(low, high);
    }
    if (st.reverse_map) reverse_map = dict_of(*st.reverse_map);
    if (st.label_map) label_map = dict_of(*st.label_map);

    host::ExclusiveLock held(p);
    for (auto [slot, network] : host::nogil([&] { return restore_own_parts(p, st); })) set_slot(*slot, py::cast(network));
    if (reverse_map) py::setattr(self, "reverse_map", *reverse_map);
    if (label_map) py::setattr(self, "label_map", *label_map);
    if (label_bins) {
        py::object cache = py::getattr(self, "cache", py::none());
        if (PyDict_Check(cache.ptr())) cache["label_bins"] = *label_bins;
    }
}

}  // namespace vk::pipeline::bind
