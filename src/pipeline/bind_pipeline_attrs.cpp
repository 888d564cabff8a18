// The pipeline's attribute table: every setting, slot, secret and the
// vocabulary as a property of the facade. A setting keeps its type (an int
// setting refuses a float or text with TypeError, a float setting takes any
// real number, a flag any truth value); a slot takes any host object; the
// vocabulary is a live mapping of the C++ table, so a reference the host took
// sees every later change. Attributes the facade does not keep are plain
// instance attributes, set by the constructor.
#include <string>

#include "core/host/kit.hpp"
#include "core/host/live_map.hpp"
#include "core/host/typed.hpp"
#include "core/host/secrets.hpp"
#include "kernels/scaler.hpp"
#include "kernels/tfidf.hpp"
#include "models/knn_transformer.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "store/model_storage.hpp"

namespace vk::pipeline::bind {

namespace {

using Vocabulary = host::LiveMap<std::int64_t>;

// An int (or an object that is one, as numpy's integers are); TypeError otherwise.
std::int64_t int_setting(py::handle v, const char* name) {
    // A Python bool passes, since bool is an int subclass: True is stored as 1. A float is refused
    // even when it is whole, so 3.0 raises the TypeError, and so does a float subclass that
    // defines __index__, because the float test comes first.
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) throw host::must_be(name, "int", v);
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    // PyNumber_Index may run the object's own __index__, which can raise; that error has to be
    // rethrown here, before the null result is used. An int that does not fit 64 bits passes this
    // step and fails in the cast below with py::cast_error.
    if (!n) throw py::error_already_set();
    return n.cast<std::int64_t>();
}

py::object number_object(const Number& n) {
    // The integral flag, not the value, picks the Python type: a Number holding 3 reads back as 3
    // with the flag set and as 3.0 without it, so the host sees the kind of number it stored.
    if (n.integral) return py::int_(static_cast<std::int64_t>(n.value));
    return py::float_(n.value);
}

Number number_setting(py::handle v, const char* name) {
    // Integers are sorted out first, so that 5 is kept as an integral Number and 5.0 as a float
    // one. Whatever is a float or has no __index__ goes to float_like, which decides whether it is
    // a number at all.
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) return Number::of_int(int_setting(v, name));
    return Number::of_float(host::float_like(v, name));
}

template <class T> auto setting_value(const T& v) {
    // Number is no type the host knows, so it is turned into an int or a float object here; the
    // other setting types are returned as they are and left to pybind11.
    if constexpr (std::is_same_v<T, Number>) return host::Typed<"int | float">(number_object(v));
    else return v;
}

// The type help() and the stubs show for a setting's value.
template <class T> constexpr auto setting_type() {
    // This chain and the one in setting()'s setter must list the same types: a type without a
    // branch of its own is shown as int here and read by int_setting there.
    if constexpr (std::is_same_v<T, bool>) return host::TypeName("bool");
    else if constexpr (std::is_same_v<T, double>) return host::TypeName("float");
    else if constexpr (std::is_same_v<T, Number>) return host::TypeName("int | float");
    else return host::TypeName("int");
}

// T is deduced from the member pointer, so a line in bind_attributes needs no type. The setter
// keeps `name` as a bare pointer for its error messages, so the text must live as long as the
// class; the callers pass literals.
template <class T>
void setting(PipelineClass& c, const char* name, Setting<T> Settings::*member, const char* doc = "") {
    // Both lambdas capture the member pointer, not a pipeline: one property serves every instance,
    // and `p` arrives with each call.
    c.def_property(
        name, [member](const Pipeline& p) { return setting_value((p.settings.*member).get()); },
        [member, name](Pipeline& p, host::Typed<setting_type<T>()> v) {
            // The value is converted into a local first and set() comes last, so a conversion that
            // throws leaves the old setting in place.
            T x;
            if constexpr (std::is_same_v<T, bool>) x = host::truth(v);
            else if constexpr (std::is_same_v<T, double>) x = host::float_like(v, name);
            else if constexpr (std::is_same_v<T, Number>) x = number_setting(v, name);
            else x = int_setting(v, name);
            (p.settings.*member).set(x);
        },
        doc);
}

// An integer or None; `may_be_unset`: the attribute does not exist until first set.
void optional_int(PipelineClass& c, const char* name, Setting<OptInt> Settings::*member) {
    c.def_property(
        name,
        [member, name](const Pipeline& p) -> host::Typed<"int | None"> {
            // OptInt has three states: never set raises, set without `present` reads as None, and
            // set with `present` reads as the int. None is thus a stored value, not the absence of
            // one.
            const OptInt v = (p.settings.*member).get();
            if (!v.set) throw no_attribute("IntegratedPipeline", name);
            return v.present ? py::object(py::int_(v.value)) : py::object(py::none());
        },
        [member, name](Pipeline& p, py::handle v) {
            OptInt x;
            // Marked as set even when the value is None, so that after `p.vocab_size = None` a
            // read gives None instead of raising.
            x.set = true;
            if (!v.is_none()) {
                x.present = true;
                // The lengthened name is only for the error text. It is a temporary string, which
                // lives until the end of this full expression and so outlasts the int_setting call
                // that reads its pointer.
                x.value = int_setting(v, (std::string(name) + " (an int or None)").c_str());
            }
            (p.settings.*member).set(x);
        });
}

