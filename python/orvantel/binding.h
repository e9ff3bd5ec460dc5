// binding.h - the one entry routine of every function: it binds a call's
// arguments to the description's parameters, runs the exact-type tests and
// then the body.  A call by position alone binds here, straight from the
// argument vector; keywords and failures go to binding.cpp.
#pragma once

#include "state.h"

namespace summarizer {

// Binds a call that has keyword arguments into `bound`, one borrowed
// reference per parameter.  On a count or keyword error raises TypeError and
// returns false; the caller adds the traceback entry.
bool bind_keywords(const FunctionDescription &function, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, PyObject **bound);

// TypeError for a positional count that binding cannot accept.
void raise_count_error(const FunctionDescription &function, Py_ssize_t given, bool too_many);

// Adds the entry of a count or keyword error at the definition line of the
// function object `self`; returns null.
PyObject *binding_failed(const FunctionDescription &function, PyObject *self);

// TypeError for a failed exact-type test; no traceback entry.
void raise_argument_type_error(const Parameter &parameter, PyObject *value);

inline bool passes(Exact exact, PyObject *value) {
    switch (exact) {
    case Exact::list: return PyList_CheckExact(value);
    case Exact::str: return PyUnicode_CheckExact(value);
    case Exact::none: break;
    }
    return true;
}

template <const FunctionDescription &F>
PyObject *entry(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject *bound[max_parameters];
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (n < F.nrequired || n > F.nparams) {
            raise_count_error(F, n, n > F.nparams);
            return binding_failed(F, self);
        }
        for (Py_ssize_t p = 0; p < F.nparams; ++p) bound[p] = p < n ? args[p] : Py_None;
    } else if (!bind_keywords(F, args, n, kwnames, bound)) {
        return binding_failed(F, self);
    }
    for (Py_ssize_t p = 0; p < F.nparams; ++p) {
        if (!passes(F.params[p].exact, bound[p])) {
            raise_argument_type_error(F.params[p], bound[p]);
            return nullptr;
        }
    }

    const Call this_call{F, function_globals(self)};
    if (!F.calls_back) return F.body(this_call, bound).release();
    // A cycle of calls that passes through no Python frame (a partial of one
    // function standing in for another, say) must end in RecursionError, not
    // in a stack overflow.  A call refused here adds no traceback entry: its
    // body never began.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = F.body(this_call, bound).release();
    Py_LeaveRecursiveCall();
    return result;
}

} // namespace summarizer
