// IntegratedPipeline's recurrent set-up for the host: the ensemble confidence
// each sample's true class gets (the recurrent model's regression target),
// the samples as one-value-per-step sequences (extended from the verified
// answers when there are few), the 80 / 20 fit and calibration of a new
// engine and its per-sample confidence report.
#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/host/attention_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/pyfmt.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/bind_pipeline_training.hpp"
#include "pipeline/training.hpp"
#include "pipeline/training_lstm.hpp"

namespace vk::pipeline::bind {
namespace {

using namespace pybind11::literals;

std::string i2s(std::int64_t v) { return std::to_string(v); }

// asarray hands back the same array when it is already float64, so the result may share memory
// with the caller's data and must only be read.
py::array_t<double> f64(py::handle v) { return np_module().attr("asarray")(v, "dtype"_a = "float64"); }

// ---- the ensemble confidence of the true classes

py::object ensemble_confidence_of(py::object self, py::handle X_, py::handle Y_, py::handle input_ids, double eps) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::module_ np = np_module();
    // Read only: float64 rows (the recurrent set-up's whole batch) are not copied.
    py::object X = np.attr("asarray")(X_, "dtype"_a = "float64");
    // A single sample given as a vector of w features becomes one row of shape (1, w), so that the
    // length below counts samples and not features.
    if (host::int_like(X.attr("ndim"), "ndim") == 1) X = X.attr("reshape")(1, -1);
    // Flattening lets a column of shape (n, 1) pass as n class indices; astype then cuts any
    // fraction off.
    py::array_t<std::int64_t> Y = np.attr("asarray")(Y_).attr("ravel")().attr("astype")("int64");
    auto n = static_cast<std::int64_t>(py::len(X));
    if (Y.size() != n) {
        io::print("[⚠️] _get_ensemble_confidence_for_true_class: X has " + i2s(n) + " samples but Y has " +
                  i2s(static_cast<std::int64_t>(Y.size())) + " — aligning to the shorter length");
        // Both are cut from the end, so sample i keeps its class i: 10 rows of X and 8 classes
        // leave the first 8 of each.
        n = std::min<std::int64_t>(n, Y.size());
        X = X[py::slice(0, n, 1)];
        Y = py::array_t<std::int64_t>(Y[py::slice(0, n, 1)]);
    }
    // Reading n entries straight from data() needs Y to lie in one unbroken run, which ravel and a
    // slice of step 1 both preserve.
    std::vector<std::int64_t> classes(Y.data(), Y.data() + n);
    // Each stays empty when its model is absent or its forward pass fails, which is how
    // true_class_confidence learns which models contributed.
    std::optional<Mat> mlp_rows, trans_rows;
    py::object model3 = slot_object(p.parts.model3);
    if (!model3.is_none()) {
        guarded_print("[⚠️] MLP forward failed in ensemble confidence: ", [&] {
            // The first layer's weight matrix has one row per input feature, so its first
            // dimension is the width the samples are flattened to. Samples of shape (n, 4, 8) fit
            // a width of 32; a width that does not divide the data makes reshape raise inside the
            // guard.
            const py::object width = model3.attr("layers")[py::int_(0)].attr("W").attr("shape")[py::int_(0)];
            py::object x = X.attr("reshape")(n, width);
            // The library's network copies what it reads; any other gets rows of its own.
            if (!py::type::of(model3).is(py::type::of<models::MLP>())) x = np.attr("array")(x);
            py::object rows = model3.attr("forward")(x, "y"_a = Y);
            // The assignment comes last, so an exception at an earlier step leaves mlp_rows empty
            // and not partly filled.
            mlp_rows = host::as_mat(f64(rows), "MLP probabilities");
        }, " — MLP contribution will be skipped");
    }
    py::object model2 = slot_object(p.parts.model2);
    if (p.settings.use_transformer.get() && !model2.is_none() && !input_ids.is_none()) {
        guarded_print("[⚠️] Transformer forward failed in ensemble confidence: ", [&] {
            py::object ids = np.attr("asarray")(input_ids);
            const auto len = static_cast<std::int64_t>(py::len(ids));
            // n may already have been shortened above. With 10 rows of X, 8 classes and 10
            // input_ids, n is 8 and the lengths differ, so the Transformer is left out; its rows
            // are not cut to match.
            if (len != n) {
                io::print("[⚠️] input_ids length (" + i2s(len) + ") != n_samples (" + i2s(n) +
                          ") for ensemble confidence — Transformer contribution will be skipped");
                // This leaves only the guarded lambda: trans_rows stays empty and the method goes
                // on with whatever the dense network gave.
                return;
            }
            // Without dropout: the target is the classifier's own confidence, not a noisy draw of it.
            if (py::type::of(model2).is(py::type::of<Transformer>())) {
                // The library's own classifier. The training road's embedded
                // sequences are read where they are (the largest block of a
                // training batch); other inputs are converted once.
                auto t = model2.cast<std::shared_ptr<Transformer>>();
                std::shared_ptr<NdArray> x = host::shared_buffer_behind(ids);
                // A shared buffer is taken only when it has three axes; anything else is converted
                // into a new array, which x then owns.
                if (!x || x->ndim() != 3) x = std::make_shared<NdArray>(host::embedded_arg(ids));
                // t and x are shared pointers held by this scope, so the model and its input stay
                // alive while other Python threads run.
                trans_rows = host::nogil([&] { return attention_confidence_rows(*t, *x); });
                return;
            }
            py::object fwd = model2.attr("forward")(ids, "embedded"_a = true, "training"_a = false);
            // forward may return a tuple, of which the first item is taken as the probability
            // rows, or the rows alone.
            py::object rows = PyTuple_Check(fwd.ptr()) ? py::object(fwd[py::int_(0)]) : fwd;
            trans_rows = host::as_mat(f64(rows), "Transformer probabilities");
        }, " — Transformer contribution will be skipped");
    }
    // The class count comes from a Python method and is asked for only if true_class_confidence
    // calls the lambda. That is why this call keeps the GIL, unlike the forward pass above.
    return host::to_numpy(true_class_confidence(classes, mlp_rows, trans_rows, eps, [&] {
        return host::int_like(self.attr("_get_num_classes")(), "num_classes");
    }));
}

// ---- verified answers as extra samples

bool is_number(py::handle v) {
    // bool is a subclass of int in Python, so True and False count as numbers here. The numpy
    // checks below are for scalars such as int64 and float32, which derive from neither int nor
    // float.
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    py::module_ np = np_module();
    return py::isinstance(v, np.attr("integer")) || py::isinstance(v, np.attr("floating")) ||
           py::isinstance(v, np.attr("bool_"));
}

// Turns verified answers into training pairs in two passes: the first gathers only hit counts and
// confidences for select_cache_entries, the second reads features and targets of the entries it
// chose.
py::tuple cache_samples(Pipeline& p, py::handle target_count) {
    py::module_ np = np_module();
    const std::int64_t target = host::int_like(target_count, "target_count");
    // The early returns share this pair of float64 arrays of length 0; lstm_samples tests the
    // first one's length to see that nothing was found.
    auto empty = [&] { return py::make_tuple(np.attr("array")(py::list(), "dtype"_a = "float64"),
                                             np.attr("array")(py::list(), "dtype"_a = "float64")); };
    py::object cache = slot_object(p.parts.accurate_cache_lookup);
    if (cache.is_none()) return empty();
    py::object entries = py::getattr(cache, "cache", py::none());
    if (entries.is_none() || py::len(entries) == 0) return empty();
    // A dict's view of values cannot be indexed. The list also fixes the order, so that cands[i]
    // and values[i] speak of the same entry and the chosen indices fit both.
    py::list values = py::list(entries.attr("values")());
    std::vector<CacheCandidate> cands;
    for (py::handle e : values) {
        py::object hits = e.attr("get")("hit_count", 0);
        // A stored None counts as no hits, the same as a missing hit_count; a missing confidence
        // counts as 0.0.
        cands.push_back({host::int_like(hits.is_none() ? py::int_(0) : hits, "hit_count"),
                         host::to_float(e.attr("get")("confidence", 0.0))});
    }
    std::vector<std::size_t> chosen = select_cache_entries(cands, target);
    if (chosen.empty()) return empty();
    py::list xs, ys;
    for (std::size_t i : chosen) {
        py::handle e = values[i];
        // Features are read by key and not with get, so a chosen entry without x_mlp raises. When
        // lstm_samples made the call, its guard then falls back to the samples it already has.
        xs.append(e[py::str("x_mlp")]);
        py::object pred = e.attr("get")("prediction");
        // A numeric prediction is the target itself; for text or None the entry's confidence
        // stands in. A prediction of "yes" with confidence 0.8 gives the target 0.8.
        ys.append(is_number(pred) ? pred : py::object(e[py::str("confidence")]));
    }
    return py::make_tuple(np.attr("array")(xs), np.attr("array")(ys));
}

// ---- the recurrent samples

// One class (or value) per sample: the arg-max of rows of several values, else the values.
py::object per_sample_values(py::handle Y) {
    py::module_ np = np_module();
    py::object y = np.attr("asarray")(Y);
    // A 0-d array has no length, so it becomes one value before len is asked for on the next line.
    if (host::int_like(y.attr("ndim"), "ndim") == 0) return y.attr("reshape")(1);
    y = y.attr("reshape")(py::len(y), -1);
    // The rows [0, 1, 0] and [1, 0, 0] give the classes 1 and 0, while the column [0.3], [0.7]
    // passes on as the values 0.3 and 0.7.
    if (y.attr("shape")[py::int_(1)].cast<std::int64_t>() > 1) return np.attr("argmax")(y, "axis"_a = 1);
    return y.attr("ravel")();
}

py::tuple lstm_samples(py::object self, Pipeline& p, py::handle X_, py::handle Y_, py::handle min_samples_for_split,
                       py::handle use_cache_augmentation) {
    py::module_ np = np_module();
    py::object X = py::reinterpret_borrow<py::object>(X_), Y = py::reinterpret_borrow<py::object>(Y_);
    // Indexing with (..., None) adds an axis of length 1 at the end: samples of shape (10, 32)
    // become (10, 32, 1), that is 32 steps of one value.
    py::tuple newaxis = py::make_tuple(py::ellipsis(), py::none());
    // X and Y live outside the lambda, so after a failure the fallback below continues from the
    // last pair assigned. The steps inside are ordered to keep that pair matching.
    const bool ok = guarded_print("[!] Error in seeting LSTM Samples: ", [&] {
        X = np.attr("asarray")(X);
        Y = np.attr("asarray")(Y);
        // A negative minimum is raised to 0 before the comparison with the unsigned length; cast
        // as it is, it would become a huge number and make any batch look too small.
        if (host::truth(use_cache_augmentation) &&
            py::len(X) < static_cast<std::size_t>(std::max<std::int64_t>(host::int_like(min_samples_for_split, "min_samples_for_split"), 0))) {
            py::object cache = slot_object(p.parts.accurate_cache_lookup);
            py::object entries = cache.is_none() ? py::object(py::none()) : py::getattr(cache, "cache", py::none());
            if (!entries.is_none() && py::len(entries) > 0) {
                const auto n = static_cast<std::int64_t>(py::len(X));
                io::print("[=] Only " + i2s(n) + " samples — augmenting from accurate_cache (has " +
                          i2s(static_cast<std::int64_t>(py::len(entries))) + " verified entries)");
                // Only the shortage is asked for: 6 samples against a minimum of 10 request 4. The
                // condition above guarantees that this is positive.
                const std::int64_t want = host::int_like(min_samples_for_split, "min_samples_for_split") - n;
                // The call goes through the Python attribute, so a subclass that overrides the
                // method supplies the extra samples; unpack expects a pair.
                std::vector<py::object> got = host::unpack(self.attr("_extract_cache_samples_for_lstm")(want), 2);
                if (py::len(got[0]) > 0) {
                    // Cached answers carry one number each: the samples' targets
                    // join them as one value per sample.
                    py::object nx = np.attr("concatenate")(py::make_tuple(X, got[0]), "axis"_a = 0);
                    py::object ny = np.attr("concatenate")(
                        py::make_tuple(per_sample_values(Y), np.attr("asarray")(got[1]).attr("ravel")()), "axis"_a = 0);
                    // X and Y change only after both concatenations have succeeded. Cached
                    // features of another width, for example, raise earlier and leave the original
                    // samples and targets in step for the fallback.
                    X = nx;
                    Y = ny;
                    io::print("[=] Augmented to " + i2s(static_cast<std::int64_t>(py::len(X))) + " samples using " +
                              i2s(static_cast<std::int64_t>(py::len(got[0]))) + " verified cache entries");
                } else {
                    io::print("[=] No suitable cache entries found for augmentation");
                }
            }
        }
        // X's new view waits in nx until Y has its axis too. If either indexing raises, neither
        // variable has been extended, and the fallback cannot add the axis twice.
        py::object nx = X[newaxis];
        Y = Y[newaxis];
        X = nx;
    }, ", filling gaps with regular newaxis to populate data.");
    if (!ok) {
        // The conversion is repeated because the failure may have been in asarray itself, with X
        // or Y still the caller's object. An exception here is no longer guarded and reaches the
        // caller.
        X = np.attr("asarray")(X)[newaxis];
        Y = np.attr("asarray")(Y)[newaxis];
    }
    io::print("[=] Successfully set up LSTM Samples:");
    io::print("[=] X.shape: " + host::repr(X.attr("shape")));
    io::print("[=] Y.shape: " + host::repr(Y.attr("shape")));
    return py::make_tuple(X, Y);
}

// ---- the set-up and its report

// The last entry of a report's array.
double last_of(py::handle report, const char* key) {
    // Flattening first lets a report hold a plain number, a vector or a matrix under the key; an
    // empty array raises at the index below.
    py::object v = np_module().attr("asarray")(report[py::str(key)], "dtype"_a = "float64").attr("ravel")();
    return v[py::int_(-1)].cast<double>();
}

std::vector<std::pair<std::string, double>> label_shares(py::handle mapping) {
    std::vector<std::pair<std::string, double>> shares;
    // Pairs in a vector keep the mapping's own order, which a sorted C++ map would lose.
    for (py::handle k : py::iter(mapping)) shares.emplace_back(text_form(k), host::to_float(mapping[k]));
    return shares;
}

std::string label_text(py::handle mapping) { return format_label_confidence(label_shares(mapping)); }

// The recurrent set-up's steps over the host objects: the pipeline's methods
// by name, its scrapper and the engine the set-up builds. The set-up runs with
// the GIL held; the engine's long work (its fit and calibration) releases it.
class HostLstmSteps final : public LstmSetupSteps {
public:
    HostLstmSteps(py::object self, Pipeline& p) : self_(std::move(self)), p_(p) {}

