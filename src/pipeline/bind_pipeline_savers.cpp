// The prediction memory's savers on the host pipeline object (their
// decisions in memory_savers.cpp) and the signature of the pipeline's classes
// an answer is saved under, with what it reads of the object: the class count
// and the texts of its label maps.
#include <algorithm>
#include <string>
#include <vector>

#include "core/host/kit.hpp"
#include "core/host/overrides.hpp"
#include "pipeline/answer_signature.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "pipeline/bind_pipeline_memory.hpp"

namespace vk::pipeline::bind {

namespace {

// The sorted (repr(key), repr(value)) pairs of a mapping, as the repr of
// their list; "None" for anything that is no mapping. The pairs are ordered as
// the host orders tuples of texts: by code point, which is the order of their
// UTF-8 bytes.
std::string mapping_text(py::handle m) {
    if (!m || !PyDict_Check(m.ptr())) return "None";
    struct Pair {
        std::string key_text, value_text;
        py::object key, value;
    };
    std::vector<Pair> pairs;
    for (auto kv : py::reinterpret_borrow<py::dict>(m)) {
        py::object k = py::repr(kv.first), v = py::repr(kv.second);
        pairs.push_back({host::utf8_pass(k), host::utf8_pass(v), std::move(k), std::move(v)});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return a.key_text != b.key_text ? a.key_text < b.key_text : a.value_text < b.value_text;
    });
    py::list sorted(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        sorted[i] = py::make_tuple(std::move(pairs[i].key), std::move(pairs[i].value));
    return host::repr(sorted);
}

void save(py::handle self, Gate kind, py::handle x, py::handle x2, py::handle out) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    save_answer(*host_memory(self, p), kind, item(x), item(x2), item(out));
}

}  // namespace

std::int64_t class_count_now(Pipeline& p) {
    const ModelClasses mc = p.model_classes();
    if (!mc.needs_host && mc.count) return *mc.count;
    return num_classes(p, py::none(), py::none());
}

py::object pipeline_attr(py::handle self, const char* name) {
    PyTypeObject* t = Py_TYPE(self.ptr());
    py::str key(name);
    if (t->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(t, key.ptr())) {
        PyObject* dict = host::instance_dict(self);
        if (!dict || !PyDict_Check(dict)) return {};
        PyObject* v = PyDict_GetItemWithError(dict, key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object();
    }
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(self.ptr(), key.ptr(), &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : py::object();
}

std::string answer_signature(py::handle self, Pipeline& p, const char* road) {
    // An answer the host stored by hand (outside every road) is the host's
    // lesson: it serves every road, in this process and the next.
    // The road and the learned-state mark: an answer serves again only the road
    // that gave it, while the models, vocabulary and lessons are as they were.
    SignatureParts parts;
    parts.road = road ? road : AnswerRoad::current();
    parts.classes = class_count_now(p);
    parts.reverse_map = mapping_text(pipeline_attr(self, "reverse_map"));
    parts.label_map = mapping_text(pipeline_attr(self, "label_map"));
    parts.state = p.corrections->state_mark.load();
    return pipeline::answer_signature(parts);
}

void save_predictions(py::handle self, py::handle x, py::handle x2, py::handle out) { save(self, Gate::memory, x, x2, out); }
void save_probabilities(py::handle self, py::handle x, py::handle x2, py::handle probs) {
    save(self, Gate::probability, x, x2, probs);
}

void bind_savers(PipelineClass& c) {
    c.def("modular_prediction_saving",
          [](py::object self, py::handle X, py::handle X2, py::handle output) { save_predictions(self, X, X2, output); },
          py::arg("X"), py::arg("X2"), py::arg("output"),
          "Keeps the latest prediction for token ids X and feature rows X2 in the memory and stores the memory.");
    c.def("modular_probability_saving",
          [](py::object self, py::handle X, py::handle X2, py::handle prob) { save_probabilities(self, X, X2, prob); },
          py::arg("X"), py::arg("X2"), py::arg("prob"),
          "Keeps the latest class probabilities for token ids X and feature rows X2 in the memory and stores the "
          "memory.");
}

}  // namespace vk::pipeline::bind
