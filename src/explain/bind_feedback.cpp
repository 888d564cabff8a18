// ExplainabilityModule's console feedback and its learning from corrections.
//
// The dialogue reads the console through the host's input(). The learning
// steps hold the pipeline lock for their whole run, so no other thread sees a
// half-learned correction: the label table, the networks and the memory
// change together. Corrections reach the dense network (model3) only in its
// own input form, the TF-IDF row the prediction road gives it, with a replay
// of what it answers now; the pipeline's vectoriser is never refitted here.
#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/pyfmt.hpp"
#include "core/text.hpp"
#include "explain/bind_feedback.hpp"
#include "explain/feedback.hpp"
#include "models/dense.hpp"
#include "models/mlp.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/features.hpp"

namespace vk::explain::bind {
namespace {

using namespace pybind11::literals;
namespace fb = feedback;
using models::MLP;
using pipeline::Pipeline;

// Epochs of one correction's fine-tune and of a consolidation, and the batch
// bound of a fine-tune (examples and replayed rows together).
constexpr std::int64_t kCorrectionEpochs = 100;
constexpr std::int64_t kConsolidationEpochs = 100;
// Consolidation uses this fixed rate, while a single correction uses model3's own rate times a
// boost.
constexpr double kConsolidationRate = 0.01;
// Consolidation raises this bound when it has many lessons; see consolidate().
constexpr std::int64_t kMaxSamples = 200;
// Rows of the pipeline's texts read for a replay, at most.
constexpr std::int64_t kReplayTexts = 1000;

std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }
// One decimal is kept, so 0.873 prints as 87.3%.
std::string pct(double v) { return pyfmt::format(v, ".1%"); }
// One console line, without its surrounding white space (as str.strip() removes it).
std::string ask(std::string_view prompt) {
    return host::utf8_pass(host::str_from_pass(io::input(prompt)).attr("strip")());
}

// The text of an error other than an interruption or an exit (which pass on).
template <class F> std::optional<std::string> failure_of(F&& work) {
    // An empty result means success. Whatever work() changed before it failed stays changed, since
    // nothing is rolled back here.
    try {
        work();
        return std::nullopt;
    } catch (const HostInterrupt&) {
        throw;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown and
        // not turned into text.
        if (!e.matches(PyExc_Exception)) throw;
        return host::utf8_pass(py::str(e.value()));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// ---- the pipeline

py::object pipeline_of(PyExplainer& e, const char* attr) {
    return host::pipeline_object(need_pipeline(e.core->pipeline(), attr));
}

// The steps below reach into the pipeline's parts, settings and lock directly, so a look-alike
// host object with the same methods is refused.
Pipeline& native(py::handle pipe) {
    if (!py::isinstance<Pipeline>(pipe))
        throw TypeError("learning from corrections needs the library's IntegratedPipeline, not " + host::type_name(pipe));
    return pipe.cast<Pipeline&>();
}

// The returned shared pointer keeps the network alive even if its slot is given another model
// meanwhile. An empty slot is a ValueError, and a slot holding something else is a TypeError.
std::shared_ptr<MLP> network(const pipeline::Slot<MLP>& slot, const char* name) {
    if (slot.is_none())
        throw ValueError(std::string("the pipeline has no ") + name +
                         " yet: train the pipeline before it learns from corrections");
    auto m = slot.model();
    if (!m) throw TypeError(std::string(name) + " is not a dense network (MLP)");
    return m;
}

// The label table: the pipeline's reverse_map read as labels by class index,
// the numbering the models and the prediction flows use. A new label takes
// the next index and joins the pipeline's own map.
struct LabelTable {
    // This refers to the pipeline's own dict and is no copy, so a label written by add() is seen
    // by the pipeline at once.
    py::dict map;
    std::vector<py::object> labels;  // by index; None where the map skips one

    static LabelTable of(py::handle pipe) {
        // A missing attribute reads as None and ends in the same ValueError as an empty table.
        py::object rm = py::getattr(pipe, "reverse_map", py::none());
        if (!PyDict_Check(rm.ptr()) || py::len(rm) == 0)
            throw ValueError("the pipeline has no label table (reverse_map) yet: train it on labelled texts first");
        LabelTable t{py::reinterpret_borrow<py::dict>(rm), {}};
        for (auto [k, v] : t.map) {
            const std::int64_t i = host::int_like(k, "class index");
            // The bound also limits the resize below, because one huge key would otherwise
            // allocate that many entries.
            if (i < 0 || i > 1000000) throw ValueError("reverse_map holds the class index " + std::to_string(i));
            // The list grows to the highest index seen, and gaps hold None: keys 0 and 2 give
            // three entries with None at 1. The position therefore stays equal to the class index
            // whatever order the dict has.
            if (static_cast<std::size_t>(i) >= t.labels.size()) t.labels.resize(static_cast<std::size_t>(i) + 1, py::none());
            t.labels[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(v);
        }
        return t;
    }
    // Labels are compared by the host's equality, and the lowest matching index wins. The answer
    // is -1 when no class has the label.
    std::int64_t index_of(py::handle label) const {
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (!labels[i].is_none() && labels[i].equal(label)) return static_cast<std::int64_t>(i);
        return -1;
    }
    std::int64_t add(py::handle label) {
        // The next index comes from the list's length and not from the number of keys. With keys 0
        // and 2 it is 3, where the key count would give 2 and overwrite an existing label.
        const auto i = static_cast<std::int64_t>(labels.size());
        map[py::int_(i)] = label;
        labels.push_back(py::reinterpret_borrow<py::object>(label));
        return i;
    }
    py::list texts() const {
        py::list out;
        // Gaps become empty strings so that text i, and the TF-IDF row made from it, still belongs
        // to class i.
        for (const py::object& l : labels) out.append(l.is_none() ? py::str("") : py::str(l));
        return out;
    }
};

Mat rows_of(Pipeline& p, py::handle texts) { return host::as_mat(pipeline::bind::rows_of(p, texts), "TF-IDF rows"); }

py::list one_text(const std::string& text) {
    py::list l;
    l.append(host::str_from_pass(text));
    return l;
}

// The index must lie in [0, cols), which callers establish first: with 3 columns, index 1 gives 0,
// 1, 0. Eigen checks element access by assertion only, so a release build may not catch a bad
// index.
Mat one_hot(Eigen::Index cols, std::int64_t idx) {
    Mat y = Mat::Zero(1, cols);
    y(0, static_cast<Eigen::Index>(idx)) = 1.0;
    return y;
}

// Calls one of the pipeline's measuring methods by name and reads the answer as a number.
double measure(py::handle pipe, const char* name, py::handle x) { return host::float_like(pipe.attr(name)(x), name); }

// What the dense network replays: the pipeline's latest texts (else its latest
// feature rows) in the network's input form, rows without any known word left out.
Mat replay_rows(py::handle pipe, Pipeline& p, Eigen::Index width) {
    Mat rows;
    py::object texts = py::getattr(pipe, "texts", py::none());
    py::object x = py::getattr(pipe, "X", py::none());
    // Only a non-empty Python list of texts is used; otherwise a two-dimensional X serves, and
    // with neither the result is an empty matrix, meaning there is nothing to replay.
    if (PyList_Check(texts.ptr()) && py::len(texts) > 0) {
        py::list docs;
        const auto n = static_cast<std::int64_t>(py::len(texts));
        // The chosen texts are vectorised again under the current vocabulary, at most kReplayTexts
        // of them.
        for (std::int64_t i : fb::spread(n, kReplayTexts)) docs.append(py::str(texts[py::int_(i)]));
        rows = rows_of(p, docs);
    } else if (py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 2) {
        rows = host::as_mat(x, "X");
    } else {
        return {};
    }
    // Rows are brought to the network's input width before the zero test, so a row whose known
    // words all fall outside that width is dropped too.
    rows = pipeline::adapt_columns(rows, width);
    std::vector<std::int64_t> keep = fb::nonzero_rows(rows);
    // The width is kept even when no row remains, giving a matrix of 0 rows with the right number
    // of columns.
    Mat out(static_cast<Eigen::Index>(keep.size()), width);
    for (std::size_t i = 0; i < keep.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = rows.row(keep[i]);
    return out;
}

// Writes the pipeline's weight snapshot (its models, vocabulary, label maps and
// lessons) to the store under its memory name, so a restarted process answers
// as this one does now. A store that cannot be written is reported; the
// lesson stays learned in this process.
void store_lessons(py::handle pipe, Pipeline& p) {
    // The whole write runs inside failure_of, so an ordinary storage error prints a message and
    // the caller carries on. Without a storage object nothing is written and nothing is reported.
    if (auto why = failure_of([&] {
            py::object storage = pipeline::bind::slot_object(p.parts.storage);
            if (storage.is_none()) return;
            storage.attr("save_weights")(pipe.attr("memory_name"), "model_type"_a = "Pipeline");
        }))
        io::print("[!] The lessons could not be stored: " + *why);
}

// ---- the console dialogue

std::optional<std::string> ask_for_feedback(PyExplainer& e, py::handle text, py::handle result, py::handle explanation) {
    // Asking for the explanation is the one answer that repeats the dialogue; the others return a
    // label or nothing.
    for (;;) {
        io::print("\n" + std::string(60, '='));
        io::print("[🤔] I'm confused about this detail: '" + str_of(text) + "'");
        py::object label = result["final_label"];
        const double conf = host::float_like(result["final_confidence"], "final_confidence");
        io::print("[=] I thought: " + str_of(label) + " (" + pct(conf) + ")");
        io::print("[+] Confidence: [" + Explainer::draw_bar(conf, 20) + "] " + pct(conf));
        // The containment tests make details and all_probs optional, while final_label and
        // final_confidence above must be present.
        if (host::truth(result.attr("__contains__")("details"))) {
            py::object details = result["details"];
            if (host::truth(details.attr("__contains__")("all_probs"))) {
                NdArray probs = host::as_nd(details["all_probs"], "all_probs");
                std::vector<std::int64_t> order(probs.data.size());
                for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
                // Class indices are sorted by falling probability, and the stable sort lists equal
                // ones by index: 0.2, 0.5, 0.2, 0.1 gives 1, 0, 2 after the cut to three.
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::int64_t a, std::int64_t b) { return probs.data[a] > probs.data[b]; });
                if (order.size() > 3) order.resize(3);
                PipelinePtr p = need_pipeline(e.core->pipeline(), "reverse_map");
                io::print("\n[+] Top possibilities:");
                for (std::int64_t i : order) {
                    // A class without a label in the pipeline is shown by number, for example
                    // class_4.
                    std::optional<Value> name = p->label_of(i);
                    const std::string shown = name ? e.core->as_text(*name) : "class_" + std::to_string(i);
                    io::print("[=]  • " + shown + ": " + pct(probs.data[static_cast<std::size_t>(i)]));
                }
            }
        }
        io::print("\n[📚] Options:");
        io::print("  1. Enter correct label");
        io::print("  2. Skip");
        io::print("  3. Show explanation");
        io::print("  4. Get decision history");
        std::string answer = ask("\n [=] What is the correct label? (ex: break/work): ");
        // The lower-case copy serves only to recognise commands; the label is returned with the
        // capitals that were typed.
        const std::string lower = text::lower(answer);
        // An empty line counts as a skip, so pressing Enter teaches nothing.
        if (lower == "skip" || answer == "2" || answer.empty()) return std::nullopt;
        if (lower == "explain" || answer == "3") {
            io::print("Explanation: " + str_of(explanation));
            continue;
        }
        // Showing the history ends the dialogue without a label; it does not return to the menu.
        if (answer == "4") {
            for (const DecisionSummary& s : e.core->decision_history(10))
                io::print(" [?] " + e.core->as_text(s.input) + " → " + e.core->as_text(s.prediction));
            return std::nullopt;
        }
        if (answer == "1") {
            // The menu's first entry: the label itself comes next.
            answer = ask(" [=] Enter the correct label: ");
            // At this second prompt only an empty line or "skip" backs out. Menu numbers have no
            // meaning here, so a typed 3 is returned as the label 3.
            if (answer.empty() || text::lower(answer) == "skip") return std::nullopt;
        }
        io::print("[==] Assigning Training for correct label: ");
        return answer;
    }
}

// ---- learning

void batch_train(PyExplainer& e);
// learn() calls both functions while it holds the pipeline lock, and each takes that lock again.
// This relies on the lock being re-entrant for the thread that holds it.
void consolidate(PyExplainer& e);

// The classifier learns the text in its own input form (its token ids), for
// a label it has an output for.
void attention_fine_tune(py::handle pipe, Pipeline& p, const std::string& text, std::int64_t idx, const char* mode) {
    py::object model2 = pipeline::bind::slot_object(p.parts.model2);
    // The second dimension of the output weights is the number of classes this model can answer.
    const std::int64_t classes = host::int_like(model2.attr("output").attr("shape")[py::int_(1)], "classes");
    // A label just added to the table can lie beyond the outputs: with 3 classes, index 3 has no
    // column. The function then returns without training, as one_hot below needs a valid index.
    if (idx >= classes) return;
    py::object ids = pipe.attr("encode")(host::str_from_pass(text), pipe.attr("vocab"));
    py::module_ np = py::module_::import("numpy");
    // The token ids become a batch of one row, matching the single target row.
    py::object rows = np.attr("asarray")(ids, "dtype"_a = np.attr("int64")).attr("reshape")(1, -1);
    model2.attr("train")(rows, host::to_numpy(one_hot(classes, idx)),
                         "epochs"_a = p.settings.transformer_training_epochs.get(), "mode"_a = mode, "lr"_a = 0.1,
                         "embedded"_a = false, "batch_size"_a = 2);
}

// Runs one correction from start to end: it builds a feature row and a target, picks a learning
// rate, may tune the transformer, records the lesson, tunes model3 under the replay guard, stores
// the weights, and then fills the buffer and the lesson list that batch_train() and consolidate()
// read. It returns the feature row.
py::array_t<double> learn(PyExplainer& e, py::handle text_obj, py::handle correct_label, py::handle wrong_result,
                 py::handle batch_size) {
    py::object pipe = pipeline_of(e, "tfidf");
    Pipeline& p = native(pipe);
    // Taken before the label table is read and held until the return, including any batch training
    // or consolidation at the end.
    host::ExclusiveLock held(p);
    const std::string text = str_of(text_obj), label_text = str_of(correct_label);
    io::print("\n[📚] Learning: '" + text + "' → " + label_text + "...");
    // Both lookups throw when the pipeline is untrained, which ends the call before the label
    // table or a model has been touched.
    LabelTable table = LabelTable::of(pipe);
    std::shared_ptr<MLP> m3 = network(p.parts.model3, "dense network (model3)");

    // The similarity row: the text's TF-IDF row against each label's.
    const Mat label_rows = rows_of(p, table.texts());
    const Mat text_row = rows_of(p, one_text(text));
    Mat x_raw = fb::similarity_row(label_rows, text_row);
    // The cheap test comes first, so the pipeline's anisotropy measurement runs only on a row that
    // passed it. Either a flat or broken row or an anisotropy below 0.3 leads to the mark.
    bool mark = fb::flat_or_broken(x_raw);
    if (!mark) mark = measure(pipe, "anisotropy_measurement", host::to_numpy(x_raw)) < 0.3;
    // The mark, computed from the text, replaces the first column so that a row carrying little
    // information still differs from zero.
    if (mark) x_raw(0, 0) = fb::checksum_mark(text);
    // x may be padded below, while x_raw keeps the unpadded row for the QVR measurement further
    // down.
    Mat x = x_raw;

    io::print("[🔄] Verifying if similar correct_label is already in pipeline supervised memory...");
    // This search only informs the user: found is not used after it, and an ordinary failure
    // prints a message while learning goes on.
    if (auto why = failure_of([&] {
            py::object memory = pipe.attr("memory");
            bool found = false;
            for (py::handle key : memory) {
                if (!host::truth(key.attr("startswith")("supervised_memory"))) continue;
                py::object v = memory[key];
                // Entries of interest are pairs of features and label, as written near the end of
                // this function. Strings are excluded explicitly because a two-character string is
                // also a sequence of length 2.
                if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()) || py::len(v) != 2) continue;
                if (host::truth(py::reinterpret_borrow<py::object>(v)[py::int_(1)].attr("__eq__")(correct_label)))
                    found = true;
            }
            if (found) {
                io::print("[✅] retrieved similar correct label: " + label_text);
                io::print("[=] This proves consistency over time necessary for gradual supervised learning loop to "
                          "provide transparency");
            } else {
                io::print("[-] No similar matching correct label");
                io::print("[=] This suggests that the model has never learned this previous input in supervised "
                          "learning");
            }
        }))
        io::print("[=] Cant save to and retrieve memory due to " + *why + " error.");

    std::int64_t idx = table.index_of(correct_label);
    // Adding the label before the target is built makes y wide enough to hold the new class.
    if (idx < 0) idx = table.add(correct_label);
    Mat y = one_hot(static_cast<Eigen::Index>(table.labels.size()), idx);
    // The narrower of the two is padded so that both have the same width. The similarity row was
    // computed before the label was added, so for a new label y can be the wider one: 3 feature
    // columns against 4 classes gives x a fourth.
    if (y.cols() < x.cols()) y = fb::pad_columns(y, x.cols());
    else x = fb::pad_columns(x, y.cols());

    const double factor = fb::boost_factor(x, measure(pipe, "anisotropy_measurement", host::to_numpy(x)));
    // The rate is read under the network's shared lock, since another thread may be changing the
    // network.
    const double own_lr = host::shared(*m3, [&] { return m3->lr; });
    // The boost multiplies the network's own rate and leaves that setting alone: 0.01 with a
    // factor of 1.5 trains at 0.015.
    const double boosted = own_lr * factor;
    io::print("[=] Training MLP on corrected example with boosted LR: " + pyfmt::repr(boosted) + "...");

    py::object seq = pipe.attr("_features_to_sequence")(host::to_numpy(x),
                                                         "d_model"_a = p.settings.transformer_d_model.get());
    // Permission has to be granted: a pipeline without the check method leaves this false, and the
    // transformer step is skipped.
    bool allowed = false;
    if (py::hasattr(pipe, "_should_train_transformer")) {
        py::object d = pipe.attr("_should_train_transformer")(seq, host::to_numpy(x), "min_seq_len"_a = 3,
                                                              "min_anisotropy"_a = 0.35, "min_samples"_a = 10,
                                                              "ram_headroom_mb"_a = 80);
        // The answer is a sequence whose first entry is the decision; the rest is not used here.
        allowed = host::truth(d[py::int_(0)]);
    }
    // Without the transformer step the features are just x. With it they become wider, so buffered
    // rows can differ in width, which batch_train() evens out.
    Mat x_features = x;
    if (!p.parts.model2.is_none() && p.settings.use_transformer.get() && allowed) {
        const Mat pooled = host::as_mat(pipe.attr("transformer_pooled_features")(seq), "pooled features");
        x_features = Mat(x.rows(), x.cols() + pooled.cols());
        // The pooled features are placed to the right of x, which requires them to have as many
        // rows as x, namely one.
        x_features << x, pooled;
        // The measurements only choose the training mode. The names do not pair up: x_aniso is
        // taken on the sequence and s_aniso on the joined row, while qvr_x belongs to the raw row
        // and qvr_s to the sequence.
        const double x_aniso = measure(pipe, "anisotropy_measurement", seq);
        const double s_aniso = measure(pipe, "anisotropy_measurement", host::to_numpy(x_features));
        const double qvr_x = measure(pipe, "QVR_Encoder", host::to_numpy(x_raw));
        const double qvr_s = measure(pipe, "QVR_Encoder", seq);
        // Both QVR values pass through the logistic function, so the ratio compares numbers
        // between 0 and 1, and 0.001 keeps the divisor above zero. Values of -2 and 2 give 0.119 /
        // 0.882, about 0.135.
        const double amr_ratio = (1.0 / (1.0 + std::exp(-qvr_x))) / (1.0 / (1.0 + std::exp(-qvr_s)) + 0.001);
        const double aniso_ratio = x_aniso / (s_aniso + 0.001);
        // Both ratios must be below 0.5 for the dynamic mode. With an anisotropy ratio of 0.2 /
        // 0.601, about 0.33, but equal QVR values of 0, the second ratio is about 0.998 and the
        // mode stays fixed.
        const bool dynamic = aniso_ratio < 0.5 && amr_ratio < 0.5;
        io::print(dynamic ? "[+] Dynamic Backward for Transformer Initiated" : "[=] Fixed Backward for Transformer initiated");
        // The model trains on the text's token ids and not on the rows measured above.
        attention_fine_tune(pipe, p, text, idx, dynamic ? "dynamic_backward" : "fixed_backward");
    }

    // The lesson itself: every road answers the text's model input with the
    // label from now on, and the store keeps it with the weights.
    p.corrections->teach(text, host::to_value(correct_label));
    p.corrections->learned();

    // The dense network learns the text in its own input form, for a label it
    // has an output for, and keeps what it learned only where that costs
    // nothing on the texts it replays; the lesson stands either way.
    const fb::Widths w = host::shared(*m3, [&] { return fb::widths(*m3); });
    // The vocabulary may have a different size from the network's input layer, so the row is
    // adapted before the zero test and the training.
    const Mat row = pipeline::adapt_columns(text_row, w.in);
    // This guards each use of one_hot(w.out, idx) below; a new label has no output column until
    // the network is rebuilt with one.
    const bool has_column = w.in > 0 && idx < w.out;
    bool updated = false;
    if (!has_column) {
        io::print("[=] The dense network has no output for '" + label_text + "' yet; it learns the label at its next training");
    } else if (fb::nonzero_rows(row).empty()) {
        io::print("[=] No word of '" + text + "' is in the vocabulary; the dense network learns it at its next training");
    } else {
        // The lesson, with its replay rows, is assembled before the network's exclusive lock is
        // taken, so the lock covers just the fine-tune and its verdict.
        fb::Lesson lesson{row, one_hot(w.out, idx), replay_rows(pipe, p, w.in)};
        updated = host::exclusive(*m3, [&] {
            return fb::fine_tune_kept(*m3, lesson, boosted, kCorrectionEpochs, kMaxSamples, true);
        });
        if (!updated)
            io::print("[=] The dense network keeps its weights: learning '" + text +
                      "' would have changed its answers to other texts");
    }
    // This depends on the output column and not on updated, so the correction is recorded even
    // when the network kept its old weights.
    if (has_column) {
        // The prediction memory's own record of the correction (a road of its own:
        // the roads answer the text from the lessons).
        pipeline::bind::AnswerRoad road("correction");
        py::object ids = pipe.attr("encode")(host::str_from_pass(text), pipe.attr("vocab"));
        pipe.attr("modular_prediction_saving")(ids, host::to_numpy(x_features), host::to_numpy(one_hot(w.out, idx)));
    }
    // Comes after both the lesson and the fine-tune, so the snapshot holds the two together.
    store_lessons(pipe, p);

    py::array_t<double> features = host::to_numpy(x_features);
    std::size_t buffered = 0;
    {
        // Position matters in this tuple: batch_train() reads the features at 0 and the target at
        // 1. The conversion from host objects is finished before the mutex is taken, which keeps
        // the guarded part to the append and the count.
        Value entry = host::to_value(py::make_tuple(features, host::to_numpy(y), text_obj, correct_label));
        std::lock_guard lk(e.core->feedback_buffer->mu);
        e.core->feedback_buffer->items.push_back(std::move(entry));
        buffered = e.core->feedback_buffer->items.size();
    }
    // The size was read under the mutex, and the bound is loaded on each call, so a changed buffer
    // size takes effect at the next correction.
    if (static_cast<std::int64_t>(buffered) >= e.core->buffer_size.load()) {
        io::print("\n[🔄] Buffer full with " + std::to_string(buffered) + " feedback examples. Starting batch training...");
        batch_train(e);
    }
    io::print("[✅] Learned: '" + text + "' → " + label_text +
              (updated ? " (model weights updated)" : " (remembered; model weights unchanged)"));

    // consolidate() reads "input" and "label" back from this record, so those keys must stay as
    // they are. The original prediction and confidence come from wrong_result, which must hold
    // both.
    py::dict lesson;
    lesson["input"] = text_obj;
    lesson["label"] = correct_label;
    lesson["original_prediction"] = wrong_result["final_label"];
    lesson["original_confidence"] = wrong_result["final_confidence"];
    lesson["timestamp"] = py::module_::import("datetime").attr("datetime").attr("now")();
    lesson["learned"] = true;
    std::size_t lessons = 0;
    {
        Value v = host::to_value(lesson);
        std::lock_guard lk(e.core->learned_from_feedback->mu);
        e.core->learned_from_feedback->items.push_back(std::move(v));
        // Counted under the mutex together with the append, so the number includes this lesson.
        lessons = e.core->learned_from_feedback->items.size();
    }
    io::print("[🔄] Applying correct label to pipelines memory");
    // One fixed key is used, so each correction replaces the previous one here. The full series
    // lives in learned_from_feedback.
    pipe.attr("memory")[py::str("supervised_memory")] = py::make_tuple(features, correct_label);
    (void)batch_size;  // the consolidation takes no batch size of its own
    // Every tenth lesson, at 10, 20 and so on, triggers a consolidation of the whole list.
    if (lessons % 10 == 0) consolidate(e);
    return features;
}

// Training works on this copy, so the list's mutex is not held through a long run. Entries
// appended afterwards are absent from the copy.
std::vector<Value> snapshot(ValueList& l) {
    std::lock_guard lk(l.mu);
    return l.items;
}

// Fits focused_mlp on the buffered corrections by stacking their rows into one feature matrix and
// one target matrix of common widths. model3 supplies only its learning rate and is not trained
// here.
void batch_train(PyExplainer& e) {
    std::vector<Value> items = snapshot(*e.core->feedback_buffer);
    if (items.empty()) return;
    py::object pipe = pipeline_of(e, "focused_mlp");
    Pipeline& p = native(pipe);
    host::ExclusiveLock held(p);
    io::print("\n🔄 Batch training on " + std::to_string(items.size()) + " feedback examples...");
    std::vector<Mat> xs, ys;
    Eigen::Index fw = 0, tw = 0;
    for (const Value& v : items) {
        py::object t = host::from_value(v);
        xs.push_back(host::as_mat(t[py::int_(0)], "feature row"));
        ys.push_back(host::as_mat(t[py::int_(1)], "target row"));
        // The widest row sets the common width, since rows differ when pooled features were joined
        // or the label table has grown.
        fw = std::max(fw, xs.back().cols());
        tw = std::max(tw, ys.back().cols());
    }
    // Targets span the label table (rows made before a new label get a zero column).
    py::object rm = py::getattr(pipe, "reverse_map", py::none());
    if (PyDict_Check(rm.ptr()) && py::len(rm) > 0)
        tw = std::max<Eigen::Index>(tw, static_cast<Eigen::Index>(LabelTable::of(pipe).labels.size()));
    Eigen::Index n = 0;
    for (const Mat& x : xs) n += x.rows();
    Mat X(n, fw), Y(n, tw);
    Eigen::Index r = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Narrower rows are filled up with zeros: with widths 3 and 5, the first row gets two more
        // columns.
        X.middleRows(r, xs[i].rows()) = fb::pad_columns(xs[i], fw);
        Y.middleRows(r, ys[i].rows()) = fb::pad_columns(ys[i], tw);
        r += xs[i].rows();
    }
    std::shared_ptr<MLP> m3 = network(p.parts.model3, "dense network (model3)");
    // The rate is twice model3's own, so 0.01 becomes 0.02, and model3 itself keeps its setting.
    const double raised = 2.0 * host::shared(*m3, [&] { return m3->lr; });
    std::shared_ptr<MLP> f = network(p.parts.focused_mlp, "focused_mlp");
    const fb::Widths w = host::shared(*f, [&] { return fb::widths(*f); });
    // A network that already fits the batch continues from its current weights. Any change of
    // width replaces its layers, and what they had learned goes with them.
    if (w.in != fw || w.out != tw) {
        // The focused network is built without layers: it gets layers sized to the batch.
        py::tuple layers = pipe.attr("automatic_dense_layer")(host::to_numpy(X), fw, tw);
        // The new layers are computed before the old ones are cleared, so a failure in
        // automatic_dense_layer leaves the network as it was.
        host::exclusive(*f, [&] { f->layers.clear(); });
        py::object fo = pipeline::bind::slot_object(p.parts.focused_mlp);
        fo.attr("add")(layers[0]);
        fo.attr("add")(layers[1]);
        io::print("[=] focused_mlp set up for " + std::to_string(fw) + " features and " + std::to_string(tw) + " classes");
    }
    host::exclusive(*f, [&] { return fb::fit_at(*f, X, Y, raised, 1000, true); });
    {
        std::lock_guard lk(e.core->feedback_buffer->mu);
        auto& b = e.core->feedback_buffer->items;
        // The trained entries are the oldest ones, so they are erased from the front, and entries
        // appended during the training remain: with 5 trained and 2 arrived since, 2 are left. The
        // minimum covers a buffer that has become shorter. This runs after the fit, so a fit that
        // throws leaves the buffer as it is.
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), b.size())));
    }
    io::print("[✅] Batch training complete");
}

