// The prediction memory's savers: modular_prediction_saving keeps the latest
// prediction pair under "TW" (token ids) and "MW" (feature rows),
// modular_probability_saving the latest probability pair under "TP" and "MP";
// each then writes the whole memory through the model store under the
// pipeline's memory name. A pair the memory gates could not read (ragged,
// empty or not finite) is refused with a line and nothing changes. They run
// under the pipeline lock their caller holds, as the gates that read and
// prune the same memory do.
//
// Beside each pair they record under "answer_labels" the signature of the
// classes the answer was given under (class count and labels), the road that
// gave it and the mark of the learned state, so that the gates never hand an
// answer to a pipeline that numbers its classes otherwise (another pipeline
// sharing the memory name, or this one after new labels), to another road, or
// after the models learned something since.
#include <string>
#include <utility>

#include "core/console.hpp"
#include "core/fallback.hpp"
#include "pipeline/memory_port.hpp"

namespace vk::pipeline {

namespace {

using Kind = MemoryPort::Kind;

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

// The pipeline's memory as a dictionary: None becomes an empty one, any other
// kind is announced and replaced by an empty one.
MemoryItem memory_dict(MemoryPort& port) {
    const MemoryItem memory = port.memory();
    const Kind k = port.kind(memory);
    if (k == Kind::dict) return memory;
    if (k != Kind::none) {
        io::print("[!] Warning: memory was " + port.type_name(memory) + ", converting to dict");
        if (k == Kind::array)
            io::print("[!] Converting memory from array to dict, old shape: " + port.shape_text(memory));
    }
    const MemoryItem fresh = port.new_dict();
    port.set_memory(fresh);
    return fresh;
}

}  // namespace

void save_answer(MemoryPort& port, Gate kind, const MemoryItem& x, const MemoryItem& x2, const MemoryItem& out) {
    const Saver& s = kind == Gate::memory ? kPredictions : kProbabilities;
    const MemoryItem name = port.memory_name();
    const MemoryItem ids = port.sanitized(x), rows = port.sanitized(x2), output = port.sanitized(out);
    const MemoryItem input_entry = port.pair(ids, output), feature_entry = port.pair(rows, output);
    // An entry the gates could not read is refused before the memory changes.
    for (const auto& [key, entry] : {std::pair{s.input_key, &input_entry}, std::pair{s.feature_key, &feature_entry}}) {
        if (std::optional<std::string> why = port.entry_fault(key, *entry)) {
            io::print(std::string(s.failure_prefix) + "entry '" + key + "' refused: " + *why);
            return;
        }
    }
    const MemoryItem memory = memory_dict(port);
    port.set_item(memory, s.input_key, input_entry);
    port.set_item(memory, s.feature_key, feature_entry);
    std::optional<MemoryItem> guard;
    if (port.get(memory, kAnswerLabelsKey)) guard = port.item_at(memory, kAnswerLabelsKey);
    const MemoryItem labels = guard && port.kind(*guard) == Kind::dict ? *guard : port.new_dict();
    const MemoryItem signature(port.signature(false));
    port.set_item(labels, s.input_key, signature);
    port.set_item(labels, s.feature_key, signature);
    port.set_item(memory, kAnswerLabelsKey, labels);
    or_report(s.failure_prefix, [&] {
        if (s.print_before_save) io::print(s.added_line);
        port.store_memory(name, memory, s.model_type);
        if (!s.print_before_save) io::print(s.added_line);
    });
}

}  // namespace vk::pipeline
