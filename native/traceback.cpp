// traceback.cpp - traceback entries.  Each is a frame of an empty code object
// that names the module source, the function and the line, added to the
// pending exception's traceback.
#include "state.h"

namespace summarizer {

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
    PyObject **kept = line > 0 && line < kept_entry_lines ? &process.entry_codes[line] : nullptr;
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

}  // namespace summarizer
