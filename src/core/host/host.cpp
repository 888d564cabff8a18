/*
 * Connects the C++ core to the Python interpreter. install hands the core its hooks for console,
 * logging, tracebacks, value comparison and lock waits, and registers the translator that turns
 * C++ exceptions into Python ones. The console and log hooks check host_callable_here before they
 * take the GIL, so a native thread can call them without owning a Python thread state. In the
 * other direction, throw_host_error packs a Python exception into a C++ one together with the
 * object itself, so that the translator can later raise the same object again.
 */
#include "core/host/host.hpp"

#include <pybind11/eval.h>

#include <cerrno>
#include <cstring>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/host/args.hpp"
#include "core/host/values.hpp"
#include "core/model_lock.hpp"
#include "core/records.hpp"
#include "core/threads.hpp"
#include "core/value_text.hpp"

namespace vk::host {

bool host_values_equal(const Value& a, const Value& b);  // values.cpp
std::string host_value_str(const Value& v);              // values.cpp
std::string host_value_json(const Value& v);             // values.cpp

bool interpreter_alive() {
#if PY_VERSION_HEX >= 0x030D0000
    // Python has the public Py_IsFinalizing from 3.13 on; older versions offer only the
    // underscored name.
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Gives Python's placeholder object for a native thread the name the C++ side uses.
// threading.current_thread() makes a _DummyThread for a thread that Python did not start; a thread
// with a real Thread object keeps its own name. The caller must hold the GIL.
void name_native_thread() {
    const std::string& name = thread_name();
    if (name.empty()) return;
    // Looked up once, kept for the life of the process.
    static PyObject* current_thread = py::object(py::module_::import("threading").attr("current_thread")).release().ptr();
    static PyObject* dummy = py::object(py::module_::import("threading").attr("_DummyThread")).release().ptr();
    PyObject* t = PyObject_CallNoArgs(current_thread);
    // IsInstance returns -1 on error, which counts as "not a dummy"; the error is cleared at the
    // end.
    if (t && PyObject_IsInstance(t, dummy) == 1) {
        PyObject* now = PyObject_GetAttrString(t, "name");
        // The name is written only when it differs, since this runs for each log line.
        if (now && !(PyUnicode_Check(now) && PyUnicode_CompareWithASCIIString(now, name.c_str()) == 0)) {
            PyObject* s = PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "replace");
            if (s) PyObject_SetAttrString(t, "name", s);
            Py_XDECREF(s);
        }
        Py_XDECREF(now);
    }
    Py_XDECREF(t);
    PyErr_Clear();  // a name is not worth an error
}

// Empty until the Python class is stored through this reference. That must happen before a
// SecurityError reaches the translator, which passes the pointer straight to PyErr_SetString.
py::object& security_error_class() {
    static py::object* cls = new py::object();  // leaked on purpose: lives as long as the process
    return *cls;
}

namespace {

// The OSError subclass the host picks for an errno.
std::string os_error_name(int err) {
    // This yields only a name for printed text. When the error is raised in Python, the translator
    // lets OSError itself pick the class.
    switch (err) {
        case ENOENT: return "FileNotFoundError";
        case EEXIST: return "FileExistsError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case EACCES:
        case EPERM: return "PermissionError";
        case ECONNREFUSED: return "ConnectionRefusedError";
        case ECONNRESET: return "ConnectionResetError";
        case ECONNABORTED: return "ConnectionAbortedError";
        case EPIPE:
        case ESHUTDOWN: return "BrokenPipeError";
        case ETIMEDOUT: return "TimeoutError";
        case EINTR: return "InterruptedError";
        default: return "OSError";
    }
}

// A model lock's wait lets go of the GIL when the waiting thread holds it (see
// core/model_lock.hpp). The thread's own state is compared with the running one:
// before 3.12 the latter is the GIL holder's, whichever thread asks.
void* release_gil_for_wait() {
    // A null result means that nothing was released. Thread states may not be touched once
    // finalisation has begun, so this test comes first.
    if (!interpreter_alive()) return nullptr;
    PyThreadState* mine = PyGILState_GetThisThreadState();
    // Say thread B holds the GIL and thread A waits without it: before 3.12 the running state is
    // B's and mine is A's, so they differ and A releases nothing. A thread Python has never seen
    // has a null state of its own.
    if (!mine || mine != py::detail::get_thread_state_unchecked()) return nullptr;
    return PyEval_SaveThread();
}
// Must run on the thread that released, with the non-null state it got; it blocks until the GIL is
// free again.
void reacquire_gil_after_wait(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

py::object& logger_obj() {
    static py::object* lg = nullptr;
    // Filled on first use, under the GIL. If the import lets another thread in here, both still
    // get the same logger, because getLogger returns one object per name.
    if (!lg) lg = new py::object(py::module_::import("logging").attr("getLogger")("Veskarim"));
    return *lg;
}

void hook_print(std::string_view line) {
    if (!host_callable_here()) return;
    py::gil_scoped_acquire gil;
    try {
        // sys.stdout as it is now (a redirection included), without an import per line.
        // The names are interned once: a name made afresh for every line is
        // hashed again and misses the host's method cache.
        static PyObject* stdout_name = PyUnicode_InternFromString("stdout");
        static PyObject* write = PyUnicode_InternFromString("write");
        static PyObject* flush = PyUnicode_InternFromString("flush");
        // The sys module's namespace, where PySys_GetObject looks.
        static PyObject* sys_dict = [] {
            PyObject* sys = PyImport_ImportModule("sys");
            PyObject* d = sys ? PyModule_GetDict(sys) : nullptr;
            // PyModule_GetDict lends its reference, so the dict takes one of its own before the
            // module's is dropped.
            Py_XINCREF(d);
            Py_XDECREF(sys);
            return d;
        }();
        // A null here comes from a failed call that left a Python error set, which
        // error_already_set picks up.
        if (!stdout_name || !write || !flush || !sys_dict) throw py::error_already_set();
        PyObject* so = PyDict_GetItemWithError(sys_dict, stdout_name);
        if (!so && PyErr_Occurred()) PyErr_Clear();
        // sys.stdout may be deleted, or None in a process without a console; the line is then
        // dropped silently.
        if (!so || so == Py_None) return;
        // The dict only lends the stream. The write can run Python code that replaces sys.stdout,
        // so an owned reference must keep the old stream alive through the flush.
        py::object out = py::reinterpret_borrow<py::object>(so);
        // Texts the library built keep a lone surrogate of a host text as its own bytes.
        py::str text = str_from_pass(std::string(line) + "\n");
        // Text and newline go out in one write call, so a line printed by another thread cannot
        // land between them.
        py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(out.ptr(), write, text.ptr()));
        if (!r) throw py::error_already_set();
        r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(out.ptr(), flush));
        if (!r) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        // defer_interrupt gets the error first; what it declines is reported as unraisable, so a
        // broken stream does not fail the code that printed.
        if (!defer_interrupt(e)) e.discard_as_unraisable("Veskarim console print");
    }
}

std::string hook_input(std::string_view prompt) {
    // The caller needs an answer, so this hook throws at exit where the others return quietly.
    if (!host_callable_here()) throw std::runtime_error("the host interpreter is shutting down");
    py::gil_scoped_acquire gil;
    try {
        py::object r = py::module_::import("builtins").attr("input")(py::str(std::string(prompt)));
        return r.cast<std::string>();
    } catch (py::error_already_set& e) {
        // Ctrl-C at the prompt leaves as HostInterrupt, and end of input (EOFError) as HostError.
        rethrow_host_error(e);
    }
}

void hook_log(io::Level level, std::string_view msg) {
    if (!host_callable_here()) return;
    py::gil_scoped_acquire gil;
    // Comes before the log call because a log record takes the thread's name when it is made.
    name_native_thread();
    try {
        static PyObject* log = PyUnicode_InternFromString("log");  // interned once, as the print's names
        if (!log) throw py::error_already_set();
        // The enum's value is passed to logger.log unchanged, so it has to be a level number that
        // Python's logging understands.
        py::int_ lv(static_cast<int>(level));
        py::str text = str_from_pass(msg);
        // The first entry is the object the method is called on, and the count of 3 includes it.
        PyObject* args[] = {logger_obj().ptr(), lv.ptr(), text.ptr()};
        py::object r = py::reinterpret_steal<py::object>(
            PyObject_VectorcallMethod(log, args, 3, nullptr));
        if (!r) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!defer_interrupt(e)) e.discard_as_unraisable("Veskarim logger");
    }
}

