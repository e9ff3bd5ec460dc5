// binding.h - the one entry routine of every function: it binds a call's
// arguments to the description's parameters, runs the exact-type tests and
// then the body.  It is made for each description, whose numbers it folds
// in: a call that gives every parameter by position runs straight from the
// argument vector; any other binds in a frame of its own.  The error
// messages are binding.cpp's.
#pragma once

#include "state.h"

namespace summarizer {

// TypeError for a positional count that binding cannot accept.
void raise_count_error(const FunctionDescription &function, Py_ssize_t given, bool too_many);

// Adds the entry of a count or keyword error at the definition line of the
// function object `self`; returns null.
PyObject *binding_failed(const FunctionDescription &function, PyObject *self);

// TypeError for a failed exact-type test; no traceback entry.
void raise_argument_type_error(const Parameter &parameter, PyObject *value);

// TypeErrors of keyword arguments: a name that is not a str; a name that
// names a parameter given already (`twice`), or none.
void raise_keywords_not_strings(const FunctionDescription &function);
void raise_keyword_error(const FunctionDescription &function, PyObject *key, bool twice);

// True when keyword `key` names the parameter `name` (an interned str); -1 on
// an error from a str subclass's own comparison.
inline int keyword_matches(PyObject *key, PyObject *name) {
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
inline Py_ssize_t find_parameter(const FunctionDescription &function, PyObject *key,
                                 Py_ssize_t first, Py_ssize_t end) {
    for (Py_ssize_t p = first; p < end; ++p) {
        const int matches = keyword_matches(key, *function.params[p].name);
        if (matches < 0) return -1;
        if (matches) return p;
    }
    return end;
}

// Binds a call that has keyword arguments into `bound`, one borrowed
// reference per parameter.  On a count or keyword error raises TypeError and
// returns false; the caller adds the traceback entry.
inline bool bind_keywords(const FunctionDescription &function, PyObject *const *args, Py_ssize_t n,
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
            raise_keywords_not_strings(function);
            return false;
        }
        const Py_ssize_t found = find_parameter(function, key, n, function.nparams);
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
        raise_keyword_error(function, key, twice);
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

inline bool passes(ExactType exact_type, PyObject *value) {
    switch (exact_type) {
    case ExactType::list: return PyList_CheckExact(value);
    case ExactType::str: return PyUnicode_CheckExact(value);
    case ExactType::untested: break;
    }
    return true;
}

// Runs a call of F on its bound arguments `values`: the exact-type tests,
// then the body.
template <const FunctionDescription &F>
PyObject *run(PyObject *self, PyObject *const *values) {
    for (Py_ssize_t p = 0; p < F.nparams; ++p) {
        if (!passes(F.params[p].exact_type, values[p])) {
            raise_argument_type_error(F.params[p], values[p]);
            return nullptr;
        }
    }
    const Call this_call{F, function_globals(self)};
    if (!F.calls_back) return F.body(this_call, values).release();
    // A cycle of calls that passes through no Python frame (a partial of one
    // function standing in for another, say) must end in RecursionError, not
    // in a stack overflow.  A call refused here adds no traceback entry: its
    // body never began.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = F.body(this_call, values).release();
    Py_LeaveRecursiveCall();
    return result;
}

// Binds a call that needs a vector of its own (keywords, a default) or
// fails, then runs it.  Kept out of the entry, whose frame stays small on
// the stack of a cycle of calls.
template <const FunctionDescription &F>
SUMMARIZER_NOINLINE PyObject *bind_and_run(PyObject *self, PyObject *const *args, Py_ssize_t n,
                                           PyObject *kwnames) {
    PyObject *bound[max_parameters];
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        if (!bind_keywords(F, args, n, kwnames, bound)) return binding_failed(F, self);
    } else if (n >= F.nrequired && n <= F.nparams) {
        for (Py_ssize_t p = 0; p < F.nparams; ++p) bound[p] = p < n ? args[p] : Py_None;
    } else {
        raise_count_error(F, n, n > F.nparams);
        return binding_failed(F, self);
    }
    return run<F>(self, bound);
}

// The entry of every function object of F: a call that gives every
// parameter by position runs straight from the argument vector.
template <const FunctionDescription &F>
PyObject *entry(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n == F.nparams && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0))
        return run<F>(self, args);
    return bind_and_run<F>(self, args, n, kwnames);
}

}  // namespace summarizer
