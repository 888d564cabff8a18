// The batch road's bindings: prediction_batch turns a list of texts into
// token ids and TF-IDF rows under the vectoriser as trained and hands them,
// with the texts, to the chunked road of src/roads/batch; _batch_prediction_core,
// _process_batch_chunk and _batch_hybrid_prediction convert their blocks for
// the same road. _batch_predict_proba is the block form of predict_proba.
//
// Prediction never refits the vectoriser nor touches the label state. A failed
// chunk's rows are NaN and its error reaches the requests of those rows. Every
// result is rows x classes; a pipeline with no class count refuses to predict.
// A batch holds the pipeline lock.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <pybind11/numpy.h>

#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "kernels/tfidf.hpp"
#include "pipeline/bind_pipeline_batch.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/features.hpp"
#include "roads/batch.hpp"
#include "roads/proba.hpp"

namespace vk::pipeline::bind {

namespace {

using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::module_ numpy() { return py::module_::import("numpy"); }

bool interrupt(py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit); }

// Prints without a line end (the progress lines): the text written to
// sys.stdout as it is now and flushed, as print(s, end="", flush=True) writes it.
void print_inline(const std::string& s) {
    static PyObject* write = PyUnicode_InternFromString("write");
    static PyObject* flush = PyUnicode_InternFromString("flush");
    if (!write || !flush) throw py::error_already_set();
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;
    py::object keep = py::reinterpret_borrow<py::object>(out);
    py::str text = host::str_from_pass(s);
    py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(out, write, text.ptr()));
    if (!r) throw py::error_already_set();
    r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(out, flush));
    if (!r) throw py::error_already_set();
}

// The number of rows of a block (its first axis), or nullopt for a value without one.
std::optional<std::int64_t> row_count(py::handle v) {
    if (v.is_none()) return std::nullopt;
    // A plain array or list is measured in place.
    if (Py_TYPE(v.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
        auto a = py::reinterpret_borrow<py::array>(v);
        if (a.ndim() > 0) return static_cast<std::int64_t>(a.shape(0));
    } else if (PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr())) {
        return static_cast<std::int64_t>(PySequence_Fast_GET_SIZE(v.ptr()));
    }
    py::object shape = py::getattr(v, "shape", py::none());
    if (!shape.is_none() && py::len(shape) > 0) return host::int_like(shape[py::int_(0)], "rows");
    if (!py::hasattr(v, "__len__")) return std::nullopt;
    return static_cast<std::int64_t>(py::len(v));
}

// Token-id rows and feature rows describe the same texts, row i of each the
// same text: a block of one cut by the other's positions would pair a text
// with another's row, or fail half-way with an indexing error.
void require_same_rows(py::handle ids, py::handle X, const char* where) {
    const std::optional<std::int64_t> n_ids = row_count(ids), n_X = row_count(X);
    if (n_ids && n_X && *n_ids != *n_X)
        throw ValueError(std::string(where) + ": " + std::to_string(*n_ids) + " rows of token ids but " +
                         std::to_string(*n_X) + " feature rows; give one of each per text");
}

// The pipeline's texts at the given positions, when they are the texts of the
// batch's n rows (the flows set them so); None otherwise. Inside a call's
// scope only the call's own texts count.
py::object texts_at(py::handle self, std::int64_t n, const std::vector<std::int64_t>& idx) {
    py::object texts = host::ExplainedTexts::current();
    if (texts.is_none() && !host::ExplainedTexts::open()) texts = py::getattr(self, "texts", py::none());
    if (texts.is_none() || !py::hasattr(texts, "__len__") || static_cast<std::int64_t>(py::len(texts)) != n)
        return py::none();
    py::list out;
    for (auto i : idx) out.append(texts[py::int_(i)]);
    return out;
}

// The class count; a pipeline that has none cannot predict.
std::int64_t classes_of(py::handle self, const char* where) { return roads::classes_for(block_class_count(self), where); }

}  // namespace

py::object reading_corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows) {
    host::ExclusiveLock section(p);
    return corrected_rows(self, p, ids, X, std::move(rows));
}

