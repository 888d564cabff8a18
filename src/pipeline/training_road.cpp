// transformer_utilities as the pipeline runs it: the labelled rows, the
// sequences and the training gate, then either the training path (the dense
// network's data, the attention classifier, the dense network and the
// recurrent set-up, the weights stored) or the load path (models made where
// there are none, the stored weights loaded).
#include "pipeline/training_road.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/pyfmt.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/training.hpp"
#include "store/model_storage.hpp"

namespace vk::pipeline {

namespace {

std::string i2s(std::int64_t v) { return std::to_string(v); }

bool whole_numbers(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v) && v == std::floor(v); });
}

// Columns of a value of two or more axes, else 1.
std::int64_t column_count(PipelineLink& link, const Value& v) {
    const std::vector<std::int64_t> shape = link.shape_of(v);
    return shape.size() > 1 ? shape[1] : 1;
}

std::int64_t ndim_of(PipelineLink& link, const Value& v) { return static_cast<std::int64_t>(link.shape_of(v).size()); }

// A float array of two axes as a matrix of its shape (rows kept when it has no columns).
Mat two_axes(const NdArray& a) {
    Mat m(a.shape[0], a.shape[1]);
    std::copy(a.data.begin(), a.data.end(), m.data());
    return m;
}

Value rows_value(PipelineLink& link, const Mat& m) { return link.rows_value(NdArray::from(m)); }

// input_encoding's one-hot targets (column k is the class of the pipeline's
// reverse_map[k]) rearranged so that column i is the label map's class i;
// intents the map lacks are added to it first, after its largest index.
Value targets_by_label_map(PipelineLink& link, const Value& y, const Value& label_map) {
    link.extend_label_map_by_classes(label_map);
    const NdArray src = link.float64_array(y);
    if (src.ndim() != 2) return y;
    const std::int64_t width = link.label_map_width(label_map);
    const auto moves = link.class_moves(label_map);
    return rows_value(link, rearrange_columns(two_axes(src), moves, width));
}

struct Assembly {
    Value X_raw_generation, y;
    Mat hybrid_X;
    std::int64_t n_classes = 0, input_dim = 0;
    bool texts = false, unsuitable = false;
};

// The dense network's training data: labelled rows, feature rows with their
// weak-row report, refit and checksum filler, the per-sample hybrid matrix,
// the vocabulary size and the labels as one-hot rows.
Assembly assemble(Pipeline& p, PipelineLink& link, const TrainingCall& a, bool raw_is_provided, double min_signal) {
    Assembly s;
    // 1. Labelled rows.
    if (a.X_provided.is_none()) {
        if (a.datasets.is_none() || a.rules.is_none())
            throw ValueError("[!] X_provided is None but the auto-generation branch conditions were not met — cannot "
                             "proceed Training and prediction!");
        // The dataset's labels take the label map's indices (labels it lacks
        // join it), so the dense network's class i is the map's class i.
        std::vector<Value> r = link.mlp_training_features(a.rules, a.datasets, a.label_map);
        s.X_raw_generation = r[0];
        s.y = r[1];
        s.n_classes = link.int_of(r[2], "n_classes");
        s.input_dim = link.int_of(r[3], "input_dim");
    } else {
        Value xp = link.provided_rows(a.X_provided);
        s.X_raw_generation = xp;
        s.y = a.y_true;
        s.n_classes = a.y_true.is_none() ? 0 : link.class_count(a.y_true);
        const std::vector<std::int64_t> shape = link.shape_of(xp);
        s.input_dim = shape.size() > 1 ? shape[1] : 1;
        const std::int64_t rows = link.length_of(xp);
        if (s.input_dim == 1 && rows > 1)
            io::print("[⚠️] input_dim resolved to 1 from X_provided.shape=" +
                      pyfmt::shape(std::vector<std::ptrdiff_t>(shape.begin(), shape.end())) +
                      " — this usually means X_provided was already narrowed upstream (e.g. by a string-parsing gate "
                      "or prior truncation) BEFORE reaching this point. If your real feature count should be larger, "
                      "trace X_provided backward from here to find where it got reduced to a single column.");
    }
    s.texts = link.first_is_text(s.X_raw_generation);
    // 2. Feature rows.
    Mat features;
    if (s.texts) {
        // The repair may refit the vectoriser on these texts; the dense network
        // then learns their rows as that fit gives them, the rows its
        // predictions will read (a text without any term keeps its zero row).
        link.refit_sparse_data(link.training_tfidf_rows(s.X_raw_generation), s.X_raw_generation);
        features = link.float_rows(link.training_tfidf_rows(s.X_raw_generation));
    } else if (!a.X_provided.is_none()) {
        features = link.float_rows(link.refit_sparse_data(a.X_provided, s.X_raw_generation));
    } else {
        features = link.float_rows(s.X_raw_generation);
    }
    // 3./4. Weak rows, and rows still all zero.
    Mat fm = repair_dense_rows(
        std::move(features), s.texts, min_signal, [&] { return link.refit_tfidf_rows(s.X_raw_generation); },
        [&](std::int64_t i) { return link.item_text(s.X_raw_generation, i); });
    // 5./6. Per-sample hybrid matrix: the feature rows, then the raw rows when
    // they are numbers of their own that line up with them. Each row depends
    // on its own sample only.
    std::optional<Mat> raw = link.numeric_rows(a.X_raw, static_cast<std::int64_t>(fm.rows()));
    if (raw && !raw_is_provided) {
        s.hybrid_X.resize(fm.rows(), fm.cols() + raw->cols());
        s.hybrid_X << fm, *raw;
    } else {
        s.hybrid_X = fm;
    }
    // The dense network reads the feature rows' width: the width its
    // predictions are given (TF-IDF rows of the vectoriser, or the provided rows).
    s.input_dim = static_cast<std::int64_t>(fm.cols());
    fm.resize(0, 0);
    // 7. Vocabulary size.
    if (s.texts) link.fit_vectoriser(s.X_raw_generation);
    else p.settings.vocab_size.set(OptInt{true, true, 1});
    // 8. Labels.
    if (s.y.is_none()) throw ValueError("[!] there are no labels for the dense network (y_true is None)");
    if (validate_onehot(link, s.y, "train()")) {
        OnehotRepair r = repair_onehot(link, s.y, s.n_classes, a.label_map);
        s.y = r.y;
        s.n_classes = r.n_classes;
        s.unsuitable = r.failed;
    } else {
        // Rows already one-hot: their width is the class count.
        s.n_classes = column_count(link, s.y);
    }
    return s;
}

