// compat.h - every difference between the host versions the module supports
// (CPython 3.10 to 3.13) is settled here.  Backports carry the host's own
// names and are guarded by the version that added the API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030A0000
#error "orvantel.summarizer needs the headers of CPython 3.10 or later"
#endif

// A function kept out of its callers, so that its stack frame is not part
// of theirs.
#if defined(_MSC_VER)
#define SUMMARIZER_NOINLINE __declspec(noinline)
#else
#define SUMMARIZER_NOINLINE __attribute__((noinline))
#endif

#define SUMMARIZER_PY311_PLUS (PY_VERSION_HEX >= 0x030B0000)
#define SUMMARIZER_PY312_PLUS (PY_VERSION_HEX >= 0x030C0000)
#define SUMMARIZER_PY313_PLUS (PY_VERSION_HEX >= 0x030D0000)

#if !SUMMARIZER_PY312_PLUS
// Member types and flags moved into Python.h, with a Py_ prefix, in 3.12.
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

// Slots of the module definition that state what the module supports beyond
// one interpreter under one GIL.  Its state is process-wide: it cannot serve
// a second interpreter (the slot came in 3.12), let alone one with a GIL of
// its own, and it relies on the GIL (the slot came in 3.13).
#if SUMMARIZER_PY313_PLUS
#define SUMMARIZER_MODULE_SUPPORT_SLOTS                                         \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif SUMMARIZER_PY312_PLUS
#define SUMMARIZER_MODULE_SUPPORT_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define SUMMARIZER_MODULE_SUPPORT_SLOTS
#endif

#if !SUMMARIZER_PY312_PLUS
// Added in 3.12: the pending exception as one object, traceback attached.
static inline PyObject *PyErr_GetRaisedException(void) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == NULL) return NULL;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != NULL) {
        // Normalisation leaves a real exception instance, which takes any
        // traceback object; this cannot fail.
        (void)PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
}

// Added in 3.12: steals `exc`, which may be null.
static inline void PyErr_SetRaisedException(PyObject *exc) {
    if (exc == NULL) {
        PyErr_Clear();
        return;
    }
    PyObject *type = (PyObject *)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

#if !SUMMARIZER_PY313_PLUS
// Added in 3.13: like PyObject_GetAttr, but a missing attribute (an
// AttributeError or a subclass of it) is 0 without an exception.
static inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result != NULL) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Added in 3.13: PyImport_AddModule returning a strong reference.
static inline PyObject *PyImport_AddModuleRef(const char *name) {
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
}
#endif

// The innermost entry of the thread's stack of handled exceptions (a running
// generator has an entry of its own), read and written exactly.  The host's
// PyErr_GetExcInfo and PyErr_GetHandledException walk down to the nearest
// entry that holds an exception while their setters write the innermost one,
// so a state saved and put back with them can move a caller's exception into
// a generator's empty entry.  No public function reads the innermost entry
// alone; the thread state's `exc_info` is the public field that holds it.
// 3.11 and later keep the exception only: there the type and traceback read
// as null and are dropped when written.

// Reads the entry as new references, each possibly null.
static inline void summarizer_handled_get(PyObject **type, PyObject **value, PyObject **traceback) {
    PyThreadState *tstate = PyThreadState_Get();
#if SUMMARIZER_PY311_PLUS
    *type = NULL;
    *value = Py_XNewRef(tstate->exc_info->exc_value);
    *traceback = NULL;
#else
    *type = Py_XNewRef(tstate->exc_info->exc_type);
    *value = Py_XNewRef(tstate->exc_info->exc_value);
    *traceback = Py_XNewRef(tstate->exc_info->exc_traceback);
#endif
}

// Makes the entry hold the given state; steals the three references.
static inline void summarizer_handled_set(PyObject *type, PyObject *value, PyObject *traceback) {
#if SUMMARIZER_PY311_PLUS
    PyErr_SetHandledException(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
#else
    PyErr_SetExcInfo(type, value, traceback);
#endif
}

// What the functions' code objects run, which the module itself never does
// (the functions' work is its own): their instructions, the line table
// that maps them to the source and the stack they take; 0, or -1 with an
// exception set.  3.10 refuses to run an empty instruction array
// (SystemError "unknown opcode"), so there all stays empty; 3.11 and later
// run past the end of one.  From 3.11 on they are those of the host's own
// empty code objects (PyCode_NewEmpty's), which raise AssertionError at the
// code's first line.  They are read as attributes: the code object's fields
// are the host's to change.
static inline int summarizer_idle_code(PyObject **instructions, PyObject **linetable,
                                       int *stacksize) {
#if SUMMARIZER_PY311_PLUS
    PyObject *host_empty = (PyObject *)PyCode_NewEmpty("", "", 0);
    if (host_empty == NULL) return -1;
    PyObject *size = PyObject_GetAttrString(host_empty, "co_stacksize");
    *stacksize = size != NULL ? (int)PyLong_AsLong(size) : -1;
    Py_XDECREF(size);
    *instructions = *stacksize < 0 ? NULL : PyObject_GetAttrString(host_empty, "co_code");
    *linetable = *instructions == NULL ? NULL : PyObject_GetAttrString(host_empty, "co_linetable");
    Py_DECREF(host_empty);
    if (*linetable == NULL) {
        Py_CLEAR(*instructions);
        return -1;
    }
#else
    *stacksize = 0;
    *instructions = PyBytes_FromStringAndSize(NULL, 0);
    if (*instructions == NULL) return -1;
    *linetable = Py_NewRef(*instructions);
#endif
    return 0;
}

// A code object of the given instructions, without constants, names, free
// or cell variables and exception handlers.  The constructor took a
// qualified name and an exception table from 3.11 on and moved under the
// unstable prefix in 3.12.  `nlocals` is derived from `varnames` by 3.11
// and later.
static inline PyCodeObject *summarizer_code_new(int argcount, int nlocals, int stacksize, int flags,
                                                PyObject *instructions, PyObject *linetable,
                                                PyObject *empty_bytes, PyObject *empty_tuple,
                                                PyObject *varnames, PyObject *filename,
                                                PyObject *name, int firstlineno) {
#if SUMMARIZER_PY312_PLUS
    return PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, stacksize, flags, instructions, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, name, firstlineno, linetable, empty_bytes);
#elif SUMMARIZER_PY311_PLUS
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, stacksize, flags, instructions,
                                     empty_tuple, empty_tuple, varnames, empty_tuple, empty_tuple,
                                     filename, name, name, firstlineno, linetable, empty_bytes);
#else
    (void)empty_bytes;  // no exception table before 3.11
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, stacksize, flags, instructions,
                                     empty_tuple, empty_tuple, varnames, empty_tuple, empty_tuple,
                                     filename, name, firstlineno, linetable);
#endif
}
