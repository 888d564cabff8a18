// The prediction roads' use of the lessons of corrections: see
// bind_pipeline_corrections.hpp. A lesson is matched by the model input its
// text gives now (token ids, and the TF-IDF row at single precision), worked
// out at each call from the vocabulary and vectoriser of that moment, so a
// lesson follows a retrained vocabulary and two texts the models cannot tell
// apart get the same answer.
#include "pipeline/bind_pipeline_corrections.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include <pybind11/numpy.h>

#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/lesson_keys.hpp"

namespace vk::pipeline::bind {

namespace {

thread_local const char* answer_road = "";

py::module_ numpy() { return py::module_::import("numpy"); }

// The row keys of a block of numbers the host gave; none when it holds none.
std::optional<KeyRows> key_rows(py::handle v, bool ids) {
    if (v.is_none()) return std::nullopt;
    NdArray a;
    try {
        a = host::as_nd(v, ids ? "input_ids" : "X");
    } catch (const HostInterrupt&) {
        throw;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return KeyRows::of(std::move(a), ids);
}

// A lesson's label that the label table lost (a label map set again from a
// label file after a load) takes the next class index again, as when it was taught.
std::int64_t add_label(py::handle self, py::handle label) {
    py::object rm = py::getattr(self, "reverse_map", py::none());
    if (!PyDict_Check(rm.ptr()) || py::len(rm) == 0) return -1;
    std::int64_t next = 0;
    for (auto kv : py::reinterpret_borrow<py::dict>(rm))
        if (PyLong_Check(kv.first.ptr())) next = std::max(next, kv.first.cast<std::int64_t>() + 1);
    rm[py::int_(next)] = label;
    return next;
}

LessonKeys lesson_keys(py::handle self, Pipeline& p) {
    LessonKeys out;
    const auto& lessons = p.corrections->lessons;
    if (lessons.empty()) return out;
    py::list texts;
    std::vector<std::int64_t> classes;
    for (const Corrections::Lesson& l : lessons) {
        py::object label = host::from_value(l.label);
        std::int64_t c = class_of_label(self, label);
        if (c < 0) c = add_label(self, label);
        if (c < 0) continue;
        texts.append(host::str_from_pass(l.text));
        classes.push_back(c);
        out.widest = std::max(out.widest, c);
    }
    if (classes.empty()) return out;
    py::object encode = self.attr("encode"), vocab = self.attr("vocab");
    py::list ids;
    for (py::handle t : texts) ids.append(encode(t, vocab));
    out.add(key_rows(numpy().attr("array")(ids, "int64"), true), key_rows(rows_of(p, texts), false), classes);
    return out;
}

// The class of each of n inputs given as token ids and feature rows (-1: none).
std::vector<std::int64_t> match(const LessonKeys& keys, py::handle ids, py::handle X, std::size_t n) {
    if (keys.widest < 0) return std::vector<std::int64_t>(n, -1);
    return keys.match(key_rows(ids, true), key_rows(X, false), n);
}

}  // namespace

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
        if (eq < 0) {
            PyErr_Clear();
            continue;
        }
        if (eq) {
            const std::int64_t i = k.cast<std::int64_t>();
            if (i >= 0 && (best < 0 || i < best)) best = i;
        }
    }
    return best;
}

py::object corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows) {
    if (p.corrections->lessons.empty() || rows.is_none()) return rows;
    py::array_t<double> in = numpy().attr("asarray")(rows, "float64");
    if (in.ndim() != 1 && in.ndim() != 2) return rows;
    const bool flat = in.ndim() == 1;
    const auto n = static_cast<std::size_t>(flat ? 1 : in.shape(0));
    const LessonKeys keys = lesson_keys(self, p);
    if (keys.widest < 0) return rows;
    const std::vector<std::int64_t> hit = match(keys, ids, X, n);
    std::optional<NdArray> out = lesson_rows(host::as_nd(in, "rows"), hit, keys.widest);
    if (!out) return rows;
    return host::adopt(std::move(*out));
}

std::vector<std::int64_t> corrected_classes(py::handle self, Pipeline& p, py::handle texts) {
    const auto n = static_cast<std::size_t>(py::len(texts));
    if (p.corrections->lessons.empty() || n == 0) return std::vector<std::int64_t>(n, -1);
    const LessonKeys keys = lesson_keys(self, p);
    if (keys.widest < 0) return std::vector<std::int64_t>(n, -1);
    py::object encode = self.attr("encode"), vocab = self.attr("vocab");
    py::list ids, docs;
    for (py::handle t : texts) {
        py::object s = PyUnicode_Check(t.ptr()) ? py::reinterpret_borrow<py::object>(t) : py::object(py::str(t));
        ids.append(encode(s, vocab));
        docs.append(s);
    }
    return match(keys, numpy().attr("array")(ids, "int64"), rows_of(p, docs), n);
}

std::vector<TextLesson> text_lessons(py::handle pipe, py::handle texts) {
    std::vector<TextLesson> out(static_cast<std::size_t>(py::len(texts)));
    if (!py::isinstance<Pipeline>(pipe)) return out;
    Pipeline& p = pipe.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    if (p.corrections->lessons.empty()) return out;
    const std::vector<std::int64_t> classes = corrected_classes(pipe, p, texts);
    py::object rm = py::getattr(pipe, "reverse_map", py::none());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (classes[i] < 0 || !PyDict_Check(rm.ptr())) continue;
        out[i].cls = classes[i];
        out[i].label = rm.attr("get")(classes[i]);
    }
    return out;
}

}  // namespace vk::pipeline::bind
