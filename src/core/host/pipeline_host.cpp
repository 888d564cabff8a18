#include "core/host/pipeline_host.hpp"

#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/host/values.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/transformer.hpp"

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
    std::shared_ptr<Transformer> model2() override { return model<Transformer>("model2", "a Transformer"); }
    std::shared_ptr<lstm::LSTMNetwork> network_model() override {
        return model<lstm::LSTMNetwork>("network_model", "an LSTMNetwork");
    }
    std::shared_ptr<lstm::LSTMEngine> lstm_engine() override {
        return model<lstm::LSTMEngine>("lstm_engine", "an LSTMEngine");
    }
    // The model an attribute holds now (null for None).
    template <class M> std::shared_ptr<M> model(const char* attr, const char* kind) {
        return with_pipeline([&](py::object p) -> std::shared_ptr<M> {
            py::object m = p.attr(attr);
            if (m.is_none()) return nullptr;
            if (!py::isinstance<M>(m)) throw must_be(std::string("the pipeline's ") + attr, kind, m);
            return m.cast<std::shared_ptr<M>>();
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
