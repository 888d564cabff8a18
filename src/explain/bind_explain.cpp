// ExplainabilityModule for the host: arguments are read with the GIL, the
// explanation runs without it, and its records come back as dicts. The four
// lists are live proxies of the module's own containers.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/live_list.hpp"
#include "core/host/pipeline_host.hpp"
#include "explain/bind_explain_args.hpp"
#include "explain/bind_feedback.hpp"
#include "explain/explainer.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::explain;

namespace {

using bind::PyExplainer;
using Holder = std::shared_ptr<PyExplainer>;

// Handed to the Explainer as its way to turn a host value into text. The core may call it from a
// section that runs without the GIL, so it takes the GIL itself; that also works when the thread
// already holds it. str() can run Python code and raise.
std::string text_of(const Value& v) {
    py::gil_scoped_acquire gil;
    return host::utf8_pass(py::str(host::from_value(v)));
}

// Assignment of a whole list: its items replace the container's.
template <class Owner, class From> void replace_items(Owner& o, py::handle items, From from_host) {
    // Both containers are declared before the lock, so they are destroyed after it is released.
    // Dropping a host value can run a Python finalizer, and one that came back to this list under
    // the lock would block on the same mutex.
    std::decay_t<decltype(o.items)> fresh, gone;
    // The whole input is converted before the container is touched, so an item that fails to
    // convert leaves the old contents in place. The borrow checks no type; something that can't be
    // iterated raises when the loop starts.
    for (py::handle v : py::reinterpret_borrow<py::iterable>(items)) fresh.push_back(from_host(v));
    std::lock_guard lk(o.mu);
    // The old items move to `gone` first, which leaves the container empty for the new ones.
    // Swapping exchanges buffers and copies no item while the lock is held.
    gone.swap(o.items);
    o.items.swap(fresh);
    host::trim_to_bound<Owner>(o.items, gone);  // released with `gone`, after the lock
}

// Cycle collection: the module's host values, while no live proxy shares a list.
template <class F> void each_value(const ExplanationDetails& d, F&& f) {
    // The list holds pointers, so no Value is copied during the walk; a copy could change
    // reference counts while the collector is working them out.
    for (const Value* v : {&d.input_text, &d.final_label, &d.mlp.label, &d.transformer.label,
                           &d.transformer.attention_weights})
        f(*v);
    // The recurrent engine's part is optional, and its two values exist only when it is present.
    if (d.lstm) {
        f(d.lstm->dominant_label);
        f(d.lstm->label_confidence);
    }
}
template <class F> void each_value(Explainer& e, F&& f) {
    for (const auto& list : {e.pending_queries, e.learned_from_feedback, e.feedback_buffer})
        if (list.use_count() == 1)
            for (const Value& v : list->items) f(v);
    // A live proxy of the history shares this container, so a count above 1 means its records can
    // be reached without this module. They are then left out, because reporting them as held here
    // alone could let the collector clear objects that are still in use.
    if (e.history.use_count() == 1)
        for (const DecisionRecord& r : e.history->items) {
            for (const Value* v : {&r.timestamp.given, &r.input, &r.prediction, &r.explanation, &r.details.given})
                f(*v);
            // A record's own details may be shared as well, so they are walked only when this
            // record is their sole owner.
            if (r.details.own && r.details.own.use_count() == 1) each_value(*r.details.own, f);
        }
}
// Reports the references this object holds to Python's cycle collector. If anything else shares
// the core, nothing is reported; the collector then sees those references as coming from outside
// and keeps the objects alive.
void traverse(PyExplainer& self, host::GcVisit& visit) {
    if (self.core.use_count() != 1) return;
    each_value(*self.core, [&](const Value& v) { visit(v); });
    // The pipeline is included because one that refers back to this module would form a cycle the
    // collector can't see otherwise.
    host::visit_pipeline(visit, self.core->pipeline());
}
// Breaks the cycles once the collector has found the object unreachable. It has the same ownership
// guard as traverse, so a core that is still shared keeps its contents.
void clear(PyExplainer& self) {
    if (self.core.use_count() != 1) return;
    Explainer& e = *self.core;
    e.set_pipeline(nullptr);
    for (const auto& list : {e.pending_queries, e.learned_from_feedback, e.feedback_buffer})
        if (list.use_count() == 1) std::vector<Value>().swap(list->items);
    // Swapping with a temporary empties the history before its records are destroyed, so a
    // finalizer that runs meanwhile finds an empty container and not a half-cleared one.
    if (e.history.use_count() == 1) std::deque<DecisionRecord>().swap(e.history->items);
}

}  // namespace

