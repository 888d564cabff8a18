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
#include "core/error_policy.hpp"
#include "core/text.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "kernels/tfidf.hpp"
#include "pipeline/batch_entries.hpp"
#include "pipeline/bind_pipeline_batch.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/features.hpp"
#include "roads/batch.hpp"
#include "roads/proba.hpp"

namespace vk::pipeline::bind {

namespace {

using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Imported on each call instead of being kept in a static; after the first import Python answers
// from sys.modules, so repeated calls are cheap.
py::module_ numpy() { return py::module_::import("numpy"); }

// f()'s number, or nullopt when f fails in an ordinary way (interrupts and
// the host's BaseExceptions pass, see core/error_policy.hpp).
template <class F> std::optional<std::int64_t> or_nothing(F&& f) {
    // Used where a failed attempt has a fallback: optimal_batch_size then takes 32, and chunk_size
    // tries the next way of reading the value.
    return guarded([&] { return std::optional<std::int64_t>(f()); }, [](const Failure&) { return std::optional<std::int64_t>(); });
}

// Prints without a line end (the progress lines): the text written to
// sys.stdout as it is now and flushed, as print(s, end="", flush=True) writes it.
void print_inline(const std::string& s) {
    // Both method names are interned once and their references are kept for the life of the
    // process, so progress lines do not build them again.
    static PyObject* write = PyUnicode_InternFromString("write");
    static PyObject* flush = PyUnicode_InternFromString("flush");
    if (!write || !flush) throw py::error_already_set();
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    // A process without a console can have no sys.stdout, or None in its place; the progress text
    // is then dropped instead of raising.
    if (!out || out == Py_None) return;
    // PySys_GetObject lends its reference, and write() can run host code that replaces sys.stdout.
    // Without this extra reference the stream could be freed before the flush.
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
        // Only exact lists and tuples take this short cut; a subclass may define its own shape or
        // __len__ and is asked through them below.
        return static_cast<std::int64_t>(PySequence_Fast_GET_SIZE(v.ptr()));
    }
    py::object shape = py::getattr(v, "shape", py::none());
    // The shape is asked before len(), because scipy's sparse matrices have a shape but refuse
    // len(). A shape of (5, 300) counts as 5 rows.
    if (!shape.is_none() && py::len(shape) > 0) return host::int_like(shape[py::int_(0)], "rows");
    if (!py::hasattr(v, "__len__")) return std::nullopt;
    return static_cast<std::int64_t>(py::len(v));
}


// The class count; a pipeline that has none cannot predict.
std::int64_t classes_of(py::handle self, const char* where) { return roads::classes_for(block_class_count(self), where); }

}  // namespace

py::object reading_corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows) {
    // prediction_batch_rows calls this while its own ReadingHold is still in scope, so the
    // exclusive section must be obtainable from inside a reading hold. It covers the correction
    // step alone and ends with the return.
    host::ExclusiveLock section(p);
    return corrected_rows(self, p, ids, X, std::move(rows));
}

// ---- sizing and the memory gate -------------------------------------------------------------------

