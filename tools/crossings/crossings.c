/* Crossing counter: how often the extension reaches into host objects.
 *
 * Preloaded into a Python process (LD_PRELOAD), this library defines the
 * CPython C-API entry points through which native code reads a host object's
 * attributes, calls a host callable and takes the GIL. The dynamic linker
 * binds the extension's references to these definitions ahead of libpython's;
 * each one counts the call when its return address lies in the extension,
 * then forwards to the real function (dlsym(RTLD_NEXT)). Calls made by the
 * interpreter itself, by NumPy or by any other library are forwarded and not
 * counted.
 *
 * The process drives it through ctypes:
 *
 *     lib = ctypes.CDLL(path)            # the preloaded copy: the same handle
 *     lib.crossings_reset()              # finds the extension (already imported),
 *                                        # zeroes the counters and starts counting
 *     lib.crossings_value(i), lib.crossings_name(i) for i < lib.crossings_count()
 *
 * Nothing is counted before the first reset: the extension's address range is
 * looked up then (the extension's file name contains CROSSINGS_MODULE,
 * "_veskarim." unless the environment sets it).
 *
 * Only entry points the extension imports are ever reached; the others are
 * defined so one build serves several CPython versions. Inline API helpers
 * count as the exported function they call (PyObject_CallMethodNoArgs is
 * PyObject_VectorcallMethod, PyObject_GetOptionalAttr is _PyObject_LookupAttr's
 * successor ...). Dict, list, item, number and comparison calls are not
 * counted, nor are NumPy's C-API calls (a table of function pointers).
 *
 * The interpreter must link libpython as a shared library: one with libpython
 * linked in statically resolves the names in its own executable first, ahead
 * of any preloaded library, and nothing is counted.
 *
 * Build: cc -O2 -shared -fPIC -o libcrossings.so crossings.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef void PyObject; /* opaque here: nothing is read through it */
typedef void PyThreadState;

/* The counted entry points, by kind. */
enum {
    K_ATTR_READ,
    K_CALL,
    K_GIL,
    K_ATTR_WRITE,
};

#define ENTRIES(X)                                 \
    X(PyObject_GetAttr, K_ATTR_READ)               \
    X(PyObject_GetAttrString, K_ATTR_READ)         \
    X(PyObject_HasAttr, K_ATTR_READ)               \
    X(PyObject_HasAttrString, K_ATTR_READ)         \
    X(_PyObject_LookupAttr, K_ATTR_READ)           \
    X(PyObject_GetOptionalAttr, K_ATTR_READ)       \
    X(PyObject_Call, K_CALL)                       \
    X(PyObject_CallObject, K_CALL)                 \
    X(PyObject_CallNoArgs, K_CALL)                 \
    X(PyObject_CallOneArg, K_CALL)                 \
    X(PyObject_Vectorcall, K_CALL)                 \
    X(PyObject_VectorcallDict, K_CALL)             \
    X(PyObject_VectorcallMethod, K_CALL)           \
    X(PyObject_CallFunctionObjArgs, K_CALL)        \
    X(PyObject_CallMethodObjArgs, K_CALL)          \
    X(PyGILState_Ensure, K_GIL)                    \
    X(PyEval_RestoreThread, K_GIL)                 \
    X(PyEval_AcquireThread, K_GIL)                 \
    X(PyObject_SetAttr, K_ATTR_WRITE)              \
    X(PyObject_SetAttrString, K_ATTR_WRITE)

#define AS_ENUM(name, kind) E_##name,
enum { ENTRIES(AS_ENUM) N_ENTRIES };
#define AS_NAME(name, kind) #name,
static const char* const names[N_ENTRIES] = {ENTRIES(AS_NAME)};
#define AS_KIND(name, kind) kind,
static const int kinds[N_ENTRIES] = {ENTRIES(AS_KIND)};

static unsigned long long counts[N_ENTRIES];

/* The extension's loaded segments, found at reset. */
#define MAX_SEGMENTS 16
static uintptr_t seg_lo[MAX_SEGMENTS], seg_hi[MAX_SEGMENTS];
static int n_segments;
static char module_path[4096];

static int in_extension(const void* ra) {
    uintptr_t a = (uintptr_t)ra;
    int n = __atomic_load_n(&n_segments, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (a >= seg_lo[i] && a < seg_hi[i]) return 1;
    return 0;
}

static void count(int which, const void* ra) {
    if (in_extension(ra)) __atomic_fetch_add(&counts[which], 1, __ATOMIC_RELAXED);
}

static void* real(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) abort(); /* only reached through a reference the linker bound, so it exists */
    return f;
}

