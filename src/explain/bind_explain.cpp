// ExplainabilityModule for the host: probabilities and attention weights are
// read as the explained row, the recurrent engine's report as its last values;
// the explanation runs without the GIL and its records come back as dicts.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "explain/explainer.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::explain;

namespace vk::host {
// A local time as the host's naive local datetime.
template <> struct HostCodec<explain::LocalTime> {
    static py::object to(const explain::LocalTime& t) {
        const std::int64_t sec = t.micros >= 0 ? t.micros / 1000000 : -((-t.micros + 999999) / 1000000);
        const std::int64_t us = t.micros - sec * 1000000;
        py::object dt = py::module_::import("datetime").attr("datetime");
        return dt.attr("fromtimestamp")(sec).attr("replace")(py::arg("microsecond") = us);
    }
};
}  // namespace vk::host

namespace {

// The module and the host lists it keeps for the feedback steps.
struct PyExplainer {
    std::shared_ptr<Explainer> core;
    py::object pending_queries = py::list(), learned_from_feedback = py::list(), feedback_buffer = py::list();
};

std::string text_of(const Value& v) {
    py::gil_scoped_acquire gil;
    return host::utf8_pass(py::str(host::from_value(v)));
}

// The class and confidence of the explained row: the first row of a 2-D array
// (a 1-D array is one row), its largest entry.
Verdict first_row(py::handle probs, const char* what) {
    NdArray a = host::as_nd(probs, what);
    if (a.ndim() == 0)
        throw IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
    std::size_t n = a.size();
    if (a.ndim() > 1) n = a.shape[0] ? a.size() / static_cast<std::size_t>(a.shape[0]) : 0;
    if (a.ndim() > 1 && a.shape[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    if (n == 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(a.data[j])) {
            best = j;
            break;
        }
        if (a.data[j] > a.data[best]) best = j;
    }
    return {static_cast<std::int64_t>(best), a.data[best]};
}

// The dense network's verdict, with its fallbacks for a plain number (class =
// the number truncated, confidence 0.15) and for other values (the first element).
Verdict dense_verdict(py::handle probs) {
    try {
        return first_row(probs, "mlp_probs");
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        if (PyFloat_Check(probs.ptr())) return {host::int_like(probs, "mlp_probs"), 0.15};
        py::object first = py::reinterpret_borrow<py::object>(probs)[py::int_(0)];
        NdArray a = host::as_nd(first, "mlp_probs[0]");
        if (a.data.empty()) throw ValueError("attempt to get argmax of an empty sequence");
        std::size_t best = 0;
        for (std::size_t j = 0; j < a.size(); ++j)
            if (a.data[j] > a.data[best]) best = j;
        return {static_cast<std::int64_t>(best), a.data[best]};
    }
}

// A confidence argument: a number, or an array reduced to its mean clipped to [0, 1].
double confidence_arg(py::handle v, const char* name) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return host::float_like(v, name);
    NdArray a = host::as_nd(v, name);
    if (a.ndim() == 0) return a.data[0];
    double s = 0.0;
    for (double x : a.data) s += x;
    return std::clamp(s / static_cast<double>(a.size()), 0.0, 1.0);
}

py::object last(py::handle seq) { return py::reinterpret_borrow<py::object>(seq)[py::int_(-1)]; }

std::optional<LstmReportView> report_of(py::handle r) {
    if (r.is_none()) return std::nullopt;
    if (Py_TYPE(r.ptr()) != &PyDict_Type) throw host::must_be("lstm_result", "dict", r);
    py::dict d = py::reinterpret_borrow<py::dict>(r);
    auto item = [&](const char* key) -> py::object {
        py::object k = py::str(key);
        if (!d.contains(k)) throw KeyError(std::string("'") + key + "'");
        return d[k];
    };
    LstmReportView v;
    v.mc_confidence = host::to_float(last(item("mc_confidence")));
    v.gate_uncertainty = host::to_float(last(item("gate_uncertainty")));
    v.overall = host::to_float(item("overall"));
    v.interval_low = host::to_float(last(item("interval_low")));
    v.interval_high = host::to_float(last(item("interval_high")));
    v.mc_std = host::to_float(last(item("mc_std")));
    py::object lc = d.contains("label_confidence") ? py::object(d["label_confidence"]) : py::object(py::none());
    v.label_confidence = host::to_value(lc);
    if (!lc.is_none()) {
        std::vector<std::pair<Value, double>> shares;
        for (auto kv : lc.attr("items")()) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            shares.emplace_back(host::to_value(t[0]), host::to_float(t[1]));
        }
        v.shares = std::move(shares);
    }
    return v;
}

