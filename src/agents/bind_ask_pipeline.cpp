// The one way the agent's side asks a pipeline for one text, and the shaping
// of its record.
#include "agents/bind_ask_pipeline.hpp"

#include <pybind11/numpy.h>

#include "core/host/kit.hpp"
#include "core/host/names.hpp"

namespace py = pybind11;

namespace vk::agents::bind {

namespace {

// The list tolist() gives of a plain one-axis array of doubles, read from its
// buffer (null for any other value).
py::object double_list(py::handle p) {
    using Doubles = py::array_t<double, 0>;
    if (Py_TYPE(p.ptr()) != reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_) ||
        !py::isinstance<Doubles>(p))
        return py::object();
    const auto a = py::reinterpret_borrow<Doubles>(p);
    if (a.ndim() != 1) return py::object();
    const auto r = a.unchecked<1>();
    py::list out(r.shape(0));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) {
        PyObject* f = PyFloat_FromDouble(r(i));
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, f);
    }
    return out;
}

}  // namespace

py::object probabilities_of(py::handle result) {
    py::object p = py::none();
    if (PyDict_Check(result.ptr())) p = host::get_item<"probabilities">(result);
    if (p.is_none()) return py::list();
    if (py::object list = double_list(p)) return list;
    py::object tolist = py::reinterpret_steal<py::object>(PyObject_GetAttr(p.ptr(), host::name<"tolist">().ptr()));
    if (!tolist) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return p;
    }
    return tolist();
}

// The pipeline's own record of one text (predict_single, as the pipeline or
// its host subclass answers it): the one way the agent asks its pipeline.
py::object ask_pipeline(py::handle pipe, py::handle t) { return pipe.attr(host::name<"predict_single">())(t); }

SinglePrediction shape_single(py::handle result) {
    SinglePrediction p;
    p.prediction = host::to_value(result[host::name<"prediction">()]);
    p.confidence = host::to_value(result[host::name<"confidence">()]);
    p.probabilities = host::to_value(probabilities_of(result));
    return p;
}

SinglePrediction predict_one(py::handle pipe, const Value& text) {
    return shape_single(ask_pipeline(pipe, host::from_value(text)));
}

}  // namespace vk::agents::bind
