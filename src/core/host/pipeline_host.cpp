#include "core/host/pipeline_host.hpp"

#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace {

struct HostPipeline final : PipelineLink {
    HostRef ref;
    explicit HostPipeline(py::object o) : ref(wrap(std::move(o))) {}

    template <class F> auto with_pipeline(F&& f) {
        return with_gil([&] { return f(unwrap(ref)); });
    }

    double qvr(const NdArray& x) override {
        return with_pipeline([&](py::object p) { return float_like(p.attr("QVR_Encoder")(to_numpy(x)), "QVR score"); });
    }
    double confidence_threshold() override {
        return with_pipeline([](py::object p) { return float_like(p.attr("confidence_threshold"), "confidence_threshold"); });
    }
    std::int64_t num_classes() override {
        return with_pipeline([](py::object p) -> std::int64_t {
            py::object n = p.attr("_get_num_classes")();
            if (!py::bool_(n)) return 0;
            PyObject* i = PyNumber_Long(n.ptr());
            if (!i) throw py::error_already_set();
            return py::reinterpret_steal<py::int_>(i).cast<std::int64_t>();
        });
    }
    Value sanitize_for_storage(const Value& v) override {
        return with_pipeline([&](py::object p) { return to_value(p.attr("_sanitize_for_storage")(from_value(v))); });
    }
};

}  // namespace

PipelinePtr pipeline_link(py::object pipeline) {
    if (pipeline.is_none()) return nullptr;
    return std::make_shared<HostPipeline>(std::move(pipeline));
}

py::object pipeline_object(const PipelinePtr& link) {
    if (auto h = std::dynamic_pointer_cast<HostPipeline>(link)) return unwrap(h->ref);
    return py::none();
}

}  // namespace vk::host
