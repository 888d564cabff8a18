// The prediction memory's savers: modular_prediction_saving keeps the latest
// prediction pair under "TW" (token ids) and "MW" (feature rows),
// modular_probability_saving the latest probability pair under "TP" and "MP";
// each then writes the whole memory through the model store under the
// pipeline's memory name. A pair the memory gates could not read (ragged,
// empty or not finite) is refused with a line and nothing changes. They hold the pipeline lock, as the gates that read
// and prune the same memory do.
//
// Beside each pair they record under "answer_labels" the signature of the
// classes the answer was given under (class count and labels), the road that
// gave it and the mark of the learned state, so that the gates never hand an
// answer to a pipeline that numbers its classes otherwise (another pipeline
// sharing the memory name, or this one after new labels), to another road, or
// after the models learned something since.
#include <algorithm>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/memory_entry.hpp"
#include "core/host/overrides.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "pipeline/answer_signature.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "store/model_storage.hpp"

namespace vk::pipeline::bind {

namespace {

struct Saver {
    const char* input_key;    // token ids
    const char* feature_key;  // feature rows
    const char* model_type;
    const char* added_line;
    const char* failure_prefix;
    bool print_before_save;
};
constexpr Saver kPredictions{"TW", "MW", "prediction", "🚀 Memory Prediction Added!", "[!] Cant save model memory: ",
                             true};
constexpr Saver kProbabilities{"TP", "MP", "probs", "🚀 Memory Probability Added!", "[!] Failed to save memory: ",
                               false};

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

// The pipeline's memory as a dictionary: None becomes an empty one, any other
// kind is announced and replaced by an empty one.
py::object memory_dict(py::handle self) {
    py::object memory = pipeline_attr(self, "memory");
    if (!memory) memory = self.attr("memory");
    if (PyDict_Check(memory.ptr())) return memory;
    if (!memory.is_none()) {
        io::print("[!] Warning: memory was " + host::type_name(memory) + ", converting to dict");
        if (py::isinstance<py::array>(memory))
            io::print("[!] Converting memory from array to dict, old shape: " + host::repr(memory.attr("shape")));
    }
    py::dict fresh;
    py::setattr(self, "memory", fresh);
    return fresh;
}

// Whether the store is the library's own, its saver not replaced on the object.
bool own_store(py::handle storage) {
    if (Py_TYPE(storage.ptr()) != reinterpret_cast<PyTypeObject*>(py::type::of<store::ModelStorage>().ptr())) return false;
    PyObject* dict = host::instance_dict(storage);
    return !dict || !PyDict_Check(dict) || !PyDict_GetItemString(dict, "save_model_dict");
}

void save(py::handle self, const Saver& s, py::handle x, py::handle x2, py::handle out) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::object name = pipeline_attr(self, "memory_name");
    if (!name) name = self.attr("memory_name");
    py::object ids = host::sanitize_for_storage(x), rows = host::sanitize_for_storage(x2),
               output = host::sanitize_for_storage(out);
    py::tuple input_entry = py::make_tuple(ids, output), feature_entry = py::make_tuple(rows, output);
    // An entry the gates could not read is refused before the memory changes.
    for (auto [key, entry] : {std::pair{s.input_key, &input_entry}, std::pair{s.feature_key, &feature_entry}}) {
        if (std::optional<std::string> why = host::memory_entry_fault(py::str(key), *entry)) {
            io::print(std::string(s.failure_prefix) + "entry '" + key + "' refused: " + *why);
            return;
        }
    }
    py::object memory = memory_dict(self);
    memory[py::str(s.input_key)] = input_entry;
    memory[py::str(s.feature_key)] = feature_entry;
    py::object guard = py::reinterpret_borrow<py::dict>(memory).contains(kAnswerLabelsKey)
                           ? py::object(memory[kAnswerLabelsKey])
                           : py::object(py::none());
    py::dict labels = PyDict_Check(guard.ptr()) ? py::dict(guard) : py::dict();
    const py::str signature(answer_signature(self, p));
    labels[py::str(s.input_key)] = signature;
    labels[py::str(s.feature_key)] = signature;
    memory[kAnswerLabelsKey] = labels;
    host::or_report(s.failure_prefix, [&] {
        if (s.print_before_save) io::print(s.added_line);
        py::object storage = slot_object(p.parts.storage);
        py::object store = storage.attr("save_model_dict");
        // The library's own store takes its arguments by position, as it names them.
        if (own_store(storage)) store(name, memory, "Pipeline", s.model_type);
        else store(name, memory, py::arg("type") = "Pipeline", py::arg("model_type") = s.model_type);
        if (!s.print_before_save) io::print(s.added_line);
    });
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

void save_predictions(py::handle self, py::handle x, py::handle x2, py::handle out) { save(self, kPredictions, x, x2, out); }
void save_probabilities(py::handle self, py::handle x, py::handle x2, py::handle probs) {
    save(self, kProbabilities, x, x2, probs);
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