std::int64_t coerce_batch_size(py::handle batch_size, std::int64_t deflt) {
    std::int64_t n;
    // The quick path for a plain int: 16 gives 16, and 0 or -5 gives 1. A bool is not an exact int
    // and takes the numpy path.
    if (PyLong_CheckExact(batch_size.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(batch_size.ptr(), &overflow);
        // An int too large for 64 bits is not clamped. 10**30 goes on through numpy, fails the
        // cast to int64 with cast_error and ends as `deflt`.
        if (!overflow) return std::max<std::int64_t>(1, static_cast<std::int64_t>(v));
    }
    try {
        py::object a = numpy().attr("asarray")(batch_size);
        // A scalar is cut to a whole number, so 12.7 gives 12 and the text "16" gives 16. Of an
        // array or nested list the first element counts, so [[16, 8]] gives 16, and an empty one
        // gives `deflt`.
        if (host::int_like(a.attr("ndim"), "ndim") == 0) n = py::int_(a.attr("item")()).cast<std::int64_t>();
        else if (host::int_like(a.attr("size"), "size") > 0)
            n = py::int_(a.attr("ravel")()[py::int_(0)].attr("item")()).cast<std::int64_t>();
        else n = deflt;
    } catch (py::error_already_set& e) {
        // Only TypeError and ValueError mean that the value cannot be read, as for None or "abc";
        // any other Python error, an interrupt included, goes on to the caller.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        n = deflt;
    } catch (const py::cast_error&) {
        n = deflt;
    }
    return std::max<std::int64_t>(1, n);  // a chunk holds one row at least
}

// Adds up the bytes of one token row and one feature row and lets roads::chunk_size_for turn the
// sum into a row count. An ordinary failure on the way, in the measuring or in that call, gives
// 32.
std::int64_t optimal_batch_size(py::handle ids, py::handle X) {
    return or_nothing([&] {
        // The row size assumed when there are no feature rows to measure; the token ids are then
        // not measured either.
        double bytes = 1024.0;
        if (!X.is_none() && py::hasattr(X, "__len__")) {
            auto nbytes = [](py::handle rows) {
                if (py::isinstance<py::array>(rows)) {  // row 0 of an array: the bytes of one row
                    auto a = py::reinterpret_borrow<py::array>(rows);
                    if (a.ndim() >= 1 && a.shape(0) > 0) {
                        // The item size times each axis after the first. Int64 ids of shape (100,
                        // 32) make 8 * 32 = 256 bytes a row; with float64 features of shape (100,
                        // 500), 4000 bytes a row, the sum is 4256.
                        double b = static_cast<double>(a.itemsize());
                        for (py::ssize_t d = 1; d < a.ndim(); ++d) b *= static_cast<double>(a.shape(d));
                        return b;
                    }
                }
                // Lists and other containers are measured by turning their first row into an
                // array. An empty block has no row 0, so the lookup raises and the size falls back
                // to 32.
                return py::cast<double>(numpy().attr("asarray")(py::object(rows[py::int_(0)])).attr("nbytes"));
            };
            bytes = nbytes(ids) + nbytes(X);
        }
        return roads::chunk_size_for(bytes);
    }).value_or(32);
}

// The gate `name`'s answer to each row of a block: the pipeline's own gate
// reads its memory once for the whole block; a gate the host replaced is asked
// row by row.
py::list gate_per_row(py::handle self, const char* name, py::handle ids, py::handle X) {
    // The local `host` does not hide the namespace in `host::per_row_answers`, since a name before
    // `::` is looked up among namespaces and types only.
    if (py::object host = host_override(self, name)) return host::per_row_answers(host, ids, X);
    // Any name other than "model_memory_gate" selects the probability gate here, so a third gate
    // would need a branch of its own.
    return std::string_view(name) == "model_memory_gate" ? memory_gate_rows(self, ids, X)
                                                         : probability_gate_rows(self, ids, X);
}

py::list batch_memory_gate_rows(py::handle self, py::handle ids, py::handle X) {
    // gate_per_row's answers may come from the pipeline's memory or from a host gate; either way
    // the caller gets copies of the rows, not the rows themselves.
    return host::first_row_copies(gate_per_row(self, "model_memory_gate", ids, X));
}

std::int64_t block_class_count(py::handle self) {
    // A host's _get_num_classes that answers None counts as 0 classes, the value classes_of hands
    // to roads::classes_for as "no class count".
    if (py::object f = host_override(self, "_get_num_classes")) {
        py::object n = f();
        return n.is_none() ? 0 : host::int_like(n, "num_classes");
    }
    return num_classes(self.cast<Pipeline&>(), py::none(), py::none());
}

// `rows` holds indices into `probs`, and `classes` runs parallel to it, so it needs an entry for
// each of them. The result follows the order of `rows`, not of `probs`; out[i] belongs to row
// rows[i].
std::vector<std::vector<double>> calibrated_block_rows(py::handle self, Pipeline& p, const Mat& probs, py::handle attn,
                                                       py::handle ids, const std::vector<std::int64_t>& rows,
                                                       const std::vector<std::int64_t>& classes) {
    py::object calibrate = host_override(self, "_calibrate_probs");
    const std::int64_t width = probs.cols();
    // The rows' attention, measured in one native pass when the pipeline's
    // own measure serves (else row by row below, from the host's entries).
    std::optional<std::vector<RowAttention>> measured;
    // Maps a position in `rows` to one in `wanted`, which leaves out rows `probs` does not have.
    // With 6 rows in `probs` and `rows` of {4, 9, 1}, `wanted` is {4, 1} and this becomes {0, 0,
    // 1}; the entry for 9 is never read, as that row takes the host path below.
    std::vector<std::size_t> measured_at(rows.size(), 0);
    // With a host calibration in place each row goes through it and no measured attention would be
    // used, so none is computed.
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
        // Two cases go through the Python method: a host calibration, which must see each row, and
        // an index past the end of `probs`, which cannot be read here. In the second case the
        // pipeline's own bound method is called.
        if (calibrate || k >= probs.rows()) {
            v = host::calibrated_row(calibrate ? calibrate : py::object(self.attr("_calibrate_probs")), probs, k,
                                     classes[i], attn, ids);
            continue;
        }
        // Calibration changes its row in place, so it works on a copy of the `width` numbers and
        // `probs` stays as the caller gave it.
        v.assign(probs.row(k).data(), probs.row(k).data() + width);
        if (measured) {
            calibrate_row(p, v, classes[i], (*measured)[measured_at[i]]);
        } else {
            // Reached only when block_attention gave no measurement. The length is asked once, at
            // the first row that needs it, and kept for the rest.
            if (!attn_rows) attn_rows = attn.is_none() ? 0 : static_cast<std::int64_t>(py::len(attn));
            // A row beyond the end of the attention block is calibrated with None in place of its
            // attention, so a short block does not raise an index error.
            calibrate_row(self, p, v, classes[i], k < *attn_rows ? py::object(attn[py::int_(k)]) : py::object(py::none()));
        }
    }
    return out;
}