// Kind is the type text shown in signatures and must be given by hand, while T follows from the
// member pointer. Reading and writing go through slot_object and set_slot, the same pair the
// vocabulary view uses below.
template <host::TypeName Kind, class T> void slot(PipelineClass& c, const char* name, Slot<T> Components::*member) {
    c.def_property(
        name, [member](const Pipeline& p) { return host::Typed<Kind>(slot_object(p.parts.*member)); },
        [member](Pipeline& p, host::Typed<Kind> v) { set_slot(p.parts.*member, v); });
}

// Secrets are members of Pipeline itself, not of Settings or Components, hence the different
// member pointer. Reading the property hands the secret back to the host as a Python object.
void secret(PipelineClass& c, const char* name, SecretSetting Pipeline::*member) {
    c.def_property(
        name, [member](const Pipeline& p) { return host::Typed<"str | bytes | None">(host::secret_object(p.*member)); },
        [member, name](Pipeline& p, py::handle v) { host::set_secret(p.*member, v, name); });
}

// Collects the whole mapping before anything is stored, so one bad key or value in the middle
// raises while the pipeline's table is still untouched.
std::vector<std::pair<std::string, std::int64_t>> vocabulary_items(py::handle v) {
    std::vector<std::pair<std::string, std::int64_t>> items;
    py::object mapping = py::reinterpret_borrow<py::object>(v);
    // A keys() method is what counts as a mapping, so a dict-like host object is accepted and a
    // list of pairs is refused.
    if (!py::hasattr(mapping, "keys")) throw host::must_be("vocab", "a mapping of str to int", v);
    for (py::handle k : mapping.attr("keys")()) {
        if (!PyUnicode_Check(k.ptr())) throw TypeError("vocabulary keys must be str, not " + host::type_name(k));
        // Values follow the same rule as int settings: {"a": 2} gives the pair ("a", 2), while
        // {"a": 2.0} raises TypeError.
        items.emplace_back(host::utf8_pass(py::reinterpret_borrow<py::str>(k)), int_setting(mapping[k], "vocabulary value"));
    }
    return items;
}

}  // namespace

