// Host side of the accelerated-kernel dispatch: reads the module flag and calls
// the companion's functions bound in the package namespace.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/accel_kernels.hpp"

namespace vk::host {
namespace {

bool flag() { return package_flag("_OPT_AVAILABLE"); }

// Runs the Python function `name` with positional arguments and sorts what it returns into scalar,
// arrays and records by the type of each item. For example, `(0.5, arr, [(a, b)])` gives scalar
// 0.5, one array and one record of two parts.
accel::KResult call(const char* name, const std::vector<accel::KArg>& args) {
    // Declared first so that it is destroyed last: the Python references below are dropped while
    // the GIL is still held.
    py::gil_scoped_acquire gil;
    try {
        py::object fn = package_namespace().attr(name);
        py::tuple pargs(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto& a = args[i];
            if (auto p = std::get_if<const NdArray*>(&a)) pargs[i] = to_numpy(**p);
            else if (auto d = std::get_if<double>(&a)) pargs[i] = py::float_(*d);
            else pargs[i] = py::int_(std::get<std::int64_t>(a));
        }
        py::object r = fn(*pargs);
        accel::KResult out;
        auto take = [&](py::handle h) {
            // Numpy scalars have a dtype without being arrays, hence the last test; they, Python
            // numbers and 0-D arrays fill the one scalar slot, where a later value replaces an
            // earlier one.
            if (py::isinstance<py::float_>(h) || py::isinstance<py::int_>(h) ||
                (py::isinstance<py::array>(h) && py::reinterpret_borrow<py::array>(h).ndim() == 0) ||
                (py::hasattr(h, "dtype") && !py::isinstance<py::array>(h))) {
                out.scalar = py::cast<double>(py::reinterpret_steal<py::object>(PyNumber_Float(h.ptr())));
            } else {
                out.arrays.push_back(as_nd(h, name));
            }
        };
        auto take_records = [&](py::handle list) {
            // An empty list still leaves `records` engaged, so it differs from a result without a
            // list.
            auto& records = out.records.emplace();
            for (auto rec : list) {
                if (!PySequence_Check(rec.ptr()) || py::isinstance<py::str>(rec))
                    throw TypeError(std::string(name) + " returned a step record that is not a tuple of arrays");
                std::vector<NdArray> parts;
                for (auto part : py::reinterpret_borrow<py::sequence>(rec)) parts.push_back(as_nd(part, name));
                records.push_back(std::move(parts));
            }
        };
        // Only a tuple is spread over several outputs; a bare list goes to `take` and is read as
        // one array.
        if (py::isinstance<py::tuple>(r)) {
            for (auto item : r) {
                if (PyList_Check(item.ptr())) take_records(item);
                else take(item);
            }
        } else {
            take(r);
        }
        return out;
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

}  // namespace

void install_opt_hooks() {
    accel::Hooks h;
    h.flag = &flag;
    h.call = &call;
    accel::set_hooks(h);
}

}  // namespace vk::host