namespace {

// ---- the core -----------------------------------------------------------------------------------------------

std::int64_t chunk_size(py::handle self, py::handle batch_size, py::handle ids, py::handle X) {
    // A sizing step replaced by the host, on the instance or on the class, is asked first. Its
    // answer goes through coerce_batch_size, so a float, an array or a zero from the host still
    // becomes a count of at least 1.
    if (batch_size.is_none()) {
        py::object f = batch_step_override(self, "_calculate_optimal_batch_size");
        return coerce_batch_size(f ? f(ids, X) : py::object(py::int_(optimal_batch_size(ids, X))), 32);
    }
    // For a tuple the length of its first item is the size, not that item's value: ([1, 2, 3], X)
    // gives 3.
    if (PyTuple_Check(batch_size.ptr()))
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(py::len(batch_size[py::int_(0)])));
    if (PyList_Check(batch_size.ptr()) || py::isinstance<py::array>(batch_size)) {
        // An empty list or array names no size and gets the default; the lookups of element 0
        // below rely on there being one.
        if (py::len(batch_size) == 0) return 32;
        auto first_int = [](py::handle v) { return host::int_like(py::int_(py::reinterpret_borrow<py::object>(v)), "batch_size"); };
        // The first element is tried as a number, then the first element of the first element:
        // [16, 8] gives 16 at once, while [[16, 8]] fails the first attempt and gives 16 on the
        // second. If both fail, coerce_batch_size has the last word.
        if (auto n = or_nothing([&] { return first_int(batch_size[py::int_(0)]); })) return std::max<std::int64_t>(1, *n);
        if (auto n = or_nothing([&] { return first_int(py::object(batch_size[py::int_(0)])[py::int_(0)]); }))
            return std::max<std::int64_t>(1, *n);
    }
    return coerce_batch_size(batch_size, 32);
}

