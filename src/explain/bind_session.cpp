// CrossSessionAutomation: the pipeline it serves, the session id of its
// construction time, the TLS client context of transfers and the session
// operations (bind_session_files.cpp).
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "explain/bind_session.hpp"

namespace py = pybind11;
using namespace vk;
using vk::explain::SessionTransfer;
using Holder = std::shared_ptr<SessionTransfer>;

namespace {

// Reports to the host's garbage collector the references this automation holds, so that a cycle
// running through its pipeline or TLS object can be found.
void traverse(SessionTransfer& s, host::GcVisit& visit) {
    PipelinePtr p = s.pipeline.get();
    // With a third owner the count is 3 or more and the reference is skipped, since it is then not
    // this automation's alone to report.
    if (p.use_count() == 2)  // this copy and the automation's own
        if (const HostRef* r = host::pipeline_ref(p)) visit(*r);
    visit(s.host_tls);
}

// Breaks a cycle by dropping the same two links that traverse reports.
void clear(SessionTransfer& s) {
    s.pipeline.set(nullptr);
    s.host_tls = Value();
}

}  // namespace

VK_BIND(CrossSessionAutomation) {
    explain::bind::SessionClass c(m, "CrossSessionAutomation",
                                  "Moves the pipeline's prediction memory between sessions and devices.",
                                  host::gc_support<SessionTransfer, Holder>(&traverse, &clear));
    // Starting with a native context makes transfers take the native path until ssl_context is
    // given another object.
    c.def(py::init([](py::object pipeline) {
              auto s = std::make_shared<SessionTransfer>();
              s->pipeline.set(host::pipeline_link(std::move(pipeline)));
              s->session_id = explain::session_stamp();
              s->tls = explain::bind::new_client_context();
              return s;
          }),
          py::arg("pipeline"));
    c.def_property(
        "pipeline", [](const SessionTransfer& s) { return host::pipeline_object(s.pipeline.get()); },
        [](SessionTransfer& s, py::object p) { s.pipeline.set(host::pipeline_link(std::move(p))); });
    // Assigning it renames later files: id "A" gives session_A.json by default and sync_A.json
    // during a sync.
    c.def_readwrite("session_id", &SessionTransfer::session_id, "The session's id: its construction time.");
    explain::bind::bind_session_files(c);
}
