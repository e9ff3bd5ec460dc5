// constants.h - every text and number the module uses, each written once.
// The texts and the host objects made from numbers stand in two tables, from
// which their storage and their creation at import are generated.
#pragma once

#include "handle.h"

namespace summarizer {

// The file that code objects and traceback entries name: the module's logical
// source, whose lines the entries give.
#define SUMMARIZER_SOURCE_PATH "python/orvantel/summarizer.py"

// ---------------------------------------------------------------------------
// The prompt: four constant pieces, with the file's path, its stripped
// extension and its cut content between them.
// ---------------------------------------------------------------------------
namespace prompt {

constexpr char head[] = R"prompt(You are analyzing a source code file for a developer tool.
Analyze this file and respond ONLY with a JSON object (no markdown, no explanation).

File path: )prompt";

// The extension follows the opening fence directly, as the block's language.
constexpr char fence_open[] = R"prompt(
File content:
```)prompt";

constexpr char newline[] = "\n";

constexpr char tail[] = R"prompt(
```

Respond with this exact JSON structure:
{
  "summary": "1-2 sentence description of what this file does",
  "exports": ["list", "of", "exported", "functions/classes/variables"],
  "dependencies": ["list", "of", "key", "imports/dependencies"],
  "tags": ["relevant", "keywords", "for", "search", "e.g.", "auth", "database", "api", "ui"]
})prompt";

// A stripped trailing blank or a line end written as CR LF shows here.
static_assert(sizeof head - 1 == 156, "prompt head changed length");
static_assert(sizeof fence_open - 1 == 18, "prompt fence changed length");
static_assert(sizeof newline - 1 == 1, "prompt newline changed length");
static_assert(sizeof tail - 1 == 343, "prompt tail changed length");

// The prompt is assembled with these pieces taken as ASCII, one byte a
// character, so their byte counts above are their lengths in characters.
template <size_t N>
constexpr bool is_ascii(const char (&text)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
        if (static_cast<unsigned char>(text[i]) > 127) return false;
    }
    return true;
}
static_assert(is_ascii(head) && is_ascii(fence_open) && is_ascii(newline) && is_ascii(tail),
              "prompt pieces must stay ASCII");

constexpr Py_ssize_t constant_length =
    (sizeof head - 1) + (sizeof fence_open - 1) + (sizeof newline - 1) + (sizeof tail - 1);

}  // namespace prompt

// ---------------------------------------------------------------------------
// Texts, created at import.  IDENTIFIERS are interned (names of attributes,
// parameters, locals, modules and keys); TEXTS are only hashed.  Each entry
// is (C++ name, contents).
// ---------------------------------------------------------------------------
#define SUMMARIZER_IDENTIFIERS(X)                 \
    X(anthropic, "anthropic")                     \
    X(Anthropic, "Anthropic")                     \
    X(api_key, "api_key")                         \
    X(messages, "messages")                       \
    X(create, "create")                           \
    X(model, "model")                             \
    X(max_tokens, "max_tokens")                   \
    X(content, "content")                         \
    X(text, "text")                               \
    X(re, "re")                                   \
    X(sub, "sub")                                 \
    X(strip, "strip")                             \
    X(json, "json")                               \
    X(loads, "loads")                             \
    X(time, "time")                               \
    X(sleep, "sleep")                             \
    X(typing, "typing")                           \
    X(Callable, "Callable")                       \
    X(List, "List")                               \
    X(Optional, "Optional")                       \
    X(orvantel_scanner, "orvantel.scanner")       \
    X(ScannedFile, "ScannedFile")                 \
    X(orvantel_storage, "orvantel.storage")       \
    X(FileSummary, "FileSummary")                 \
    X(ProgressCallback, "ProgressCallback")       \
    X(orvantel_summarizer, "orvantel.summarizer") \
    X(path, "path")                               \
    X(summary, "summary")                         \
    X(exports, "exports")                         \
    X(dependencies, "dependencies")               \
    X(tags, "tags")                               \
    X(lastModified, "lastModified")               \
    X(size, "size")                               \
    X(extension, "extension")                     \
    X(lstrip, "lstrip")                           \
    X(get, "get")                                 \
    X(role, "role")                               \
    X(user, "user")                               \
    X(file, "file")                               \
    X(files, "files")                             \
    X(on_progress, "on_progress")                 \
    X(client, "client")                           \
    X(prompt, "prompt")                           \
    X(response, "response")                       \
    X(clean, "clean")                             \
    X(parsed, "parsed")                           \
    X(summaries, "summaries")                     \
    X(i, "i")                                     \
    X(estimated_tokens, "estimated_tokens")       \
    X(estimated_cost_usd, "estimated_cost_usd")   \
    X(estimatedTokens, "estimatedTokens")         \
    X(estimatedCostUSD, "estimatedCostUSD")       \
    X(summarize_file, "summarize_file")           \
    X(summarize_files, "summarize_files")         \
    X(estimate_cost, "estimate_cost")             \
    X(return_, "return")                          \
    X(dunder_name, "__name__")                    \
    X(dunder_test, "__test__")

