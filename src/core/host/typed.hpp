// A host object with the type a signature should show. Bindings that build
// their result as a py::object (a tuple of arrays, a bound class registered
// later, a live proxy) return host::Typed<"..."> instead, so help() and the
// type stubs show that type rather than "object" or a C++ name:
//
//   c.def("predict", [](Model& s, py::handle x) -> host::Typed<"tuple[numpy.typing.NDArray[numpy.int64], float]"> {
//       return py::make_tuple(labels, score);
//   });
//
// Names of the package's own classes are written "Veskarim.Name".
#pragma once
#include <algorithm>
#include <cstddef>

#include <pybind11/pybind11.h>

namespace vk::host {

template <std::size_t N> struct TypeName {
    char text[N];
    constexpr TypeName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <TypeName Name> class Typed : public pybind11::object {
public:
    Typed() = default;
    Typed(pybind11::object o) : pybind11::object(std::move(o)) {}
    // As an argument it takes any object (the binding checks it), shown as Name.
    Typed(pybind11::handle h, borrowed_t b) : pybind11::object(h, b) {}
    Typed(pybind11::handle h, stolen_t s) : pybind11::object(h, s) {}
    static bool check_(pybind11::handle) { return true; }
};

}  // namespace vk::host

namespace pybind11::detail {
template <vk::host::TypeName Name> struct handle_type_name<vk::host::Typed<Name>> {
    static constexpr auto name = const_name(Name.text);
};
}  // namespace pybind11::detail
