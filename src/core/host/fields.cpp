#include "core/host/fields.hpp"

namespace vk::host {

py::object HostCodec<WallTime>::to(const WallTime& t) {
    static py::object* fromtimestamp =  // leaked on purpose: lives as long as the process
        new py::object(py::module_::import("datetime").attr("datetime").attr("fromtimestamp"));
    return (*fromtimestamp)(t.seconds);
}

}  // namespace vk::host