/* Declares real_<name>, the next definition of <name> (libpython's), looked
 * up once; it has the type of our own definition. */
#define REAL(name)                                        \
    static __typeof__(&name) real_##name;                 \
    if (!__atomic_load_n(&real_##name, __ATOMIC_ACQUIRE)) \
    __atomic_store_n(&real_##name, (__typeof__(&name))real(#name), __ATOMIC_RELEASE)

/* ---- attribute reads ---- */
PyObject* PyObject_GetAttr(PyObject* o, PyObject* n) {
    REAL(PyObject_GetAttr);
    count(E_PyObject_GetAttr, __builtin_return_address(0));
    return real_PyObject_GetAttr(o, n);
}
PyObject* PyObject_GetAttrString(PyObject* o, const char* n) {
    REAL(PyObject_GetAttrString);
    count(E_PyObject_GetAttrString, __builtin_return_address(0));
    return real_PyObject_GetAttrString(o, n);
}
int PyObject_HasAttr(PyObject* o, PyObject* n) {
    REAL(PyObject_HasAttr);
    count(E_PyObject_HasAttr, __builtin_return_address(0));
    return real_PyObject_HasAttr(o, n);
}
int PyObject_HasAttrString(PyObject* o, const char* n) {
    REAL(PyObject_HasAttrString);
    count(E_PyObject_HasAttrString, __builtin_return_address(0));
    return real_PyObject_HasAttrString(o, n);
}
int _PyObject_LookupAttr(PyObject* o, PyObject* n, PyObject** out) {
    REAL(_PyObject_LookupAttr);
    count(E__PyObject_LookupAttr, __builtin_return_address(0));
    return real__PyObject_LookupAttr(o, n, out);
}
int PyObject_GetOptionalAttr(PyObject* o, PyObject* n, PyObject** out) {
    REAL(PyObject_GetOptionalAttr);
    count(E_PyObject_GetOptionalAttr, __builtin_return_address(0));
    return real_PyObject_GetOptionalAttr(o, n, out);
}

/* ---- calls ---- */
PyObject* PyObject_Call(PyObject* f, PyObject* a, PyObject* k) {
    REAL(PyObject_Call);
    count(E_PyObject_Call, __builtin_return_address(0));
    return real_PyObject_Call(f, a, k);
}
PyObject* PyObject_CallObject(PyObject* f, PyObject* a) {
    REAL(PyObject_CallObject);
    count(E_PyObject_CallObject, __builtin_return_address(0));
    return real_PyObject_CallObject(f, a);
}
PyObject* PyObject_CallNoArgs(PyObject* f) {
    REAL(PyObject_CallNoArgs);
    count(E_PyObject_CallNoArgs, __builtin_return_address(0));
    return real_PyObject_CallNoArgs(f);
}
PyObject* PyObject_CallOneArg(PyObject* f, PyObject* a) {
    REAL(PyObject_CallOneArg);
    count(E_PyObject_CallOneArg, __builtin_return_address(0));
    return real_PyObject_CallOneArg(f, a);
}
typedef PyObject* (*vectorcall_t)(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* PyObject_Vectorcall(PyObject* f, PyObject* const* a, size_t n, PyObject* kw) {
    REAL(PyObject_Vectorcall);
    count(E_PyObject_Vectorcall, __builtin_return_address(0));
    return real_PyObject_Vectorcall(f, a, n, kw);
}
PyObject* PyObject_VectorcallDict(PyObject* f, PyObject* const* a, size_t n, PyObject* kw) {
    REAL(PyObject_VectorcallDict);
    count(E_PyObject_VectorcallDict, __builtin_return_address(0));
    return real_PyObject_VectorcallDict(f, a, n, kw);
}
PyObject* PyObject_VectorcallMethod(PyObject* name, PyObject* const* a, size_t n, PyObject* kw) {
    REAL(PyObject_VectorcallMethod);
    count(E_PyObject_VectorcallMethod, __builtin_return_address(0));
    return real_PyObject_VectorcallMethod(name, a, n, kw);
}

/* The NULL-terminated argument lists are collected here and passed on as one
 * vector call, as the interpreter's own versions of the two functions do. */
#define MAX_ARGS 64
static size_t collect(PyObject** args, va_list ap) {
    size_t n = 0;
    PyObject* a;
    while ((a = va_arg(ap, PyObject*)) != NULL) {
        if (n == MAX_ARGS) abort(); /* no caller of ours passes this many */
        args[n++] = a;
    }
    return n;
}
PyObject* PyObject_CallFunctionObjArgs(PyObject* f, ...) {
    REAL(PyObject_Vectorcall);
    count(E_PyObject_CallFunctionObjArgs, __builtin_return_address(0));
    PyObject* args[MAX_ARGS];
    va_list ap;
    va_start(ap, f);
    size_t n = collect(args, ap);
    va_end(ap);
    return real_PyObject_Vectorcall(f, args, n, NULL);
}
PyObject* PyObject_CallMethodObjArgs(PyObject* o, PyObject* name, ...) {
    REAL(PyObject_VectorcallMethod);
    count(E_PyObject_CallMethodObjArgs, __builtin_return_address(0));
    PyObject* args[MAX_ARGS + 1];
    va_list ap;
    va_start(ap, name);
    args[0] = o;
    size_t n = collect(args + 1, ap);
    va_end(ap);
    return real_PyObject_VectorcallMethod(name, args, n + 1, NULL);
}

/* ---- GIL takes ---- */
int PyGILState_Ensure(void) {
    REAL(PyGILState_Ensure);
    count(E_PyGILState_Ensure, __builtin_return_address(0));
    return real_PyGILState_Ensure();
}
void PyEval_RestoreThread(PyThreadState* t) {
    REAL(PyEval_RestoreThread);
    count(E_PyEval_RestoreThread, __builtin_return_address(0));
    real_PyEval_RestoreThread(t);
}
void PyEval_AcquireThread(PyThreadState* t) {
    REAL(PyEval_AcquireThread);
    count(E_PyEval_AcquireThread, __builtin_return_address(0));
    real_PyEval_AcquireThread(t);
}

/* ---- attribute writes (reported apart, not a crossing of the totals) ---- */
int PyObject_SetAttr(PyObject* o, PyObject* n, PyObject* v) {
    REAL(PyObject_SetAttr);
    count(E_PyObject_SetAttr, __builtin_return_address(0));
    return real_PyObject_SetAttr(o, n, v);
}
int PyObject_SetAttrString(PyObject* o, const char* n, PyObject* v) {
    REAL(PyObject_SetAttrString);
    count(E_PyObject_SetAttrString, __builtin_return_address(0));
    return real_PyObject_SetAttrString(o, n, v);
}

/* ---- the process's side ---- */
static int find_segments(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    const char* want = data;
    if (!info->dlpi_name || !strstr(info->dlpi_name, want)) return 0;
    int n = 0;
    for (int i = 0; i < info->dlpi_phnum && n < MAX_SEGMENTS; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        seg_lo[n] = info->dlpi_addr + ph->p_vaddr;
        seg_hi[n] = seg_lo[n] + ph->p_memsz;
        n++;
    }
    strncpy(module_path, info->dlpi_name, sizeof module_path - 1);
    __atomic_store_n(&n_segments, n, __ATOMIC_RELEASE);
    return 1;
}

/* Zeroes the counters; the first call finds the extension. Returns the number
 * of its loaded segments (0: not loaded, nothing is counted). */
int crossings_reset(void) {
    if (__atomic_load_n(&n_segments, __ATOMIC_ACQUIRE) == 0) {
        const char* want = getenv("CROSSINGS_MODULE");
        dl_iterate_phdr(find_segments, (void*)(want && *want ? want : "_veskarim."));
    }
    for (int i = 0; i < N_ENTRIES; i++) __atomic_store_n(&counts[i], 0, __ATOMIC_RELAXED);
    return n_segments;
}

int crossings_count(void) { return N_ENTRIES; }
const char* crossings_name(int i) { return i >= 0 && i < N_ENTRIES ? names[i] : NULL; }
/* 0 attribute read, 1 call, 2 GIL take, 3 attribute write. */
int crossings_kind(int i) { return i >= 0 && i < N_ENTRIES ? kinds[i] : -1; }
unsigned long long crossings_value(int i) {
    return i >= 0 && i < N_ENTRIES ? __atomic_load_n(&counts[i], __ATOMIC_RELAXED) : 0;
}
const char* crossings_module(void) { return module_path; }
