// binding.h - the binding step shared by the three functions.
#pragma once

#include "state.h"

namespace summarizer {

// What binding needs to know of one function.  Every parameter may be given
// by position or keyword; the first `nrequired` are required, the rest
// default to None.
struct Signature {
    const char *name;              // the name used in messages
    Py_ssize_t nparams;
    Py_ssize_t nrequired;
    PyObject **params[3];          // the interned parameter names
    const char *traceback_name;
    int line;                      // the function's definition line
};

// Binds a vectorcall's arguments into `out` (borrowed references, one per
// parameter).  On a count or keyword error raises TypeError with a traceback
// entry at the definition line and returns false.
bool bind_arguments(const Signature &sig, PyObject *callable, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames, PyObject **out);

// TypeError for a failed exact-type test; no traceback entry.
void raise_argument_type_error(const char *param, PyTypeObject *expected, PyObject *value);

} // namespace summarizer
