// The prediction road of the spiking toolkit: softmax and confidence records,
// temperature scaling, calibration measures, Monte-Carlo confidence, the
// confidence report and snn_predict.
#include <algorithm>
#include <numeric>
#include <string>

#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/host/kit.hpp"
#include "core/host/sanitize.hpp"
#include "core/pyfmt.hpp"
#include "spiking/bind_spiking.hpp"
#include "spiking/confidence.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vk::spiking;
using namespace vk::spiking::bind;
namespace host = vk::host;
namespace pyfmt = vk::pyfmt;

namespace {

// Lockable is what lets fit take this object exclusively while apply shares it, so the temperature
// is not read in the middle of being set. The start value 1.0 divides logits by one, so a scaler
// that has not been fitted gives the plain softmax.
struct TemperatureScalerObj : vk::Lockable {
    double temperature = 1.0;
};

// The predicted name: class_names.get(index, "Unknown") when a mapping is given,
// else the index itself.
py::object pred_name(std::int64_t index, py::handle class_names) {
    if (class_names.is_none()) return py::int_(index);
    // The lookup goes through the Python method get with an integer key. With a dict, {1: "dog"}
    // names class 1, while {"1": "dog"} misses it and gives "Unknown" instead of raising KeyError.
    return class_names.attr("get")(index, "Unknown");
}

// ConfidenceResult records of probability rows (with MCConfidenceResult's extra
// keys when `stds` is given), in their key order.
py::list confidence_records(const Array& probs, const Array* stds, std::int64_t n_samples, py::handle class_names) {
    // Both dimensions are read without a check, so the caller must have made sure that probs is
    // 2-D. stds, when given, must have the same shape, since it is indexed below with the same row
    // and column offsets.
    const std::ptrdiff_t B = probs.dim(0), C = probs.dim(1);
    std::vector<RowConfidence> rows(static_cast<std::size_t>(B));
    // The row figures are plain C++ values, so they are computed first with the GIL released. The
    // dicts are built in the second loop, which needs the GIL.
    host::nogil([&] {
        for (std::ptrdiff_t b = 0; b < B; ++b) rows[std::size_t(b)] = row_confidence(probs.data() + b * C, C);
        return 0;
    });
    // The arrays are converted once here and then indexed by row, which avoids a separate
    // conversion for each record.
    py::object p = to_host(probs), s = stds ? to_host(*stds) : py::none();
    py::list out;
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        const RowConfidence& r = rows[std::size_t(b)];
        py::dict d;
        d["pred_index"] = r.pred;
        d["pred_name"] = pred_name(r.pred, class_names);
        d["confidence"] = r.confidence;
        // Only the spread of the predicted class goes here, read at its flat row-major position:
        // with C = 3, row 2 and predicted class 1 this is element 2 * 3 + 1 = 7. The whole row
        // follows under probs_std.
        if (stds) d["confidence_std"] = stds->data()[b * C + r.pred];
        d["probs"] = p[py::int_(b)];
        if (stds) d["probs_std"] = s[py::int_(b)];
        d["entropy"] = r.entropy;
        d["entropy_frac"] = r.entropy_frac;
        if (stds) d["n_samples"] = n_samples;
        out.append(d);
    }
    return out;
}

// Used for probabilities as well as logits; `what` names the argument in the error text. A single
// sample has to come as shape (1, classes), because a 1-D array raises ValueError here.
Array logits_arg(py::handle v, const char* what) {
    Array a = to_array(v, what);
    if (a.ndim() != 2)
        throw vk::ValueError(std::string(what) + " must be a 2-D (rows, classes) array, got " + std::to_string(a.ndim()) +
                             "-D");
    return a;
}

// The order centers, accuracy, confidence, counts is what Python callers unpack by position.
// Counts get their own int64 array so that they arrive as integers, while the other three pass
// through the double-valued Array.
py::tuple calibration_tuple(const Calibration& c) {
    auto vec = [](const std::vector<double>& v) {
        Array a = Array::empty({std::ptrdiff_t(v.size())});
        std::copy(v.begin(), v.end(), a.data());
        return to_host(a);
    };
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(c.counts.size()));
    std::copy(c.counts.begin(), c.counts.end(), counts.mutable_data());
    return py::make_tuple(vec(c.centers), vec(c.accuracy), vec(c.confidence), counts);
}

