// binding.cpp - from a host call to a function body: binding the positional
// and keyword arguments to parameters, the binding error messages, and
// traceback entries.
#include "binding.h"

namespace summarizer {

// ---------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------

void add_traceback(const char *traceback_name, int line, PyObject *globals) {
    // The code object and frame are made with the exception set aside: both
    // constructors look things up, and must not mistake it for their own.
    // A frame that never ran reports its code object's first line, which is
    // the entry's line.
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(source_path_c, traceback_name, line);
    if (code == nullptr) {
        Py_XDECREF(exc);  // the new error replaces the pending one
        return;
    }
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) {
        Py_XDECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    (void)PyTraceBack_Here(frame);  // on failure its own error is pending
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// Error messages (cold)
// ---------------------------------------------------------------------------

namespace {

void raise_count_error(const Signature &sig, Py_ssize_t given, bool too_many) {
    const char *qualifier = "exactly";
    Py_ssize_t expected = sig.nparams;
    if (sig.nrequired != sig.nparams) {
        if (too_many) {
            qualifier = "at most";
        } else {
            qualifier = "at least";
            expected = sig.nrequired;
        }
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, qualifier, expected, expected == 1 ? "" : "s", given);
}

// True when keyword `key` names the parameter `name` (an interned str); -1 on
// an error from a str subclass's own comparison.
int keyword_matches(PyObject *key, PyObject *name) {
    if (key == name) return 1;
    if (PyUnicode_CheckExact(key)) {
        // Both exact strs: equal only with equal hashes, lengths and characters.
        if (PyObject_Hash(key) != PyObject_Hash(name)) return 0;
        if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
        return PyUnicode_Compare(name, key) == 0;
    }
    return PyObject_RichCompareBool(name, key, Py_EQ);
}

} // namespace

void raise_argument_type_error(const char *param, PyTypeObject *expected, PyObject *value) {
    PyTypeObject *received = Py_TYPE(value);
    bool subclass = PyType_IsSubtype(received, expected) != 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", param,
                 expected->tp_name, received->tp_name, subclass ? ". " : "",
                 subclass ? T.subclass_note : T.empty);
}

// ---------------------------------------------------------------------------
// The binding step
// ---------------------------------------------------------------------------

bool bind_arguments(const Signature &sig, PyObject *callable, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames, PyObject **out) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    if (nkw == 0) {
        // The common case: straight from the vector, nothing allocated.
        if (n < sig.nrequired || n > sig.nparams) {
            raise_count_error(sig, n, n > sig.nparams);
            goto fail;
        }
        for (Py_ssize_t p = 0; p < sig.nparams; ++p) out[p] = p < n ? args[p] : Py_None;
        return true;
    }

    if (n > sig.nparams) {
        raise_count_error(sig, n, true);
        goto fail;
    }
    for (Py_ssize_t p = 0; p < sig.nparams; ++p) out[p] = p < n ? args[p] : nullptr;

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            goto fail;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t p = n; p < sig.nparams && found < 0; ++p) {
            int m = keyword_matches(key, *sig.params[p]);
            if (m < 0) goto fail;
            if (m) found = p;
        }
        if (found >= 0 && out[found] == nullptr) {
            out[found] = args[n + k];
            continue;
        }
        // Named by position already, or (from a C caller) twice by keyword.
        for (Py_ssize_t p = 0; p < n && found < 0; ++p) {
            int m = keyword_matches(key, *sig.params[p]);
            if (m < 0) goto fail;
            if (m) found = p;
        }
        if (found >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
        }
        goto fail;
    }

    for (Py_ssize_t p = sig.nrequired; p < sig.nparams; ++p) {
        if (out[p] == nullptr) out[p] = Py_None;  // the one default there is
    }
    for (Py_ssize_t p = n; p < sig.nrequired; ++p) {
        if (out[p] == nullptr) {
            raise_count_error(sig, p, false);
            goto fail;
        }
    }
    return true;

fail:
    add_traceback(sig.traceback_name, sig.line, function_globals(callable));
    return false;
}

} // namespace summarizer
