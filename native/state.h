// state.h - the module's process-wide state, the description of a function,
// and the interfaces between the files.  The state lives in static storage,
// once per process: one host interpreter loads the module, and nothing is
// torn down before exit.  A host started again after a shutdown gets a fresh
// start (module.cpp).
#pragma once

#include "constants.h"
#include "traceback.h"

namespace summarizer {

// ---------------------------------------------------------------------------
// Function descriptions
// ---------------------------------------------------------------------------

// The exact-type test of a parameter: its value's type must be that built-in
// type itself, or, untested, any value passes.
enum class ExactType { untested, list, str };

struct Parameter {
    PyObject *const *name;  // interned; keyword names are matched against it
    ExactType exact_type;
    PyObject *const *annotation;  // the annotation text
};

constexpr int max_parameters = 3;
constexpr int max_locals = 6;

// A body at work: its function, and the namespace that the frames of its
// traceback entries take as globals.
struct Call {
    const FunctionDescription &function;
    PyObject *globals;

    // Adds the entry for `line` and returns empty, for the failing step to
    // return.
    ref fail(int line) const { return add_function_traceback(function, globals, line); }
};

// A function's work on its bound arguments, one per parameter.  Returns a new
// reference, or empty with an exception set.
using Body = ref (*)(const Call &this_call, PyObject *const *args);

// Everything about one function, fixed when the module is built (bodies.cpp):
// loading makes its code and function objects from it, and its entry binds,
// tests and runs a call by it.  The entry's type is the host's vector call
// with keyword names, the one convention the function type serves.
struct FunctionDescription {
    PyObject *const *name;  // in binding messages; __name__, __qualname__, co_name
    const char *traceback_name;
    int line;  // the definition: co_firstlineno and binding failures
    vectorcallfunc entry;
    Py_ssize_t nparams;
    Py_ssize_t nrequired;  // the first ones; the others default to None
    Parameter params[max_parameters];
    PyObject *const *locals[max_locals];  // the code's locals after the parameters
    PyObject *const *return_annotation;
    PyObject *const *defaults;  // the constant that __defaults__ starts as, or null
    PyObject **code;  // where loading keeps its code object
    bool calls_back;  // into host code: the body runs under the recursion guard
    Body body;
};

// The three, in the order of their definition in the module source.
extern const FunctionDescription summarize_file_description;
extern const FunctionDescription summarize_files_description;
extern const FunctionDescription estimate_cost_description;
constexpr int function_count = 3;
extern const FunctionDescription *const functions[function_count];

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

constexpr const char *init_traceback_name = "init orvantel.summarizer";

// The code objects of the bodies' traceback entries, made on first use and
// kept.  A line of the module source lies in one function only, so the line
// alone tells them apart; loading's entries, made once, are not kept.
constexpr int kept_entry_lines = 128;  // more than the module source has

struct ProcessState {
    PyObject *module;  // the module record; empty until exec, emptied on failure
    PyObject *globals;  // the namespace of the module being executed, or of the
                        // last one; a function reads its own through its globals
    PyObject *builtins;  // the builtins module, fallback of every global lookup
    PyTypeObject *function_type;
    PyObject *summarize_file_code;  // the functions' code objects
    PyObject *summarize_files_code;
    PyObject *estimate_cost_code;
    PyObject *entry_codes[kept_entry_lines];  // by line (traceback.cpp)
};
extern ProcessState process;

// ---------------------------------------------------------------------------
// Between the files
// ---------------------------------------------------------------------------

// Resolves a module-level name at the moment of use: the namespace `globals`,
// then the builtins module, else NameError (bodies.cpp).
ref lookup_global(PyObject *globals, PyObject *name);

// The function type (function.cpp).
int function_type_ready();
// Returns a new function object, or empty with an exception set.
ref function_new(const FunctionDescription &description, PyObject *module_name, PyObject *globals,
                 PyObject *code);
// Stores `defaults` / `annotations` in a function object made by function_new.
void function_store_defaults(PyObject *function, PyObject *defaults);
void function_store_annotations(PyObject *function, PyObject *annotations);

// The start of a function object, which the entry reads on every call; the
// rest is function.cpp's.
struct FunctionHead {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDescription *description;
    PyObject *globals;  // the namespace it was defined in
};

inline PyObject *function_globals(PyObject *function) {
    return reinterpret_cast<FunctionHead *>(function)->globals;
}

}  // namespace summarizer