// Both calibration functions go through here, so for the same arguments the error and the diagram
// rest on the same bins. The Python arguments are converted before the GIL is released.
Calibration calibration_of(py::handle probs, py::handle labels, py::handle n_bins) {
    Array p = logits_arg(probs, "probs"), y = to_array(labels, "labels");
    const std::int64_t nb = host::int_like(n_bins, "n_bins");
    return host::nogil([&] { return calibrate(p, y, nb); });
}

// Monte-Carlo confidence: the passes in C++ when the network is the module's own,
// else through the host network's methods; the network's mode comes back either way.
py::list mc_confidence(py::object net, py::object encoder, py::object x, py::object n_samples_arg, double temperature,
                       bool enable_dropout, py::object class_names) {
    const std::int64_t S = host::int_like(n_samples_arg, "n_samples");
    // With no passes the list of probabilities would stay empty and there would be nothing to take
    // a mean or a spread of.
    if (S < 1) throw vk::ValueError("n_samples must be at least 1, got " + std::to_string(S));
    std::vector<Array> probs;
    // The C++ path calls the module's own code directly. A network with its own Python forward,
    // train or eval must therefore take the else branch, or those methods would be bypassed.
    if (own_methods(net, classes().network, {"forward", "train", "eval"})) {
        NetHost& s = net.cast<NetHost&>();
        host::RngSession rs;
        NetCall call;
        resolve_net(call, s, rs);
        auto encode = encoder_fn(encoder, x, rs);
        // Both resolve_net and encoder_fn are handed this session, so it is locked only after the
        // two have run. Resolving another part that uses random numbers belongs above this line.
        rs.lock();
        probs = host::nogil([&] {
            // The layer locks are waited for with the GIL released. A thread that holds them may
            // need the GIL to finish, as a training step with a Python loss does, and waiting here
            // with the GIL held could block both.
            call.layers.locks.lock();
            return mc_passes(s, call.layers.list, call.mode, call.noise, S, temperature, enable_dropout, encode,
                             call.layers.all_own);
        });
    } else {
        // The mode has to be read before the next line overwrites it, since both exits below
        // restore it from this value.
        const bool was_training = host::truth(net.attr("training"));
        net.attr(enable_dropout ? "train" : "eval")();
        // A failing encoder, a failing network or an interrupt from check_interrupt would
        // otherwise leave the caller's network in the mode chosen for sampling. The handler
        // restores the mode and passes the same exception on.
        try {
            for (std::int64_t i = 0; i < S; ++i) {
                // The samples are encoded again in each pass, so a random encoder adds to the
                // measured spread along with dropout. Encoding once before the loop would remove
                // that part.
                py::object logits = net.attr("forward")(encoder.attr("encode")(x));
                Array z = logits_arg(logits, "logits");
                probs.push_back(host::nogil([&] { return softmax_probs(z, temperature); }));
                vk::check_interrupt();
            }
        } catch (...) {
            net.attr(was_training ? "train" : "eval")();
            throw;
        }
        net.attr(was_training ? "train" : "eval")();
    }
    PassStats st = host::nogil([&] { return pass_stats(probs); });
    // The host path has already checked the rank of its logits, but the C++ path has not.
    // confidence_records reads two dimensions, so the check must come before it.
    if (st.mean.ndim() != 2) throw vk::ValueError("the network's logits must be 2-D (batch, classes)");
    return confidence_records(st.mean, &st.std, S, class_names);
}

