// The binding kit: everything a bind_*.cpp file needs, in one include. A
// binding reads as a table of conversions and calls:
//
//   VK_BIND(Model) {
//       py::class_<Model, std::shared_ptr<Model>> c(m, "Model", "doc");
//       host::array_property(c, "W", &Model::W);
//       c.def("predict", [](Model& s, py::handle x) {
//           NdArray in = host::as_nd(x, "x");                       // conversions (GIL held)
//           Mat out = host::shared(s, [&] { return s.predict(in); });  // one call (GIL released, model lock)
//           return host::to_numpy(out);                             // conversion back
//       }, py::arg("x"));
//   }
//
// args.hpp      arguments with named semantics, error-message builders, package names
// arrays.hpp    numpy <-> Eigen/NdArray conversions and views
// call.hpp      nogil / exclusive / shared calls and the model lock held across conversions
// props.hpp     array views, optional attributes
// fields.hpp    records and statistics from their field tables (dict form, properties)
// fallback.hpp  catch-alls over host work
// op_args.hpp   an operation's arguments bound by position or keyword, checked by kind
// values.hpp    Value / JSON / enum casters
// registry.hpp  VK_BIND / VK_BIND_SUPPORT
// kit.cpp       the host's local date and time
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/errors.hpp"
#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/call.hpp"
#include "core/host/fallback.hpp"
#include "core/host/fields.hpp"
#include "core/host/host.hpp"
#include "core/host/op_args.hpp"
#include "core/host/props.hpp"
#include "core/host/registry.hpp"
#include "core/host/values.hpp"

namespace vk::host {

// datetime.datetime.now() read without a call into the host's datetime module:
// local time to the microsecond, no time zone, the host's "fold" for a repeated
// hour. GIL held.
pybind11::object now_local();

}  // namespace vk::host
