// Host binding of the memory-augmented attention classifier, a subclass of the
// bound Transformer: its inherited methods (forward, predict, the backward passes,
// train and train_step) run the subclass's overrides.
#include "core/host/kit.hpp"

#include <pybind11/stl.h>

#include "core/host/typed.hpp"
#include "core/host/snapshots.hpp"

#include "kernels/per_head_memory.hpp"
#include "models/knn_transformer.hpp"
#include "models/memory_attention.hpp"

namespace py = pybind11;
using namespace vk;
namespace mem = vk::attention::memory;

VK_BIND(KNNAugmentedTransformer) {
    using KNN = KNNAugmentedTransformer;
    // Naming Transformer as the base lets Python callers use the inherited methods, but pybind11
    // needs that class registered first: if this binding ran earlier, the module import would
    // raise. The shared_ptr holder must also be the same kind as the base's. dynamic_attr gives
    // instances a __dict__, so a script can hang extra attributes on a model.
    py::class_<KNN, Transformer, std::shared_ptr<KNN>> c(
        m, "KNNAugmentedTransformer", py::dynamic_attr(),
        "Attention text classifier whose heads also attend over the nearest keys of a per-head memory, "
        "mixed in by a learned gate per head.");
    host::def_binary_form(c, "KNNAugmentedTransformer");
    // The template list follows the constructor's parameter order, and the names are matched to it
    // by position, so a new parameter has to be added at the same place in both. The eight
    // arguments before kw_only may be passed by position and the five after it by keyword alone.
    // None for memory_min_neighbors arrives as an empty optional.
    c.def(py::init<std::int64_t, std::int64_t, std::int64_t, std::int64_t, double, double, double, double, std::int64_t,
                   std::int64_t, std::string, double, std::optional<std::int64_t>>(),
          py::arg("vocab_size"), py::arg("d_model") = 8, py::arg("n_heads") = 2, py::arg("num_classes") = 7,
          py::arg("learning_rate") = 0.01, py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0,
          py::arg("weight_decay") = 0.0001, py::kw_only(), py::arg("memory_capacity") = 4000, py::arg("memory_k") = 8,
          py::arg("memory_metric") = "euclidean", py::arg("mem_gate_init_bias") = 3.0,
          py::arg("memory_min_neighbors") = py::none(),
          "Builds the classifier with an empty per-head memory; the memory settings are keywords, all else "
          "goes to Transformer.");

    // ---- attributes ----
    host::value_property(c, "memory_min_neighbors", &KNN::memory_min_neighbors);
    host::value_property(c, "memory_k", &KNN::memory_k);
    host::array_property(c, "mem_gate", &KNN::mem_gate);
    c.def_property(
        "memory_write_enabled", [](const KNN& t) { return t.memory_write_enabled(); },
        [](KNN& t, py::handle v) { t.set_memory_write_enabled(host::truth(v)); },
        "Whether memory writes are allowed; reads False while a prediction runs.");

    // ---- memory attention and the gate ----
    using Arrays2 = host::Typed<"tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]">;
    using Arrays3 = host::Typed<"tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], "
                                "numpy.typing.NDArray[numpy.float64]]">;
    // Static, so it runs without a model, its gate or its stored memory: the caller supplies slots
    // that are already retrieved, along with their mask.
    c.def_static("memory_attention", [](py::object Q, py::object K_mem, py::object V_mem, py::object mem_mask) -> Arrays2 {
        NdArray q = host::as_nd(Q, "Q"), k = host::as_nd(K_mem, "K_mem"), v = host::as_nd(V_mem, "V_mem"),
                mk = host::as_nd(mem_mask, "mem_mask");
        // The arguments are converted before this call and the results after it, because both
        // steps touch Python objects and need the GIL. The lambda works on NdArrays alone, so
        // other Python threads can run meanwhile.
        mem::Attended r = host::nogil([&] { return mem::memory_attention(q, k, v, mk); });
        return py::make_tuple(host::to_numpy(r.weights), host::to_numpy(r.out));
    }, py::arg("Q"), py::arg("K_mem"), py::arg("V_mem"), py::arg("mem_mask"),
       "Attention of each query over its retrieved slots: (slot weights, weighted sum of the slot values).");
    // mem_weights is the first element that memory_attention returns, and it has to come from the
    // same queries, keys and values. The keys are named k_mem here but K_mem in the forward call,
    // which matters to callers who pass keywords.
    c.def_static("memory_attention_backward", [](py::object d_mem_out, py::object Q, py::object k_mem, py::object V_mem,
                                                 py::object mem_weights) {
        NdArray g = host::as_nd(d_mem_out, "d_mem_out"), q = host::as_nd(Q, "Q"), k = host::as_nd(k_mem, "k_mem"),
                v = host::as_nd(V_mem, "V_mem"), w = host::as_nd(mem_weights, "mem_weights");
        return host::to_numpy(host::nogil([&] { return mem::memory_attention_backward(g, q, k, v, w); }));
    }, py::arg("d_mem_out"), py::arg("Q"), py::arg("k_mem"), py::arg("V_mem"), py::arg("mem_weights"),
       "Gradient of the memory attention with respect to the queries.");
    c.def("_sigmoid", [](KNN&, py::object x) -> host::Typed<"float | numpy.typing.NDArray[numpy.float64]"> {
        // Plain numbers take a scalar path and come back as a Python float, so 0 gives 0.5. A bool
        // counts as an int, and a numpy float64 scalar counts as a float; anything else, such as a
        // list, goes through the array path below.
        if (!py::isinstance<py::array>(x) && (py::isinstance<py::float_>(x) || py::isinstance<py::int_>(x)))
            return py::float_(mem::sigmoid(host::to_float(x)));
        NdArray a = host::as_nd(x, "x");
        for (double& v : a.data) v = mem::sigmoid(v);
        return host::to_numpy(a);
    }, py::arg("x"), "Logistic function of a number or an array, unclipped.");
    c.def("_gate_and_local_mem_grads", [](KNN& t, py::object d_combined) -> Arrays3 {
        NdArray dc = host::as_nd(d_combined, "d_combined");
        KNN::GateGradients r = host::shared(t, [&] { return t.gate_and_local_mem_grads(dc); });
        return py::make_tuple(host::to_numpy(r.d_local), host::to_numpy(r.d_mem), host::to_numpy(r.d_gate));
    }, py::arg("d_combined"),
       "Splits the gradient at the gated head outputs: (ordinary attention's part, memory's part, gate logits' "
       "gradient).");
}