// model2 for `classes` classes: kept when it has them, rebuilt with its
// trained weights carried over when its head has another width, made when absent.
void fit_classifier_classes(Pipeline& p, PipelineLink& link, std::int64_t classes) {
    if (p.parts.model2.foreign()) return;
    ClassifierChoice c = classifier_with_classes(p, p.parts.model2.model(), classes);
    if (c.fresh) link.set_attention_classifier(std::move(c.fresh));
}

// An engine over the pipeline's recurrent network, so that stored weights
// have somewhere to land when no set-up has run yet.
void ensure_engine(Pipeline& p, PipelineLink& link) {
    if (!p.parts.lstm_engine.is_none()) return;
    const std::int64_t n = p.settings.lstm_n_samples.get();
    link.new_lstm_engine(p.settings.dropout_rate.get(), n > 0 ? n : 50);
}

// The classes of the call (its label map's, else those input_encoding took
// from its datasets) against the classes of the state stored under the
// memory name: a stored state of other classes would load into models of
// another width (the classifier's load fails, its chunks answer NaN) and name
// its answers by the wrong labels.
void check_call_classes(Pipeline& p, PipelineLink& link, const TrainingCall& a) {
    auto store = p.parts.storage.model();
    if (!store) return;
    const std::optional<std::string> name = link.memory_name_text();
    if (!name) return;
    std::vector<std::string> given;
    if (!a.label_map.is_none()) {
        given = link.label_map_classes(a.label_map);
    } else if (!a.datasets.is_none()) {
        std::optional<std::vector<std::string>> named = link.reverse_map_classes();
        if (!named) return;
        given = std::move(*named);
    }
    if (given.empty()) return;
    const store::Arg memory = store::Arg::of(*name);
    std::vector<std::string> taught;
    const auto stored = store->stored_classes(memory, &taught);
    if (!stored) return;
    check_stored_classes(link.quoted(*name), given, *stored, taught,
                         [&](const std::string& n) { return link.quoted(n); });
}

// Whether either dense network has been trained (in this process or by a load).
bool dense_trained(Pipeline& p) {
    for (auto* slot : {&p.parts.model3, &p.parts.mlp}) {
        if (auto m = slot->model()) {
            std::shared_lock lk(m->mutex());
            if (m->trained_once) return true;
        }
    }
    return false;
}