bool hook_can_ask() {
    if (!host_callable_here()) return false;
    py::gil_scoped_acquire gil;
    return console_can_answer();
}

// Whether the logger passes a line at this level to its handlers (an error
// in asking counts as yes, so held console lines go first).
bool hook_log_shows(io::Level level) {
    // At exit hook_log would drop the line as well, so the answer is no.
    if (!host_callable_here()) return false;
    py::gil_scoped_acquire gil;
    try {
        static PyObject* enabled = PyUnicode_InternFromString("isEnabledFor");
        if (!enabled) throw py::error_already_set();
        py::int_ lv(static_cast<int>(level));
        PyObject* args[] = {logger_obj().ptr(), lv.ptr()};
        py::object r = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(enabled, args, 2, nullptr));
        if (!r) throw py::error_already_set();
        // IsTrue has three results: 1, 0, and -1 when the truth test itself raised.
        const int t = PyObject_IsTrue(r.ptr());
        if (t < 0) throw py::error_already_set();
        return t != 0;
    } catch (py::error_already_set& e) {
        if (!defer_interrupt(e)) e.discard_as_unraisable("Veskarim logger");
        return true;
    }
}

void hook_traceback(const std::exception* e) {
    if (!host_callable_here() || !e) return;
    py::gil_scoped_acquire gil;
    try {
        // An error that began in Python still carries its exception object, so Python prints the
        // real traceback. Without the object, the text below stands in for it.
        if (auto* he = dynamic_cast<const HostError*>(e); he && he->exc) {
            py::object exc = unwrap(he->exc);
            py::module_::import("traceback").attr("print_exception")(exc);
            return;
        }
        py::object err = py::module_::import("sys").attr("stderr");
        if (err.is_none()) return;
        // Laid out like a Python traceback: a ValueError with the text "bad" ends in the line
        // "ValueError: bad".
        std::string text = "Traceback (most recent call last):\n  File \"<Veskarim C++>\", in native code\n" +
                           exception_type_name(*e) + ": " + e->what() + "\n";
        err.attr("write")(py::str(text));
        err.attr("flush")();
    } catch (py::error_already_set& x) {
        if (!defer_interrupt(x)) x.discard_as_unraisable("Veskarim traceback");
    }
}

}  // namespace