// print_confidence_report: one line per record up to the limit; the names of all.
py::list confidence_report(py::handle results, std::int64_t top_k, std::int64_t max_print) {
    // The names and the top classes are worked out for records past the print limit too, so a
    // missing "probs" or "pred_name" raises there as well. The confidence and entropy fields are
    // read only for printed records.
    py::list names;
    std::int64_t i = 0;
    for (py::handle r : py::iter(results)) {
        Array p = to_array(r["probs"], "probs");
        const std::ptrdiff_t C = std::ptrdiff_t(p.size());
        std::vector<std::ptrdiff_t> order(static_cast<std::size_t>(C));
        std::iota(order.begin(), order.end(), 0);
        // Class indices are sorted, not the probabilities, so the class numbers survive. For [0.2,
        // 0.5, 0.3] the order is 1, 2, 0. The sort is stable, so among equal probabilities the
        // lower class comes first.
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return p.data()[a] > p.data()[b]; });
        // This follows Python's slice [:top_k]. With five classes, 3 keeps three, 9 keeps five, -1
        // keeps four and -7 keeps none.
        const std::int64_t keep = top_k >= 0 ? std::min<std::int64_t>(top_k, C) : std::max<std::int64_t>(C + top_k, 0);
        std::string top;
        for (std::int64_t k = 0; k < keep; ++k) {
            const std::ptrdiff_t c = order[std::size_t(k)];
            if (k) top += ", ";
            top += std::to_string(c) + ":" + pyfmt::format(p.data()[c] * 100, ".1f") + "%";
        }
        py::object name = r["pred_name"];
        names.append(name);
        if (i < max_print) {
            std::string std_str;
            // Plain confidence records have no spread, so the ± part is printed only when the key
            // is there.
            if (PyMapping_HasKeyString(r.ptr(), "confidence_std"))
                std_str = "  (±" + pyfmt::format(host::float_like(r["confidence_std"], "confidence_std") * 100, ".1f") + "%)";
            // The figures are stored as fractions and printed as percentages: a confidence of
            // 0.873 shows as 87.3% and an entropy_frac of 0.42 as 42%.
            const double conf = host::float_like(r["confidence"], "confidence");
            const double ef = host::float_like(r["entropy_frac"], "entropy_frac");
            vk::io::print("[>] Sample " + pyfmt::format(i, "3d") + " -> predicted=" + py::str(name).cast<std::string>() +
                          "  || Confidence=" + pyfmt::format(conf * 100, ".1f") + "%" + std_str +
                          "  || Entropy=" + pyfmt::format(ef * 100, ".0f") + "%  || Top-" + std::to_string(top_k) +
                          ": [" + top + "]");
        }
        ++i;
    }
    return names;
}

// snn_predict's reading of samples and labels: texts and character arrays become
// the 1-D float64 array of their numbers ("[" and "]" removed, "..." dropped).
py::object normalize_samples(py::object v) { return host::sanitize_value(std::move(v), false); }

// True for a Python string and for numpy arrays of unicode (U) or byte (S) strings. A list of
// strings gives false. The question has to be put before normalisation, which turns text into
// numbers and loses the distinction.
bool is_text_form(py::handle v) {
    if (py::isinstance<py::str>(v)) return true;
    if (!py::isinstance<py::array>(v)) return false;
    const char k = py::reinterpret_borrow<py::array>(v).dtype().kind();
    return k == 'U' || k == 'S';
}

// The input width of a network: in_features of its first layer that has one.
std::optional<std::int64_t> input_width(py::handle net) {
    // A network without layers, or with layers that lack in_features, gives no width rather than
    // an error, and the caller then leaves the samples in their shape.
    py::object layers = py::getattr(net, "layers", py::none());
    if (layers.is_none()) return std::nullopt;
    for (py::handle l : py::iter(layers)) {
        py::object w = py::getattr(l, "in_features", py::none());
        if (!w.is_none()) return host::exact_int(w);
    }
    return std::nullopt;
}

}  // namespace

VK_BIND(softmax_probs) {
    m.def(
        "softmax_probs",
        [](py::object logits, double temperature) {
            Array z = logits_arg(logits, "logits");
            return to_host(host::nogil([&] { return softmax_probs(z, temperature); }));
        },
        "logits"_a, "temperature"_a = 1.0, "softmax(logits / temperature) of each row.");
}