    double qvr(const Value& x) override { return host::to_float(self_.attr("QVR_Encoder")(host::from_value(x))); }
    std::pair<Value, Value> samples(const Value& X, const Value& Y, bool augment) override {
        // The samples are made by the pipeline's Python method, so an override applies. Only the
        // augmentation flag is passed; the minimum stays at the default of 10 from the binding.
        std::vector<py::object> xy = host::unpack(
            self_.attr("_set_lstm_samples")(host::from_value(X), host::from_value(Y), "use_cache_augmentation"_a = augment), 2);
        return std::make_pair(host::kept(xy[0]), host::kept(np_module().attr("asarray")(xy[1])));
    }
    // The bind:: prefix is needed: inside the class the plain name finds this member, which hides
    // the free function.
    Value per_sample_values(const Value& Y) override { return host::kept(bind::per_sample_values(host::from_value(Y))); }
    Value confidence_targets(const Value& X, const Value& classes, const Value* ids) override {
        py::object f = self_.attr("_get_ensemble_confidence_for_true_class");
        // Without ids the third argument is left out, its default None applies, and the
        // confidences then come without the Transformer.
        return host::kept(ids ? f(host::from_value(X), host::from_value(classes), host::from_value(*ids))
                              : f(host::from_value(X), host::from_value(classes)));
    }
    std::int64_t length(const Value& v) override { return static_cast<std::int64_t>(py::len(host::from_value(v))); }
    Value slice(const Value& v, std::int64_t begin, std::int64_t end) override {
        // Python's slice rules hold: an end past the length is cut to it, and a numpy array gives
        // a view of its data and not a copy.
        return host::kept(host::from_value(v)[py::slice(begin, end, 1)]);
    }
    Value item(const Value& v, std::int64_t i) override { return host::kept(host::from_value(v)[py::int_(i)]); }
    std::int64_t optimal_samples(const Value& sample) override {
        py::object scrapper = slot_object(p_.parts.scrapper_model);
        // The scrapper is handed to its own method as an explicit argument, ahead of the sample.
        return host::int_like(scrapper.attr("lstm_optimal_samples")(scrapper, host::from_value(sample)), "lstm_n_samples");
    }
    Value label_bins(const Value& targets) override {
        py::list labels;
        // Four labels go with n_bins = 4 below; the two are written separately and have to be
        // changed together.
        for (const char* l : {"Low", "Moderate", "High", "Extreme"}) labels.append(l);
        return host::kept(slot_object(p_.parts.scrapper_model)
                              .attr("derive_bins_from_data")(np_module().attr("asarray")(host::from_value(targets)).attr("ravel")(),
                                                             "n_bins"_a = 4, "labels"_a = labels,
                                                             "value_range"_a = py::make_tuple(0.0, 1.0)));
    }
    Value new_engine(double dropout, std::int64_t n_samples) override {
        return host::kept(host::package_class("LSTMEngine")(self_, slot_object(p_.parts.network_model),
                                                            "dropout"_a = dropout, "n_samples"_a = n_samples));
    }
    void fit(const Value& engine, const Value& X, const Value& Y, std::int64_t epochs, std::int64_t hidden,
             double lr) override {
        host::from_value(engine).attr("fit_stm")(host::from_value(X), host::from_value(Y), "epochs"_a = epochs,
                                                 "hidden"_a = hidden, "lr"_a = lr);
    }
    void calibrate(const Value& engine, const Value& X, const Value& Y) override {
        host::from_value(engine).attr("calibrate")(host::from_value(X), host::from_value(Y));
    }
    // The methods above work on the engine they are passed, and this is the step that writes the
    // pipeline's slot. Before it runs, the slot still holds the earlier engine, if there was one.
    void publish(const Value& engine) override { set_slot(p_.parts.lstm_engine, host::from_value(engine)); }
    Value predict(const Value& engine, const Value& x, const Value& bins) override {
        return host::kept(host::from_value(engine).attr("predict")(host::from_value(x), "label_bins"_a = host::from_value(bins)));
    }
    EngineRow row_of(const Value& report) override {
        py::object r = host::from_value(report);
        // The braces fill EngineRow by position, so the order here has to follow its declaration;
        // nearly all the values are doubles, and two swapped ones would still compile.
        return {last_of(r, "prediction"), host::to_float(r[py::str("overall")]), last_of(r, "gate_uncertainty"),
                last_of(r, "interval_low"), last_of(r, "interval_high"), label_shares(r[py::str("label_confidence")])};
    }
    EngineBreakdown breakdown_of(const Value& report) override {
        py::object r = host::from_value(report);
        // The values are positional here as well. Unlike row_of, the label shares are taken as
        // their Python text, ready to print.
        return {last_of(r, "mc_mean"),      last_of(r, "mc_std"),      last_of(r, "gate_uncertainty"),
                last_of(r, "mc_confidence"), host::to_float(r[py::str("overall")]), last_of(r, "interval_low"),
                last_of(r, "interval_high"), host::repr(r[py::str("label_confidence")])};
    }
    double last_scalar(const Value& v) override {
        return host::to_float(self_.attr("_get_last_scalar")(host::from_value(v)));
    }
    void remember(const Value& report, const Value& bins) override {
        py::object cache = self_.attr("cache");
        // The fixed keys mean that a later set-up replaces the earlier report and bins.
        cache[py::str("lstm_result")] = host::from_value(report);
        cache[py::str("label_bins")] = host::from_value(bins);
    }

private:
    // Owning a reference to the Python object keeps the Pipeline inside it alive, and p_ refers to
    // that same instance.
    py::object self_;
    Pipeline& p_;
};

}  // namespace

