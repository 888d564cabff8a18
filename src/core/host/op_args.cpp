/*
 * Matches the positional and keyword arguments of one call to a fixed parameter list and converts
 * the given values by kind. bind_op puts the arguments into one optional slot per parameter, then
 * looks for required slots left empty, and hands the filled slots to check_kind last. A wrong
 * count or name is therefore reported before a wrong kind, and the first wrong kind in parameter
 * order is the one raised.
 */
#include "core/host/op_args.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/host/args.hpp"

namespace vk::host {

py::object check_kind(py::handle v, const char* name, Kind kind) {
    switch (kind) {
        case Kind::Any:
            return py::reinterpret_borrow<py::object>(v);
        case Kind::Text:
            // The result is dereferenced at once, so with None not allowed text_arg has to throw
            // rather than come back empty.
            return *text_arg(v, name, true, false);
        case Kind::TextOrNone: {
            auto t = text_arg(v, name, true, true);
            return t ? py::object(*t) : py::object(py::none());
        }
        case Kind::List:
            if (!PyList_CheckExact(v.ptr())) throw must_be(name, "list", v);
            return py::reinterpret_borrow<py::object>(v);
        case Kind::Int:
            if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
            // PyNumber_Long would parse text, turning "12" into 12, so str and bytes are refused
            // before it is reached. A float 3.9 goes on and becomes 3, and True, which is not
            // exactly an int, becomes 1.
            if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()))
                throw must_be(name, "int", v);
            {
                PyObject* r = PyNumber_Long(v.ptr());
                if (!r) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(r);
            }
        case Kind::Truth:
            return py::bool_(truth(v));
    }
    return py::none();
}

namespace {

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

std::vector<py::object> bind_op(const char* op, std::initializer_list<Param> params, const py::args& args,
                                const py::kwargs& kwargs) {
    const std::vector<Param> ps(params);
    std::size_t required = 0;
    for (const auto& p : ps)
        if (!p.dflt) ++required;
    const std::string name = std::string(op) + "()";
    const std::size_t given = args.size();
    const std::size_t nkw = kwargs ? kwargs.size() : 0;
    if (given > ps.size()) {
        const char* how = required == ps.size() ? "exactly " : "at most ";
        // Keywords count towards the number given: two parameters called with three positional
        // values and one keyword report 4 given.
        throw TypeError(name + " takes " + how + count_text(ps.size()) + " (" + std::to_string(given + nkw) + " given)");
    }
    std::vector<std::optional<py::object>> slot(ps.size());
    for (std::size_t i = 0; i < given; ++i) slot[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (nkw) {
        for (auto kv : kwargs) {
            const std::string key = py::str(kv.first);
            std::size_t at = ps.size();
            for (std::size_t i = 0; i < ps.size(); ++i)
                if (key == ps[i].name) at = i;
            if (at == ps.size()) throw TypeError(name + " got an unexpected keyword argument '" + key + "'");
            if (slot[at]) throw TypeError(name + " got multiple values for argument '" + key + "'");
            slot[at] = py::reinterpret_borrow<py::object>(kv.second);
        }
    }
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (slot[i] || ps[i].dflt) continue;
        // Without keywords the first empty required slot is reported as a count; with keywords it
        // is reported by name and by its position counted from 1.
        if (!nkw) {
            const char* how = required == ps.size() ? "exactly " : "at least ";
            throw TypeError(name + " takes " + how + count_text(required) + " (" + std::to_string(given) + " given)");
        }
        throw TypeError(name + " missing required argument '" + ps[i].name + "' (pos " + std::to_string(i + 1) + ")");
    }
    std::vector<py::object> out;
    out.reserve(ps.size());
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!slot[i]) {
            out.push_back(*ps[i].dflt);  // defaults are taken as they stand
            continue;
        }
        out.push_back(check_kind(*slot[i], ps[i].name, ps[i].kind));
    }
    return out;
}

}  // namespace vk::host
