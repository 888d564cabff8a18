// The host side of the prediction flows: the steps they share around the
// pipeline's own operations (which they call by name on the manager's
// pipeline, so any object that offers them works), and the binders of the
// three flows.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/array.hpp"
#include "models/transformer.hpp"
#include "prediction/background.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/flows.hpp"
#include "prediction/text_ids.hpp"
#include "roads/flow_regular.hpp"
#include "roads/flow_steps.hpp"

namespace vk::prediction::bind {
namespace py = pybind11;

py::module_ numpy_module();

// The inverse of a label map (class index -> label; the later label wins), as
// a host dict, and the same read once into a table for the per-title work.
py::dict reverse_map_of(py::handle label_map);
LabelTable label_table(py::handle reverse_map);

// The pipeline's class count (_get_num_classes with the given keyword); 0 for None.
std::int64_t class_count(py::handle pipe, const char* keyword, py::handle value);

// Whether a caller's value is a list or an array (the attention input is
// then taken as vectors).
bool list_or_array(py::handle v);

// Whether the pipeline's dense network (dense_network) has been trained and its TF-IDF
// vectoriser fitted (the library's own classes only). A flow asked about
// titles without labelled rows then predicts with the models as they are: it
// neither labels the titles by its rules nor trains on them, and it reads them
// in the feature space the models were trained in.
bool models_trained(py::handle pipe);
// The dense network a flow predicts with: model3 once trained (or a host's
// own), else mlp once trained (`train` alone trains mlp on the user's labels),
// else whichever exists.
py::object dense_network(py::handle pipe);
// What data_preparation gives (the texts of the titles, then of the labels,
// and their TF-IDF rows), under the vectoriser as fitted: nothing is refitted.
std::pair<py::object, py::object> rows_as_trained(py::handle pipe, py::handle titles, py::handle label_map);
// The same in two steps: the texts, then their rows.
py::list texts_as_trained(py::handle titles, py::handle label_map);
py::object rows_of_texts(py::handle pipe, py::handle texts);
// The line a flow prints when it predicts with the models as trained.
inline constexpr const char* kept_models_line =
    "[=] The models are already trained: predicting with them as they are (no training on these titles)";

// The training step grows the vocabulary with the call's texts, but a
// classifier it did not retrain (or loaded from the store) keeps its old token
// table: grow the table to the vocabulary before the texts are encoded, or
// their new words' ids fall outside it.
void cover_vocabulary(py::handle pipe);

// The token ids of each text (element 0 of a tuple) under the pipeline's
// vocabulary, one row per text, as a host array. Plain texts, not (text,
// intent) pairs: the classifier is neither trained nor resized by it. The
// texts are kept as the pipeline's `texts`, which the explanation step reads.
py::object title_ids(py::handle pipe, py::handle titles);

// What an encoding by title_ids kept, so that a later call over the same
// texts need not encode them again.
struct EncodedTexts {
    py::list texts = py::list();     // the texts encoded, in order
    TextIdRows rows;                 // their rows and word counts (the pipeline's own encode only)
};
// title_ids, keeping in `kept` what a later call may reuse.
py::object title_ids(py::handle pipe, py::handle titles, EncodedTexts& kept);
// title_ids(pipe, titles) answered from an earlier encoding by the pipeline's
// own encode whose first texts are the very titles' texts (the same text
// objects, plain str): the same rows (a fresh array), the same truncation
// lines printed and the same texts kept on the pipeline, without encoding
// again. Only for back-to-back calls (nothing between them may change the
// vocabulary); nullopt when it cannot tell the texts are the same.
std::optional<py::object> title_ids_again(py::handle pipe, py::handle titles, const EncodedTexts& kept);

// The pipeline's cached recurrent-model hint: the first element of the
// ensemble's _get_lstm_probs for (input_ids, X) when the cache holds
// "label_bins" (and the caller will use it: `needed`), else None.
py::object lstm_hint(py::handle pipe, py::handle input_ids, py::handle X, bool needed);

// Calls f(); when it raises one of the host's ordinary errors, calls retry()
// instead (interrupts and exits pass).
template <class F, class G> py::object or_retry(F&& f, G&& retry) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return retry();
}

// The classifier's class probabilities for `input_ids`, converted and run as
// its forward(input_ids, QVR=qvr, embedded=embedded, training=False) runs
// them, leaving the classifier in the same state, without keeping the attention
// weights of a pass in blocks (heads x steps x steps numbers per title).
py::object probs_without_weights(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded);
// probs_without_weights as embedded input, then as token ids when that fails
// with an ordinary error (the titled pass's retry).
py::object titled_probs(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded);

// The pass of titled_probs run on a thread of its own while the calling
// thread does other host work (the dense network's rows, the batch's
// anisotropy). Taken for a plain block of int64 token ids of a bounded size
// only (the thread's pass hears no Ctrl-C, so a wait for it stays short), with
// both inputs converted before it starts; anything else (and a one-thread
// setting) gives no PassAside and runs on the calling thread. The thread holds
// the classifier's lock for its pass, as the calling thread would, and gives a
// copy of its rows, read under that lock. Meanwhile the calling thread must
// not touch the classifier, and keeps its own products off the pool
// (pool::Alone).
class PassAside {
public:
    static constexpr py::ssize_t kMaxTokens = 1 << 16;
    static std::unique_ptr<PassAside> start(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded);
    // The pass's thread may wait for the classifier's lock, whose holder may
    // wait for the GIL: the calling thread waits for it with the GIL released.
    ~PassAside();
    // The rows, as titled_probs gives them; as a matrix (its caller waits without the GIL).
    py::object probs();
    Mat rows();

private:
    std::optional<roads::AttentionAside> run_;
};

// The manager's side of a flow (roads/flow_steps.hpp): its steps called on
// the manager object (the library's own directly, a host subclass's by name)
// and the host values they give read under the GIL.
class ManagerFlowHost final : public roads::FlowHost {
public:
    ManagerFlowHost(py::object self, py::object pipe) : self_(std::move(self)), pipe_(std::move(pipe)) {}

    bool models_trained() override;
    Value texts_as_trained(const Value& titles, const Value& label_map) override;
    Value rows_of_texts(const Value& texts) override;
    std::array<Value, 4> train_val_split(const Value& X, const Value& y) override;
    LabelTable labels(const Value& label_map) override;
    Value sample_prediction(std::int64_t i, const roads::SampleValues& a) override;

private:
    py::object self_, pipe_;
    py::object reverse_ = py::none();  // the reverse map of the latest labels()
};

// A host value as a flow's steps are given it (None as no value).
Value flow_value(py::handle v);

// A host float as a float64 matrix of its rows (a 1-D value is one row).
Mat rows_of(py::handle v, const char* what);

}  // namespace vk::prediction::bind
