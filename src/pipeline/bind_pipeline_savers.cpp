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
#include <string>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/memory_entry.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"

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

// The sorted (repr(key), repr(value)) pairs of a mapping, as one text; "None"
// for anything that is no mapping.
std::string mapping_text(py::handle m) {
    if (!PyDict_Check(m.ptr())) return "None";
    py::list pairs;
    for (auto kv : py::reinterpret_borrow<py::dict>(m)) pairs.append(py::make_tuple(host::repr(kv.first), host::repr(kv.second)));
    pairs.attr("sort")();
    return host::repr(pairs);
}

// The pipeline's memory as a dictionary: None becomes an empty one, any other
// kind is announced and replaced by an empty one.
py::object memory_dict(py::handle self) {
    py::object memory = self.attr("memory");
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

void save(py::handle self, const Saver& s, py::handle x, py::handle x2, py::handle out) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::object name = self.attr("memory_name");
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
        slot_object(p.parts.storage)
            .attr("save_model_dict")(name, memory, py::arg("type") = "Pipeline", py::arg("model_type") = s.model_type);
        if (!s.print_before_save) io::print(s.added_line);
    });
}

}  // namespace

std::string answer_signature(py::handle self, Pipeline& p, const char* road) {
    // An answer the host stored by hand (outside every road) is the host's
    // lesson: it serves every road, in this process and the next.
    const std::string on_road = road ? road : AnswerRoad::current();
    const std::int64_t classes = num_classes(p, py::none(), py::none());
    // The road and the learned-state mark: an answer serves again only the road
    // that gave it, while the models, vocabulary and lessons are as they were.
    const std::string text = "classes=" + std::to_string(classes) +
                             ";reverse_map=" + mapping_text(py::getattr(self, "reverse_map", py::none())) +
                             ";label_map=" + mapping_text(py::getattr(self, "label_map", py::none())) +
                             ";road=" + on_road +
                             (on_road.empty() ? std::string() : ";state=" + std::to_string(p.corrections->state_mark.load()));
    py::object digest = py::module_::import("hashlib").attr("sha256")(py::bytes(text));
    return digest.attr("hexdigest")().cast<std::string>();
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