VK_BIND(predict_with_confidence) {
    m.def(
        "predict_with_confidence",
        [](py::object logits, double temperature, py::object class_names) {
            Array z = logits_arg(logits, "logits");
            Array p = host::nogil([&] { return softmax_probs(z, temperature); });
            // Passing no spreads leaves out confidence_std, probs_std and n_samples, so the 0
            // given as the sample count does not reach a record.
            return confidence_records(p, nullptr, 0, class_names);
        },
        "logits"_a, "temperature"_a = 1.0, "class_names"_a = py::none(),
        "One confidence record per row: pred_index, pred_name, confidence, probs, entropy, entropy_frac.");
}

VK_BIND(TemperatureScaler) {
    py::class_<TemperatureScalerObj, std::shared_ptr<TemperatureScalerObj>> c(
        m, "TemperatureScaler", py::dynamic_attr(),
        "Post-hoc temperature scaling: one temperature fitted on validation logits divides every logit.");
    c.def(py::init([] { return std::make_shared<TemperatureScalerObj>(); }));
    host::value_property<TemperatureScalerObj, double>(c, "temperature", &TemperatureScalerObj::temperature);
    // Being static, this measures any T without reading or changing a scaler, so the losses at 1.0
    // and at a fitted temperature can be compared directly.
    c.def_static(
        "_nll",
        [](py::object logits, py::object labels, double T) {
            Array z = logits_arg(logits, "logits");
            // The labels are resolved against the row and class counts of z, so the logits must be
            // converted first.
            auto y = label_indices(to_array(labels, "labels"), z.dim(0), z.dim(1));
            return host::nogil([&] { return temperature_nll(z, y, T); });
        },
        "logits"_a, "labels"_a, "T"_a, "Mean negative log-likelihood of the labels under softmax(logits / T).");
    c.def(
        "fit",
        [](TemperatureScalerObj& s, py::object val_logits, py::object val_labels, double lr, py::object n_steps) {
            Array z = logits_arg(val_logits, "val_logits");
            auto y = label_indices(to_array(val_labels, "val_labels"), z.dim(0), z.dim(1));
            const std::int64_t steps = host::int_like(n_steps, "n_steps");
            // The assignment happens inside the exclusive section and also gives the return value.
            // If the fit throws, the assignment is not reached and the previous temperature stays.
            // The old value is not passed in, so a second fit does not continue from the first.
            return host::exclusive(s, [&] { return s.temperature = fit_temperature(z, y, lr, steps); });
        },
        "val_logits"_a, "val_labels"_a, "lr"_a = 0.01, "n_steps"_a = 200,
        "Fits the temperature on validation logits from 1.0 and returns it.");
    c.def(
        "apply",
        [](TemperatureScalerObj& s, py::object logits) {
            Array z = logits_arg(logits, "logits");
            // The softmax runs inside the shared section because it reads the temperature there.
            // The conversion to a Python object waits until that section has ended.
            return to_host(host::shared(s, [&] { return softmax_probs(z, s.temperature); }));
        },
        "logits"_a, "softmax(logits / temperature).");
}

VK_BIND(expected_calibration_error) {
    m.def(
        "expected_calibration_error",
        [](py::object probs, py::object labels, py::object n_bins) { return calibration_of(probs, labels, n_bins).ece; },
        "probs"_a, "labels"_a, "n_bins"_a = 10, "Count-weighted mean gap between confidence and accuracy over equal-width bins.");
}

VK_BIND(reliability_diagram_data) {
    m.def(
        "reliability_diagram_data",
        [](py::object probs, py::object labels, py::object n_bins) {
            return calibration_tuple(calibration_of(probs, labels, n_bins));
        },
        "probs"_a, "labels"_a, "n_bins"_a = 10, "(bin_centers, bin_accuracy, bin_confidence, bin_counts) per bin.");
}

VK_BIND(mc_confidence) {
    m.def("mc_confidence", &mc_confidence, "net"_a, "encoder"_a, "x"_a, "n_samples"_a = 20, "temperature"_a = 1.0,
          "enable_dropout"_a = true, "class_names"_a = py::none(),
          "Mean and spread of the class probabilities over repeated stochastic passes, one record per row.");
}

VK_BIND(print_confidence_report) {
    m.def(
        "print_confidence_report",
        [](py::object results, py::object top_k, py::object max_print) {
            return confidence_report(results, host::int_like(top_k, "top_k"), host::int_like(max_print, "max_print_threshold"));
        },
        "results"_a, "top_k"_a = 3, "max_print_threshold"_a = 50,
        "Prints one line per record (up to max_print_threshold) and returns every record's predicted name.");
}