// Retrains model3 on all recorded lessons together, with a replay of its present answers. The
// lesson list is not emptied, so each run starts again from the first lesson.
void consolidate(PyExplainer& e) {
    std::vector<Value> items = snapshot(*e.core->learned_from_feedback);
    if (items.empty()) return;
    py::object pipe = pipeline_of(e, "tfidf");
    Pipeline& p = native(pipe);
    host::ExclusiveLock held(p);
    io::print("\n[🔄] Consolidating " + std::to_string(items.size()) + " supervised memories...");
    py::list texts, labels;
    for (const Value& v : items) {
        py::object lesson = host::from_value(v);
        // Texts and labels are appended in step, so row i of the matrix below belongs to label i.
        texts.append(py::str(lesson["input"]));
        labels.append(lesson["label"]);
    }
    // This stands outside failure_of: an error here reaches the caller, while ordinary errors in
    // the block below are printed.
    const Mat rows = rows_of(p, texts);
    if (auto why = failure_of([&] {
            LabelTable table = LabelTable::of(pipe);
            std::shared_ptr<MLP> m3 = network(p.parts.model3, "dense network (model3)");
            const fb::Widths w = host::shared(*m3, [&] { return fb::widths(*m3); });
            const Mat in = pipeline::adapt_columns(rows, w.in);
            // Parallel lists: keep holds the row numbers that can be trained and cls the class of
            // each.
            std::vector<std::int64_t> keep, cls;
            for (Eigen::Index i = 0; i < in.rows(); ++i) {
                const std::int64_t c = table.index_of(labels[static_cast<std::size_t>(i)]);
                // A lesson is left out when its label is not in the table, when the network has no
                // output for the class, or when its row has no non-zero entry at the network's
                // width.
                if (c < 0 || c >= w.out || !(in.row(i).array() != 0.0).any()) continue;
                keep.push_back(i);
                cls.push_back(c);
            }
            // With 10 lessons and 7 usable ones, 3 are reported as waiting. They stay in the list
            // and are tried again at the next consolidation.
            const auto waiting = static_cast<std::int64_t>(in.rows()) - static_cast<std::int64_t>(keep.size());
            if (waiting > 0)
                io::print("[=] " + std::to_string(waiting) +
                          " supervised memories wait for the dense network's next training (a label it has no "
                          "output for, or no word in the vocabulary)");
            if (!keep.empty()) {
                // The targets start as zeros, and the loop sets a single 1 per row in the column
                // of its class.
                fb::Lesson lesson{Mat(keep.size(), w.in), Mat::Zero(keep.size(), w.out), replay_rows(pipe, p, w.in)};
                for (std::size_t i = 0; i < keep.size(); ++i) {
                    lesson.x.row(static_cast<Eigen::Index>(i)) = in.row(keep[i]);
                    lesson.y(static_cast<Eigen::Index>(i), cls[i]) = 1.0;
                }
                // The bound grows with the lessons so that they do not crowd out the replayed
                // rows: 30 lessons keep the base of 200, and 50 raise it to 250.
                const std::int64_t bound = std::max<std::int64_t>(kMaxSamples, 5 * static_cast<std::int64_t>(keep.size()));
                const bool kept = host::exclusive(*m3, [&] {
                    return fb::fine_tune_kept(*m3, lesson, kConsolidationRate, kConsolidationEpochs, bound, true);
                });
                // The corrections are notified and the snapshot is written only if the new weights
                // were accepted; a rejected fine-tune leaves nothing new to store.
                if (kept) {
                    p.corrections->learned();
                    store_lessons(pipe, p);
                } else {
                    io::print("[=] The dense network keeps its weights: the lessons would have changed its answers "
                              "to other texts");
                }
            }
            io::print("[✅] Supervised memories consolidated!");
        }))
        io::print("[❌] Error during memory consolidation: " + *why);
}

}  // namespace

