// PipelinePredictionManager.display_hybrid_results: reads the host's result
// records in turn (a missing required key ends the report with the host's
// KeyError where it is first needed), prints the report, offers every confirmed
// answer to the pipeline's verified-answer cache with its own sample's rows,
// and charges every wrong answer to the class it named.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/values.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/display.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

constexpr const char* kAutomatic = "automatic_verified";

std::string text_of(py::handle v) { return host::utf8_pass(py::str(v)); }

// A record key, made and interned once: a plain dict record is read by it
// without making the key's text afresh or calling a method of the host.
class Key {
public:
    explicit Key(const char* name) : name_(name) {}
    const char* name() const { return name_; }
    PyObject* object() const {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(name_);
            if (!obj_) throw py::error_already_set();
        }
        return obj_;
    }

private:
    const char* name_;
    mutable PyObject* obj_ = nullptr;  // kept for the process's life, as the host keeps interned texts
};

// The record's value under `key` (the host's KeyError when it has none).
py::object required(py::handle record, const Key& key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject* v = PyDict_GetItemWithError(record.ptr(), key.object());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.object());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(record)[key.name()];
}

bool has_key(py::handle record, const Key& key) {
    if (PyDict_CheckExact(record.ptr())) {
        const int in = PyDict_Contains(record.ptr(), key.object());
        if (in < 0) throw py::error_already_set();
        return in == 1;
    }
    return py::reinterpret_borrow<py::object>(record).contains(key.name());
}

// An optional key: present and not None.
py::object optional_key(py::handle record, const Key& key) {
    if (!has_key(record, key)) return py::none();
    return required(record, key);
}

const Key k_title{"title"}, k_expected{"expected"}, k_predicted{"predicted"}, k_sec_predicted{"sec_predicted"},
    k_sec_confidence{"sec_confidence"}, k_sec_index{"sec_index"}, k_predicted_idx{"predicted_idx"}, k_index{"index"},
    k_confidence{"confidence"}, k_models_agree{"models_agree"}, k_mlp_prediction{"mlp_prediction"},
    k_mlp_confidence{"mlp_confidence"}, k_transformer_prediction{"transformer_prediction"},
    k_transformer_confidence{"transformer_confidence"}, k_top_predictions{"top_predictions"}, k_label{"label"};