// The names given here are the host's interface and need not match a C++ name: `_PAD_IDX` is
// stored in pad_idx. Slots write to p.parts, settings to p.settings, and secrets and the
// vocabulary to the pipeline directly.
void bind_attributes(PipelineClass& c) {
    // Components owned by the pipeline, and its models.
    slot<"Veskarim._StandardScaler">(c, "standard_scaler", &Components::standard_scaler);
    slot<"Veskarim._TfidfVectorizer">(c, "tfidf", &Components::tfidf);
    slot<"Veskarim.LSTMNetwork">(c, "network_model", &Components::network_model);
    slot<"Veskarim.LSTMEngine">(c, "scrapper_model", &Components::scrapper_model);
    slot<"Veskarim.LSTMEngine | None">(c, "lstm_engine", &Components::lstm_engine);
    slot<"Veskarim.ModelStorage">(c, "storage", &Components::storage);
    slot<"Veskarim.AgentDistributedInference">(c, "distribution", &Components::distribution);
    slot<"Veskarim.WeightedEnsemblePredictor">(c, "ensemble", &Components::ensemble);
    slot<"Veskarim.CrossSessionAutomation">(c, "session_automation", &Components::session_automation);
    slot<"Veskarim.AutoBatcherAutomation">(c, "batcher", &Components::batcher);
    slot<"Veskarim.QueryNode">(c, "query_node", &Components::query_node);
    slot<"typing.Any">(c, "accurate_cache_lookup", &Components::accurate_cache_lookup);
    slot<"Veskarim.MLP">(c, "mlp", &Components::mlp);
    slot<"Veskarim.MLP">(c, "focused_mlp", &Components::focused_mlp);
    slot<"Veskarim.MLP | None">(c, "model3", &Components::model3);
    slot<"Veskarim.Transformer | None">(c, "model2", &Components::model2);
    slot<"Veskarim.KNNAugmentedTransformer | None">(c, "knn_tf", &Components::knn_tf);
    slot<"typing.Any">(c, "manager", &Components::manager);

    // Model sizes and training settings.
    setting(c, "input_size", &Settings::input_size);
    setting(c, "hidden", &Settings::hidden);
    setting(c, "output_size", &Settings::output_size);
    setting(c, "dropout_rate", &Settings::dropout_rate);
    setting(c, "max_size", &Settings::max_size);
    setting(c, "error_decay", &Settings::error_decay);
    setting(c, "performance_result", &Settings::performance_result);
    setting(c, "max_ram_allowed", &Settings::max_ram_allowed);
    setting(c, "mlp_training_epochs", &Settings::mlp_training_epochs,
            "Epochs the dense network trains for (1000 by default).");
    setting(c, "mlp_lr", &Settings::mlp_lr);
    setting(c, "transformer_lr", &Settings::transformer_lr);
    setting(c, "transformer_d_model", &Settings::transformer_d_model);
    setting(c, "transformer_heads", &Settings::transformer_heads);
    setting(c, "transformer_training_epochs", &Settings::transformer_training_epochs,
            "Epochs the attention classifier trains for (100 by default).");
    setting(c, "lstm_training_epochs", &Settings::lstm_training_epochs,
            "Epochs the recurrent model trains for (100 by default).");
    setting(c, "lstm_lr", &Settings::lstm_lr);
    setting(c, "lstm_hidden_dim", &Settings::lstm_hidden_dim);
    setting(c, "lstm_n_samples", &Settings::lstm_n_samples);
    setting(c, "memory_capacity", &Settings::memory_capacity);
    setting(c, "memory_k", &Settings::memory_k);
    setting(c, "max_seq_len", &Settings::max_seq_len);
    setting(c, "timeout", &Settings::timeout);
    // Bound with optional_int, so reading it before the first assignment raises, unlike the plain
    // settings above, which can be read at once.
    optional_int(c, "embedding_dim", &Settings::embedding_dim);

    // Thresholds, scores and flags.
    setting(c, "confidence_threshold", &Settings::confidence_threshold);
    setting(c, "peer_assistance_threshold", &Settings::peer_assistance_threshold);
    setting(c, "final_conf_score", &Settings::final_conf_score);
    setting(c, "temperature", &Settings::temperature);
    setting(c, "use_transformer", &Settings::use_transformer);
    setting(c, "agreement", &Settings::agreement);
    setting(c, "external_peer_enabled", &Settings::external_peer_enabled);
    setting(c, "autonomous", &Settings::autonomous,
            "True: nothing asks at the console; every choice a prediction would ask about takes its unattended answer (False by default; a script, a service or a deployment sets it).");
    setting(c, "show_explainability_details", &Settings::show_explainability_details);
    setting(c, "freeze_learning", &Settings::freeze_learning,
            "True: transformer_utilities trains no model and loads the ones stored under the memory name instead (False by default).");
    setting(c, "unsuitable_tolerance", &Settings::unsuitable_tolerance);
    setting(c, "unsuitable_conditions", &Settings::unsuitable_conditions);
    setting(c, "unsuitable_peer_request", &Settings::unsuitable_peer_request);

    // Vocabulary, token constants, counters and identity.
    c.def_property(
        "vocab",
        [](Pipeline& p) -> host::Typed<"Veskarim._Vocabulary"> {
            // The view is made on first read and kept in its slot, so later reads return the same
            // object. It is built over p.vocab, the table the pipeline itself uses.
            if (p.vocab_view.is_none()) set_slot(p.vocab_view, py::cast(Vocabulary{p.vocab}));
            return slot_object(p.vocab_view);
        },
        [](Pipeline& p, py::handle v) {
            // Assigning the pipeline's own view back, as in `p.vocab = p.vocab`, changes nothing
            // and returns before the table is rebuilt from itself. A view over another pipeline's
            // table is copied like any other mapping.
            if (py::isinstance<Vocabulary>(v) && v.cast<const Vocabulary&>().map == p.vocab) return;
            // The existing table is refilled and p.vocab keeps pointing to it; putting a new table
            // in its place would leave views handed out earlier attached to the old one. The items
            // are complete before assign runs.
            p.vocab->assign(vocabulary_items(v));
        },
        "Token text -> id; a live view, edits reach the pipeline at once.");
    optional_int(c, "vocab_size", &Settings::vocab_size);
    setting(c, "_PAD_IDX", &Settings::pad_idx);
    setting(c, "_UNK_IDX", &Settings::unk_idx);
    setting(c, "_cache_save_count", &Settings::cache_save_count);
    setting(c, "_prob_save_count", &Settings::prob_save_count);
    setting(c, "agent_id", &Settings::agent_id);

    // Secrets, kept in wiped memory and never shown in a repr or the recorded arguments.
    secret(c, "secret_key", &Pipeline::secret_key);
    secret(c, "shared_auth_token", &Pipeline::shared_auth_token);
}

}  // namespace vk::pipeline::bind

VK_BIND_SUPPORT(_Vocabulary) {
    namespace py = pybind11;
    namespace vh = vk::host;
    // Registers the class that the `vocab` getter casts to; pybind11 cannot turn a Vocabulary into
    // a Python object until this has run.
    vh::bind_live_map<std::int64_t>(
        m, "_Vocabulary", "The pipeline's vocabulary (token text -> id); edits reach the pipeline at once.", "vocabulary",
        [](const std::int64_t& v) { return py::int_(v); },
        [](py::handle v) -> std::int64_t {
            // Edits made through the view do not pass through vocabulary_items, so the int rule is
            // applied here as well: `p.vocab["a"] = 2.0` raises TypeError.
            if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) throw vh::must_be("a vocabulary id", "int", v);
            return py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())).cast<std::int64_t>();
        });
}
