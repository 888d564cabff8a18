// IntegratedPipeline's training road for the host: the two training gates and
// transformer_utilities, which brings the attention classifier (model2), the
// dense network (model3) and the recurrent engine up to date with a labelled
// batch, or reloads what is stored when the gate finds the batch unsuitable.
// The road itself is plain C++ over the pipeline link (training_road.cpp): the
// call holds the pipeline lock exclusively and runs it without the GIL.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/bind_pipeline_training.hpp"
#include "pipeline/training.hpp"
#include "pipeline/training_road.hpp"

namespace vk::pipeline::bind {

using namespace pybind11::literals;

// Imports numpy at call time, so the caller must hold the GIL; once numpy is loaded, Python
// answers from its module table.
py::module_ np_module() { return py::module_::import("numpy"); }

namespace {

// ---- the two gates

py::tuple should_train_transformer(py::object self, py::handle sequence_inputs, py::handle min_seq_len,
                                   py::handle min_anisotropy, py::handle min_samples, py::handle ram_headroom_mb) {
    // Lists and other array-likes become one array here, and that same array is later handed to
    // the anisotropy measurement, so shape and anisotropy describe the same data.
    py::array arr = np_module().attr("asarray")(sequence_inputs);
    TrainGateInput in;
    // A scalar has no axis to count and gives 0 samples. A flat array of 12 values gives 12
    // samples of length 1, and shape (12, 7) gives 12 and 7; axes past the second are not counted.
    in.n_samples = arr.ndim() == 0 ? 0 : static_cast<std::int64_t>(arr.shape(0));
    in.T = arr.ndim() < 2 ? 1 : static_cast<std::int64_t>(arr.shape(1));
    in.min_seq_len = host::int_like(min_seq_len, "min_seq_len");
    in.min_samples = host::int_like(min_samples, "min_samples");
    in.min_anisotropy = host::float_like(min_anisotropy, "min_anisotropy");
    // Each threshold travels twice, as a number and as Python's own str() of what the caller
    // passed, so 0.35 also arrives as the text "0.35".
    in.min_seq_len_text = host::utf8_pass(py::str(min_seq_len));
    in.min_samples_text = host::utf8_pass(py::str(min_samples));
    in.min_anisotropy_text = host::utf8_pass(py::str(min_anisotropy));
    // None leaves both headroom fields as TrainGateInput initialises them; leaving the argument
    // out is different, since the binding then supplies 80.
    if (!ram_headroom_mb.is_none()) {
        in.ram_headroom_mb = host::float_like(ram_headroom_mb, "ram_headroom_mb");
        in.ram_headroom_text = host::utf8_pass(py::str(ram_headroom_mb));
    }
    // Both measurements go in as callables, so the decision chooses whether to run them. The first
    // looks anisotropy_measurement up on the Python object, so a subclass's method is honoured and
    // the GIL must stay held here. The second turns bytes into MiB: 83886080 / 1048576 = 80.0.
    TrainDecision d = decide_transformer_training(
        in, [&] { return host::to_float(self.attr("anisotropy_measurement")(arr)); },
        [] { return available_memory_bytes() / 1048576.0; });
    return py::make_tuple(d.allowed, d.reason);
}

}  // namespace

void bind_training(PipelineClass& c) {
    bind_training_gates(c);
    bind_training_lstm(c);
    bind_training_eval(c);
}

// The first and last binding hold the pipeline lock exclusively and run their work without the
// GIL; _should_train_transformer takes no lock here and keeps the GIL, because its decision calls
// back into Python.
void bind_training_gates(PipelineClass& c) {
    c.def("training_necessary_condition", [](py::object self, py::handle input_ids, py::handle x) {
        // The Python arguments are wrapped as Values while the GIL is still held, since the work
        // below runs without it.
        const Value ids = host::kept(input_ids), rows = host::kept(x);
        Pipeline& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        PipelinePtr link = native_link(self);
        // The lambda borrows the locals by reference, which holds because nogil hands back its
        // result before they go out of scope.
        return host::nogil([&] { return pipeline::training_necessary_condition(p, *link, ids, rows); });
    }, "input_ids"_a, "x"_a,
       "True when the batch is unsuitable for training (stored weights are loaded instead); re-derives "
       "confidence_threshold and records the three condition flags.");
    // X_raw is a required argument of the Python signature, yet it has no influence on the
    // decision.
    c.def("_should_train_transformer",
          [](py::object self, py::handle sequence_inputs, py::handle X_raw, py::handle min_seq_len,
             py::handle min_anisotropy, py::handle min_samples, py::handle ram_headroom_mb) {
              (void)X_raw;
              return should_train_transformer(self, sequence_inputs, min_seq_len, min_anisotropy, min_samples,
                                              ram_headroom_mb);
          },
          "sequence_inputs"_a, "X_raw"_a, "min_seq_len"_a = 3, "min_anisotropy"_a = 0.35, "min_samples"_a = 10,
          "ram_headroom_mb"_a = 80,
          "(allowed, reason): whether the attention classifier may train on these sequences (samples, length, "
          "anisotropy, free memory).");
    c.def("transformer_utilities",
          [](py::object self, py::object X_val, py::object y_val, py::object X_provided, py::object X_raw,
             py::object y_true, py::object rules, py::object datasets, py::object label_map, py::object batch_size,
             py::object min_signal, py::object max_samples_for_focused_fit, py::object max_ram_used) {
              auto v = [](py::object o) { return host::kept(std::move(o)); };
              // The initialisers are positional and all have the same type, so swapping two of
              // them would still compile and silently exchange, say, rules and datasets.
              TrainingCall call{v(X_val),    v(y_val),    v(X_provided), v(X_raw),      v(y_true),
                                v(rules),    v(datasets), v(label_map),  v(batch_size), v(min_signal),
                                v(max_samples_for_focused_fit), v(max_ram_used)};
              Pipeline& p = self.cast<Pipeline&>();
              host::ExclusiveLock held(p);
              PipelinePtr link = native_link(self);
              // The call is moved into the road and must not be read afterwards; nothing is
              // returned, so Python receives None.
              host::nogil([&] { pipeline::transformer_utilities(p, *link, std::move(call)); });
          },
          "X_val"_a = py::none(), "y_val"_a = py::none(), "X_provided"_a = py::none(), "X_raw"_a = py::none(),
          "y_true"_a = py::none(), "rules"_a = py::none(), "datasets"_a = py::none(), "label_map"_a = py::none(),
          "batch_size"_a = 2, "min_signal"_a = 0.001, "max_samples_for_focused_fit"_a = 500, "max_ram_used"_a = 80,
          "Trains model2, model3 and the recurrent engine on a labelled batch and stores their weights, or loads the "
          "stored weights when the batch is unsuitable for training.");
}

}  // namespace vk::pipeline::bind