// The texts of a block's rows for a call that gives none: the texts the
// thread's flow noted, else the pipeline's (the flows set them so), when they
// are one per row. Inside a call's scope only the call's own texts count.
std::optional<std::vector<Value>> host_texts(py::handle self, std::int64_t n) {
    py::object texts = host::ExplainedTexts::current();
    if (texts.is_none() && !host::ExplainedTexts::open()) texts = py::getattr(self, "texts", py::none());
    // The texts are used only when there is one for each row; 5 noted texts for a block of 3 rows
    // give nullopt, since pairing them by position would put a row beside another row's text.
    if (texts.is_none() || !py::hasattr(texts, "__len__") || static_cast<std::int64_t>(py::len(texts)) != n)
        return std::nullopt;
    std::vector<Value> out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(host::to_value(texts[py::int_(i)]));
    return out;
}

// A block as the caller gave it; its feature rows counted where its token ids
// have rows too.
BatchBlock block_of(py::handle ids, py::handle X) {
    // Wraps the host objects without converting them. Ids without a length raise at py::len, so in
    // process_chunk and batch_predict_proba such ids fail before the lock is taken.
    BatchBlock b;
    b.ids = Value(host::wrap(py::reinterpret_borrow<py::object>(ids)));
    b.X = Value(host::wrap(py::reinterpret_borrow<py::object>(X)));
    b.rows = static_cast<std::int64_t>(py::len(ids));
    if (row_count(ids)) b.x_rows = row_count(X);
    return b;
}

// The performance score a call read, left on the pipeline when the call ends.
struct PerformanceWrite {
    // Writing in the destructor stores a score that was read even when the road throws. Both
    // members are references, so the object must be declared after the CallContext it reads;
    // declared after the lock too, it is destroyed first and writes while the lock is still held.
    Pipeline& p;
    const CallContext& ctx;
    ~PerformanceWrite() {
        if (ctx.performance_result) p.settings.performance_result.set(*ctx.performance_result);
    }
};

// The rows travel together with the record of failed ones, because NaN alone would tell
// deliveries_of nothing about the error to report.
struct CoreOut {
    py::object rows;
    std::vector<FailedRows> failed;
};

// The common path of prediction_batch and _batch_prediction_core. The caller fills `ctx`, texts
// included, and this function takes the lock, checks the block, settles the chunk size and runs
// the road.
CoreOut core(py::object self, py::handle ids, py::handle X, py::handle batch_size, bool progress, CallContext& ctx) {
    Pipeline& p = self.cast<Pipeline&>();
    ReadingHold held(p.mutex());
    const auto n = static_cast<std::int64_t>(py::len(ids));
    // With no rows the answer has shape (0,) and carries no class width. prediction_batch_rows
    // answers its own empty list earlier, with shape (0, classes).
    if (n == 0) return {numpy().attr("empty")(0, "float64"), {}};
    const BatchBlock batch = block_of(ids, X);
    roads::require_same_rows(batch, "batch prediction");
    std::optional<std::int64_t> size;
    // For None the size stays unset and predict_in_chunks chooses it, so chunk_size's own branch
    // for None is not taken on this path.
    if (!batch_size.is_none()) size = chunk_size(self, batch_size, ids, X);
    PerformanceWrite write{p, ctx};
    PipelinePtr link = native_link(self);
    roads::BatchAnswer a = roads::predict_in_chunks(*link, batch, size, progress, ctx,
                                                    [](const std::string& s) { print_inline(s); });
    return {host::to_numpy(a.rows), std::move(a.failed)};
}

