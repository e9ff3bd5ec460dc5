// binding.cpp - what binding.h leaves out of the entry: the binding error
// messages, and traceback entries.
#include "binding.h"

namespace summarizer {

// ---------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------

namespace {

// Adds an entry with a frame of `code` to the exception `exc`, which was set
// aside (a reference that is stolen), and puts it back pending.  Making the
// frame looks things up, which must not mistake the exception for its own.
// A frame that never ran reports its code object's first line, which is the
// entry's line.
void add_entry(PyObject *exc, PyCodeObject *code, PyObject *globals) {
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame == nullptr) {
        Py_XDECREF(exc);  // the new error replaces the pending one
        return;
    }
    PyErr_SetRaisedException(exc);
    (void)PyTraceBack_Here(frame);  // on failure its own error is pending
    Py_DECREF(frame);
}

}  // namespace

void add_traceback(const char *traceback_name, int line, PyObject *globals) {
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(SUMMARIZER_SOURCE_PATH, traceback_name, line);
    if (code == nullptr) {
        Py_XDECREF(exc);
        return;
    }
    add_entry(exc, code, globals);
    Py_DECREF(code);
}

// A body's entries reuse the code object of their line, made on first use.
ref add_function_traceback(const FunctionDescription &function, PyObject *globals, int line) {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject **kept = line > 0 && line < kept_entry_lines ? &M.entry_codes[line] : nullptr;
    PyObject *code = kept != nullptr ? *kept : nullptr;
    if (code == nullptr) {
        code = reinterpret_cast<PyObject *>(
            PyCode_NewEmpty(SUMMARIZER_SOURCE_PATH, function.traceback_name, line));
        if (code == nullptr) {
            Py_XDECREF(exc);
            return {};
        }
        if (kept != nullptr) *kept = code;  // kept for the rest of the process
    }
    add_entry(exc, reinterpret_cast<PyCodeObject *>(code), globals);
    if (kept == nullptr) Py_DECREF(code);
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

}  // namespace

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
    return add_function_traceback(function, function_globals(self), function.line).release();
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

void raise_keywords_not_strings(const FunctionDescription &function) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_of(function));
}

void raise_keyword_error(const FunctionDescription &function, PyObject *key, bool twice) {
    if (twice) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     name_of(function), key);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     name_of(function), key);
    }
}

}  // namespace summarizer