py::object error_value(py::error_already_set& e) {
    py::object value = e.value();
    // Before 3.12 the traceback is kept beside the error object, not in it.
    if (e.trace()) {
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
        // Set only when the object has no traceback yet, so one it already carries is not
        // overwritten.
        if (!tb) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    }
    return value;
}

[[noreturn]] void throw_host_error(py::error_already_set& e, bool interrupt) {
    py::object value = error_value(e);
    std::string msg = py::str(value);
    std::string type = type_name(value);
    // The base class decides: ValueError derives from Exception and becomes HostError, while
    // KeyboardInterrupt and SystemExit do not and become HostInterrupt. With interrupt set, even
    // an Exception leaves as HostInterrupt.
    if (interrupt || !PyErr_GivenExceptionMatches(value.ptr(), PyExc_Exception)) throw HostInterrupt(msg, wrap(value), type);
    throw HostError(msg, wrap(value), type);
}

[[noreturn]] void rethrow_host_error(py::error_already_set& e) { throw_host_error(e, false); }

std::string exception_type_name(const std::exception& e) {
    // The first match wins, so a derived type must be tested before its base. A HostError comes
    // first because it brings the Python type name with it.
    if (auto* he = dynamic_cast<const HostError*>(&e)) return he->type_name;
    if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
    if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const KeyError*>(&e)) return "KeyError";
    if (dynamic_cast<const IndexError*>(&e)) return "IndexError";
    if (dynamic_cast<const AttributeError*>(&e)) return "AttributeError";
    if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
    if (dynamic_cast<const SecurityError*>(&e)) return "SecurityError";
    if (dynamic_cast<const LinAlgError*>(&e)) return "LinAlgError";
    if (dynamic_cast<const OverflowError*>(&e)) return "OverflowError";
    if (dynamic_cast<const ZeroDivisionError*>(&e)) return "ZeroDivisionError";
    if (dynamic_cast<const AssertionError*>(&e)) return "AssertionError";
    if (dynamic_cast<const Warning*>(&e)) return "Warning";
    if (dynamic_cast<const PermissionError*>(&e)) return "PermissionError";
    if (auto* oe = dynamic_cast<const OSError*>(&e)) return os_error_name(oe->err);
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    // Plain standard library errors get the names pybind11 raises for them: vector::at past the
    // end gives IndexError, std::stoi("x") gives ValueError.
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "RuntimeError";
}

std::string repr(py::handle h) { return py::repr(h).cast<std::string>(); }

