// AutoBatcherAutomation as the pipeline's construction needs it: pipeline,
// batch size and wait, validated, with the request counter at 0.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/batcher.hpp"

namespace py = pybind11;
using namespace vk;
using vk::pipeline::AutoBatcher;
using vk::pipeline::Number;

namespace {

std::int64_t batch_arg(py::handle v) {
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) throw host::must_be("max_batch_size", "int", v);
    return host::int_saturating(v, "max_batch_size");
}

Number wait_arg(py::handle v) {
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) return Number::of_int(host::int_saturating(v, "max_wait_ms"));
    return Number::of_float(host::float_like(v, "max_wait_ms"));
}

py::object number_object(const Number& n) {
    if (n.integral) return py::int_(static_cast<std::int64_t>(n.value));
    return py::float_(n.value);
}

}  // namespace

VK_BIND(AutoBatcherAutomation) {
    py::class_<AutoBatcher, std::shared_ptr<AutoBatcher>> c(
        m, "AutoBatcherAutomation", "Gathers single-text prediction requests into batches for the pipeline.");
    c.def(py::init([](py::object pipeline, py::handle max_batch_size, py::handle max_wait_ms) {
              return std::make_shared<AutoBatcher>(host::pipeline_link(std::move(pipeline)), batch_arg(max_batch_size),
                                                   wait_arg(max_wait_ms));
          }),
          py::arg("pipeline"), py::arg("max_batch_size") = 32, py::arg("max_wait_ms") = 50);
    c.def_property(
        "pipeline", [](const AutoBatcher& b) { return host::pipeline_object(b.pipeline.get()); },
        [](AutoBatcher& b, py::object p) { b.pipeline.set(host::pipeline_link(std::move(p))); });
    c.def_property(
        "max_batch_size", [](const AutoBatcher& b) { return b.max_batch_size.get(); },
        [](AutoBatcher& b, py::handle v) {
            const std::int64_t n = batch_arg(v);
            AutoBatcher::check_batch_size(n);
            b.max_batch_size.set(n);
        });
    c.def_property(
        "max_wait_ms", [](const AutoBatcher& b) { return number_object(b.max_wait_ms.get()); },
        [](AutoBatcher& b, py::handle v) {
            const Number w = wait_arg(v);
            AutoBatcher::check_wait(w);
            b.max_wait_ms.set(w);
        });
    c.def_property_readonly("next_id", &AutoBatcher::next_id, "The id the next request receives.");
    c.def_property_readonly("processing", &AutoBatcher::processing, "Whether a worker is running or starting.");
}
