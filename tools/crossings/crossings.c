/* Crossing counter: how often the extension reaches into host objects.
 *
 * Loaded into a Python process (ctypes), this library points the extension's
 * own references to the CPython C-API entry points through which native code
 * reads a host object's attributes, calls a host callable and takes the GIL at
 * counting functions of its own: crossings_reset() rewrites those slots of the
 * extension's global offset table (its PLT and GOT entries), and each counting
 * function adds one and forwards to the interpreter's function. Only the
 * extension's table is changed, so only its calls are counted: the
 * interpreter's own, NumPy's and every other library's go straight to the
 * interpreter. The extension's -Wl,--wrap shims call the real functions
 * through the same slots, so their calls are counted too.
 *
 * This works whether the interpreter links libpython as a shared library or
 * statically (a preloaded definition would not: an executable's own
 * definitions come before any preloaded library's).
 *
 *     lib = ctypes.CDLL(path)
 *     lib.crossings_reset()     # the first call patches the extension (already
 *                               # imported); every call zeroes the counters
 *     lib.crossings_value(i), lib.crossings_name(i) for i < lib.crossings_count()
 *
 * The extension is the loaded object whose file name contains CROSSINGS_MODULE
 * ("_veskarim." unless the environment sets it).
 *
 * Only entry points the extension imports are patched; the others are listed so
 * one build serves several CPython versions. Inline API helpers count as the
 * exported function they call (PyObject_CallMethodNoArgs is
 * PyObject_VectorcallMethod ...). Dict, list, item, number and comparison calls
 * are not counted, nor are NumPy's C-API calls (a table of function pointers).
 *
 * Build: cc -O2 -shared -fPIC -o libcrossings.so crossings.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef void PyObject; /* opaque here: nothing is read through it */
typedef void PyThreadState;

/* The counted entry points, by kind. */
enum {
    K_ATTR_READ,
    K_CALL,
    K_GIL,
    K_ATTR_WRITE,
};

#define ENTRIES(X)                           \
    X(PyObject_GetAttr, K_ATTR_READ)         \
    X(PyObject_GetAttrString, K_ATTR_READ)   \
    X(PyObject_HasAttr, K_ATTR_READ)         \
    X(PyObject_HasAttrString, K_ATTR_READ)   \
    X(_PyObject_LookupAttr, K_ATTR_READ)     \
    X(PyObject_GetOptionalAttr, K_ATTR_READ) \
    X(PyObject_Call, K_CALL)                 \
    X(PyObject_CallObject, K_CALL)           \
    X(PyObject_CallNoArgs, K_CALL)           \
    X(PyObject_CallOneArg, K_CALL)           \
    X(PyObject_Vectorcall, K_CALL)           \
    X(PyObject_VectorcallDict, K_CALL)       \
    X(PyObject_VectorcallMethod, K_CALL)     \
    X(PyObject_CallFunctionObjArgs, K_CALL)  \
    X(PyObject_CallMethodObjArgs, K_CALL)    \
    X(PyGILState_Ensure, K_GIL)              \
    X(PyEval_RestoreThread, K_GIL)           \
    X(PyEval_AcquireThread, K_GIL)           \
    X(PyObject_SetAttr, K_ATTR_WRITE)        \
    X(PyObject_SetAttrString, K_ATTR_WRITE)

#define AS_ENUM(name, kind) E_##name,
enum { ENTRIES(AS_ENUM) N_ENTRIES };
#define AS_NAME(name, kind) #name,
static const char* const names[N_ENTRIES] = {ENTRIES(AS_NAME)};
#define AS_KIND(name, kind) kind,
static const int kinds[N_ENTRIES] = {ENTRIES(AS_KIND)};

static unsigned long long counts[N_ENTRIES];
/* The interpreter's functions, looked up when the extension is patched. */
static void* real[N_ENTRIES];

#define BUMP(name) __atomic_fetch_add(&counts[E_##name], 1, __ATOMIC_RELAXED)
/* The interpreter's <name>, with the type of the counting function c_<name>. */
#define REAL(name) ((__typeof__(&c_##name))real[E_##name])

/* ---- names: which attributes are read and which methods called by name ----
 * A small table keyed by the name's text; the counting functions that see a
 * name (all run with the GIL held) add one to its row. */