void bind_training_lstm(PipelineClass& c) {
    c.def("_get_ensemble_confidence_for_true_class",
          [](py::object self, py::handle X, py::handle Y, py::handle input_ids, py::handle eps) {
              return ensemble_confidence_of(self, X, Y, input_ids, host::float_like(eps, "eps"));
          },
          "X"_a, "Y"_a, "input_ids"_a = py::none(), "eps"_a = 0.001,
          "Per sample, the mean probability model3 (and model2 on input_ids) give its true class, at least eps.");
    c.def("lstm_setup_inference", [](py::object self, py::handle raw_X, py::handle raw_Y, py::handle input_ids) {
        Pipeline& p = self.cast<Pipeline&>();
        // The set-up calls back into _set_lstm_samples and the ensemble confidence method, which
        // take this lock on the same pipeline again, so it has to admit a thread that already
        // holds it.
        host::ExclusiveLock held(p);
        const Value x = host::kept(raw_X), y = host::kept(raw_Y), ids = host::kept(input_ids);
        // The steps object lives on the stack for this one call, so nothing may keep a pointer to
        // it after lstm_setup_inference returns.
        HostLstmSteps steps(self, p);
        lstm_setup_inference(p, steps, x, y, ids);
    }, "raw_X"_a, "raw_Y"_a, "input_ids"_a = py::none(),
       "Builds, fits and calibrates a new recurrent engine on the samples' ensemble confidences and prints its report.");
    c.def("_set_lstm_samples",
          [](py::object self, py::handle X, py::handle Y, py::handle min_samples_for_split, py::handle use_cache_augmentation) {
              Pipeline& p = self.cast<Pipeline&>();
              host::ExclusiveLock held(p);
              return lstm_samples(self, p, X, Y, min_samples_for_split, use_cache_augmentation);
          },
          "X"_a, "Y"_a, "min_samples_for_split"_a = 10, "use_cache_augmentation"_a = true,
          "(X, Y) with a trailing axis: one value per step; few samples are extended from the verified answers.");
    c.def("_extract_cache_samples_for_lstm", [](Pipeline& p, py::handle target_count) {
        return cache_samples(p, target_count);
    }, "target_count"_a, "(features, targets) of the most-used, most confident verified answers, at most target_count.");
    // The pipeline itself is not used. As a method, the helper can be reached by name, which is
    // how HostLstmSteps::last_scalar calls it.
    c.def("_get_last_scalar", [](py::handle, py::handle arr) {
        NdArray a = host::as_nd(arr, "arr");
        return last_scalar(a);
    }, "arr"_a, "The last entry along the first axis (the first along the others) as a float.");
    c.def("_format_label_confidence", [](py::handle, py::handle label_confidence) {
        return label_text(label_confidence);
    }, "label_confidence"_a, "'label=share%' pieces joined by two spaces.");
}

}  // namespace vk::pipeline::bind