void load_path(Pipeline& p, PipelineLink& link, const TrainingCall& a) {
    io::print("[=] No suitable condition for training!");
    io::print("[>] Loading Weights for prediction...");
    check_call_classes(p, link, a);
    const std::int64_t num_classes_ =
        !a.label_map.is_none() ? link.num_classes_for(a.label_map)
                               : link.class_count(a.y_true);
    const Value X = a.X_provided.is_none() ? a.X_raw : a.X_provided;
    std::int64_t n_classes = a.y_true.is_none() ? column_count(link, X) : link.class_count(a.y_true);
    // A fresh dense network has a column for every class of the label map.
    if (!a.label_map.is_none()) n_classes = std::max(n_classes, link.label_map_width(a.label_map));
    // The width of the rows the dense network is given: numeric rows' own, the
    // vectoriser's vocabulary for texts.
    std::int64_t input_dim = 1;
    std::optional<Mat> rows;
    if (!X.is_none()) rows = link.numeric_rows(X, link.atleast_1d_rows(X));
    if (rows) {
        input_dim = rows->cols();
    } else {
        const OptInt vs = p.settings.vocab_size.get();
        if (vs.present && vs.value > 0) input_dim = vs.value;
        rows = Mat::Zero(2, input_dim);
    }
    // Trained models stay; fresh ones are built only where there are none.
    if (p.parts.model3.is_none()) link.initialize_model(rows_value(link, *rows), Value(input_dim), n_classes);
    if (p.parts.model2.is_none()) fit_classifier_classes(p, link, std::max<std::int64_t>(num_classes_, 1));
    ensure_engine(p, link);
    const bool nothing_loaded = link.load_pipeline_weights();
    // Asked to load and learn nothing, with nothing under its memory name: a
    // mistyped name would otherwise answer with untrained models.
    if (p.settings.freeze_learning.get() && nothing_loaded && !dense_trained(p))
        throw ValueError("nothing is stored under memory name " + link.memory_name_repr() +
                         " and freeze_learning is set, so there is nothing to predict with: check the memory "
                         "name the models were trained under, or clear freeze_learning to train them");
}

// The classifier's training step reads each target as a row over its classes:
// class indices of one axis go as one-hot rows of its class count. Read as
// rows, they would be one weight per sample, and the classifier would learn to
// answer one class for everything. Other targets are handed on as they are.
Value classifier_targets(PipelineLink& link, const Value& y_true, std::int64_t classes) {
    if (ndim_of(link, y_true) != 1) return y_true;
    std::optional<std::vector<double>> labels = link.label_values(y_true);
    if (!labels || !whole_numbers(*labels) || labels->empty()) return y_true;
    const auto [lo, hi] = std::minmax_element(labels->begin(), labels->end());
    if (*lo < 0 || *hi >= static_cast<double>(classes)) return y_true;
    return rows_value(link, onehot_rows(*labels, classes));
}

// The token ids of a dataset's texts, one row per text as encode gives them,
// when they line up with `labels` labels (blank texts left out when that makes
// them line up, as the encoders leave them out); none when an element holds no
// text or the rows do not line up.
Value text_ids(PipelineLink& link, const Value& datasets, std::int64_t labels) {
    std::optional<std::vector<PipelineLink::EncodedText>> encoded = link.encode_dataset_texts(datasets);
    if (!encoded) return Value();
    std::vector<Value> all, kept;
    for (const auto& e : *encoded) {
        all.push_back(e.ids);
        if (!e.blank) kept.push_back(e.ids);
    }
    const auto n = static_cast<std::size_t>(labels);
    const std::vector<Value>* rows = all.size() == n ? &all : kept.size() == n ? &kept : nullptr;
    if (!rows || rows->empty()) return Value();
    return link.int64_rows(*rows);
}

