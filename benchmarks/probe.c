/* probe.c - what the module benchmark measures with, beside the clock: a
 * region that callgrind counts alone, and a count of the host's allocator
 * calls.  Benchmark code, built by bench_module.py; not part of the package. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Calls `fn` with no arguments.  The benchmark runs callgrind with
 * --toggle-collect and --dump-after naming this function, so that each call
 * is counted alone and dumped when it returns: keep it out of line, under
 * this name. */
__attribute__((noinline)) PyObject *probe_region(PyObject *fn) { return PyObject_CallNoArgs(fn); }

static PyObject *region(PyObject *self, PyObject *fn) {
    (void)self;
    return probe_region(fn);
}

/* Allocator calls: malloc, calloc and realloc in the host's three domains
 * (raw, mem, object), each counted once however the domains call one
 * another.  Reuse of a free-listed object is no allocator call. */
static PyMemAllocatorEx wrapped[3];
static Py_ssize_t calls;
static int depth;

static void *count_malloc(void *ctx, size_t size) {
    PyMemAllocatorEx *inner = ctx;
    calls += depth == 0;
    ++depth;
    void *p = inner->malloc(inner->ctx, size);
    --depth;
    return p;
}

static void *count_calloc(void *ctx, size_t count, size_t size) {
    PyMemAllocatorEx *inner = ctx;
    calls += depth == 0;
    ++depth;
    void *p = inner->calloc(inner->ctx, count, size);
    --depth;
    return p;
}

static void *count_realloc(void *ctx, void *ptr, size_t size) {
    PyMemAllocatorEx *inner = ctx;
    calls += depth == 0;
    ++depth;
    void *p = inner->realloc(inner->ctx, ptr, size);
    --depth;
    return p;
}

static void count_free(void *ctx, void *ptr) {
    PyMemAllocatorEx *inner = ctx;
    ++depth;
    inner->free(inner->ctx, ptr);
    --depth;
}

/* Calls `fn` with no arguments and returns the number of allocator calls
 * made meanwhile; what `fn` returns is dropped. */
static PyObject *allocations(PyObject *self, PyObject *fn) {
    (void)self;
    static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                    PYMEM_DOMAIN_OBJ};
    for (int d = 0; d < 3; ++d) {
        PyMem_GetAllocator(domains[d], &wrapped[d]);
        PyMemAllocatorEx hook = {&wrapped[d], count_malloc, count_calloc, count_realloc, count_free};
        PyMem_SetAllocator(domains[d], &hook);
    }
    calls = 0;
    PyObject *result = PyObject_CallNoArgs(fn);
    const Py_ssize_t counted = calls;
    for (int d = 0; d < 3; ++d) PyMem_SetAllocator(domains[d], &wrapped[d]);
    if (result == NULL) return NULL;
    Py_DECREF(result);
    return PyLong_FromSsize_t(counted);
}

static PyMethodDef probe_methods[] = {
    {"region", region, METH_O, "Calls fn(): the region callgrind counts."},
    {"allocations", allocations, METH_O, "Calls fn() and returns its allocator calls."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

PyMODINIT_FUNC PyInit_probe(void) { return PyModule_Create(&probe_module); }
