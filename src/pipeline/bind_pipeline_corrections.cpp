// The prediction roads' use of the lessons of corrections: see
// bind_pipeline_corrections.hpp. A lesson is matched by the model input its
// text gives now (token ids, and the TF-IDF row at single precision), worked
// out at each call from the vocabulary and vectoriser of that moment, so a
// lesson follows a retrained vocabulary and two texts the models cannot tell
// apart get the same answer.
#include "pipeline/bind_pipeline_corrections.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/lesson_keys.hpp"

namespace vk::pipeline::bind {

namespace {

// One value per thread, so predictions on different threads do not see each other's road. Only the
// pointer is kept: the name given to AnswerRoad must outlive the scope, as a string literal does.
thread_local const char* answer_road = "";

py::module_ numpy() { return py::module_::import("numpy"); }

// The row keys of a block of numbers the host gave; none when it holds none.
std::optional<KeyRows> key_rows(py::handle v, bool ids) {
    if (v.is_none()) return std::nullopt;
    NdArray a;
    try {
        a = host::as_nd(v, ids ? "input_ids" : "X");
    } catch (const HostInterrupt&) {
        // Rethrown ahead of the broader handlers, so that an interrupt is not taken for unreadable
        // input.
        throw;
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions mean "no keys"; KeyboardInterrupt and SystemExit travel on.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return KeyRows::of(std::move(a), ids);
}

// The lessons' port over the pipeline object (GIL held).
class HostLessons final : public LessonPort {
public:
    // Holds a borrowed handle and a reference, so a port must not outlive the call that made it.
    HostLessons(py::handle self, Pipeline& p) : self_(self), p_(p) {}

    std::int64_t class_of(const Value& label) override { return class_of_label(self_, host::from_value(label)); }
    std::int64_t add_label(const Value& label) override {
        py::object rm = py::getattr(self_, "reverse_map", py::none());
        if (!PyDict_Check(rm.ptr()) || py::len(rm) == 0) return -1;
        // The new class is one past the largest integer key, and gaps are not reused: keys 0 and 3
        // give 4. The label is written into the pipeline's own dict, so callers need write access
        // to it.
        std::int64_t next = 0;
        for (auto kv : py::reinterpret_borrow<py::dict>(rm))
            if (PyLong_Check(kv.first.ptr())) next = std::max(next, kv.first.cast<std::int64_t>() + 1);
        rm[py::int_(next)] = host::from_value(label);
        return next;
    }
    std::optional<KeyRows> id_rows(const std::vector<std::string>& texts) override {
        py::object encode = self_.attr("encode"), vocab = self_.attr("vocab");
        py::list ids;
        for (const std::string& t : texts) ids.append(encode(host::str_from_pass(t), vocab));
        // The encoded rows must share one length; numpy raises on uneven ones here, outside
        // key_rows' handling.
        return key_rows(numpy().attr("array")(ids, "int64"), true);
    }
    std::optional<KeyRows> feature_rows(const std::vector<std::string>& texts) override {
        py::list docs;
        for (const std::string& t : texts) docs.append(host::str_from_pass(t));
        return key_rows(rows_of(p_, docs), false);
    }

private:
    py::handle self_;
    Pipeline& p_;
};

}  // namespace

// The previous road is restored on destruction, so scopes nest, provided they end on the same
// thread in reverse order.
AnswerRoad::AnswerRoad(const char* road) : previous_(answer_road) { answer_road = road; }
AnswerRoad::~AnswerRoad() { answer_road = previous_; }
const char* AnswerRoad::current() { return answer_road; }

std::int64_t class_of_label(py::handle self, py::handle label) {
    py::object rm = py::getattr(self, "reverse_map", py::none());
    if (!PyDict_Check(rm.ptr())) return -1;
    std::int64_t best = -1;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(rm)) {
        if (!PyLong_Check(k.ptr())) continue;
        const int eq = PyObject_RichCompareBool(v.ptr(), label.ptr(), Py_EQ);
        // A comparison that raises counts as unequal. The error is cleared so that it does not
        // surface in a later host call.
        if (eq < 0) {
            PyErr_Clear();
            continue;
        }
        if (eq) {
            const std::int64_t i = k.cast<std::int64_t>();
            // Of several keys with an equal label the smallest non-negative one wins, whatever the
            // dict's order: {2: "x", 0: "y", 1: "x"} gives 1 for "x".
            if (i >= 0 && (best < 0 || i < best)) best = i;
        }
    }
    return best;
}

py::object corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows) {
    if (p.corrections->lessons.empty() || rows.is_none()) return rows;
    py::array_t<double> in = numpy().attr("asarray")(rows, "float64");
    HostLessons port(self, p);
    // The lambda builds keys only for the kind of input asked for, so ids or X are not converted
    // needlessly.
    std::optional<NdArray> out = corrected_rows(port, p.corrections->lessons, host::as_nd(in, "rows"),
                                                [&](bool want_ids) { return key_rows(want_ids ? ids : X, want_ids); });
    // With nothing corrected the caller gets its own object back, not the float64 conversion.
    if (!out) return rows;
    return host::adopt(std::move(*out));
}

std::vector<std::int64_t> corrected_classes(py::handle self, Pipeline& p, py::handle texts) {
    // One entry per text in both cases, with -1 for no lesson, so callers can index by text.
    if (p.corrections->lessons.empty()) return std::vector<std::int64_t>(static_cast<std::size_t>(py::len(texts)), -1);
    std::vector<std::string> docs;
    // A value that is not a str is matched by its str() form, so 5 is looked up as "5".
    for (py::handle t : texts) docs.push_back(host::utf8_pass(PyUnicode_Check(t.ptr()) ? py::reinterpret_borrow<py::str>(t) : py::str(t)));
    HostLessons port(self, p);
    return pipeline::corrected_classes(port, p.corrections->lessons, docs);
}

std::vector<TextLesson> text_lessons(py::handle pipe, py::handle texts) {
    std::vector<TextLesson> out(static_cast<std::size_t>(py::len(texts)));
    if (!py::isinstance<Pipeline>(pipe)) return out;
    Pipeline& p = pipe.cast<Pipeline&>();
    // Held to the end, so classes and labels come from the same state of the maps. It is exclusive
    // because matching lessons may add a label.
    host::ExclusiveLock held(p);
    if (p.corrections->lessons.empty()) return out;
    const std::vector<std::int64_t> classes = corrected_classes(pipe, p, texts);
    py::object rm = py::getattr(pipe, "reverse_map", py::none());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (classes[i] < 0 || !PyDict_Check(rm.ptr())) continue;
        out[i].cls = classes[i];
        // dict.get gives None for a class the map does not hold, where indexing would raise.
        out[i].label = rm.attr("get")(classes[i]);
    }
    return out;
}

}  // namespace vk::pipeline::bind