#define NAME_ROWS 4096
#define NAME_LEN 64
static struct {
    char text[NAME_LEN];
    unsigned char kind; /* 0 attribute read, 1 method call */
    unsigned long long count;
} rows[NAME_ROWS];
static int name_lock;
static void* unicode_utf8; /* PyUnicode_AsUTF8AndSize */
static void* clear_error;  /* PyErr_Clear */

static void tally(const char* text, unsigned char kind) {
    if (!text || !*text) return;
    uint64_t h = 1469598103934665603ull ^ kind;
    for (const char* c = text; *c && c - text < NAME_LEN - 1; c++) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    while (__atomic_exchange_n(&name_lock, 1, __ATOMIC_ACQUIRE)) {
    }
    for (size_t k = 0; k < NAME_ROWS; k++) {
        size_t i = (h + k) % NAME_ROWS;
        if (!rows[i].text[0]) {
            strncpy(rows[i].text, text, NAME_LEN - 1);
            rows[i].kind = kind;
        }
        if (rows[i].kind == kind && strncmp(rows[i].text, text, NAME_LEN - 1) == 0) {
            rows[i].count++;
            break;
        }
    }
    __atomic_store_n(&name_lock, 0, __ATOMIC_RELEASE);
}

/* The text of a str name object; NULL for anything else, whose error is
 * dropped (the call it names raises its own). */
static const char* text_of(PyObject* name) {
    if (!name || !unicode_utf8 || !clear_error) return NULL;
    const char* text = ((const char* (*)(PyObject*, void*))unicode_utf8)(name, NULL);
    if (!text) ((void (*)(void))clear_error)();
    return text;
}

/* ---- attribute reads ---- */
static PyObject* c_PyObject_GetAttr(PyObject* o, PyObject* n) {
    BUMP(PyObject_GetAttr);
    tally(text_of(n), 0);
    return REAL(PyObject_GetAttr)(o, n);
}
static PyObject* c_PyObject_GetAttrString(PyObject* o, const char* n) {
    BUMP(PyObject_GetAttrString);
    tally(n, 0);
    return REAL(PyObject_GetAttrString)(o, n);
}
static int c_PyObject_HasAttr(PyObject* o, PyObject* n) {
    BUMP(PyObject_HasAttr);
    tally(text_of(n), 0);
    return REAL(PyObject_HasAttr)(o, n);
}
static int c_PyObject_HasAttrString(PyObject* o, const char* n) {
    BUMP(PyObject_HasAttrString);
    tally(n, 0);
    return REAL(PyObject_HasAttrString)(o, n);
}
static int c__PyObject_LookupAttr(PyObject* o, PyObject* n, PyObject** out) {
    BUMP(_PyObject_LookupAttr);
    tally(text_of(n), 0);
    return REAL(_PyObject_LookupAttr)(o, n, out);
}
static int c_PyObject_GetOptionalAttr(PyObject* o, PyObject* n, PyObject** out) {
    BUMP(PyObject_GetOptionalAttr);
    tally(text_of(n), 0);
    return REAL(PyObject_GetOptionalAttr)(o, n, out);
}