std::optional<NdArray> attention_of(py::handle attn) {
    if (attn.is_none()) return std::nullopt;
    return host::as_nd(attn, "attn_weights");
}

}  // namespace

VK_BIND(ExplainabilityModule) {
    py::class_<PyExplainer, std::shared_ptr<PyExplainer>> c(
        m, "ExplainabilityModule",
        "Explains each decision of the weighted ensemble and keeps the history of the decisions explained.");
    c.def(py::init([](py::object pipeline, py::object) {
              auto e = std::make_shared<PyExplainer>();
              e->core = std::make_shared<Explainer>(host::pipeline_link(std::move(pipeline)), &text_of);
              return e;
          }),
          py::arg("pipeline"), py::arg("predictor"));

    c.def_property(
        "pipeline", [](const PyExplainer& e) { return host::pipeline_object(e.core->pipeline()); },
        [](PyExplainer& e, py::object p) { e.core->set_pipeline(host::pipeline_link(std::move(p))); });
    c.def_property_readonly("decision_history", [](PyExplainer& e) {
        std::vector<DecisionRecord> h = host::nogil([&] { return e.core->history(); });
        py::list out;
        for (const DecisionRecord& r : h) out.append(host::to_dict(r));
        return out;
    }, "The decisions explained so far, oldest first (a copy).");
    c.def_property(
        "uncertainty_threshold", [](const PyExplainer& e) { return e.core->uncertainty_threshold.load(); },
        [](PyExplainer& e, py::handle v) { e.core->uncertainty_threshold = host::float_like(v, "uncertainty_threshold"); });
    c.def_property(
        "buffer_size", [](const PyExplainer& e) { return e.core->buffer_size.load(); },
        [](PyExplainer& e, py::handle v) { e.core->buffer_size = host::int_like(v, "buffer_size"); });
    c.def_property(
        "supervised_learning", [](const PyExplainer& e) { return e.core->supervised_learning.load(); },
        [](PyExplainer& e, py::handle v) { e.core->supervised_learning = host::truth(v); });
    c.def_readwrite("pending_queries", &PyExplainer::pending_queries);
    c.def_readwrite("learned_from_feedback", &PyExplainer::learned_from_feedback);
    c.def_readwrite("feedback_buffer", &PyExplainer::feedback_buffer);

    c.def("_get_lstm_explanation", [](PyExplainer& e, py::handle lstm_result) -> py::object {
        std::optional<LstmReportView> r = report_of(lstm_result);
        if (!r) return py::none();
        return host::to_dict(e.core->lstm_explanation(*r));
    }, py::arg("lstm_result"), "The explanation record of a recurrent engine's report (None for None).");

    c.def("explain_decision", [](PyExplainer& e, py::handle idx) {
        const std::int64_t i = host::int_like(idx, "idx");
        return host::nogil([&] { return e.core->explain_decision(i); });
    }, py::arg("idx") = -1, "The explanation of the decision at position idx, or \"Decision not found\".");

    c.def("_get_final_output", [](PyExplainer& e, py::handle mlp_pred, py::handle mlp_conf, py::handle trans_pred,
                                  py::handle trans_conf, py::handle attn_weights) {
        Verdict mlp{host::int_like(mlp_pred, "mlp_pred"), confidence_arg(mlp_conf, "mlp_conf")};
        Verdict trans{host::int_like(trans_pred, "trans_pred"), confidence_arg(trans_conf, "trans_conf")};
        std::optional<NdArray> attn = attention_of(attn_weights);
        auto [cls, conf] = host::nogil([&] { return e.core->final_output(mlp, trans, attn ? &*attn : nullptr); });
        return py::make_tuple(cls, conf);
    }, py::arg("mlp_pred"), py::arg("mlp_conf"), py::arg("trans_pred"), py::arg("trans_conf"), py::arg("attn_weights"),
       "The final class and the consensus confidence of the two models' verdicts.");

    c.def("_get_prediction_details", [](PyExplainer& e, py::handle input_text, py::handle mlp_probs,
                                        py::handle trans_probs, py::handle attn_weights, py::handle lstm_result,
                                        py::handle) {
        DetailsArgs a;
        a.input_text = host::to_value(input_text);
        a.transformer = first_row(trans_probs, "trans_probs");
        a.mlp = dense_verdict(mlp_probs);
        a.attn_value = host::to_value(attn_weights);
        a.attn = attention_of(attn_weights);
        a.lstm = report_of(lstm_result);
        auto [details, text] = host::nogil([&] { return e.core->prediction_details(a); });
        return py::make_tuple(host::to_dict(details), text);
    }, py::arg("input_text"), py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
       py::arg("lstm_result") = py::none(), py::arg("batch_size") = 2,
       "Explains one decision: its explanation record and text; the decision joins the history.");
}