bool same(py::handle a, py::handle b) {
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// Row i of a batch as the host indexes it (None stays None).
Value row_of(py::handle batch, std::size_t i) {
    if (batch.is_none()) return Value();
    return host::to_value(batch[py::int_(i)]);
}

double confidence_of(py::handle v, const char* key) { return host::float_like(v, key); }

// The classes a record may name: the manager's label map, or the label map of
// the call, which its rule labels may have grown (the pipeline keeps it as
// `labels`), whichever is longer.
std::int64_t known_classes(PyManager& self) {
    auto size_of = [](py::handle m) -> std::int64_t {
        return PyDict_Check(m.ptr()) ? static_cast<std::int64_t>(PyDict_Size(m.ptr())) : 0;
    };
    std::int64_t n = size_of(self.label_map);
    if (auto p = self.core->pipeline()) {
        py::object pipe = host::pipeline_object(p);
        if (!pipe.is_none()) n = std::max(n, size_of(py::getattr(pipe, "labels", py::none())));
    }
    return n;
}

struct Counts {
    std::int64_t correct = 0, sec_correct = 0, with_expected = 0;
};

void show_sample(PyManager& self, py::handle rec, std::size_t i, py::handle X_samples, py::handle input_ids,
                 Counts& counts) {
    display::sample_title(i + 1, text_of(required(rec, k_title)));
    py::object expected = optional_key(rec, k_expected);
    PipelinePtr pipe;
    auto offer = [&](py::handle label, py::handle confidence, py::handle index) {
        if (!pipe) pipe = self.core->require_pipeline();
        display::flush();  // the cache may print lines of its own
        Value x = row_of(X_samples, i), ids = row_of(input_ids, i);
        Value pred = host::to_value(label), conf = host::to_value(confidence), idx = host::to_value(index);
        host::nogil([&] { pipe->add_verified(x, ids, pred, conf, idx, kAutomatic); });
    };
    auto charge = [&](py::handle index) {
        if (index.is_none()) return;
        const std::int64_t cls = host::int_like(index, "the class index");
        self.core->charge_error(cls, known_classes(self));
    };
    // The class of the first answer: its fused index, else a titled record's index.
    py::object first_class = optional_key(rec, k_predicted_idx);
    if (first_class.is_none()) first_class = optional_key(rec, k_index);

    if (!expected.is_none() && host::truth(expected)) {
        ++counts.with_expected;
        const std::string expected_text = text_of(expected);
        py::object predicted = required(rec, k_predicted);
        const bool first_right = same(predicted, expected);
        display::expectation(false, expected_text, first_right);
        py::object second = optional_key(rec, k_sec_predicted);
        if (!second.is_none()) {
            const bool second_right = same(second, expected);
            display::expectation(true, expected_text, second_right);
            py::object sec_conf = optional_key(rec, k_sec_confidence);
            if (second_right) {
                // A right second answer is confirmed when it carries its confidence; it is never charged.
                if (!sec_conf.is_none()) {
                    offer(second, sec_conf, required(rec, k_sec_index));
                    ++counts.sec_correct;
                }
            } else {
                charge(optional_key(rec, k_sec_index));
            }
        }
        if (first_right) {
            py::object confidence = optional_key(rec, k_confidence);
            if (!first_class.is_none() && !confidence.is_none()) {
                offer(predicted, confidence, first_class);
                ++counts.correct;
            }
        } else {
            charge(first_class);
        }
    }

    py::object agree = optional_key(rec, k_models_agree);
    const bool agrees = !has_key(rec, k_models_agree) || host::truth(agree);
    display::final_line(agrees, text_of(required(rec, k_predicted)),
                        confidence_of(required(rec, k_confidence), "confidence"));
    const double mlp_conf = confidence_of(required(rec, k_mlp_confidence), "mlp_confidence");
    display::mlp_line(text_of(required(rec, k_mlp_prediction)), mlp_conf);
    py::object trans = optional_key(rec, k_transformer_prediction);
    if (!trans.is_none() && host::truth(trans))
        display::transformer_line(text_of(trans),
                                  confidence_of(required(rec, k_transformer_confidence), "transformer_confidence"),
                                  mlp_conf);
}

void show_top(py::handle rec, py::handle top_k) {
    py::object tops = optional_key(rec, k_top_predictions);
    if (tops.is_none()) return;
    display::top_header(text_of(top_k));
    py::object shown = tops[py::slice(py::none(), top_k, py::none())];
    std::size_t j = 0;
    for (py::handle entry : shown) {
        py::object label = required(entry, k_label);
        if (!PyUnicode_Check(label.ptr()))
            throw ValueError("Unknown format code 's' for object of type '" + host::type_name(label) + "'");
        display::top_row(++j, host::utf8_pass(py::reinterpret_borrow<py::str>(label)),
                         confidence_of(required(entry, k_confidence), "confidence"));
    }
}

host::Typed<"tuple[int, int]"> display_hybrid_results(PyManager& self, py::handle payload, py::handle,
                                                      py::handle results, py::handle top_k, py::handle) {
    display::Block block;
    display::banner();
    py::object X_samples = payload["X_samples"], input_ids = payload["input_ids"];
    Counts counts;
    std::size_t i = 0;
    for (py::handle rec : results) {
        show_sample(self, rec, i++, X_samples, input_ids, counts);
        show_top(rec, top_k);
    }
    if (counts.with_expected > 0) display::accuracy(counts.correct, counts.with_expected);
    return py::make_tuple(counts.correct, counts.sec_correct);
}

}  // namespace

void bind_display(ManagerClass& c) {
    c.def("display_hybrid_results", &display_hybrid_results, "payload"_a, "predicted_index"_a, "results"_a,
          "top_k"_a = 3, "verbose"_a = false,
          "Prints the results of a run, offers right answers to the verified-answer cache and charges wrong ones "
          "to the error tallies; returns (correct, sec_correct).");
}

}  // namespace vk::prediction::bind

VK_BIND_SUPPORT(_testing_top_predictions) {
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "top_predictions",
        [](py::handle row, std::int64_t top_k, py::handle reverse_map, bool show_unknown) {
            auto r = vk::host::borrow_nd(row, "row");
            if (r.view.ndim() != 1) throw vk::ValueError("row must be 1-D");
            auto ranked = vk::prediction::top_predictions(r.view.data, r.view.size(), top_k,
                                                          vk::prediction::bind::label_lookup(reverse_map), show_unknown);
            py::list out;
            for (const auto& t : ranked) {
                py::dict d;
                d["label"] = vk::host::from_value(t.label);
                d["confidence"] = t.confidence;
                out.append(d);
            }
            return out;
        },
        "row"_a, "top_k"_a, "reverse_map"_a, "show_unknown"_a,
        "The ranked label list (TopPrediction rows) of a probability row, as the prediction flows build it.");
}