// Runs the block as a single chunk, with no splitting and no progress lines. Unlike core, it looks
// up the texts itself, since its caller passes none.
py::array_t<double> process_chunk(py::object self, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    const BatchBlock chunk = block_of(ids, X);
    roads::require_same_rows(chunk, "batch chunk");
    ReadingHold held(p.mutex());
    AnswerRoad road("batch");
    CallContext ctx;
    ctx.texts = host_texts(self, chunk.rows);
    PerformanceWrite write{p, ctx};
    return host::to_numpy(roads::chunk_rows(*native_link(self), chunk, ctx));
}

// ---- block forms of predict_proba and hybrid_prediction ---------------------------------------------------------

py::object batch_predict_proba(py::object self, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    const BatchBlock b = block_of(ids, X);
    ReadingHold held(p.mutex());
    std::optional<Mat> rows = roads::block_proba(*native_link(self), b);
    // block_proba may have no rows to give; the host then receives None, not an empty array.
    return rows ? py::object(host::to_numpy(*rows)) : py::object(py::none());
}

py::object batch_hybrid(py::object self, py::handle ids, py::handle X, py::handle y, bool embedded) {
    Pipeline& p = self.cast<Pipeline&>();
    // Takes the exclusive lock where the other block forms take a ReadingHold, so readers and this
    // call do not overlap.
    host::ExclusiveLock held(p);
    BatchBlock b = block_of(ids, X);
    // True labels are attached only when there is one per row. Labels of another length, or a
    // value without a length, are left out without an error and the block runs as if none were
    // given.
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
    // The map is allocated and never freed. A plain static would be destroyed at process exit,
    // when the interpreter may already be gone and Python references can no longer be released.
    static auto* steps = new std::map<std::string, py::object>();  // lives as long as the module's class
    return *steps;
}

}  // namespace

// Finds a replacement in two places: first what host_override reports for this object, then a
// method whose class entry is no longer the one recorded in own_steps.
py::object batch_step_override(py::handle self, const char* name) {
    if (py::object f = host_override(self, name)) return f;
    auto it = own_steps().find(name);
    // A name that bind_batch_road did not record has nothing to compare with, so a change on the
    // class goes unnoticed for it. A new step needs an entry in that list.
    if (it == own_steps().end()) return {};
    // The lookup walks the class and its bases without binding the method, so the result can be
    // compared by identity with the stored object. Through self.attr each access would make a new
    // bound method and never compare equal.
    PyObject* now = _PyType_Lookup(Py_TYPE(self.ptr()), py::str(name).ptr());  // borrowed; null when absent
    // The replacement is fetched through the instance, so the caller gets it already bound to
    // `self`. A method defined by a Python subclass also differs from the recorded one and counts
    // as replaced.
    return now == it->second.ptr() ? py::object() : py::object(self.attr(name));
}

py::object block_proba_answer(py::object self, py::handle ids, py::handle X) {
    return reading_road_answer(self, "proba", ids, X, [&] { return batch_predict_proba(self, ids, X); });
}

// ---- the entry --------------------------------------------------------------------------------------------------

void require_text_with_words(py::handle text, const char* call, const std::string& name) {
    // The type is checked first because the text is read as a str right after. The position is
    // added to the message only for list items: a blank third text ends with "(texts[2])", while a
    // lone argument named "text" gets no suffix.
    if (!PyUnicode_Check(text.ptr())) throw host::must_be(name.c_str(), "str", text);
    // A text without words has nothing the models could read: the answer
    // would be the models' prior, reported as a prediction.
    if (text::is_blank(host::utf8_pass(py::reinterpret_borrow<py::str>(text))))
        throw ValueError(std::string(call) + " needs a text with words to classify, not " + host::repr(text) +
                         (name == "text" ? std::string() : " (" + name + ")"));
}

