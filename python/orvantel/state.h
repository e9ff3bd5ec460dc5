// state.h - the module's process-wide state and the interfaces between its
// files.  Everything here lives in static storage, once per process: one host
// interpreter loads the module, and nothing is torn down before exit.  A host
// started again after a shutdown gets a fresh start (module.cpp).
#pragma once

#include "handle.h"

#include <cstdint>

namespace summarizer {

// The file that code objects and traceback entries name: the module's logical
// source, whose lines the entries give.
#define SUMMARIZER_SOURCE_PATH "python/orvantel/summarizer.py"

// ---------------------------------------------------------------------------
// Texts, created at import.  IDENTIFIERS are interned (names of attributes,
// parameters, modules and keys); TEXTS are only hashed.  Each entry is
// (C++ name, contents).
// ---------------------------------------------------------------------------
#define SUMMARIZER_IDENTIFIERS(X)                                               \
    X(anthropic, "anthropic")                                                   \
    X(Anthropic, "Anthropic")                                                   \
    X(api_key, "api_key")                                                       \
    X(messages, "messages")                                                     \
    X(create, "create")                                                         \
    X(model, "model")                                                           \
    X(max_tokens, "max_tokens")                                                 \
    X(content, "content")                                                       \
    X(text, "text")                                                             \
    X(re, "re")                                                                 \
    X(sub, "sub")                                                               \
    X(strip, "strip")                                                           \
    X(json, "json")                                                             \
    X(loads, "loads")                                                           \
    X(time, "time")                                                             \
    X(sleep, "sleep")                                                           \
    X(typing, "typing")                                                         \
    X(Callable, "Callable")                                                     \
    X(List, "List")                                                             \
    X(Optional, "Optional")                                                     \
    X(orvantel_scanner, "orvantel.scanner")                                     \
    X(ScannedFile, "ScannedFile")                                               \
    X(orvantel_storage, "orvantel.storage")                                     \
    X(FileSummary, "FileSummary")                                               \
    X(ProgressCallback, "ProgressCallback")                                     \
    X(orvantel_summarizer, "orvantel.summarizer")                               \
    X(path, "path")                                                             \
    X(summary, "summary")                                                       \
    X(exports, "exports")                                                       \
    X(dependencies, "dependencies")                                             \
    X(tags, "tags")                                                             \
    X(lastModified, "lastModified")                                             \
    X(size, "size")                                                             \
    X(extension, "extension")                                                   \
    X(lstrip, "lstrip")                                                         \
    X(get, "get")                                                               \
    X(role, "role")                                                             \
    X(user, "user")                                                             \
    X(file, "file")                                                             \
    X(files, "files")                                                           \
    X(on_progress, "on_progress")                                               \
    X(client, "client")                                                         \
    X(prompt, "prompt")                                                         \
    X(response, "response")                                                     \
    X(clean, "clean")                                                           \
    X(parsed, "parsed")                                                         \
    X(summaries, "summaries")                                                   \
    X(i, "i")                                                                   \
    X(estimated_tokens, "estimated_tokens")                                     \
    X(estimated_cost_usd, "estimated_cost_usd")                                 \
    X(estimatedTokens, "estimatedTokens")                                       \
    X(estimatedCostUSD, "estimatedCostUSD")                                     \
    X(summarize_file, "summarize_file")                                         \
    X(summarize_files, "summarize_files")                                       \
    X(estimate_cost, "estimate_cost")                                           \
    X(return_, "return")                                                        \
    X(dunder_name, "__name__")                                                  \
    X(dunder_test, "__test__")                                                  \
    X(dunder_builtins, "__builtins__")                                          \
    X(dunder_loader, "__loader__")                                              \
    X(dunder_file, "__file__")                                                  \
    X(dunder_package, "__package__")                                            \
    X(dunder_path, "__path__")                                                  \
    X(spec_name, "name")                                                        \
    X(spec_loader, "loader")                                                    \
    X(spec_origin, "origin")                                                    \
    X(spec_parent, "parent")                                                    \
    X(spec_search_locations, "submodule_search_locations")

#define SUMMARIZER_TEXTS(X)                                                     \
    X(empty, "")                                                                \
    X(dot, ".")                                                                 \
    X(model_id, "claude-haiku-4-5")                                             \
    X(no_summary, "No summary available")                                       \
    X(fence_pattern, "```json|```")                                             \
    X(file_at, " file at ")                                                     \
    X(prompt_head,                                                              \
      "You are analyzing a source code file for a developer tool.\n"            \
      "Analyze this file and respond ONLY with a JSON object (no markdown, "    \
      "no explanation).\n\nFile path: ")                                        \
    X(prompt_fence_open, "\nFile content:\n```")                                \
    X(prompt_newline, "\n")                                                     \
    X(prompt_tail,                                                              \
      "\n```\n\nRespond with this exact JSON structure:\n{\n"                   \
      "  \"summary\": \"1-2 sentence description of what this file does\",\n"  \
      "  \"exports\": [\"list\", \"of\", \"exported\", "                        \
      "\"functions/classes/variables\"],\n"                                     \
      "  \"dependencies\": [\"list\", \"of\", \"key\", "                        \
      "\"imports/dependencies\"],\n"                                            \
      "  \"tags\": [\"relevant\", \"keywords\", \"for\", \"search\", "          \
      "\"e.g.\", \"auth\", \"database\", \"api\", \"ui\"]\n}")                  \
    X(ann_str, "str")                                                           \
    X(ann_dict, "dict")                                                         \
    X(ann_list_scanned, "List[ScannedFile]")                                    \
    X(ann_list_summary, "List[FileSummary]")                                    \
    X(ann_optional_callback, "Optional[ProgressCallback]")                      \
    X(source_path, SUMMARIZER_SOURCE_PATH)                                      \
    X(subclass_note,                                                            \
      "This argument is tested for its exact built-in type, more strictly "     \
      "than Python's usual rules: instances of subclasses are not accepted")

struct Texts {
#define SUMMARIZER_DECLARE_TEXT(name, literal) PyObject *name;
    SUMMARIZER_IDENTIFIERS(SUMMARIZER_DECLARE_TEXT)
    SUMMARIZER_TEXTS(SUMMARIZER_DECLARE_TEXT)
#undef SUMMARIZER_DECLARE_TEXT
};
extern Texts T;

// Source path and traceback names, as C strings for the code-object API.
constexpr const char *source_path_c = SUMMARIZER_SOURCE_PATH;
constexpr const char *init_traceback_name = "init orvantel.summarizer";

// Numbers, tuples and the slice, created at import, plus the keyword-name
// tuples of the calls the bodies make.
struct Constants {
    PyObject *pause_seconds;        // 0.2
    PyObject *zero;                 // 0
    PyObject *one;                  // 1
    PyObject *max_tokens;           // 400
    PyObject *content_cut;          // 3000
    PyObject *lstrip_args;          // (".",)
    PyObject *content_slice;        // slice(None, 3000, None)
    PyObject *summary_get_args;     // ("summary", "No summary available")
    PyObject *files_defaults;       // (None,)
    PyObject *kwnames_client;       // ("api_key",)
    PyObject *kwnames_create;       // ("model", "max_tokens", "messages")
    PyObject *kwnames_summary;      // the eight FileSummary keywords
};
extern Constants C;

// The module's one object and what the bodies read at call time.
struct ModuleState {
    PyObject *module;      // the module record; empty until exec, emptied on failure
    PyObject *globals;     // the namespace of the module being executed, or of the
                           // last one; a function reads its own through its globals
    PyObject *builtins;    // the builtins module, fallback of every global lookup
    PyTypeObject *function_type;
    PyObject *code_summarize_file;
    PyObject *code_summarize_files;
    PyObject *code_estimate_cost;
};
extern ModuleState M;

// ---------------------------------------------------------------------------
// Between the files.
// ---------------------------------------------------------------------------

// Resolves a module-level name at the moment of use: the namespace `globals`,
// then the builtins module, else NameError.  Returns a new reference.
ref lookup_global(PyObject *globals, PyObject *name);

// Adds a traceback entry for `traceback_name` at `line` to the pending
// exception, with a frame whose globals are `globals` (binding.cpp).
void add_traceback(const char *traceback_name, int line, PyObject *globals);

// The static description of one function: its binding and body.
struct FunctionDescription {
    const char *name;
    vectorcallfunc entry;   // binds the arguments, then runs the body
    int flags;              // the calling convention: METH_FASTCALL | METH_KEYWORDS
    const char *doc;
};

extern const FunctionDescription summarize_file_description;
extern const FunctionDescription summarize_files_description;
extern const FunctionDescription estimate_cost_description;

// The function type (function.cpp).
int function_type_ready();
// Returns a new function object, or null with an exception set.
ref function_new(const FunctionDescription *description, PyObject *qualname, PyObject *module_name,
                 PyObject *globals, PyObject *code);
// Stores `defaults` / `annotations` in a function object made by function_new.
void function_store_defaults(PyObject *function, PyObject *defaults);
void function_store_annotations(PyObject *function, PyObject *annotations);
// The namespace a function object was defined in (borrowed).
PyObject *function_globals(PyObject *function);

} // namespace summarizer