// ---- sizing and the memory gate -------------------------------------------------------------------

std::int64_t coerce_batch_size(py::handle batch_size, std::int64_t deflt) {
    std::int64_t n;
    if (PyLong_CheckExact(batch_size.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(batch_size.ptr(), &overflow);
        if (!overflow) return std::max<std::int64_t>(1, static_cast<std::int64_t>(v));
    }
    try {
        py::object a = numpy().attr("asarray")(batch_size);
        if (host::int_like(a.attr("ndim"), "ndim") == 0) n = py::int_(a.attr("item")()).cast<std::int64_t>();
        else if (host::int_like(a.attr("size"), "size") > 0)
            n = py::int_(a.attr("ravel")()[py::int_(0)].attr("item")()).cast<std::int64_t>();
        else n = deflt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        n = deflt;
    } catch (const py::cast_error&) {
        n = deflt;
    }
    return std::max<std::int64_t>(1, n);  // a chunk holds one row at least
}

std::int64_t optimal_batch_size(py::handle ids, py::handle X) {
    try {
        double bytes = 1024.0;
        if (!X.is_none() && py::hasattr(X, "__len__")) {
            auto nbytes = [](py::handle rows) {
                if (py::isinstance<py::array>(rows)) {  // row 0 of an array: the bytes of one row
                    auto a = py::reinterpret_borrow<py::array>(rows);
                    if (a.ndim() >= 1 && a.shape(0) > 0) {
                        double b = static_cast<double>(a.itemsize());
                        for (py::ssize_t d = 1; d < a.ndim(); ++d) b *= static_cast<double>(a.shape(d));
                        return b;
                    }
                }
                return py::cast<double>(numpy().attr("asarray")(py::object(rows[py::int_(0)])).attr("nbytes"));
            };
            bytes = nbytes(ids) + nbytes(X);
        }
        return roads::chunk_size_for(bytes);
    } catch (py::error_already_set& e) {
        if (interrupt(e)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    return 32;
}

// The gate `name`'s answer to each row of a block: the pipeline's own gate
// reads its memory once for the whole block; a gate the host replaced is asked
// row by row.
py::list gate_per_row(py::handle self, const char* name, py::handle ids, py::handle X) {
    if (py::object host = host_override(self, name)) return host::per_row_answers(host, ids, X);
    return std::string_view(name) == "model_memory_gate" ? memory_gate_rows(self, ids, X)
                                                         : probability_gate_rows(self, ids, X);
}

py::list batch_memory_gate_rows(py::handle self, py::handle ids, py::handle X) {
    return host::first_row_copies(gate_per_row(self, "model_memory_gate", ids, X));
}

std::int64_t block_class_count(py::handle self) {
    if (py::object f = host_override(self, "_get_num_classes")) {
        py::object n = f();
        return n.is_none() ? 0 : host::int_like(n, "num_classes");
    }
    return num_classes(self.cast<Pipeline&>(), py::none(), py::none());
}

std::vector<std::vector<double>> calibrated_block_rows(py::handle self, Pipeline& p, const Mat& probs, py::handle attn,
                                                       py::handle ids, const std::vector<std::int64_t>& rows,
                                                       const std::vector<std::int64_t>& classes) {
    py::object calibrate = host_override(self, "_calibrate_probs");
    const std::int64_t width = probs.cols();
    // The rows' attention, measured in one native pass when the pipeline's
    // own measure serves (else row by row below, from the host's entries).
    std::optional<std::vector<RowAttention>> measured;
    std::vector<std::size_t> measured_at(rows.size(), 0);
    if (!calibrate) {
        std::vector<std::int64_t> wanted;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] < probs.rows()) measured_at[i] = wanted.size(), wanted.push_back(rows[i]);
        if (!wanted.empty()) measured = block_attention(self, p, attn, wanted);
    }
    std::optional<std::int64_t> attn_rows;
    std::vector<std::vector<double>> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t k = rows[i];
        std::vector<double>& v = out[i];
        if (calibrate || k >= probs.rows()) {
            v = host::calibrated_row(calibrate ? calibrate : py::object(self.attr("_calibrate_probs")), probs, k,
                                     classes[i], attn, ids);
            continue;
        }
        v.assign(probs.row(k).data(), probs.row(k).data() + width);
        if (measured) {
            calibrate_row(p, v, classes[i], (*measured)[measured_at[i]]);
        } else {
            if (!attn_rows) attn_rows = attn.is_none() ? 0 : static_cast<std::int64_t>(py::len(attn));
            calibrate_row(self, p, v, classes[i], k < *attn_rows ? py::object(attn[py::int_(k)]) : py::object(py::none()));
        }
    }
    return out;
}

