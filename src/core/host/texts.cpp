/*
 * Lower-cases host texts into UTF-8 strings for the text features. lowered() handles one text,
 * with a short road for ASCII and text::lower for other strings; lowered_documents() checks each
 * item of an iterable, decodes bytes and passes the result through lowered().
 */
#include "core/host/texts.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/host/args.hpp"
#include "core/text.hpp"

namespace vk::host {

std::string lowered(py::handle text) {
    PyObject* o = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a string could still lack its final representation, which the ASCII test
    // and the data pointer below rely on.
    if (PyUnicode_Check(o) && PyUnicode_READY(o) < 0) throw py::error_already_set();
#endif
    // An ASCII string holds one byte per character and lowering changes only A to Z, so its data
    // is copied without encoding.
    if (PyUnicode_Check(o) && PyUnicode_IS_ASCII(o)) {
        const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(o));
        std::string s(p, static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
    if (PyUnicode_Check(o)) return text::lower(utf8_pass(py::reinterpret_borrow<py::str>(text)));
    py::object low = py::reinterpret_borrow<py::object>(text).attr("lower")();
    if (!PyUnicode_Check(low.ptr())) throw must_be("lower() of a document", "str", low);
    return utf8_pass(py::reinterpret_borrow<py::str>(low));
}

std::vector<std::string> lowered_documents(py::handle docs) {
    // Both are iterable themselves and would otherwise be taken apart into single characters or
    // integers.
    if (PyUnicode_Check(docs.ptr()) || PyBytes_Check(docs.ptr()))
        throw ValueError("Iterable over raw text documents expected, string object received.");
    std::vector<std::string> out;
    const Py_ssize_t hint = PyObject_LengthHint(docs.ptr(), 0);
    // An object without a length hint gives 0; a negative answer means its hint method raised.
    if (hint < 0) throw py::error_already_set();
    // The hint is the iterable's own word: it sizes no more than a modest
    // first reservation, and a longer sequence grows the list as it comes.
    constexpr Py_ssize_t kFirstReserve = 1 << 16;
    out.reserve(static_cast<std::size_t>(std::min(hint, kFirstReserve)));
    for (py::handle item : py::iter(docs)) {
        check_interrupt();  // a huge or endless sequence still ends at Ctrl-C
        PyObject* o = item.ptr();
        if (PyUnicode_Check(o)) {
            out.push_back(lowered(item));
        } else if (PyBytes_Check(o)) {
            PyObject* u = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), "strict");
            if (!u) throw py::error_already_set();
            out.push_back(lowered(py::reinterpret_steal<py::object>(u)));
        } else if (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))) {
            // np.float64 is a float subclass, so numpy's NaN arrives here as well.
            throw ValueError("np.nan is an invalid document, expected byte or unicode string.");
        } else {
            throw no_attribute(item, "lower");
        }
    }
    return out;
}

}  // namespace vk::host
