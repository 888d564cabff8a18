// PipelinePredictionManager.display_hybrid_results: the host's result records
// read into the report's records (prediction/display.hpp: each read keeps the
// error it met, so a missing required key ends the report with the host's
// KeyError where it is first needed), the report run, its counts out.
#include <algorithm>

#include "core/error_policy.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/values.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/display.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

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

// The ordinary error f raised, kept for the report to raise where the host
// would have met it; Ctrl-C, exits and the host's BaseExceptions end the call here.
template <class F> std::exception_ptr caught(F&& f) {
    std::exception_ptr e = host::error_of(std::forward<F>(f));
    if (e) guarded([&] { std::rethrow_exception(e); }, [](const Failure&) {});
    return e;
}

template <class T, class F> Read<T> read(F&& f) {
    std::optional<T> v;
    if (std::exception_ptr e = caught([&] { v.emplace(f()); })) return Read<T>::failed(e);
    return Read<T>(std::move(*v));
}

// What the report makes of one key of a record: `optional` keys are asked for
// first (a record without one is read as without it); the value's uses (as
// text, number, class index, truth, or as the cache is offered it) are read
// where asked. A key the report also reads as required somewhere
// (`kRequired`) is read even when the record lacks it, for that read's error.
enum Use : unsigned { kText = 1, kNumber = 2, kIndex = 4, kTruth = 8, kValue = 16, kRequired = 32 };

RecordField field(py::handle record, const Key& key, bool optional, unsigned uses) {
    RecordField f;
    if (optional) {
        f.present = read<bool>([&] { return has_key(record, key); });
        if (caught([&] { f.present.get(); })) return f;
        if (!f.present.get()) {
            if (!(uses & kRequired)) return f;
            // A plain dict's lookup of a key it lacks raises the host's KeyError of the key.
            if (PyDict_CheckExact(record.ptr())) return f.fail(std::make_exception_ptr(KeyError(key.name())));
        }
    }
    py::object v;
    if (std::exception_ptr e = caught([&] { v = required(record, key); })) return f.fail(e);
    f.none = v.is_none();
    if (uses & kValue) f.value = read<Value>([&] { return host::to_value(v); });
    if (uses & kText) f.text = read<std::string>([&] { return host::utf8_pass(py::str(v)); });
    if (uses & kNumber) f.number = read<double>([&] { return host::float_like(v, key.name()); });
    if (uses & kIndex) f.index = read<std::int64_t>([&] { return host::int_like(v, "the class index"); });
    if ((uses & kTruth) && !v.is_none()) f.truth = read<bool>([&] { return host::truth(v); });
    return f;
}

bool held(const RecordField& f) {
    bool yes = false;
    return !caught([&] { yes = f.present.get() && !f.none.get(); }) && yes;
}