VK_BIND_SUPPORT(_ExplainerValueList) {
    host::bind_value_list<ValueList>(m, "_ExplainerValueList",
                                     "A list the explanation module keeps; edits reach the module.");
}

// Records are stored in native form: the first converter builds the host object when an item is
// read, the second parses one when an item is written. Assigning the whole history goes through
// the same record_of.
VK_BIND_SUPPORT(_DecisionHistory) {
    host::bind_live_list<History, DecisionRecord>(
        m, "_DecisionHistory",
        "The explanation module's decision history (the most recent 1000 decisions); edits reach the module.",
        [](const DecisionRecord& r) { return bind::record_to_host(r); },
        [](py::handle h) { return bind::record_of(h); });
}

VK_BIND(ExplainabilityModule) {
    py::class_<PyExplainer, Holder> c(
        m, "ExplainabilityModule",
        "Explains each decision of the weighted ensemble and keeps the history of the decisions explained.",
        host::gc_support<PyExplainer, Holder>(&traverse, &clear));
    // The second argument keeps its place and name in the signature, but its value is not used.
    // Passing text_of here gives the core its way to render host values.
    c.def(py::init([](py::object pipeline, py::object) {
              auto e = std::make_shared<PyExplainer>();
              e->core = std::make_shared<Explainer>(host::pipeline_link(std::move(pipeline)), &text_of);
              return e;
          }),
          py::arg("pipeline"), py::arg("predictor"));

    // Assignment uses the same pipeline_link conversion as the constructor, so both ways of
    // setting a pipeline accept the same objects.
    c.def_property(
        "pipeline", [](const PyExplainer& e) { return host::pipeline_object(e.core->pipeline()); },
        [](PyExplainer& e, py::object p) { e.core->set_pipeline(host::pipeline_link(std::move(p))); });
    // Reading returns a proxy that shares the container. Assigning replaces the items inside that
    // container, not the container itself, so proxies handed out earlier show the new contents.
    c.def_property(
        "decision_history", [](PyExplainer& e) { return host::LiveList<History>{e.core->history}; },
        [](PyExplainer& e, py::handle v) { replace_items(*e.core->history, v, &bind::record_of); },
        "The decisions explained so far, oldest first (the most recent 1000).");
    // Defines one list property from a pointer to member. The lambdas capture `member` by value
    // because they outlive this call; a reference would dangle by the time Python uses the
    // property. The pointers to the lists are const, so a list can be refilled but not exchanged.
    auto value_list = [&](const char* name, const std::shared_ptr<ValueList> Explainer::*member) {
        c.def_property(
            name, [member](PyExplainer& e) { return host::LiveList<ValueList>{(*e.core).*member}; },
            [member](PyExplainer& e, py::handle v) {
                replace_items(*((*e.core).*member), v, [](py::handle h) { return host::to_value(h); });
            });
    };
    value_list("pending_queries", &Explainer::pending_queries);
    value_list("learned_from_feedback", &Explainer::learned_from_feedback);
    value_list("feedback_buffer", &Explainer::feedback_buffer);
    // The three settings are read with load(), so Python can change them while another thread is
    // inside the core without the GIL.
    c.def_property(
        "uncertainty_threshold", [](const PyExplainer& e) { return e.core->uncertainty_threshold.load(); },
        [](PyExplainer& e, py::handle v) { e.core->uncertainty_threshold = host::float_like(v, "uncertainty_threshold"); });
    c.def_property(
        "buffer_size", [](const PyExplainer& e) { return e.core->buffer_size.load(); },
        [](PyExplainer& e, py::handle v) { e.core->buffer_size = host::int_saturating(v, "buffer_size"); });
    c.def_property(
        "supervised_learning", [](const PyExplainer& e) { return e.core->supervised_learning.load(); },
        [](PyExplainer& e, py::handle v) { e.core->supervised_learning = host::truth(v); });

    // ---- measures
    c.def("QVR_Encoder", [](PyExplainer& e, py::handle x) {
        NdArray a = host::as_nd(x, "x");
        return host::nogil([&] { return e.core->qvr(a); });
    }, py::arg("x"), "The QVR score of an array: ln(1 + mean row norm) * ln(1 + mean row norm of its gradient).");
    c.def("_compute_anisotropy", [](PyExplainer& e, py::handle attn_weights) {
        // The fallback result is the pipeline's confidence threshold. It is looked up inside the
        // lambda, so weights that convert properly need no pipeline at this point.
        auto threshold = [&] {
            PipelinePtr p = need_pipeline(e.core->pipeline(), "confidence_threshold");
            return host::nogil([&] { return p->confidence_threshold(); });
        };
        if (attn_weights.is_none()) return threshold();
        // Stands before the try on purpose: an object without a length, such as 3.5, raises
        // TypeError to the caller, while one that has a length but can't be converted ends in the
        // threshold.
        if (PyObject_Length(attn_weights.ptr()) < 0) throw py::error_already_set();
        std::optional<Attention> a;
        try {
            // From here on, a failed conversion is not an error for the caller: the handlers below
            // turn it into the threshold, apart from the interrupts they pass on.
            a = bind::attention_arg(attn_weights, false);
        } catch (const HostInterrupt&) {
            // Must stay the first handler, so that neither of the later ones can turn an interrupt
            // into a number.
            throw;
        } catch (py::error_already_set& err) {
            // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception,
            // so they are passed on, while a ValueError, for example, gives the threshold.
            if (!err.matches(PyExc_Exception)) throw;
            return threshold();
        } catch (const std::exception&) {
            return threshold();
        }
        // Runs outside the try, so an error in the computation itself reaches the caller and is
        // not hidden behind the threshold.
        return host::nogil([&] { return e.core->anisotropy(*a); });
    }, py::arg("attn_weights"), "How unevenly the attention weights change from one position to the next.");
    c.def("_compute_attention_quality", [](PyExplainer& e, py::handle attn_weights) {
        std::optional<Attention> a = bind::attention_arg(attn_weights, true);
        // Without weights the answer is 0.5, the middle of the 0 to 1 scale, and the core is not
        // entered.
        if (!a) return 0.5;
        return host::nogil([&] { return e.core->attention_quality(*a); });
    }, py::arg("attn_weights"), "How focused and decisive the attention weights are (0 to 1).");
    c.def("_get_attention_focus", [](PyExplainer& e, py::handle attn_weights, py::handle text) {
        std::optional<Attention> a = bind::attention_arg(attn_weights, true);
        InputText t = bind::input_text(text);
        // Absent weights are passed on as a null pointer, so the core handles that case itself,
        // unlike the quality measure above.
        WordList words{host::nogil([&] { return e.core->attention_focus(a ? &*a : nullptr, t); })};
        return host::HostCodec<WordList>::to(words);
    }, py::arg("attn_weights"), py::arg("text"), "The (at most three) words the attention weights concentrate on.");
    c.def("_get_geometric_features", [](PyExplainer& e, py::handle text) {
        Value t = host::to_value(text);
        GeometricFeatures g = host::nogil([&] { return e.core->geometric_features(t); });
        return host::to_dict(g);
    }, py::arg("text"), "The geometric signature of a text's TF-IDF row.");
    // The return type is spelled out because the two branches return different types, None and a
    // dict, which a lambda could not deduce.
    c.def("_get_lstm_explanation", [](PyExplainer& e, py::handle lstm_result) -> py::object {
        std::optional<LstmReportView> r = bind::report_of(lstm_result);
        if (!r) return py::none();
        return host::to_dict(e.core->lstm_explanation(*r));
    }, py::arg("lstm_result"), "The explanation record of a recurrent engine's report (None for None).");
    c.def("_get_final_output", [](PyExplainer& e, py::handle mlp_pred, py::handle mlp_conf, py::handle trans_pred,
                                  py::handle trans_conf, py::handle attn_weights) {
        Verdict mlp{host::int_saturating(mlp_pred, "mlp_pred"), bind::confidence_arg(mlp_conf, "mlp_conf")};
        Verdict trans{host::int_saturating(trans_pred, "trans_pred"), bind::confidence_arg(trans_conf, "trans_conf")};
        // The weights are read only when the models disagree.
        std::optional<Attention> attn;
        // With classes 3 and 3 the weights stay unread and even an unusable argument goes
        // unnoticed; with 3 and 5 they are converted, and a bad argument raises here.
        if (mlp.cls != trans.cls) attn = bind::attention_arg(attn_weights, false);
        auto [cls, conf] = host::nogil([&] { return e.core->final_output(mlp, trans, attn ? &*attn : nullptr); });
        return py::make_tuple(cls, conf);
    }, py::arg("mlp_pred"), py::arg("mlp_conf"), py::arg("trans_pred"), py::arg("trans_conf"), py::arg("attn_weights"),
       "The final class and the consensus confidence of the two models' verdicts.");

    // ---- texts
    c.def("_generate_explanation", [](PyExplainer& e, py::handle details) {
        ExplanationDetails d = bind::details_of(details);
        ExplanationTexts t = host::nogil([&] { return e.core->generate_explanation(d); });
        return py::make_tuple(host::str_from_pass(t.explanation), host::str_from_pass(t.verdict),
                              host::str_from_pass(t.comparison));
    }, py::arg("details"), "The explanation of a decision, its confidence verdict and the comparison of the last two.");
    c.def("_display_explanation", [](PyExplainer&, py::handle explanation) {
        // Any object is accepted, since it goes through str() first.
        const std::string text = host::utf8_pass(py::str(explanation));
        io::print(Explainer::banner(text));
    }, py::arg("explanation"), "Prints a text inside the explanation banner.");
    c.def("draw_bar", [](PyExplainer&, py::handle value, py::handle max_width) {
        const double v = host::float_like(value, "value");
        // The width has to be a real integer: 2.5 is refused with the message Python gives when a
        // string is multiplied by a non-integer. The value is converted first, so it is the one
        // reported when both are wrong.
        std::optional<std::int64_t> w = host::exact_int(max_width);
        if (!w) throw TypeError("can't multiply sequence by non-int of type '" + host::type_name(max_width) + "'");
        return Explainer::draw_bar(v, *w);
    }, py::arg("value"), py::arg("max_width") = 20, "A confidence drawn as a bar of block characters.");

    // ---- the history
    c.def("explain_decision", [](PyExplainer& e, py::handle idx) {
        const std::int64_t i = host::int_saturating(idx, "idx");
        return host::from_value(e.core->explain_decision(i));
    }, py::arg("idx") = -1, "The explanation of the decision at position idx, or \"Decision not found\".");
    c.def("get_decision_history", [](PyExplainer& e, py::handle limit) {
        const std::int64_t n = host::int_saturating(limit, "limit");
        py::list out;
        for (const DecisionSummary& s : e.core->decision_history(n)) out.append(host::to_dict(s));
        return out;
    }, py::arg("limit") = 10, "The most recent decisions, each printed as a short report.");
    // The confidence is read twice: as a double for the comparison with the threshold, and as the
    // original host value for the report. With a dict, a missing "final_confidence" raises
    // KeyError at once.
    c.def("get_uncertain_predictions", [](PyExplainer& e, py::handle result) {
        const double conf = host::float_like(result["final_confidence"], "final_confidence");
        // The other fields are read only if the core asks for the entry. Those reads touch Python
        // objects, so the call below has to keep the GIL.
        auto entry = [&] {
            return UncertainPrediction{host::to_value(result["input_text"]), host::to_value(result["final_label"]),
                                       host::to_value(result["final_confidence"]),
                                       host::to_value(result["attention_quality"])};
        };
        py::list out;
        for (const UncertainPrediction& u : e.core->uncertain_predictions({conf, entry})) out.append(host::to_dict(u));
        return out;
    }, py::arg("result"), "The prediction when its confidence is below the uncertainty threshold, reported.");
    c.def("compare_decisions", [](PyExplainer& e, py::handle idx1, py::handle idx2) {
        const std::int64_t a = host::int_saturating(idx1, "idx1"), b = host::int_saturating(idx2, "idx2");
        return host::str_from_pass(e.core->compare_decisions(a, b));
    }, py::arg("idx1") = -2, py::arg("idx2") = -1, "How the confidence moved between two recorded decisions.");
    c.def("explain_confidence", [](PyExplainer& e, py::handle details) {
        return host::str_from_pass(e.core->explain_confidence(bind::confidence_inputs(details)));
    }, py::arg("details"), "The models' confidences, agreement and attention quality in words.");

    // Takes self as a Python object so that the feedback step can look its method up by name and
    // reach an override in a subclass. The last argument, batch_size, is accepted but not read.
    c.def("_get_prediction_details", [](py::object self, py::handle input_text, py::handle mlp_probs,
                                        py::handle trans_probs, py::handle attn_weights, py::handle lstm_result,
                                        py::handle) {
        PyExplainer& e = self.cast<PyExplainer&>();
        DetailsArgs a;
        // All inputs are converted before the core runs, so a bad argument raises before the
        // decision can join the history.
        a.text = bind::input_text(input_text);
        a.transformer = bind::first_row(trans_probs, "trans_probs");
        a.mlp = bind::dense_verdict(mlp_probs);
        a.attn = bind::attention_arg(attn_weights, true);
        a.lstm = bind::report_of(lstm_result);
        // A shown decision of very low confidence asks the console for the
        // right label, unless the pipeline runs on its own.
        a.feedback = [&](const ExplanationDetails& d, const std::string& explanation) {
            // The core calls this from inside the section without the GIL, so it must be taken
            // before any Python object is touched. The lambda refers to locals of this call and
            // must not be kept beyond it.
            py::gil_scoped_acquire gil;
            PipelinePtr p = need_pipeline(e.core->pipeline(), "autonomous");
            // The attribute is read from the host pipeline at the moment of the question, so a
            // change made since the call began counts.
            if (host::truth(host::pipeline_object(p).attr("autonomous"))) return;
            // The models' probabilities are passed on from the caller's original arguments,
            // reshaped by as_rows, and not from the rows already extracted into `a`.
            self.attr("analyze_with_feedback")(host::to_dict(d), input_text, bind::as_rows(mlp_probs),
                                               bind::as_rows(trans_probs), attn_weights,
                                               host::str_from_pass(explanation), py::arg("batch_size") = 2);
        };
        // The details come back through a pointer and are turned into a dict only after the GIL is
        // held again. An exception from the feedback method may surface through this call.
        auto [details, text] = host::nogil([&] { return e.core->prediction_details(a); });
        return py::make_tuple(host::to_dict(*details), host::str_from_pass(text));
    }, py::arg("input_text"), py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
       py::arg("lstm_result") = py::none(), py::arg("batch_size") = 2,
       "Explains one decision: its explanation record and text; the decision joins the history.");

    // Adds the feedback methods to the same class object, so they become part of this Python type
    // and not of a separate one.
    bind::bind_feedback(c);
}