void training_path(Pipeline& p, PipelineLink& link, TrainingCall& a, const Value& sequence_inputs, bool raw_is_provided,
                   double lr) {
    io::print("🚀 Training Transformer with " + i2s(link.length_of(sequence_inputs)) + " Samples: ");
    const double min_signal = link.float_of(a.min_signal, "min_signal");
    const double x_aniso = link.training_anisotropy(sequence_inputs), s_aniso = link.training_anisotropy(a.X_raw);
    const double qvr_x = link.qvr_of(a.X_raw), qvr_s = link.qvr_of(sequence_inputs);
    const bool dynamic = dynamic_backward(x_aniso, s_aniso, qvr_x, qvr_s, min_signal);
    const char* mode = dynamic ? "dynamic_backward" : "fixed_backward";

    Assembly s = assemble(p, link, a, raw_is_provided, min_signal);

    // The classifier learns y_true: its head has y_true's class count.
    const std::int64_t classifier_classes =
        ndim_of(link, a.y_true) > 1 ? column_count(link, a.y_true) : s.n_classes;
    fit_classifier_classes(p, link, std::max<std::int64_t>(classifier_classes, 1));

    const auto [allowed, reason] = link.should_train_transformer(sequence_inputs, a.X_raw, a.max_ram_used);
    const std::int64_t n_sequences = link.length_of(sequence_inputs), n_labels = link.length_of(a.y_true);
    const bool aligned = n_sequences == n_labels;
    if (p.settings.use_transformer.get() && allowed) {
        io::print("[=] Transformer Training allowed, Reason: " + reason);
        // Texts are learnt as the token ids every prediction road gives the
        // classifier (their padding masked, the token table trained with the
        // rest); embedded rows would teach it unmasked padding and a fixed
        // table that no prediction of a text reads that way.
        Value ids;
        if (a.X_provided.is_none() && !a.datasets.is_none()) ids = text_ids(link, a.datasets, n_labels);
        const std::int64_t epochs = p.settings.transformer_training_epochs.get();
        if (!ids.is_none()) {
            link.train_attention_classifier(ids, classifier_targets(link, a.y_true, classifier_classes), epochs, mode,
                                            lr, false, a.batch_size);
        } else if (aligned) {
            link.train_attention_classifier(sequence_inputs, classifier_targets(link, a.y_true, classifier_classes),
                                            epochs, mode, lr, true, a.batch_size);
        } else {
            io::print("[!] Transformer training skipped: " + i2s(n_sequences) + " sequences but " + i2s(n_labels) +
                      " labels");
        }
    }
    Mat hybrid = std::move(s.hybrid_X);
    if (allowed) {
        Value pooled = link.transformer_pooled_features(sequence_inputs);
        if (link.length_of(pooled) == static_cast<std::int64_t>(hybrid.rows())) {
            const NdArray extra = link.float64_array(pooled);
            if (extra.ndim() != 2)
                throw ValueError("all the input arrays must have same number of dimensions, but the array at index 0 "
                                 "has 2 dimension(s) and the array at index 1 has " +
                                 i2s(static_cast<std::int64_t>(extra.ndim())) + " dimension(s)");
            Mat joined(hybrid.rows(), hybrid.cols() + extra.shape[1]);
            joined << hybrid, two_axes(extra);
            hybrid = std::move(joined);
        }
    }
    const Value adapted = link.shape_adaptation(rows_value(link, hybrid), s.input_dim);
    // Only the adapted rows are read from here on: the blocks they were cut
    // from are let go before the dense network allocates its passes.
    hybrid.resize(0, 0);
    link.initialize_model(adapted, Value(s.input_dim), s.n_classes);
    if (!s.unsuitable) {
        const std::int64_t epochs = p.settings.mlp_training_epochs.get();
        const double mlp_lr = p.settings.mlp_lr.get();
        if (auto m = p.parts.model3.model()) {
            const Mat xm = link.matrix(adapted, "X"), ym = link.matrix(s.y, "y");
            std::optional<Mat> xv, yv;
            if (!a.X_val.is_none() && !a.y_val.is_none()) {
                xv = link.matrix(a.X_val, "X_val");
                yv = link.matrix(a.y_val, "y_val");
            }
            train_dense(*m, xm, ym, xv ? &*xv : nullptr, yv ? &*yv : nullptr, epochs, mlp_lr, true);
        } else {
            link.train_host_dense_network(adapted, s.y, a.X_val, a.y_val, epochs, mlp_lr, a.max_samples_for_focused_fit);
        }
    } else {
        io::print("[->] MLP Training skipped due to unproper Y samples.");
    }
    link.lstm_setup_inference(adapted, s.y, sequence_inputs);
    p.corrections->learned();
    if (!p.parts.lstm_engine.is_none()) link.save_pipeline_weights();
    io::print("🎉 All Model Trained!");
}

}  // namespace

bool validate_onehot(PipelineLink& link, const Value& y_true, const std::string& context) {
    const NdArray a = link.float64_array(y_true);
    if (a.ndim() == 0) throw IndexError("tuple index out of range: the targets need at least one axis");
    if (a.ndim() > 2) throw ValueError("targets must have one or two axes, not " + std::to_string(a.ndim()));
    bool needs = true;
    if (a.ndim() == 2) needs = needs_onehot(two_axes(a), false);
    if (needs) io::print(onehot_line(context));
    return needs;
}

