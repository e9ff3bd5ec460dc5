// traceback.h - traceback entries: the one procedure by which a failure
// records the function it left, with a frame at a line of the module source
// (traceback.cpp).
#pragma once

#include "handle.h"

namespace summarizer {

struct FunctionDescription;

// Adds the traceback entry of `function` at `line` to the pending exception,
// with a frame whose globals are `globals`.  Returns empty, for the failing
// step to return.
ref add_function_traceback(const FunctionDescription &function, PyObject *globals, int line);

// Adds a traceback entry for `traceback_name` at `line` to the pending
// exception, with a frame whose globals are `globals`.
void add_traceback(const char *traceback_name, int line, PyObject *globals);

}  // namespace summarizer