VK_BIND(snn_predict) {
    m.def(
        "snn_predict",
        [](py::object X, py::object y, py::object label_map, py::object encoder, py::object net, py::object,
           py::object max_print_threshold) -> py::object {
            // Both arguments default to None, so leaving one out ends here. This check and the
            // conversions before or_fallback raise to the caller; the (None, 0.0) fallback covers
            // only the work inside the lambda.
            if (X.is_none() || y.is_none())
                throw vk::AttributeError(
                    "[>] Missing Samples during SNN prediction! All X and Y samples must be required for SNN prediction!");
            vk::io::print("[🔍] Processing X and y samples for Spiking Neural Network...");
            // This must be recorded before the next line replaces X with its numeric form.
            const bool text_samples = is_text_form(X);
            X = normalize_samples(X);
            y = normalize_samples(y);
            // For numeric input this is the length of the first axis. For text it is the count of
            // numbers read, which the reshape below divides into rows.
            const auto n = py::len(X);
            if (n < 10)
                vk::io::print("[⚠️] Warning: Only " + std::to_string(n) +
                              " samples provided. Consider providing more samples for better prediction accuracy!");
            py::object reverse_map = py::none();
            // The map comes as name to index and is turned round for pred_name: {"cat": 0, "dog":
            // 1} becomes {0: "cat", 1: "dog"}. If two names share an index, the later one wins. An
            // empty map or a non-dict leaves reverse_map as None, which selects the plain logits
            // below.
            if (PyDict_Check(label_map.ptr()) && py::len(label_map) > 0) {
                py::dict rev;
                for (auto kv : py::reinterpret_borrow<py::dict>(label_map)) rev[kv.second] = kv.first;
                reverse_map = rev;
            }
            const std::int64_t max_print = host::int_like(max_print_threshold, "max_print_threshold");
            return host::or_fallback<py::object>(
                "[⚠️] Error occured during SNN prediction: ", py::make_tuple(py::none(), 0.0),
                [&]() -> py::object {
                    py::object samples = X;
                    // Numbers read from text are cut into rows of the network's input width when they fit.
                    if (text_samples) {
                        auto width = input_width(net);
                        // Twelve numbers and a width of 4 become 3 rows of 4. Ten numbers do not
                        // divide evenly and stay 1-D. The width is tested for being positive
                        // first, which also keeps the remainder from dividing by zero.
                        if (width && *width > 0 && n % std::size_t(*width) == 0)
                            samples = X.attr("reshape")(py::int_(n / std::size_t(*width)), py::int_(*width));
                    }
                    py::object spikes = encoder.attr("encode")(samples);
                    // predict returns the classes and then the logits; only the logits are kept.
                    // For the module's own network this call also leaves it in evaluation mode.
                    py::object logits = py::tuple(net.attr("predict")(spikes))[1];
                    if (reverse_map.is_none()) {
                        vk::io::print("[>] Label map is Missing during SNN prediction, returning SNN Logits as is "
                                      "without any label mapping...");
                        return logits;
                    }
                    // The records do not come from the logits above. The samples are encoded and
                    // run again in 20 passes with dropout on, at temperature 1.0, so a record's
                    // class can differ from the one predict found.
                    py::list records = mc_confidence(net, encoder, samples, py::int_(20), 1.0, true, reverse_map);
                    vk::io::print("[>] Displaying " + std::to_string(max_print) + " predictions over " +
                                  std::to_string(n) + " samples...");
                    confidence_report(records, 3, max_print);
                    return records;
                },
                vk::Report::PrintTraceback);
        },
        "X"_a = py::none(), "y"_a = py::none(), "label_map"_a = py::none(), "encoder"_a = py::none(),
        "net"_a = py::none(), "random_state"_a = 42, "max_print_threshold"_a = 50,
        "Encodes the samples, predicts with the network and, given a label map, returns Monte-Carlo confidence "
        "records with a printed report; the logits without one; (None, 0.0) after a failure.");
}
