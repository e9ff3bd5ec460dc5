// binding.cpp - what lies between a call and a body besides the fast path of
// binding.h: keyword arguments, the binding error messages, and traceback
// entries.
#include "binding.h"

namespace summarizer {

// ---------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------

// The code object and frame are made with the exception set aside: both
// constructors look things up, and must not mistake it for their own.  A
// frame that never ran reports its code object's first line, which is the
// entry's line.
void add_traceback(const char *traceback_name, int line, PyObject *globals) {
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(SUMMARIZER_SOURCE_PATH, traceback_name, line);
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

ref Call::fail(int line) const {
    add_traceback(function.traceback_name, line, globals);
    return {};
}

// ---------------------------------------------------------------------------
// Error messages (cold)
// ---------------------------------------------------------------------------

namespace {

// The function's name for messages.  The names are ASCII texts of the
// module's table, whose characters the host hands out without converting.
const char *name_of(const FunctionDescription &function) {
    return PyUnicode_AsUTF8(*function.name);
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

// The first parameter from `first` to before `end` that `key` names: its
// position, `end` when none does, -1 on an error.
Py_ssize_t find_parameter(const FunctionDescription &function, PyObject *key, Py_ssize_t first,
                          Py_ssize_t end) {
    for (Py_ssize_t p = first; p < end; ++p) {
        const int matches = keyword_matches(key, *function.params[p].name);
        if (matches < 0) return -1;
        if (matches) return p;
    }
    return end;
}

} // namespace

void raise_count_error(const FunctionDescription &function, Py_ssize_t given, bool too_many) {
    const char *qualifier = "exactly";
    Py_ssize_t expected = function.nparams;
    if (function.nrequired != function.nparams) {
        if (too_many) {
            qualifier = "at most";
        } else {
            qualifier = "at least";
            expected = function.nrequired;
        }
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name_of(function), qualifier, expected, expected == 1 ? "" : "s", given);
}

PyObject *binding_failed(const FunctionDescription &function, PyObject *self) {
    return Call{function, function_globals(self)}.fail(function.line).release();
}

void raise_argument_type_error(const Parameter &parameter, PyObject *value) {
    PyTypeObject *expected = parameter.exact == Exact::list ? &PyList_Type : &PyUnicode_Type;
    PyTypeObject *received = Py_TYPE(value);
    const bool subclass = PyType_IsSubtype(received, expected) != 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 PyUnicode_AsUTF8(*parameter.name), expected->tp_name, received->tp_name,
                 subclass ? ". " : "", subclass ? T.subclass_note : T.empty);
}

// ---------------------------------------------------------------------------
// Keyword arguments
// ---------------------------------------------------------------------------

bool bind_keywords(const FunctionDescription &function, PyObject *const *args, Py_ssize_t n,
                   PyObject *kwnames, PyObject **bound) {
    if (n > function.nparams) {
        raise_count_error(function, n, true);
        return false;
    }
    for (Py_ssize_t p = 0; p < function.nparams; ++p) bound[p] = p < n ? args[p] : nullptr;

    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_of(function));
            return false;
        }
        Py_ssize_t found = find_parameter(function, key, n, function.nparams);
        if (found < 0) return false;
        if (found < function.nparams && bound[found] == nullptr) {
            bound[found] = args[n + k];
            continue;
        }
        // Named twice by keyword (from a C caller), or by position already.
        bool twice = found < function.nparams;
        if (!twice) {
            const Py_ssize_t earlier = find_parameter(function, key, 0, n);
            if (earlier < 0) return false;
            twice = earlier < n;
        }
        if (twice) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         name_of(function), key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         name_of(function), key);
        }
        return false;
    }

    for (Py_ssize_t p = function.nrequired; p < function.nparams; ++p) {
        if (bound[p] == nullptr) bound[p] = Py_None;  // the one default there is
    }
    for (Py_ssize_t p = n; p < function.nrequired; ++p) {
        if (bound[p] == nullptr) {
            raise_count_error(function, p, false);
            return false;
        }
    }
    return true;
}

} // namespace summarizer
