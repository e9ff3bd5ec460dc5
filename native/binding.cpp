// binding.cpp - what binding.h leaves out of the entry: the binding error
// messages, built apart from the entry so that its path stays short.
#include "binding.h"

namespace summarizer {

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
    PyTypeObject *expected =
        parameter.exact_type == ExactType::list ? &PyList_Type : &PyUnicode_Type;
    PyTypeObject *received = Py_TYPE(value);
    const bool subclass = PyType_IsSubtype(received, expected) != 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 PyUnicode_AsUTF8(*parameter.name), expected->tp_name, received->tp_name,
                 subclass ? ". " : "", subclass ? texts.subclass_note : texts.empty);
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