/* ---- calls ---- */
static PyObject* c_PyObject_Call(PyObject* f, PyObject* a, PyObject* k) {
    BUMP(PyObject_Call);
    return REAL(PyObject_Call)(f, a, k);
}
static PyObject* c_PyObject_CallObject(PyObject* f, PyObject* a) {
    BUMP(PyObject_CallObject);
    return REAL(PyObject_CallObject)(f, a);
}
static PyObject* c_PyObject_CallNoArgs(PyObject* f) {
    BUMP(PyObject_CallNoArgs);
    return REAL(PyObject_CallNoArgs)(f);
}
static PyObject* c_PyObject_CallOneArg(PyObject* f, PyObject* a) {
    BUMP(PyObject_CallOneArg);
    return REAL(PyObject_CallOneArg)(f, a);
}
static PyObject* c_PyObject_Vectorcall(PyObject* f, PyObject* const* a, size_t n, PyObject* kw) {
    BUMP(PyObject_Vectorcall);
    return REAL(PyObject_Vectorcall)(f, a, n, kw);
}
static PyObject* c_PyObject_VectorcallDict(PyObject* f, PyObject* const* a, size_t n, PyObject* kw) {
    BUMP(PyObject_VectorcallDict);
    return REAL(PyObject_VectorcallDict)(f, a, n, kw);
}
static PyObject* c_PyObject_VectorcallMethod(PyObject* name, PyObject* const* a, size_t n, PyObject* kw) {
    BUMP(PyObject_VectorcallMethod);
    tally(text_of(name), 1);
    return REAL(PyObject_VectorcallMethod)(name, a, n, kw);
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
static PyObject* c_PyObject_CallFunctionObjArgs(PyObject* f, ...) {
    BUMP(PyObject_CallFunctionObjArgs);
    PyObject* args[MAX_ARGS];
    va_list ap;
    va_start(ap, f);
    size_t n = collect(args, ap);
    va_end(ap);
    return REAL(PyObject_Vectorcall)(f, args, n, NULL);
}
static PyObject* c_PyObject_CallMethodObjArgs(PyObject* o, PyObject* name, ...) {
    BUMP(PyObject_CallMethodObjArgs);
    tally(text_of(name), 1);
    PyObject* args[MAX_ARGS + 1];
    va_list ap;
    va_start(ap, name);
    args[0] = o;
    size_t n = collect(args + 1, ap);
    va_end(ap);
    return REAL(PyObject_VectorcallMethod)(name, args, n + 1, NULL);
}

/* ---- GIL takes ---- */
static int c_PyGILState_Ensure(void) {
    BUMP(PyGILState_Ensure);
    return REAL(PyGILState_Ensure)();
}
static void c_PyEval_RestoreThread(PyThreadState* t) {
    BUMP(PyEval_RestoreThread);
    REAL(PyEval_RestoreThread)(t);
}
static void c_PyEval_AcquireThread(PyThreadState* t) {
    BUMP(PyEval_AcquireThread);
    REAL(PyEval_AcquireThread)(t);
}

/* ---- attribute writes (reported apart, not a crossing of the totals) ---- */
static int c_PyObject_SetAttr(PyObject* o, PyObject* n, PyObject* v) {
    BUMP(PyObject_SetAttr);
    return REAL(PyObject_SetAttr)(o, n, v);
}
static int c_PyObject_SetAttrString(PyObject* o, const char* n, PyObject* v) {
    BUMP(PyObject_SetAttrString);
    return REAL(PyObject_SetAttrString)(o, n, v);
}

#define AS_COUNTER(name, kind) (void*)c_##name,
static void* const counters[N_ENTRIES] = {ENTRIES(AS_COUNTER)};

/* ---- patching the extension's table ---- */
#if defined(__x86_64__)
#define JUMP_SLOT R_X86_64_JUMP_SLOT
#define GLOB_DAT R_X86_64_GLOB_DAT
#elif defined(__aarch64__)
#define JUMP_SLOT R_AARCH64_JUMP_SLOT
#define GLOB_DAT R_AARCH64_GLOB_DAT
#endif

static int patched = -1; /* slots rewritten; -1 until the extension is found */
static char module_path[4096];

static int entry_of(const char* name) {
    for (int i = 0; i < N_ENTRIES; i++)
        if (strcmp(names[i], name) == 0) return i;
    return -1;
}

#ifdef JUMP_SLOT
/* Rewrites the slots of the symbol relocations in [rel, rel + size) that name a counted entry point. */
static int patch_relocs(const struct dl_phdr_info* info, const ElfW(Rela)* rel, size_t size, const ElfW(Sym)* symtab,
                        const char* strtab, uintptr_t relro_lo, uintptr_t relro_hi) {
    long page = sysconf(_SC_PAGESIZE);
    int n = 0;
    for (size_t k = 0; k < size / sizeof *rel; k++) {
        unsigned long type = ELF64_R_TYPE(rel[k].r_info);
        if (type != JUMP_SLOT && type != GLOB_DAT) continue;
        int i = entry_of(strtab + symtab[ELF64_R_SYM(rel[k].r_info)].st_name);
        if (i < 0 || !real[i]) continue;
        void** slot = (void**)(info->dlpi_addr + rel[k].r_offset);
        void* start = (void*)((uintptr_t)slot & ~(uintptr_t)(page - 1));
        int relro = (uintptr_t)slot >= relro_lo && (uintptr_t)slot < relro_hi;
        if (relro && mprotect(start, (size_t)page, PROT_READ | PROT_WRITE) != 0) continue;
        __atomic_store_n(slot, counters[i], __ATOMIC_RELEASE);
        if (relro) mprotect(start, (size_t)page, PROT_READ); /* read-only again after relocation */
        n++;
    }
    return n;
}
#endif

static int patch_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (!info->dlpi_name || !strstr(info->dlpi_name, (const char*)data)) return 0;
    strncpy(module_path, info->dlpi_name, sizeof module_path - 1);
    patched = 0;
#ifdef JUMP_SLOT
    const ElfW(Dyn)* dyn = NULL;
    uintptr_t relro_lo = 0, relro_hi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_DYNAMIC) dyn = (const ElfW(Dyn)*)(info->dlpi_addr + ph->p_vaddr);
        if (ph->p_type == PT_GNU_RELRO) {
            relro_lo = info->dlpi_addr + ph->p_vaddr;
            relro_hi = relro_lo + ph->p_memsz;
        }
    }
    if (!dyn) return 1;
    /* The loader relocates these addresses in place on most systems; an
     * address below the object's base is still relative to it. */
