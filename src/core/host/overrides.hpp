// Which of a library class's methods a host object replaced. The names a host
// may replace are listed once per class (an OverrideTable); for each Python
// type the answer is worked out once, by looking the names up in the
// type dicts along its method resolution order against the library class's
// own, and is kept until the type changes (Python gives a changed type a new
// version tag). An instance attribute of one of the names replaces the
// method for that object only and is looked up at each question.
//
// All members run with the GIL held.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

namespace vk::host {
namespace py = pybind11;

class OverrideTable {
public:
    // `names`: the methods of the library class a host may replace.
    OverrideTable(std::initializer_list<const char*> names);

    // The index of `name` in the list (-1 when it is not there).
    int index(std::string_view name) const;
    const char* name(int i) const { return names_[static_cast<std::size_t>(i)]; }

    // Whether `obj` serves the method `i` otherwise than the library class
    // `own`: its type is not a subclass of `own`, a class between them
    // defines it anew, or the object's own attributes hold it.
    bool replaced(py::handle obj, py::handle own, int i);
    // The same for the method of that name; std::logic_error for a name that
    // is not in the list (a caller's fault, found by its tests).
    bool replaced(py::handle obj, py::handle own, std::string_view name);
    // Whether any of `names` is replaced.
    bool any_replaced(py::handle obj, py::handle own, std::initializer_list<std::string_view> names);

private:
    struct Entry {
        unsigned version = 0;
        std::vector<bool> replaced;
    };
    const std::vector<bool>& of_type(PyTypeObject* type, PyTypeObject* own);

    std::vector<const char*> names_;
    std::vector<py::object> keys_;  // the names as interned strings, made at first use
    std::mutex mu_;
    std::unordered_map<PyTypeObject*, Entry> types_;
    std::vector<bool> scratch_;
};

// The object's own attribute dict (borrowed; null when it has none yet),
// read without an attribute lookup where the type keeps it at a fixed offset.
PyObject* instance_dict(py::handle obj);

}  // namespace vk::host
