// PipelinePredictionManager.simple_pass_prediction: one pass over the
// pipeline's hybrid prediction, accepted in whatever form it comes; the
// per-title report and the one answer (label, confidence) are worked out in
// roads/flow_pass.hpp.
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "prediction/bind_flows.hpp"
#include "roads/flow_pass.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

bool array_or_list(py::handle v) { return PyList_Check(v.ptr()) || py::isinstance<py::array>(v); }

// A hybrid answer that is itself a matrix of probability rows (floats, more
// than one column), not class indices.
bool probability_rows(py::handle v) {
    if (!array_or_list(v)) return false;
    try {
        py::array a = numpy_module().attr("asarray")(v);
        return a.ndim() == 2 && a.shape(1) > 1 && a.dtype().kind() == 'f';
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The class indices of a hybrid answer as one flat array.
py::object flat_indices(py::handle v) {
    py::module_ np = numpy_module();
    if ((PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) > 0) {
        py::object first = v[py::int_(0)];
        if (!array_or_list(first)) return np.attr("array")(v);
        py::list items;
        for (py::handle e : v) items.append(array_or_list(e) ? py::object(e[py::int_(0)]) : py::reinterpret_borrow<py::object>(e));
        return np.attr("array")(items);
    }
    if (py::isinstance<py::array>(v)) {
        py::array a = py::reinterpret_borrow<py::array>(v);
        return a.ndim() > 1 ? py::object(a.attr("flatten")()) : py::object(a);
    }
    py::list one;
    one.append(v);
    return np.attr("array")(one);
}

py::tuple simple_pass(py::object self, py::object titles, py::object label_map, py::object rules, py::object X_in,
                      py::object X_raw, py::object y_in, bool show_proba, std::int64_t top_k, py::object batch_size) {
    py::object pipe = manager_pipeline(self);
    PipelinePtr link = need_pipeline(host::pipeline_link(pipe), "titles");
    pipe.attr("titles") = titles;
    pipe.attr("labels") = label_map;
    const std::int64_t num_classes_0 = class_count(pipe, "label_map", label_map);
    return host::or_fallback<py::tuple>("[=] Error during robust prediction: ", py::make_tuple(py::none(), py::none()), [&]() -> py::tuple {
        PrepareArgs args{self, pipe, titles, label_map, rules, X_in, y_in, num_classes_0,
                         "[🔄] Creating automatic X samples because X Samples is not provided manually.", true};
        Prepared prep = prepare_rows(args);
        if (!prep.split && !prep.keep_models)
            throw ValueError("no feature rows to predict: give X, or titles with rules to make them");
        const std::int64_t num_classes = prep.num_classes;
        py::object X = prep.X, y = prep.y;
        // Without labels the hybrid prediction would derive them, refitting the
        // vectoriser: the ensemble reads no labels, so zero rows stand in.
        if (prep.keep_models && y.is_none())
            y = numpy_module().attr("zeros")(py::make_tuple(py::len(X), std::max<std::int64_t>(num_classes, 1)));
        if (!prep.keep_models)
            pipe.attr("transformer_utilities")("X_provided"_a = prep.X_train,
                                               "X_raw"_a = prep.X_gen.is_none() ? X : prep.X_gen,
                                               "y_true"_a = prep.y_train, "rules"_a = rules,
                                               "datasets"_a = prep.datasets, "label_map"_a = label_map,
                                               "batch_size"_a = batch_size);
        cover_vocabulary(pipe);
        py::dict reverse = reverse_map_of(label_map);
        const LabelTable labels = label_table(reverse);
        py::object input_ids = prep.datasets.is_none() ? pipe.attr("_features_to_sequence")(X)
                                                       : pipe.attr("transformer_input_encoding")(prep.datasets);
        // Every row of the probability call, one per sample; without raw rows
        // from the caller, the rows of the samples themselves.
        py::object pred_probs = pipe.attr("predict_proba")(input_ids, X_raw.is_none() ? prep.X_raw : X_raw,
                                                           "type"_a = "Hybrid", "embedded"_a = true);
        py::object pred_result = or_retry(
            [&] { return pipe.attr("hybrid_prediction")(rules, input_ids, prep.datasets, "X"_a = X, "y"_a = y,
                                                        "use_embedded"_a = true); },
            [&] { return pipe.attr("hybrid_prediction")(rules, input_ids, prep.datasets, "X"_a = X, "y"_a = y,
                                                        "use_embedded"_a = false); });
        py::object lstm_probs = lstm_hint(pipe, input_ids, X, !given(titles));

        io::print("\n[🔍] Prediction result structure:");
        io::print("[=] Type: " + host::utf8_pass(py::str(py::type::of(pred_result))));
        const bool is_tuple = PyTuple_Check(pred_result.ptr());
        const std::size_t length = is_tuple ? py::len(pred_result) : 1;
        const roads::PassForm form =
            roads::pass_form(is_tuple, length, [&] { return probability_rows(pred_result); });
        auto part = [&](roads::PassForm::Part at) -> py::object {
            switch (at) {
                case roads::PassForm::Part::whole: return pred_result;
                case roads::PassForm::Part::first: return pred_result[py::int_(0)];
                case roads::PassForm::Part::second: return pred_result[py::int_(1)];
                case roads::PassForm::Part::third: return pred_result[py::int_(2)];
                case roads::PassForm::Part::none: break;
            }
            return py::none();
        };
        py::object pred_indices = form.indices_of_rows ? argmax_rows(pred_result) : part(form.indices);
        py::object hybrid_probs = part(form.probs), attn_weights = part(form.attention);
        py::object final_probs = hybrid_probs.is_none() ? pred_probs : hybrid_probs;
        py::array indices = flat_indices(pred_indices);
        io::print("\n[📊] Processed predictions:");
        io::print("[=] pred_indices shape: " + host::utf8_pass(py::str(indices.attr("shape"))));
        io::print("[=] pred_indices: " + host::utf8_pass(py::str(indices)));
        if (!final_probs.is_none()) {
            py::object shape = py::getattr(final_probs, "shape", py::none());
            io::print("[=] final_probs shape: " + (shape.is_none() ? std::string("unknown") : host::utf8_pass(py::str(shape))));
            if (py::isinstance<py::array>(final_probs) && py::reinterpret_borrow<py::array>(final_probs).ndim() == 1)
                final_probs = final_probs.attr("reshape")(1, -1);
        }
        const bool titled = given(titles);
        std::size_t n_samples = 0;
        if (titled) {
            n_samples = py::len(titles);
        } else {
            py::object shape = py::getattr(pred_probs, "shape", py::none());
            if (!shape.is_none() && py::len(shape) > 0) n_samples = static_cast<std::size_t>(host::int_like(shape[py::int_(0)], "rows"));
        }

        if (titled) {
            roads::PassTitles in;
            const std::size_t have = static_cast<std::size_t>(indices.size());
            for (std::size_t i = 0; i < std::min(have, n_samples); ++i)
                in.classes.push_back(host::int_like(indices[py::int_(i)], "class index"));
            std::optional<Mat> probs;
            if (!final_probs.is_none()) probs = rows_of(final_probs, "probabilities");
            for (py::handle t : titles) in.texts.push_back(host::utf8_pass(py::str(t)));
            in.probs = probs ? &*probs : nullptr;
            in.n_samples = n_samples;
            in.show_proba = show_proba;
            in.top_k = top_k;
            in.labels = &labels;
            const roads::PassAnswer a = host::nogil([&] { return roads::pass_titled_answer(*link, in); });
            return py::make_tuple(host::from_value(a.label), py::float_(a.confidence));
        }
        roads::pass_rows_check(n_samples, static_cast<std::size_t>(indices.size()));
        py::object lstm_idx = lstm_probs.is_none() ? py::object(py::none()) : argmax_rows(lstm_probs);
        py::object best_idx = argmax_rows(final_probs);
        py::object outcome = py::none();
        const SampleArgs sample{pred_probs, final_probs, best_idx, py::none(), lstm_probs,
                                lstm_idx,   attn_weights, input_ids, num_classes, reverse};
        for (std::size_t i = 0; i < n_samples; ++i) outcome = sample_prediction(self, static_cast<std::int64_t>(i), sample);
        return py::make_tuple(py::object(outcome["predicted"]), py::object(outcome["confidence"]));
    });
}

}  // namespace

void bind_simple_pass(ManagerClass& c) {
    c.def(
        "simple_pass_prediction",
        [](py::object self, py::object /*pipeline*/, py::object titles, py::object label_map, py::object rules,
           py::object X, py::object X_raw, py::object y, py::object show_proba, py::object top_k,
           py::object batch_size) -> host::Typed<"tuple[typing.Any, float | None]"> {
            host::ExplainedTexts own{py::none()};  // the texts this call encodes (see title_ids)
            return simple_pass(self, titles, label_map, rules, X, X_raw, y, host::truth(show_proba),
                               host::int_like(top_k, "top_k"), batch_size);
        },
        "pipeline"_a, "titles"_a = py::none(), "label_map"_a = py::none(), "rules"_a = py::none(), "X"_a = py::none(),
        "X_raw"_a = py::none(), "y"_a = py::none(), "show_proba"_a = true, "top_k"_a = 3, "batch_size"_a = 2,
        "Classifies titles (or feature rows) in one pass over the pipeline's hybrid prediction and answers "
        "(label, confidence), or (None, None) after an error.");
}

}  // namespace vk::prediction::bind
