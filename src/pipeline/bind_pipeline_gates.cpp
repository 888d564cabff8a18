// The prediction memory's gates on the host pipeline object: the memory port
// over the object's memory and its values (memory_port.hpp) and the bound
// methods _to_array, _gate_from_list, model_memory_gate and
// model_probability_gate, whose decisions run in memory_gates.cpp. A gate
// holds the pipeline lock for its whole run, since its removal pass changes
// the memory in place.
#include <string>
#include <vector>

#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_memory.hpp"
#include "pipeline/memory_port.hpp"

namespace vk::pipeline::bind {

namespace {

py::object gate(py::handle self, Gate g, py::handle x, py::handle x2) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    const auto port = host_memory(self, p);
    return host::from_value(gate_answer(*port, g, item(x), item(x2)));
}

py::list rows(py::handle self, Gate g, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    const auto port = host_memory(self, p);
    py::list out;
    for (const MemoryItem& a : gate_rows(*port, g, item(ids), item(X))) out.append(host::from_value(a));
    return out;
}

}  // namespace

py::object memory_gate(py::handle self, py::handle x, py::handle x2) { return gate(self, Gate::memory, x, x2); }
py::object probability_gate(py::handle self, py::handle x, py::handle x2) { return gate(self, Gate::probability, x, x2); }
py::list memory_gate_rows(py::handle self, py::handle ids, py::handle X) { return rows(self, Gate::memory, ids, X); }
py::list probability_gate_rows(py::handle self, py::handle ids, py::handle X) { return rows(self, Gate::probability, ids, X); }

void bind_gates(PipelineClass& c) {
    c.def("_to_array", [](const Pipeline& p, py::handle value) {
        return host::from_value(to_array(*host_memory(py::none(), const_cast<Pipeline&>(p)), item(value)));
    }, py::arg("value"),
          "A stored value (array, list or tuple of numbers, text of numbers, single number) as an array, or None.");
    c.def("_gate_from_list", [](const Pipeline& p, py::handle memory, py::handle x, py::handle x2) {
        (void)x2;
        return host::from_value(gate_from_list(*host_memory(py::none(), const_cast<Pipeline&>(p)), item(memory), item(x)));
    }, py::arg("memory"), py::arg("x"), py::arg("x2"),
       "The stored output of the first pair of a list memory whose input is similar to x, as an array, or None.");
    c.def("model_memory_gate", [](py::object self, py::handle x, py::handle x2) { return memory_gate(self, x, x2); },
          py::arg("x"), py::arg("x2"), "The remembered prediction for a query (token ids x, feature row x2), or None.");
    c.def("model_probability_gate",
          [](py::object self, py::handle x, py::handle x2) { return probability_gate(self, x, x2); },
          py::arg("x"), py::arg("x2"),
          "The remembered class probabilities for a query (token ids x, feature row x2), or None.");
}

}  // namespace vk::pipeline::bind
