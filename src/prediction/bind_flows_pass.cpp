// PipelinePredictionManager.simple_pass_prediction: the call's values in, the
// pass (roads/flow_pass.hpp) run over the pipeline's link and the manager's
// side of the flows, its answer out.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "prediction/bind_flows.hpp"
#include "roads/flow_pass.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

py::tuple simple_pass(py::object self, py::object titles, py::object label_map, py::object rules, py::object X,
                      py::object X_raw, py::object y, bool show_proba, std::int64_t top_k, py::object batch_size) {
    py::object pipe = manager_pipeline(self);
    PipelinePtr link = need_pipeline(host::pipeline_link(pipe), "titles");
    // The fields are filled by position, so their order must match PassCall's. The host values are
    // converted here, before the GIL is released.
    const roads::PassCall call{flow_value(titles), flow_value(label_map), flow_value(rules),      flow_value(X),
                               flow_value(X_raw),  flow_value(y),         flow_value(batch_size), show_proba,
                               top_k};
    ManagerFlowHost host(self, pipe);
    // The pass runs without the GIL and reaches the manager's steps through host; this frame owns
    // the link and the host objects until the answer is in.
    const auto a = host::nogil([&] { return roads::simple_pass(*link, host, call); });
    // An empty answer still becomes a pair, so a caller can unpack two values in either case.
    if (!a) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(host::from_value(a->first), host::from_value(a->second));
}

}  // namespace

void bind_simple_pass(ManagerClass& c) {
    // The pipeline argument is accepted for the signature only: the pass works on the manager's
    // own pipeline, as manager_pipeline gives it, so passing another one here changes nothing.
    c.def(
        "simple_pass_prediction",
        [](py::object self, py::object /*pipeline*/, py::object titles, py::object label_map, py::object rules,
           py::object X, py::object X_raw, py::object y, py::object show_proba, py::object top_k,
           py::object batch_size) -> host::Typed<"tuple[typing.Any, float | None]"> {
            // Declared before the pass and destroyed after it has returned, so it covers the whole
            // call, also when the pass throws.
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