#define SUMMARIZER_TEXTS(X)                                                                \
    X(empty, "")                                                                           \
    X(dot, ".")                                                                            \
    X(model_id, "claude-haiku-4-5")                                                        \
    X(no_summary, "No summary available")                                                  \
    X(fence_pattern, "```json|```")                                                        \
    X(file_at, " file at ")                                                                \
    X(prompt_head, prompt::head)                                                           \
    X(prompt_fence_open, prompt::fence_open)                                               \
    X(prompt_newline, prompt::newline)                                                     \
    X(prompt_tail, prompt::tail)                                                           \
    X(ann_str, "str")                                                                      \
    X(ann_dict, "dict")                                                                    \
    X(ann_list_scanned, "List[ScannedFile]")                                               \
    X(ann_list_summary, "List[FileSummary]")                                               \
    X(ann_optional_callback, "Optional[ProgressCallback]")                                 \
    X(source_path, SUMMARIZER_SOURCE_PATH)                                                 \
    X(subclass_note, "This argument is tested for its exact built-in type, more strictly " \
                     "than Python's usual rules: instances of subclasses are not accepted")

struct Texts {
#define SUMMARIZER_DECLARE_TEXT(name, literal) PyObject *name;
    SUMMARIZER_IDENTIFIERS(SUMMARIZER_DECLARE_TEXT)
    SUMMARIZER_TEXTS(SUMMARIZER_DECLARE_TEXT)
#undef SUMMARIZER_DECLARE_TEXT
};
extern Texts texts;

// ---------------------------------------------------------------------------
// Numbers, and the host objects made from them at import.
// ---------------------------------------------------------------------------
constexpr double pause_seconds = 0.2;  // between two files of a batch
constexpr long reply_token_limit = 400;  // the request's max_tokens
constexpr Py_ssize_t content_cut = 3000;  // characters of content in the prompt
constexpr Py_ssize_t tokens_per_file = 250;  // of the cost estimate
constexpr double dollars_per_file = 0.0004;  // likewise

// NUMBERS are made with the texts; OBJECTS (tuples and the slice, which may
// use texts and numbers) once the module's type is ready.  Each entry is
// (C++ name, an expression that returns a new reference or null).
#define SUMMARIZER_NUMBERS(X)                         \
    X(pause, PyFloat_FromDouble(pause_seconds))       \
    X(zero, PyLong_FromLong(0))                       \
    X(max_tokens, PyLong_FromLong(reply_token_limit)) \
    X(slice_stop, PyLong_FromSsize_t(content_cut))

#define SUMMARIZER_OBJECTS(X)                                                                   \
    X(content_slice, PySlice_New(Py_None, constants.slice_stop, Py_None))                       \
    X(files_defaults, PyTuple_Pack(1, Py_None))                                                 \
    X(kwnames_client, PyTuple_Pack(1, texts.api_key))                                           \
    X(kwnames_create, PyTuple_Pack(3, texts.model, texts.max_tokens, texts.messages))           \
    X(kwnames_summary,                                                                          \
      PyTuple_Pack(8, texts.path, texts.summary, texts.exports, texts.dependencies, texts.tags, \
                   texts.lastModified, texts.size, texts.extension))

struct Constants {
#define SUMMARIZER_DECLARE_CONSTANT(name, expression) PyObject *name;
    SUMMARIZER_NUMBERS(SUMMARIZER_DECLARE_CONSTANT)
    SUMMARIZER_OBJECTS(SUMMARIZER_DECLARE_CONSTANT)
#undef SUMMARIZER_DECLARE_CONSTANT
};
extern Constants constants;

}  // namespace summarizer