#define AT(v) ((v) < info->dlpi_addr ? info->dlpi_addr + (v) : (v))
    const ElfW(Sym)* symtab = NULL;
    const char* strtab = NULL;
    const ElfW(Rela)*jmprel = NULL, *rela = NULL;
    size_t pltrelsz = 0, relasz = 0;
    long pltrel = DT_RELA;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = (const ElfW(Sym)*)AT(d->d_un.d_ptr); break;
        case DT_STRTAB: strtab = (const char*)AT(d->d_un.d_ptr); break;
        case DT_JMPREL: jmprel = (const ElfW(Rela)*)AT(d->d_un.d_ptr); break;
        case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
        case DT_PLTREL: pltrel = (long)d->d_un.d_val; break;
        case DT_RELA: rela = (const ElfW(Rela)*)AT(d->d_un.d_ptr); break;
        case DT_RELASZ: relasz = d->d_un.d_val; break;
        }
    }
#undef AT
    if (!symtab || !strtab || pltrel != DT_RELA) return 1;
    if (jmprel) patched += patch_relocs(info, jmprel, pltrelsz, symtab, strtab, relro_lo, relro_hi);
    if (rela) patched += patch_relocs(info, rela, relasz, symtab, strtab, relro_lo, relro_hi);
#endif
    return 1;
}

/* Zeroes the counters and returns how many of the extension's slots count.
 * Until the extension is patched each call looks for it (it must be loaded by
 * then); 0: not found or nothing to patch, nothing is counted. */
int crossings_reset(void) {
    if (patched <= 0) { /* not found yet (or nothing to patch): look again */
        for (int i = 0; i < N_ENTRIES; i++) real[i] = dlsym(RTLD_DEFAULT, names[i]);
        unicode_utf8 = dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize");
        clear_error = dlsym(RTLD_DEFAULT, "PyErr_Clear");
        const char* want = getenv("CROSSINGS_MODULE");
        dl_iterate_phdr(patch_object, (void*)(want && *want ? want : "_veskarim."));
        if (patched < 0) patched = 0;
    }
    for (int i = 0; i < N_ENTRIES; i++) __atomic_store_n(&counts[i], 0, __ATOMIC_RELAXED);
    while (__atomic_exchange_n(&name_lock, 1, __ATOMIC_ACQUIRE)) {
    }
    memset(rows, 0, sizeof rows);
    __atomic_store_n(&name_lock, 0, __ATOMIC_RELEASE);
    return patched;
}

int crossings_count(void) { return N_ENTRIES; }
const char* crossings_name(int i) { return i >= 0 && i < N_ENTRIES ? names[i] : NULL; }
/* 0 attribute read, 1 call, 2 GIL take, 3 attribute write. */
int crossings_kind(int i) { return i >= 0 && i < N_ENTRIES ? kinds[i] : -1; }
unsigned long long crossings_value(int i) {
    return i >= 0 && i < N_ENTRIES ? __atomic_load_n(&counts[i], __ATOMIC_RELAXED) : 0;
}
const char* crossings_module(void) { return module_path; }

/* The names seen since the last reset: row i (0 <= i < crossings_name_rows()) is
 * empty when its text is "". Kind 0: an attribute read, 1: a method called by name. */
int crossings_name_rows(void) { return NAME_ROWS; }
const char* crossings_name_text(int i) { return i >= 0 && i < NAME_ROWS ? rows[i].text : ""; }
int crossings_name_kind(int i) { return i >= 0 && i < NAME_ROWS ? rows[i].kind : -1; }
unsigned long long crossings_name_count(int i) { return i >= 0 && i < NAME_ROWS ? rows[i].count : 0; }