namespace {

// ---- the core -----------------------------------------------------------------------------------------------

std::int64_t chunk_size(py::handle self, py::handle batch_size, py::handle ids, py::handle X) {
    if (batch_size.is_none()) {
        py::object f = batch_step_override(self, "_calculate_optimal_batch_size");
        return coerce_batch_size(f ? f(ids, X) : py::object(py::int_(optimal_batch_size(ids, X))), 32);
    }
    if (PyTuple_Check(batch_size.ptr()))
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(py::len(batch_size[py::int_(0)])));
    if (PyList_Check(batch_size.ptr()) || py::isinstance<py::array>(batch_size)) {
        if (py::len(batch_size) == 0) return 32;
        auto first_int = [](py::handle v) { return host::int_like(py::int_(py::reinterpret_borrow<py::object>(v)), "batch_size"); };
        try {
            return std::max<std::int64_t>(1, first_int(batch_size[py::int_(0)]));
        } catch (py::error_already_set& e) {
            if (interrupt(e)) throw;
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception&) {
        }
        try {
            return std::max<std::int64_t>(1, first_int(py::object(batch_size[py::int_(0)])[py::int_(0)]));
        } catch (py::error_already_set& e) {
            if (interrupt(e)) throw;
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return coerce_batch_size(batch_size, 32);
}

// The texts of a block's rows for a call that gives none: the texts the
// thread's flow noted, else the pipeline's, when they are one per row.
std::optional<std::vector<Value>> host_texts(py::handle self, std::int64_t n) {
    std::vector<std::int64_t> all(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    py::object t = texts_at(self, n, all);
    if (t.is_none()) return std::nullopt;
    std::vector<Value> out;
    for (py::handle x : t) out.push_back(host::to_value(x));
    return out;
}

BatchBlock block_of(py::handle ids, py::handle X) {
    BatchBlock b;
    b.ids = Value(host::wrap(py::reinterpret_borrow<py::object>(ids)));
    b.X = Value(host::wrap(py::reinterpret_borrow<py::object>(X)));
    b.rows = static_cast<std::int64_t>(py::len(ids));
    return b;
}

// The performance score a call read, left on the pipeline when the call ends.
struct PerformanceWrite {
    Pipeline& p;
    const CallContext& ctx;
    ~PerformanceWrite() {
        if (ctx.performance_result) p.settings.performance_result.set(*ctx.performance_result);
    }
};

struct CoreOut {
    py::object rows;
    std::vector<FailedRows> failed;
};

CoreOut core(py::object self, py::handle ids, py::handle X, py::handle batch_size, bool progress, CallContext& ctx) {
    Pipeline& p = self.cast<Pipeline&>();
    ReadingHold held(p.mutex());
    const auto n = static_cast<std::int64_t>(py::len(ids));
    if (n == 0) return {numpy().attr("empty")(0, "float64"), {}};
    require_same_rows(ids, X, "batch prediction");
    std::optional<std::int64_t> size;
    if (!batch_size.is_none()) size = chunk_size(self, batch_size, ids, X);
    PerformanceWrite write{p, ctx};
    PipelinePtr link = native_link(self);
    const BatchBlock batch = block_of(ids, X);
    roads::BatchAnswer a = roads::predict_in_chunks(*link, batch, size, progress, ctx,
                                                    [](const std::string& s) { print_inline(s); });
    return {host::to_numpy(a.rows), std::move(a.failed)};
}

py::array_t<double> process_chunk(py::object self, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    require_same_rows(ids, X, "batch chunk");
    ReadingHold held(p.mutex());
    AnswerRoad road("batch");
    CallContext ctx;
    ctx.texts = host_texts(self, static_cast<std::int64_t>(py::len(ids)));
    PerformanceWrite write{p, ctx};
    return host::to_numpy(roads::chunk_rows(*native_link(self), block_of(ids, X), ctx));
}

// ---- block forms of predict_proba and hybrid_prediction ---------------------------------------------------------

py::object batch_predict_proba(py::object self, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    BatchBlock b = block_of(ids, X);
    b.x_rows = row_count(X);
    if (!row_count(ids)) b.x_rows.reset();
    ReadingHold held(p.mutex());
    std::optional<Mat> rows = roads::block_proba(*native_link(self), b);
    return rows ? py::object(host::to_numpy(*rows)) : py::object(py::none());
}

py::object batch_hybrid(py::object self, py::handle ids, py::handle X, py::handle y, bool embedded) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    BatchBlock b = block_of(ids, X);
    b.x_rows = row_count(X);
    if (!row_count(ids)) b.x_rows.reset();
    if (!y.is_none() && py::hasattr(y, "__len__") && static_cast<std::int64_t>(py::len(y)) == b.rows)
        b.y = Value(host::wrap(py::reinterpret_borrow<py::object>(y)));
    CallContext ctx;
    ctx.texts = host_texts(self, b.rows);
    return host::to_numpy(roads::hybrid_block_rows(*native_link(self), b, embedded, ctx));
}

}  // namespace

namespace {

// The library's own methods of the steps the batch road calls, as the class
// held them when it was made: a method the host put on the class itself later
// is a replaced one too.
std::map<std::string, py::object>& own_steps() {
    static auto* steps = new std::map<std::string, py::object>();  // lives as long as the module's class
    return *steps;
}

}  // namespace

py::object batch_step_override(py::handle self, const char* name) {
    if (py::object f = host_override(self, name)) return f;
    auto it = own_steps().find(name);
    if (it == own_steps().end()) return {};
    PyObject* now = _PyType_Lookup(Py_TYPE(self.ptr()), py::str(name).ptr());  // borrowed; null when absent
    return now == it->second.ptr() ? py::object() : py::object(self.attr(name));
}

py::object block_proba_answer(py::object self, py::handle ids, py::handle X) {
    return reading_road_answer(self, "proba", ids, X, [&] { return batch_predict_proba(self, ids, X); });
}

// ---- the entry --------------------------------------------------------------------------------------------------

namespace {

// Whether a str holds a character that str.strip() keeps (one that is not white space).
bool has_non_space(py::handle text) {
    PyObject* t = text.ptr();
    if (PyUnicode_READY(t) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

}  // namespace

void require_text_with_words(py::handle text, const char* call, const std::string& name) {
    if (!PyUnicode_Check(text.ptr())) throw host::must_be(name.c_str(), "str", text);
    // A text without words has nothing the models could read: the answer
    // would be the models' prior, reported as a prediction.
    if (!has_non_space(text))
        throw ValueError(std::string(call) + " needs a text with words to classify, not " + host::repr(text) +
                         (name == "text" ? std::string() : " (" + name + ")"));
}

void require_texts_with_words(py::handle texts, const char* call) {
    if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    std::size_t i = 0;
    for (py::handle t : texts) require_text_with_words(t, call, "texts[" + std::to_string(i++) + "]");
}

BatchRows prediction_batch_rows(py::object self, py::handle texts) {
    Pipeline& p = self.cast<Pipeline&>();
    if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    ReadingHold held(p.mutex());
    if (!tfidf_fitted(p))
        throw std::runtime_error("[!] The pipeline is not trained: its TF-IDF vectoriser has no vocabulary yet (memory name " +
                                 host::repr(py::getattr(self, "memory_name", py::none())) +
                                 ": train it, or load what was stored under the name it was trained with)");
    const std::int64_t classes = classes_of(self, "prediction_batch");
    const auto n = static_cast<std::int64_t>(py::len(texts));
    if (n == 0) return {numpy().attr("zeros")(py::make_tuple(0, classes)), {}};
    py::list docs;
    for (py::handle t : texts) docs.append(host::str_from_pass(text_form(t)));
    py::object batch_ids;
    py::object own = host_override(self, "encode");
    bool all_text = true;
    for (py::handle t : texts) all_text = all_text && PyUnicode_Check(t.ptr());
    if (own || !all_text) {
        py::object enc = own ? own : py::object(self.attr("encode")), vocab = self.attr("vocab");
        py::list ids;
        for (py::handle t : texts) ids.append(enc(t, vocab));
        batch_ids = numpy().attr("array")(ids, "int64");
    } else {
        // The pipeline's own encoding: every text max_seq_len ids from its vocabulary.
        std::vector<std::vector<std::int64_t>> rows;
        rows.reserve(static_cast<std::size_t>(n));
        for (py::handle t : texts) rows.push_back(pipeline::encode(p, host::utf8_pass(py::reinterpret_borrow<py::str>(t))));
        const auto width = static_cast<py::ssize_t>(rows.empty() ? 0 : rows[0].size());
        py::array_t<std::int64_t> a({static_cast<py::ssize_t>(n), width});
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i)
            std::copy(rows[std::size_t(i)].begin(), rows[std::size_t(i)].end(), a.mutable_data(i, 0));
        batch_ids = std::move(a);
    }
    py::object batch_X = rows_of(p, docs);
    CallContext ctx;
    ctx.texts.emplace();
    ctx.texts->reserve(static_cast<std::size_t>(n));
    for (py::handle t : texts) ctx.texts->push_back(host::to_value(t));
    CoreOut r = core(self, batch_ids, batch_X, py::none(), true, ctx);
    return {reading_corrected_rows(self, p, batch_ids, batch_X, std::move(r.rows)), std::move(r.failed)};
}

bool native_batch_road(py::handle obj) {
    return py::isinstance<Pipeline>(obj) && !host_override(obj, "prediction_batch");
}


namespace {

// The label map the pipeline's classes are known by when its models carry no
// names: the one the flows handed it, else its agent's prediction manager's.
py::object known_label_map(py::handle pipeline) {
    py::object m = py::getattr(pipeline, "labels", py::none());
    if (PyDict_Check(m.ptr()) && py::len(m) > 0) return m;
    py::object agent = py::getattr(pipeline, "distribution", py::none());
    py::object manager = agent.is_none() ? py::object(py::none()) : py::getattr(agent, "predict_manager", py::none());
    return manager.is_none() ? py::object(py::none()) : py::getattr(manager, "label_map", py::none());
}

// The labels of class indices, looked up once per class: the pipeline's
// reverse_map (the classes its models were trained by), else the label map the
// flows handed it (`labels`: a pipeline trained by `train` alone knows its
// classes by index only), else the index's text. A record's "prediction" is
// always a text, whichever training the pipeline had.
struct Labels {
    py::handle pipeline;
    py::object reverse, label_map;
    bool label_map_read = false;
    std::vector<py::object> seen;
    py::object of(std::int64_t k) {
        if (static_cast<std::size_t>(k) >= seen.size()) seen.resize(static_cast<std::size_t>(k) + 1);
        py::object& l = seen[static_cast<std::size_t>(k)];
        if (l) return l;
        if (PyDict_Check(reverse.ptr())) {
            py::int_ key(k);
            const int has = PyDict_Contains(reverse.ptr(), key.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) l = reverse[key];
        }
        if (!l && !label_map_read) {  // read only when the reverse map does not name the class
            label_map = known_label_map(pipeline);
            label_map_read = true;
        }
        if (!l && PyDict_Check(label_map.ptr()))
            for (auto kv : py::reinterpret_borrow<py::dict>(label_map))
                if (PyLong_Check(kv.second.ptr()) && kv.second.cast<std::int64_t>() == k) {
                    l = py::reinterpret_borrow<py::object>(kv.first);
                    break;
                }
        if (!l) l = py::str(py::int_(k));
        return l;
    }
};

py::dict record(Labels& labels, std::int64_t best, double confidence, py::handle row) {
    py::dict rec;
    rec["prediction"] = labels.of(best);
    rec["confidence"] = py::float_(confidence);
    rec["probabilities"] = row;
    return rec;
}

}  // namespace

std::vector<Delivery> deliveries_of(py::handle pipeline, py::handle rows, const std::vector<FailedRows>& failed,
                                    std::size_t n) {
    std::vector<Delivery> out;
    if (rows.is_none()) return out;
    const std::size_t m = std::min<std::size_t>(n, py::len(rows));
    Labels labels{pipeline, py::getattr(pipeline, "reverse_map", py::none()), py::none()};
    // A block of float64 rows (the batch road's own result) is read in place.
    const bool dense = py::isinstance<py::array_t<double>>(rows) && py::array(rows.cast<py::array>()).ndim() == 2 &&
                       (py::array(rows.cast<py::array>()).flags() & py::array::c_style);
    py::array block = dense ? rows.cast<py::array>() : py::array();
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        py::object row = py::reinterpret_steal<py::object>(PySequence_GetItem(rows.ptr(), static_cast<Py_ssize_t>(i)));
        if (!row) throw py::error_already_set();
        const std::exception_ptr err = roads::chunk_error(failed, static_cast<std::int64_t>(i));
        if (err || row.is_none()) {
            out.push_back({err ? Outcome::fail(err) : Outcome::of(Value()), Value()});
            continue;
        }
        Rows flat;
        const double* d;
        py::ssize_t w;
        if (dense) {
            d = static_cast<const double*>(block.data(static_cast<py::ssize_t>(i), 0));
            w = block.shape(1);
        } else {
            flat = numpy().attr("ravel")(numpy().attr("asarray")(row, "float64"));
            d = flat.data();
            w = flat.shape(0);
        }
        const std::optional<roads::RowAnswer> answer = roads::row_answer(d, w);
        if (!answer) {
            out.push_back({Outcome::fail_with(ValueError("no prediction for this text: its chunk failed")), Value()});
            continue;
        }
        Value rec;
        if (answer->best >= 0) rec = Value(host::wrap(record(labels, answer->best, answer->confidence, row)));
        out.push_back({Outcome::of(Value(host::wrap(std::move(row)))), std::move(rec)});
    }
    return out;
}

HostCallback host_callback(py::handle fn) {
    auto id = std::make_shared<std::atomic<std::int64_t>>(-1);
    Value f(host::wrap(py::reinterpret_borrow<py::object>(fn)));
    HostRef loop = host::running_loop();
    const int kind = host::is_coroutine_function(fn) ? 1 : 0;
    RequestCallback cb = [f, loop, kind, id](Delivery& d) {
        if (!host::host_callable_here()) return;
        Value arg;
        if (d.outcome.ok()) arg = d.outcome.value;
        else host::with_gil([&] { arg = Value(host::wrap(host::exception_object(d.outcome.error))); });
        struct State {
            std::mutex mu;
            bool returned = false;
            std::exception_ptr error;
        };
        auto st = std::make_shared<State>();
        host::call_host(f, {std::move(arg)}, loop, [st, id](Outcome o) {
            if (o.ok()) return;
            bool later;
            {
                std::lock_guard lk(st->mu);
                later = st->returned;
                if (!later) st->error = o.error;
            }
            if (later)
                io::log_error("[!] Callback failed for request " + std::to_string(id->load()) + ": " +
                              error_text(o.error));
        }, kind);
        std::exception_ptr error;
        {
            std::lock_guard lk(st->mu);
            st->returned = true;
            error = st->error;
        }
        if (error) std::rethrow_exception(error);
    };
    return {std::move(cb), std::move(id)};
}

void bind_batch_road(PipelineClass& c) {
    using Rows = host::Typed<"numpy.typing.NDArray[numpy.float64]">;
    c.def("prediction_batch",
          [](py::object self, host::Typed<"collections.abc.Sequence[str]"> texts) -> Rows {
              require_texts_with_words(texts, "prediction_batch");
              return Rows(prediction_batch_rows(self, texts).rows);
          },
          py::arg("texts"),
          "Class-probability rows for a list of texts (samples x classes), predicted chunk by chunk under the "
          "vectoriser and vocabulary as trained; the rows of a failed chunk are NaN.");
    c.def("_batch_prediction_core",
          [](py::object self, py::handle ids, py::handle X, py::handle batch_size, py::handle show_progress) {
              return reading_road_answer(self, "batch", ids, X, [&] {
                  CallContext ctx;
                  ctx.texts = host_texts(self, static_cast<std::int64_t>(py::len(ids)));
                  return core(self, ids, X, batch_size, !show_progress.is_none() && host::truth(show_progress), ctx).rows;
              });
          },
          py::arg("batch_input_ids"), py::arg("batch_X"), py::arg("batch_size") = py::none(),
          py::arg("show_progress") = true,
          "The rows of a batch of token ids and feature rows, predicted chunk by chunk (sized from free memory "
          "when batch_size is None); a failed chunk's rows are NaN.");
    c.def("_process_batch_chunk",
          [](py::object self, py::handle ids, py::handle X) { return process_chunk(self, ids, X); },
          py::arg("chunk_ids"), py::arg("chunk_X"),
          "The rows of one chunk: remembered rows from the prediction memory, fresh rows from one pass of each model.");
    c.def("_batch_predict_proba",
          [](py::object self, py::handle ids, py::handle X, py::handle type) {
              (void)type;
              return block_proba_answer(self, ids, X);
          },
          py::arg("batch_input_ids"), py::arg("batch_X"), py::arg("type") = "Hybrid",
          "The probability rows of a block: the probability memory first, then one pass of each model over the "
          "fresh rows, boosted where they agree and recalibrated where they do not.");
    c.def("_batch_hybrid_prediction",
          [](py::object self, py::handle ids, py::handle X, py::handle y, py::handle embedded) {
              return road_answer(self, "hybrid", ids, X, [&] { return batch_hybrid(self, ids, X, y, host::truth(embedded)); });
          },
          py::arg("batch_input_ids"), py::arg("batch_X_raw"), py::arg("y_true"), py::arg("embedded") = true,
          "The hybrid rows of a block: the prediction memory first, then the more confident model per row, the "
          "ensemble for weak rows (and for blocks over 100 rows).");
    c.def("_calculate_optimal_batch_size",
          [](py::handle, py::handle ids, py::handle X) { return optimal_batch_size(ids, X); },
          py::arg("batch_input_ids"), py::arg("batch_X") = py::none(),
          "A chunk size of 8 to 64 rows from a tenth of the available memory (32 when it cannot be told).");
    c.def("_coerce_batch_size",
          [](py::handle, py::handle batch_size, std::int64_t deflt) { return coerce_batch_size(batch_size, deflt); },
          py::arg("batch_size"), py::arg("default") = 32,
          "A batch size as a whole number of at least 1 (its first element for arrays and lists; default when it "
          "cannot be read).");
    c.def("_batch_model_memory_gate",
          [](py::object self, py::handle ids, py::handle X) { return batch_memory_gate_rows(self, ids, X); },
          py::arg("batch_input_ids"), py::arg("batch_X_raw"),
          "Per row, a private 1-D copy of the remembered prediction, or None.");
    for (const char* name : {"_process_batch_chunk", "_calculate_optimal_batch_size", "_coerce_batch_size",
                             "_batch_model_memory_gate", "_batch_predict_proba", "modular_prediction_saving"})
        own_steps()[name] = py::reinterpret_borrow<py::object>(
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(c.ptr()), py::str(name).ptr()));
}

}  // namespace vk::pipeline::bind
