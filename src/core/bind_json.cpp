// Test hooks of the JSON codec: json.dumps and json.loads as the C++ layer
// writes and reads them, so the project's tests can compare with the host's own.
#include <pybind11/pybind11.h>

#include "core/host/json_host.hpp"
#include "core/host/registry.hpp"

namespace py = pybind11;
using namespace vk;

VK_BIND_SUPPORT(_testing_json) {
    py::module_ t = m.attr("_testing");
    t.def("json_dumps", [](py::handle obj, bool sort_keys, py::object indent, bool text_form, bool arrays_as_lists) {
        pyjson::Options o;
        o.sort_keys = sort_keys;
        o.indent = indent.is_none() ? -1 : indent.cast<int>();
        o.text_form = text_form;
        o.arrays_as_lists = arrays_as_lists;
        return host::json_dumps(obj, o);
    }, py::arg("obj"), py::arg("sort_keys") = false, py::arg("indent") = py::none(), py::arg("text_form") = false,
       py::arg("arrays_as_lists") = false);
    t.def("json_loads", [](py::handle text, std::size_t max_depth, std::size_t max_bytes, py::handle marked_type) {
        pyjson::Limits lim;
        lim.max_depth = max_depth;
        lim.max_bytes = max_bytes;
        return host::json_loads_host(text, lim, marked_type.is_none() ? py::handle() : marked_type);
    }, py::arg("text"), py::arg("max_depth") = 1000, py::arg("max_bytes") = std::size_t(1) << 30,
       py::arg("marked_type") = py::none());
}
