// CrossSessionAutomation as the pipeline's construction needs it: the
// pipeline and the session id of its construction time; no I/O.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "explain/session.hpp"

namespace py = pybind11;
using namespace vk;
using vk::explain::SessionTransfer;

VK_BIND(CrossSessionAutomation) {
    py::class_<SessionTransfer, std::shared_ptr<SessionTransfer>> c(
        m, "CrossSessionAutomation", "Moves the pipeline's prediction memory between sessions and devices.");
    c.def(py::init([](py::object pipeline) {
              auto s = std::make_shared<SessionTransfer>();
              s->pipeline.set(host::pipeline_link(std::move(pipeline)));
              s->session_id = explain::session_stamp();
              return s;
          }),
          py::arg("pipeline"));
    c.def_property(
        "pipeline", [](const SessionTransfer& s) { return host::pipeline_object(s.pipeline.get()); },
        [](SessionTransfer& s, py::object p) { s.pipeline.set(host::pipeline_link(std::move(p))); });
    c.def_readwrite("session_id", &SessionTransfer::session_id, "The session's id: its construction time.");
}