void bind_feedback(ExplainerClass& c) {
    // The unnamed parameters, among them the probabilities, attention weights, batch_size and
    // auto_ask, are accepted for the call's signature but have no effect.
    c.def("analyze_with_feedback", [](py::object self, py::handle details, py::handle input_text, py::handle,
                                      py::handle, py::handle, py::handle explanation, py::handle, py::handle) {
        PyExplainer& e = self.cast<PyExplainer&>();
        PipelinePtr p = need_pipeline(e.core->pipeline(), "confidence_threshold");
        double threshold = host::nogil([&] { return p->confidence_threshold(); });
        // A pipeline threshold of 0 is read as not set, and the explainer's own uncertainty
        // threshold takes its place.
        if (threshold == 0) threshold = e.core->uncertainty_threshold.load();
        const double conf = host::float_like(details["final_confidence"], "final_confidence");
        // The comparison is strict, so a confidence equal to the threshold raises no question, and
        // neither does NaN.
        if (conf < threshold && e.core->supervised_learning.load()) {
            std::optional<std::string> label = ask_for_feedback(e, input_text, details, explanation);
            // A skipped dialogue teaches nothing and leaves supervised learning on, so the next
            // uncertain decision asks again.
            if (label && !label->empty()) {
                io::print("[📚] Received feedback: '" + str_of(input_text) + "' should be '" + *label + "'");
                io::print("[=] Supervised learning took many trials to get right. This is normal. Please be patient as "
                          "the model updates continously each label request...");
                learn(e, input_text, host::str_from_pass(*label), details, py::int_(2));
                // Switched off after learn() has returned; if learning throws, the switch stays on
                // and a later decision can ask again.
                e.core->supervised_learning = false;
            }
        }
        // The result is False whether or not a label was learned, so callers cannot tell the two
        // apart by it.
        return false;
    }, "details"_a, "input_text"_a, "mlp_probs"_a, "trans_probs"_a, "attn_weights"_a, "explanation"_a,
       "batch_size"_a = 2, "auto_ask"_a = true,
       "For a decision below the confidence threshold, asks the console for the right label and learns it "
       "(once: further questions are switched off). Returns False.");
    c.def("_ask_for_feedback", [](PyExplainer& e, py::handle text, py::handle result, py::handle explanation) -> py::object {
        std::optional<std::string> label = ask_for_feedback(e, text, result, explanation);
        // None covers a skip, an empty answer and the history display alike.
        if (!label) return py::none();
        return host::str_from_pass(*label);
    }, "text"_a, "result"_a, "explanation"_a,
       "The console dialogue on an uncertain decision: the label typed, or None.");
    c.def("_learn_from_feedback", [](PyExplainer& e, py::handle text, py::handle correct_label, py::handle wrong_result,
                                     py::handle batch_size) {
        // Runs without the confidence test and the supervised-learning switch that
        // analyze_with_feedback applies, and leaves that switch alone.
        return learn(e, text, correct_label, wrong_result, batch_size);
    }, "text"_a, "correct_label"_a, "wrong_result"_a, "batch_size"_a = 2,
       "Learns a corrected label: the label table, the dense network (guarded by a replay), the prediction memory, "
       "the feedback buffer and the lessons; returns the correction's feature row.");
    c.def("_batch_train_from_feedback", [](PyExplainer& e) { batch_train(e); },
          "Fits focused_mlp on the buffered corrections at twice model3's rate and empties the buffer.");
    // The batch_size argument is accepted and ignored.
    c.def("consolidate_supervised_memories", [](PyExplainer& e, py::handle) { consolidate(e); }, "batch_size"_a = 2,
          "Retrains model3 on every lesson so far under the current vocabulary, with a replay of what it answers now.");
    c.def("data_preparation", [](PyExplainer& e, py::handle titles, py::handle labels) {
        // Forwards to the pipeline's method of the same name, and does not take the pipeline lock
        // here as the learning steps do.
        return pipeline_of(e, "data_preparation").attr("data_preparation")(titles, labels);
    }, "titles"_a, "labels"_a,
       "The texts of titles then labels and their repaired TF-IDF rows (refitting the pipeline's vectoriser).");
    c.def("_refit_sparse_data", [](PyExplainer& e, py::handle X_features, py::handle texts, py::handle threshold) {
        return pipeline_of(e, "_refit_sparse_data").attr("_refit_sparse_data")(X_features, texts, threshold);
    }, "X_features"_a, "texts"_a, "threshold"_a = 0.3,
       "Refits the vectoriser on the batch when too many rows are zero; rows still zero get checksum rows.");
}

}  // namespace vk::explain::bind
