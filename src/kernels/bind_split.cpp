// The shared train/test split as its callers use it, for the project's tests.
#include "core/host/kit.hpp"
#include "kernels/split.hpp"

namespace py = pybind11;

VK_BIND_SUPPORT(_testing_split) {
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "train_test_split",
        [](py::object classes_or_n, double test_share, std::uint64_t seed) {
            vk::split::Parts p;
            // A Python int takes the row-count path. Anything else must convert to a list of
            // 64-bit integers, or the cast throws.
            if (PyLong_Check(classes_or_n.ptr())) {
                p = vk::split::train_test_split(classes_or_n.cast<std::int64_t>(), test_share, seed);
            } else {
                auto ids = classes_or_n.cast<std::vector<std::int64_t>>();
                // The class count is the largest id plus one: ids {0, 2, 2} give k = 3, with class
                // 1 empty. An empty list gives 0, because max_element would return an end iterator
                // that must not be dereferenced.
                const std::int64_t k = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end()) + 1;
                p = vk::split::train_test_split(ids, k, test_share, seed);
            }
            return py::make_tuple(py::cast(p.train), py::cast(p.test));
        },
        py::arg("classes_or_n"), py::arg("test_share"), py::arg("seed"),
        "(train rows, test rows): an int splits that many rows; a list of class ids 0..k-1 splits stratified.");
}