void require_texts_with_words(py::handle texts, const char* call) {
    if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    std::size_t i = 0;
    // The whole list is checked before any work starts and the first bad item raises, so a batch
    // is never predicted in part because of a blank text.
    for (py::handle t : texts) require_text_with_words(t, call, "texts[" + std::to_string(i++) + "]");
}

// Only the container is checked here, not its items. The binding refuses items that are not str
// beforehand, but another caller may pass them, which is why text_form and the encoding choice
// below handle them.
BatchRows prediction_batch_rows(py::object self, py::handle texts) {
    Pipeline& p = self.cast<Pipeline&>();
    if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    ReadingHold held(p.mutex());
    // This check and the class count come before the empty-list answer, so an untrained pipeline
    // raises even for a batch of no texts.
    if (!tfidf_fitted(p))
        throw std::runtime_error("[!] The pipeline is not trained: its TF-IDF vectoriser has no vocabulary yet (memory name " +
                                 host::repr(py::getattr(self, "memory_name", py::none())) +
                                 ": train it, or load what was stored under the name it was trained with)");
    const std::int64_t classes = classes_of(self, "prediction_batch");
    const auto n = static_cast<std::int64_t>(py::len(texts));
    // An empty batch keeps its width: with 4 classes the result has shape (0, 4), so it can be
    // stacked with other results.
    if (n == 0) return {numpy().attr("zeros")(py::make_tuple(0, classes)), {}};
    py::list docs;
    for (py::handle t : texts) docs.append(host::str_from_pass(text_form(t)));
    py::object batch_ids;
    py::object own = host_override(self, "encode");
    bool all_text = true;
    for (py::handle t : texts) all_text = all_text && PyUnicode_Check(t.ptr());
    // A replaced encode has to see each text, and an item that is not a str cannot go to the
    // native encoder, so one such item sends the whole batch through the Python method. The id
    // lists must then be of equal length, as numpy refuses uneven rows for an int64 array.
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
        // The width comes from the first row, and the copy below relies on each row having that
        // length, since it writes all of a row's ids. Three texts with max_seq_len 16 make a 3 x
        // 16 block.
        const auto width = static_cast<py::ssize_t>(rows.empty() ? 0 : rows[0].size());
        py::array_t<std::int64_t> a({static_cast<py::ssize_t>(n), width});
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i)
            std::copy(rows[std::size_t(i)].begin(), rows[std::size_t(i)].end(), a.mutable_data(i, 0));
        batch_ids = std::move(a);
    }
    // Token ids, feature rows and the texts in `ctx` are all built in the order of `texts`. Row i
    // must mean the same text in all three, because the road and the corrections pair them by
    // position.
    py::object batch_X = rows_of(p, docs);
    CallContext ctx;
    // The call's own texts are handed over directly, so host_texts, which would look at the
    // thread's or the pipeline's noted texts, is not consulted.
    ctx.texts.emplace();
    ctx.texts->reserve(static_cast<std::size_t>(n));
    for (py::handle t : texts) ctx.texts->push_back(host::to_value(t));
    CoreOut r = core(self, batch_ids, batch_X, py::none(), true, ctx);
    // Corrections are applied to the finished block, after the chunks have been joined. The failed
    // ranges are passed on unchanged, so they still refer to rows of this block.
    return {reading_corrected_rows(self, p, batch_ids, batch_X, std::move(r.rows)), std::move(r.failed)};
}

// Tells a caller whether the native road may stand in for the Python method. With a host
// replacement of prediction_batch the answer is false, so that the replacement gets called. The
// type is tested first, and other objects are not examined further.
bool native_batch_road(py::handle obj) {
    return py::isinstance<Pipeline>(obj) && !host_override(obj, "prediction_batch");
}


