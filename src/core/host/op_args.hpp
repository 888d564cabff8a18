// Binding of an operation's arguments as the host binds a function of fixed
// parameters: by position or keyword, defaults filled in, each value checked
// by its parameter's kind. Every refusal is raised by the call itself (so a
// coroutine method refuses before its coroutine exists):
//   - too many positional arguments, or too few with no keywords given:
//     "<op>() takes at most|at least|exactly N argument(s) (M given)";
//   - a keyword naming no parameter: "<op>() got an unexpected keyword argument 'k'";
//   - a parameter given twice: "<op>() got multiple values for argument 'k'";
//   - a required parameter left out while keywords were given:
//     "<op>() missing required argument 'k' (pos N)";
//   - a value of the wrong kind: TypeError "<name> must be <kind>, not <type>".
//
//   auto a = host::bind_op("start", {{"bootstrap_token", host::Kind::TextOrNone, py::none()},
//                                    {"skip_discovery", host::Kind::Truth, py::bool_(false)}}, args, kwargs);
//   a[0], a[1]  // converted values
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vk::host {
namespace py = pybind11;

enum class Kind {
    Any,         // passed on unchecked
    Text,        // exactly str
    TextOrNone,  // exactly str, or None
    List,        // exactly list
    Int,         // an int unchanged, another number truncated toward zero
    Truth,       // bool() of anything
};

struct Param {
    const char* name;
    Kind kind;
    std::optional<py::object> dflt = std::nullopt;  // none: required
};

// The converted value of one parameter (Int gives an int, Truth a bool).
py::object check_kind(py::handle v, const char* name, Kind kind);

// The parameters' values in order, each converted by its kind.
std::vector<py::object> bind_op(const char* op, std::initializer_list<Param> params, const py::args& args,
                                const py::kwargs& kwargs);

// Binds a method whose arguments bind_op binds (it takes py::args and
// py::kwargs): help() and the type stubs show `params` (the parameters after
// self, as the host writes them) and `result` instead of (*args, **kwargs).
//   host::def_op(c, "start", "bootstrap_token: str | None = None", "bool", fn, "Starts the ...");
template <class Class, class F>
void def_op(Class& c, const char* name, const char* params, const char* result, F&& f, const char* doc) {
    py::options shown;
    shown.disable_function_signatures();
    const std::string text = std::string(name) + "(self" + (*params ? ", " : "") + params + ") -> " + result +
                             "\n\n" + doc;
    c.def(name, std::forward<F>(f), text.c_str());
}

}  // namespace vk::host