bool same(py::handle a, py::handle b) {
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// Whether the record's answer under `key` equals its expected label (the
// answer's own read error when it has none).
Read<bool> equals_expected(py::handle record, const Key& key) {
    return read<bool>([&] { return same(required(record, key), required(record, k_expected)); });
}

// The ranked labels the report shows of a record's list: the first top_k.
void ranked_entries(ResultRecord& r, py::handle tops, py::handle top_k) {
    std::vector<RankedEntry> entries;
    std::exception_ptr end = caught([&] {
        py::object shown = tops[py::slice(py::none(), top_k, py::none())];
        for (py::handle entry : shown) {
            RankedEntry e;
            e.label = read<std::string>([&] {
                py::object label = required(entry, k_label);
                if (!PyUnicode_Check(label.ptr()))
                    throw ValueError("Unknown format code 's' for object of type '" + host::type_name(label) + "'");
                return host::utf8_pass(py::reinterpret_borrow<py::str>(label));
            });
            e.confidence = read<double>([&] { return host::float_like(required(entry, k_confidence), "confidence"); });
            entries.push_back(std::move(e));
        }
    });
    r.top = std::move(entries);
    r.top_end = end ? Read<bool>::failed(end) : Read<bool>(true);
}

ResultRecord result_record(py::handle rec, py::handle top_k) {
    ResultRecord r;
    r.title = field(rec, k_title, false, kText);
    r.expected = field(rec, k_expected, true, kText | kTruth);
    r.predicted = field(rec, k_predicted, false, kText | kValue);
    r.predicted_idx = field(rec, k_predicted_idx, true, kIndex | kValue);
    r.index = field(rec, k_index, true, kIndex | kValue);
    r.confidence = field(rec, k_confidence, true, kNumber | kValue | kRequired);
    r.sec_predicted = field(rec, k_sec_predicted, true, kValue);
    r.sec_confidence = field(rec, k_sec_confidence, true, kValue);
    r.sec_index = field(rec, k_sec_index, true, kIndex | kValue | kRequired);
    r.models_agree = field(rec, k_models_agree, true, kTruth);
    r.mlp_prediction = field(rec, k_mlp_prediction, false, kText);
    r.mlp_confidence = field(rec, k_mlp_confidence, false, kNumber);
    r.transformer_prediction = field(rec, k_transformer_prediction, true, kText | kTruth);
    r.transformer_confidence = field(rec, k_transformer_confidence, false, kNumber);
    // The answers are held against the expected label only where the report does it.
    if (held(r.expected)) {
        r.first_right = equals_expected(rec, k_predicted);
        if (held(r.sec_predicted)) r.second_right = equals_expected(rec, k_sec_predicted);
    }
    py::object tops;
    if (std::exception_ptr e = caught([&] { tops = optional_key(rec, k_top_predictions); })) {
        r.has_top = Read<bool>::failed(e);
        return r;
    }
    r.has_top = !tops.is_none();
    if (!tops.is_none()) ranked_entries(r, tops, top_k);
    return r;
}

// Row i of a batch as the host indexes it (None stays None).
Read<Value> row_of(py::handle batch, std::size_t i) {
    if (batch.is_none()) return Value();
    return read<Value>([&] { return host::to_value(batch[py::int_(i)]); });
}

// The classes a record may name: the manager's label map, or the label map of
// the call, which its rule labels may have grown, whichever is longer. A
// flow's call hands its label map in its context; a caller of the display
// alone is read the label map the last flow left on the pipeline (`labels`).
std::int64_t known_classes(PyManager& self, const CallContext* call) {
    auto size_of = [](py::handle m) -> std::int64_t {
        return PyDict_Check(m.ptr()) ? static_cast<std::int64_t>(PyDict_Size(m.ptr())) : 0;
    };
    std::int64_t n = size_of(self.label_map);
    if (call) {
        if (call->labels) n = std::max(n, size_of(host::from_value(*call->labels)));
    } else if (auto p = self.core->pipeline()) {
        py::object pipe = host::pipeline_object(p);
        if (!pipe.is_none()) n = std::max(n, size_of(py::getattr(pipe, "labels", py::none())));
    }
    return n;
}

py::tuple show_results_of(PyManager& self, const CallContext* call, py::handle payload, py::handle results,
                          py::handle top_k) {
    std::vector<ResultRecord> records;
    ResultRun run;
    py::object X_samples, input_ids;
    if (std::exception_ptr e = caught([&] {
            X_samples = payload["X_samples"];
            input_ids = payload["input_ids"];
        })) {
        run.begin = Read<bool>::failed(e);
    } else {
        run.end = read<bool>([&] {
            for (py::handle rec : results) {
                records.push_back(result_record(rec, top_k));
                run.x_rows.push_back(row_of(X_samples, run.x_rows.size()));
                run.id_rows.push_back(row_of(input_ids, run.id_rows.size()));
            }
            return true;
        });
    }
    run.top_k = read<std::string>([&] { return host::utf8_pass(py::str(top_k)); });
    // Only a record with an expected label can be charged.
    const bool expected = std::any_of(records.begin(), records.end(), [](const ResultRecord& r) { return held(r.expected); });
    run.known_classes = expected ? read<std::int64_t>([&] { return known_classes(self, call); }) : Read<std::int64_t>(0);
    const ResultCounts c = host::nogil([&] { return show_results(*self.core, records, run); });
    return py::make_tuple(c.correct, c.sec_correct);
}

host::Typed<"tuple[int, int]"> display_hybrid_results(PyManager& self, py::handle payload, py::handle,
                                                      py::handle results, py::handle top_k, py::handle) {
    return show_results_of(self, nullptr, payload, results, top_k);
}

}  // namespace

py::object show_hybrid_results(PyManager& self, const CallContext& call, py::handle payload, py::handle,
                               py::handle results, py::handle top_k, py::handle) {
    return show_results_of(self, &call, payload, results, top_k);
}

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