OnehotRepair repair_onehot(PipelineLink& link, const Value& y, std::int64_t n_classes, const Value& label_map) {
    OnehotRepair r{y, n_classes, false};
    if (!label_map.is_none()) {
        const std::int64_t size = link.length_of(label_map);
        if (size != r.n_classes) r.n_classes = size;
    }
    std::optional<std::vector<double>> got = link.label_values(y);
    const std::vector<double> labels = got ? std::move(*got) : std::vector<double>{};
    const bool whole = got && whole_numbers(labels);
    auto encode = [&](std::int64_t n) {
        if (!whole) throw ValueError("the labels are not class indices of one axis");
        return rows_value(link, onehot_rows(labels, n));
    };
    const double largest = labels.empty() ? -1.0 : *std::max_element(labels.begin(), labels.end());
    r.failed = !guarded(
        [&] {
            if (whole && !labels.empty() && static_cast<double>(r.n_classes) > largest) {
                r.y = encode(r.n_classes);
                return true;
            }
            io::print("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to exactly match Y "
                      "values to do one final one hot encoding...");
            if (labels.empty()) throw ValueError("there are no labels to count the classes from");
            if (whole) r.n_classes = static_cast<std::int64_t>(largest) + 1;
            r.y = encode(r.n_classes);
            return true;
        },
        [](const Failure&) { return false; });
    if (r.failed) {
        io::print("[!] Error: One hot encoding failed, please check your Y values and label map for consistency, "
                  "passing raw Y and skipping MLP Training...");
        r.y = link.array_copy(y);
    }
    return r;
}

void transformer_utilities(Pipeline& p, PipelineLink& link, TrainingCall a) {
    if (a.max_ram_used.is_none()) {
        const Number n = p.settings.max_ram_allowed.get();
        a.max_ram_used = n.integral ? Value(static_cast<std::int64_t>(n.value)) : Value(n.value);
    }
    if (!a.X_provided.is_none()) a.X_raw = a.X_provided;
    // Every model numbers its classes by one label map.
    a.label_map = link.training_label_map(a.label_map);
    if (a.y_true.is_none()) {
        if (a.datasets.is_none())
            throw ValueError("[!] y_true samples is None and datasets is not provided! Cannot proceed with Full Training! "
                             "(give datasets=[(text, label), ...] or y_true=...: a restart that loads the stored "
                             "models passes them too, so their classes are checked against the stored ones)");
        a.y_true = link.encoded_targets(a.datasets);
        if (!a.label_map.is_none()) a.y_true = targets_by_label_map(link, a.y_true, a.label_map);
    }
    // X_raw is X_provided (or both are None) when the call gave rows.
    const bool same = !a.X_provided.is_none() || a.X_raw.is_none();
    a.y_true = link.sanitize_string_chars(a.y_true);
    a.X_raw = link.sanitize_string_chars(a.X_raw);
    a.X_provided = same ? a.X_raw : link.sanitize_string_chars(a.X_provided);
    const bool raw_is_provided = same || link.same_object(a.X_raw, a.X_provided);
    if (!a.datasets.is_none()) link.text_encoder(a.datasets);
    // The classifier is trained on sequences of the length its predictions are given.
    const Value sequence_inputs = a.X_provided.is_none()
                                      ? link.sequence_encoding(a.datasets, a.label_map, p.settings.max_seq_len.get())
                                      : link.features_sequence(a.X_provided, p.settings.transformer_d_model.get());
    const bool unsuitable = link.training_necessary_condition(sequence_inputs, a.X_raw);
    double lr = p.settings.transformer_lr.get();
    if (auto t = p.parts.model2.model()) {
        std::shared_lock lk(t->mutex());
        lr = t->transformer_lr;
    } else if (p.parts.model2.foreign()) {
        lr = link.attention_classifier_lr();
    }
    if (unsuitable) load_path(p, link, a);
    else training_path(p, link, a, sequence_inputs, raw_is_provided, lr);
    if (!a.label_map.is_none()) link.name_classes_by(a.label_map);
}

bool training_necessary_condition(Pipeline& p, PipelineLink& link, const Value& input_ids, const Value& x) {
    ConditionInputs in{p.settings.final_conf_score.get(), p.confidence_threshold()};
    in.remembered = !link.memory_gate(input_ids, x).is_none();
    in.cached = link.close_cached_answer(x, input_ids);
    in.anisotropy = link.training_anisotropy(input_ids);
    in.qvr = link.qvr_of(input_ids);
    return evaluate_training_conditions(p, in);
}

}  // namespace vk::pipeline