namespace {

// The label map the pipeline's classes are known by when its models carry no
// names: the one the flows handed it, else its agent's prediction manager's.
py::object known_label_map(py::handle pipeline) {
    // An empty `labels` dict is passed over as if it were absent. Each lookup falls back to None,
    // so a pipeline without an agent or a manager yields None instead of raising.
    py::object m = py::getattr(pipeline, "labels", py::none());
    if (PyDict_Check(m.ptr()) && py::len(m) > 0) return m;
    py::object agent = py::getattr(pipeline, "distribution", py::none());
    py::object manager = agent.is_none() ? py::object(py::none()) : py::getattr(agent, "predict_manager", py::none());
    return manager.is_none() ? py::object(py::none()) : py::getattr(manager, "label_map", py::none());
}

// A batch result's host rows (GIL held): a block of float64 rows (the batch
// road's own result) is read in place.
class HostBatchResult final : public BatchResult {
public:
    // `pipeline` and `rows` are kept as borrowed handles, so the caller must hold both for as long
    // as this object lives; deliveries_of uses it as a local inside one call.
    HostBatchResult(py::handle pipeline, py::handle rows)
        : pipeline_(pipeline), rows_(rows), reverse_(py::getattr(pipeline, "reverse_map", py::none())) {
        if (py::isinstance<py::array_t<double>>(rows)) {
            auto a = py::reinterpret_borrow<py::array>(rows);
            // Only a two-dimensional, C-ordered float64 array may be read by pointer. Other
            // shapes, orders and types, lists included, leave dense_ false and are converted row
            // by row in numbers().
            if (a.ndim() == 2 && (a.flags() & py::array::c_style)) block_ = a, dense_ = true;
        }
    }
    std::size_t size() override { return py::len(rows_); }
    Value row(std::size_t i) override {
        // PySequence_GetItem returns a new reference, which is therefore stolen and not borrowed.
        // An index past the end comes back as null with an IndexError set, thrown below.
        py::object r = py::reinterpret_steal<py::object>(PySequence_GetItem(rows_.ptr(), static_cast<Py_ssize_t>(i)));
        if (!r) throw py::error_already_set();
        return r.is_none() ? Value() : Value(host::wrap(std::move(r)));
    }
    std::vector<double> numbers(std::size_t i, const Value& row) override {
        // For a dense block the numbers are read from memory and the `row` argument is not looked
        // at; otherwise `row` is converted to float64 and flattened. Both ways return a copy.
        if (dense_) {
            const auto* d = static_cast<const double*>(block_.data(static_cast<py::ssize_t>(i), 0));
            return {d, d + block_.shape(1)};
        }
        Rows flat = numpy().attr("ravel")(numpy().attr("asarray")(host::from_value(row), "float64"));
        return {flat.data(), flat.data() + flat.shape(0)};
    }
    std::optional<Value> reverse_label(std::int64_t k) override {
        // A missing reverse map, or one that is not a dict, means no label rather than an error.
        if (!PyDict_Check(reverse_.ptr())) return std::nullopt;
        py::int_ key(k);
        // PyDict_Contains has three answers: 1 for found, 0 for absent and -1 for a failed lookup,
        // whose error has to be raised and not read as "found".
        const int has = PyDict_Contains(reverse_.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        return has ? std::optional<Value>(host::to_value(reverse_[key])) : std::nullopt;
    }
    std::optional<Value> mapped_label(std::int64_t k) override {
        // The map is fetched at the first label that needs it and kept. A result of None is kept
        // as well, since None is a real object and only a null handle counts as not yet fetched.
        if (!label_map_) label_map_ = known_label_map(pipeline_);
        // The map runs from label to number, so it is searched by value: with {"spam": 0, "ham":
        // 1} and k = 1 the answer is "ham". If two labels share a number, the one inserted first
        // wins. Values that are not Python ints, such as numpy integers, are skipped.
        if (PyDict_Check(label_map_.ptr()))
            for (auto kv : py::reinterpret_borrow<py::dict>(label_map_))
                if (PyLong_Check(kv.second.ptr()) && kv.second.cast<std::int64_t>() == k) return host::to_value(kv.first);
        return std::nullopt;
    }
    Value record(const Value& label, double confidence, const Value& row) override {
        // The dict the host receives for one text. `probabilities` is the row object as it was
        // read, not the flattened numbers.
        py::dict rec;
        rec["prediction"] = host::from_value(label);
        rec["confidence"] = py::float_(confidence);
        rec["probabilities"] = host::from_value(row);
        return Value(host::wrap(std::move(rec)));
    }

private:
    py::handle pipeline_, rows_;
    py::object reverse_, label_map_;
    py::array block_;
    bool dense_ = false;
};

}  // namespace

std::vector<Delivery> deliveries_of(py::handle pipeline, py::handle rows, const std::vector<FailedRows>& failed,
                                    std::size_t n) {
    // No rows at all means nothing to deliver, failed ranges included. Otherwise the GIL must be
    // held throughout, since the result object reads Python objects on demand.
    if (rows.is_none()) return {};
    HostBatchResult result(pipeline, rows);
    return deliveries(result, failed, n);
}

HostCallback host_callback(py::handle fn) {
    // The counter is shared by the reporting callback and the returned HostCallback, so both see
    // the same number and it lives until the last of them is gone. It starts at -1.
    auto id = std::make_shared<std::atomic<std::int64_t>>(-1);
    Value f(host::wrap(py::reinterpret_borrow<py::object>(fn)));
    // The running loop and whether `fn` is a coroutine function are found out here, when the
    // callback is made, and captured by value; the later call uses these and does not ask again.
    HostRef loop = host::running_loop();
    const int kind = host::is_coroutine_function(fn) ? 1 : 0;
    return {reporting_callback(
                [f, loop, kind](Delivery& d, Done end) {
                    if (!host::host_callable_here()) return;
                    Value arg;
                    // The host function takes one argument: the value of a successful delivery or,
                    // for a failed one, an exception object. That object is built under with_gil
                    // because creating Python objects needs the GIL.
                    if (d.outcome.ok()) arg = d.outcome.value;
                    else host::with_gil([&] { arg = Value(host::wrap(host::exception_object(d.outcome.error))); });
                    host::call_host(f, {std::move(arg)}, loop, std::move(end), kind);
                },
                id),
            id};
}

// Inside this function Rows means the typed return wrapper and hides the array alias of the same
// name used above.
void bind_batch_road(PipelineClass& c) {
    using Rows = host::Typed<"numpy.typing.NDArray[numpy.float64]">;
    // Only the rows are returned to Python. The failed ranges stay behind, so a caller of this
    // method recognises a failed chunk by its NaN rows alone.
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
                  // None for show_progress counts as false; any other value is judged by its
                  // truth.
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
              // `type` is accepted for callers that pass it and has no effect on the answer.
              return block_proba_answer(self, ids, X);
          },
          py::arg("batch_input_ids"), py::arg("batch_X"), py::arg("type") = "Hybrid",
          "The probability rows of a block: the probability memory first, then one pass of each model over the "
          "fresh rows, boosted where they agree and recalibrated where they do not.");
    c.def("_batch_hybrid_prediction",
          [](py::object self, py::handle ids, py::handle X, py::handle y, py::handle embedded) {
              // Goes through road_answer and not reading_road_answer, in step with batch_hybrid,
              // which takes the exclusive lock. The truth of `embedded` is worked out only when
              // the native work runs.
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
    // This must come after the definitions above, and modular_prediction_saving must already be on
    // the class. A name absent at this point would be recorded as null, and batch_step_override
    // would later take the library's own method for a replacement.
    for (const char* name : {"_process_batch_chunk", "_calculate_optimal_batch_size", "_coerce_batch_size",
                             "_batch_model_memory_gate", "_batch_predict_proba", "modular_prediction_saving"})
        own_steps()[name] = py::reinterpret_borrow<py::object>(
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(c.ptr()), py::str(name).ptr()));
}

}  // namespace vk::pipeline::bind