void install(py::module_& m) {
    io::Hooks hooks;
    hooks.print = &hook_print;
    hooks.input = &hook_input;
    hooks.log = &hook_log;
    hooks.traceback = &hook_traceback;
    hooks.log_shows = &hook_log_shows;
    hooks.can_ask = &hook_can_ask;
    io::set_hooks(hooks);
    set_host_equal_hook(&host_values_equal);
    set_value_text_hooks({&host_value_str, &host_value_json});
    set_host_lock_hooks({&release_gil_for_wait, &reacquire_gil_after_wait});
    install_interrupts();
    install_exit(m);

    // pybind11 tries the newest translator first, and an exception that no clause here catches
    // goes on to the older ones, including its built-in one for standard exceptions. As the
    // clauses are tried in order, a derived type must stand above its base.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HostError& e) {
            py::object exc = unwrap(e.exc);
            // With no Python object to raise, the message is kept in a RuntimeError.
            if (exc.is_none()) PyErr_SetString(PyExc_RuntimeError, e.what());
            else PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (const SecurityError& e) {
            PyErr_SetString(security_error_class().ptr(), e.what());
        } catch (const TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const KeyError& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        } catch (const IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const AttributeError& e) {
            PyErr_SetString(PyExc_AttributeError, e.what());
        } catch (const TimeoutError& e) {
            PyErr_SetString(PyExc_TimeoutError, e.what());
        } catch (const OverflowError& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const ZeroDivisionError& e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        } catch (const AssertionError& e) {
            // An empty text raises AssertionError without arguments, as a bare assert does,
            // instead of with one empty string.
            if (*e.what()) PyErr_SetString(PyExc_AssertionError, e.what());
            else PyErr_SetNone(PyExc_AssertionError);
        } catch (const Warning& e) {
            PyErr_SetString(PyExc_Warning, e.what());
        } catch (const PermissionError& e) {
            PyErr_SetString(PyExc_PermissionError, e.what());
        } catch (const OSError& e) {
            // OSError(errno, strerror, filename) becomes the errno's subclass.
            py::tuple args;
            // With two arguments the Python error's filename stays None rather than becoming an
            // empty string.
            if (e.filename.empty()) {
                args = py::make_tuple(e.err, e.reason_text());
            } else {
                // Paths are bytes and need not be valid UTF-8. The filesystem decoding keeps such
                // bytes as surrogates, so Python code can pass the name back to open the same
                // file.
                py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                    e.filename.data(), static_cast<Py_ssize_t>(e.filename.size())));
                if (!name) throw py::error_already_set();
                args = py::make_tuple(e.err, e.reason_text(), name);
            }
            // Raised as the object OSError(*args) makes, so the error's type is
            // already the subclass: C++ callers that catch it (pybind11 checks
            // the type against the normalised one) see what the host sees.
            py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(*args);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (const LinAlgError& e) {
            // Looked up only when such an error is raised, so install does not import
            // numpy.linalg.
            py::object cls = py::module_::import("numpy.linalg").attr("LinAlgError");
            PyErr_SetString(cls.ptr(), e.what());
        } catch (const py::cast_error& e) {
            // A host value of the wrong type reached a conversion inside a call:
            // a TypeError naming the type given (the binding library's own text
            // names a C++ type and a build switch).
            const std::string text = e.what();
            // Cuts the type name out of the message. In "type <class 'str'>" at is 5, the name
            // starts at 13 and end is 16, so 16 - 5 - 8 = 3 characters give "str". If either mark
            // is missing, end is npos and the general text is used.
            const auto at = text.find("<class '");
            const auto end = at == std::string::npos ? at : text.find("'>", at + 8);
            if (end == std::string::npos)
                PyErr_SetString(PyExc_TypeError, "an argument has an unsupported type");
            else
                PyErr_SetString(PyExc_TypeError,
                                ("unsupported value of type '" + text.substr(at + 8, end - at - 8) + "' for this argument").c_str());
        }
    });
}

// Tells whether a prompt could get an answer, so that a run with piped or absent input need not
// ask. The caller must hold the GIL.
bool console_can_answer() {
    py::object input = py::module_::import("builtins").attr("input");
    // The interpreter's own input(), not one a script or test put in its place.
    bool own = false;
    if (PyCFunction_Check(input.ptr())) {
        py::object self = py::getattr(input, "__self__", py::none());
        py::object name = py::getattr(input, "__name__", py::none());
        // Being a C function is not enough: it must belong to the builtins module and be called
        // "input", so another builtin such as print put in its place does not pass.
        own = self.is(py::module_::import("builtins")) && PyUnicode_Check(name.ptr()) && py::str(name).equal(py::str("input"));
    }
    // A replacement is taken as able to answer, whatever stdin is.
    if (!own) return true;
    py::object in = py::module_::import("sys").attr("stdin");
    // sys.stdin is None in a process started without a console.
    if (in.is_none()) return false;
    try {
        return py::bool_(in.attr("isatty")());
    } catch (py::error_already_set& e) {
        // An ordinary failure, such as the ValueError a closed stdin raises, means no answer can
        // come; KeyboardInterrupt and SystemExit must still get through.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace vk::host
