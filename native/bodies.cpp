// bodies.cpp - the module's own work: summarize_file, summarize_files and
// estimate_cost, each with the lines of its statements in the module source
// and its description.  Module-level names are resolved at every use, so a
// name rebound in the namespace takes effect at its next use; a failing step
// reports its own line.
#include "binding.h"

#include <cstring>

namespace summarizer {

namespace {

// ---------------------------------------------------------------------------
// Module-level names at call time
// ---------------------------------------------------------------------------

// The namespace's value is borrowed and owned at once, before any other code
// can run, which the host's lock guarantees.
inline ref global(PyObject *globals, PyObject *name) {
    ref value = borrow(PyDict_GetItemWithError(globals, name));
    if (value || PyErr_Occurred()) return value;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(process.builtins, name, &raw) != 0) return steal(raw);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

}  // namespace

ref lookup_global(PyObject *globals, PyObject *name) { return global(globals, name); }

namespace {

// ---------------------------------------------------------------------------
// Calls and texts
// ---------------------------------------------------------------------------

ref getattr(PyObject *obj, PyObject *name) { return steal(PyObject_GetAttr(obj, name)); }

// Calls `callable` with positional arguments.  The spare slot in front of
// the arguments lets a bound method prepend its `self` without copying.
template <typename... Args>
ref call(PyObject *callable, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    return steal(PyObject_Vectorcall(callable, stack + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable` with keyword arguments only: `values` in the order of
// `kwnames`.
template <typename... Values>
ref call_keywords(PyObject *callable, PyObject *kwnames, Values... values) {
    PyObject *stack[] = {nullptr, values...};
    return steal(PyObject_Vectorcall(callable, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Calls the function `name` of a module (or of what stands in its place):
// the attribute is read, then called.
template <typename... Args>
ref call_attribute(PyObject *module, PyObject *name, Args... args) {
    ref function = getattr(module, name);
    if (!function) return {};
    return call(function.get(), args...);
}

// The same with keyword arguments only: `values` in the order of `kwnames`.
template <typename... Values>
ref call_attribute_keywords(PyObject *module, PyObject *name, PyObject *kwnames, Values... values) {
    ref function = getattr(module, name);
    if (!function) return {};
    return call_keywords(function.get(), kwnames, values...);
}

// Calls the method `name` of `obj` in the host's method-call form: read and
// called in one step, without a bound method in between.
template <typename... Args>
ref call_method(PyObject *obj, PyObject *name, Args... args) {
    PyObject *stack[] = {obj, args...};
    return steal(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The same with keyword arguments only: `values` in the order of `kwnames`.
template <typename... Values>
ref call_method_keywords(PyObject *obj, PyObject *name, PyObject *kwnames, Values... values) {
    PyObject *stack[] = {obj, values...};
    return steal(
        PyObject_VectorcallMethod(name, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// A str is taken as it is; anything else goes through format(value, "").
ref to_text(ref value) {
    if (!value || PyUnicode_CheckExact(value.get())) return value;
    return steal(PyObject_Format(value.get(), texts.empty));
}

ref new_list() { return steal(PyList_New(0)); }

// The texts `pieces` one after another, written into one new text.  Of the
// pieces, `measured` are read for their length and widest character; the
// others are the module's own ASCII texts of `known_length` characters.
template <size_t N, size_t M>
ref concatenate(PyObject *const (&pieces)[N], Py_ssize_t known_length,
                PyObject *const (&measured)[M]) {
    Py_ssize_t length = known_length;
    Py_UCS4 widest = 127;
    for (PyObject *text : measured) {
        if (PyUnicode_READY(text) < 0) return {};
        if (PyUnicode_GET_LENGTH(text) > PY_SSIZE_T_MAX - length) return steal(PyErr_NoMemory());
        length += PyUnicode_GET_LENGTH(text);
        if (PyUnicode_MAX_CHAR_VALUE(text) > widest) widest = PyUnicode_MAX_CHAR_VALUE(text);
    }
    ref made = steal(PyUnicode_New(length, widest));
    if (!made) return {};
    // A new text, not yet shared or hashed: its characters may be written.
    const int kind = PyUnicode_KIND(made.get());
    char *data = static_cast<char *>(PyUnicode_DATA(made.get()));
    Py_ssize_t at = 0;
    for (PyObject *piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (static_cast<int>(PyUnicode_KIND(piece)) == kind) {
            std::memcpy(data + at * kind, PyUnicode_DATA(piece), static_cast<size_t>(n * kind));
        } else if (PyUnicode_CopyCharacters(made.get(), at, piece, 0, n) < 0) {
            return {};
        }
        at += n;
    }
    return made;
}

// ---------------------------------------------------------------------------
// summarize_file
// ---------------------------------------------------------------------------

namespace summarize_file_line {
constexpr int def = 16;  // def summarize_file(file, api_key)
constexpr int client = 17;  // client = anthropic.Anthropic(api_key=api_key)
constexpr int prompt = 19;  // prompt = f"""...{file.path}...
constexpr int path = 22;  //   the path's text
constexpr int extension = 24;  //   file.extension.lstrip('.')
constexpr int content = 25;  //   file.content[:3000]
constexpr int request = 37;  // response = client.messages.create(model=..., max_tokens=...,
constexpr int message_list = 40;  //     messages=[{"role": "user", "content": prompt}])
constexpr int text = 43;  // text = response.content[0].text if response.content else ""
constexpr int clean = 44;  // clean = re.sub(r"```json|```", "", text).strip()
constexpr int parsed = 45;  // parsed = json.loads(clean)
}  // namespace summarize_file_line

// The lines of a FileSummary(...) statement: the call's, then each keyword
// value's, in the order of the keywords.
struct RecordLines {
    int call, path, summary, exports, dependencies, tags, last_modified, size, extension;
};
constexpr RecordLines reply_record = {47, 48, 49, 50, 51, 52, 53, 54, 55};
constexpr RecordLines fallback_record = {58, 59, 60, 61, 62, 63, 64, 65, 66};

// The keyword values of a FileSummary(...) statement.
struct RecordValues {
    ref path, summary, exports, dependencies, tags, last_modified, size, extension;
};

// Finishes a FileSummary statement: the first five keyword values are in
// `values`, the last three are read from `file` as they are, then the record
// is made.  A failing step goes to `failed` with its line.
template <typename Failed>
ref make_record(PyObject *record_type, PyObject *file, RecordValues &values, const RecordLines &at,
                Failed failed) {
    values.last_modified = getattr(file, texts.lastModified);
    if (!values.last_modified) return failed(at.last_modified);
    values.size = getattr(file, texts.size);
    if (!values.size) return failed(at.size);
    values.extension = getattr(file, texts.extension);
    if (!values.extension) return failed(at.extension);
    // In the order of the keyword names.
    ref record = call_keywords(
        record_type, constants.kwnames_summary, values.path.get(), values.summary.get(),
        values.exports.get(), values.dependencies.get(), values.tags.get(),
        values.last_modified.get(), values.size.get(), values.extension.get());
    if (!record) return failed(at.call);
    return record;
}

// The record made from the file's own attributes when the exchange failed.
ref fallback(const Call &this_call, PyObject *file) {
    const RecordLines &at = fallback_record;
    auto failed = [&this_call](int line) { return this_call.fail(line); };
    ref record_type = global(this_call.globals, texts.FileSummary);
    if (!record_type) return failed(at.call);

    RecordValues values;
    values.path = getattr(file, texts.path);
    if (!values.path) return failed(at.path);
    {
        ref extension_text = to_text(getattr(file, texts.extension));
        if (!extension_text) return failed(at.summary);
        ref path_text = to_text(getattr(file, texts.path));
        if (!path_text) return failed(at.summary);
        PyObject *const pieces[] = {extension_text.get(), texts.file_at, path_text.get()};
        values.summary = concatenate(pieces, 0, pieces);
        if (!values.summary) return failed(at.summary);
    }
    values.exports = new_list();
    if (!values.exports) return failed(at.exports);
    values.dependencies = new_list();
    if (!values.dependencies) return failed(at.dependencies);
    {
        ref extension = getattr(file, texts.extension);
        if (!extension) return failed(at.tags);
        ref tag = call_method(extension.get(), texts.lstrip, texts.dot);
        if (!tag) return failed(at.tags);
        values.tags = steal(PyList_New(1));
        if (!values.tags) return failed(at.tags);
        PyList_SET_ITEM(values.tags.get(), 0, tag.release());
    }
    return make_record(record_type.get(), file, values, at, failed);
}

// The except clause of the exchange, entered by the step that failed at
// `line`.  The entry comes first, and the clause decides on the exception
// it leaves, as `except Exception:` does: adding it may replace the pending
// one (with the error of an exception instance that could not be made, or
// with its own failure).  An instance of Exception is caught: it is the
// handled exception while the fallback runs, so that an error raised there
// carries it as its context.  Any other exception passes on.
ref exchange_failed(const Call &this_call, PyObject *file, int line) {
    this_call.fail(line);
    ref exception = steal(PyErr_GetRaisedException());
    if (!PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exception.release());
        return {};
    }
    ref saved_type, saved_value, saved_traceback;
    {
        PyObject *type, *value, *traceback;
        summarizer_handled_get(&type, &value, &traceback);
        saved_type = steal(type);
        saved_value = steal(value);
        saved_traceback = steal(traceback);
    }
    {
        ref type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())));
        ref traceback = steal(PyException_GetTraceback(exception.get()));
        summarizer_handled_set(type.release(), exception.release(), traceback.release());
    }
    ref result = fallback(this_call, file);
    summarizer_handled_set(saved_type.release(), saved_value.release(), saved_traceback.release());
    return result;
}

// The guarded exchange: the request, the cleaning and parsing of the reply,
// and the record made from it.  Its frame, and the fallback's, are not on
// the stack while the client is made, which may call back into this module.
SUMMARIZER_NOINLINE ref exchange(const Call &this_call, PyObject *file, PyObject *client,
                                 PyObject *prompt) {
    namespace line = summarize_file_line;
    const RecordLines &at = reply_record;
    auto failed = [&this_call, file](int failed_line) {
        return exchange_failed(this_call, file, failed_line);
    };

    ref messages = getattr(client, texts.messages);
    if (!messages) return failed(line::request);

    ref message_list;
    {
        ref message = steal(PyDict_New());
        if (!message || PyDict_SetItem(message.get(), texts.role, texts.user) != 0 ||
            PyDict_SetItem(message.get(), texts.content, prompt) != 0)
            return failed(line::message_list);
        message_list = steal(PyList_New(1));
        if (!message_list) return failed(line::message_list);
        PyList_SET_ITEM(message_list.get(), 0, message.release());
    }

    ref response = call_method_keywords(messages.get(), texts.create, constants.kwnames_create,
                                        texts.model_id, constants.max_tokens, message_list.get());
    if (!response) return failed(line::request);

    ref text;
    {
        ref content = getattr(response.get(), texts.content);
        if (!content) return failed(line::text);
        const int present = PyObject_IsTrue(content.get());
        if (present < 0) return failed(line::text);
        if (present) {
            content = getattr(response.get(), texts.content);
            if (!content) return failed(line::text);
            ref block = steal(PyObject_GetItem(content.get(), constants.zero));
            if (!block) return failed(line::text);
            text = getattr(block.get(), texts.text);
            if (!text) return failed(line::text);
        } else {
            text = borrow(texts.empty);
        }
    }

    ref clean;
    {
        ref re = global(this_call.globals, texts.re);
        if (!re) return failed(line::clean);
        ref substituted =
            call_attribute(re.get(), texts.sub, texts.fence_pattern, texts.empty, text.get());
        if (!substituted) return failed(line::clean);
        clean = call_method(substituted.get(), texts.strip);
        if (!clean) return failed(line::clean);
    }

    ref parsed;
    {
        ref json = global(this_call.globals, texts.json);
        if (!json) return failed(line::parsed);
        parsed = call_attribute(json.get(), texts.loads, clean.get());
        if (!parsed) return failed(line::parsed);
    }

    ref record_type = global(this_call.globals, texts.FileSummary);
    if (!record_type) return failed(at.call);
    RecordValues values;
    values.path = getattr(file, texts.path);
    if (!values.path) return failed(at.path);
    values.summary = call_method(parsed.get(), texts.get, texts.summary, texts.no_summary);
    if (!values.summary) return failed(at.summary);
    // parsed.get(key, []), with a new list each time
    auto get_list = [&parsed](PyObject *key) {
        ref fresh = new_list();
        return fresh ? call_method(parsed.get(), texts.get, key, fresh.get()) : fresh;
    };
    values.exports = get_list(texts.exports);
    if (!values.exports) return failed(at.exports);
    values.dependencies = get_list(texts.dependencies);
    if (!values.dependencies) return failed(at.dependencies);
    values.tags = get_list(texts.tags);
    if (!values.tags) return failed(at.tags);
    return make_record(record_type.get(), file, values, at, failed);
}

ref summarize_file_body(const Call &this_call, PyObject *const *args) {
    namespace line = summarize_file_line;
    PyObject *file = args[0];
    PyObject *api_key = args[1];

    // Preparation: every failure reaches the caller.
    ref client;
    {
        ref anthropic = global(this_call.globals, texts.anthropic);
        if (!anthropic) return this_call.fail(line::client);
        client = call_attribute_keywords(anthropic.get(), texts.Anthropic, constants.kwnames_client,
                                         api_key);
        if (!client) return this_call.fail(line::client);
    }
    ref path_text = to_text(getattr(file, texts.path));
    if (!path_text) return this_call.fail(line::path);
    ref extension_text;
    {
        ref extension = getattr(file, texts.extension);
        if (!extension) return this_call.fail(line::extension);
        extension_text = to_text(call_method(extension.get(), texts.lstrip, texts.dot));
        if (!extension_text) return this_call.fail(line::extension);
    }
    ref content_text;
    {
        ref content = getattr(file, texts.content);
        if (!content) return this_call.fail(line::content);
        PyMappingMethods *mapping = Py_TYPE(content.get())->tp_as_mapping;
        if (mapping == nullptr || mapping->mp_subscript == nullptr) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable",
                         Py_TYPE(content.get())->tp_name);
            return this_call.fail(line::content);
        }
        content_text =
            to_text(steal(mapping->mp_subscript(content.get(), constants.content_slice)));
        if (!content_text) return this_call.fail(line::content);
    }
    PyObject *const pieces[] = {texts.prompt_head,    path_text.get(),      texts.prompt_fence_open,
                                extension_text.get(), texts.prompt_newline, content_text.get(),
                                texts.prompt_tail};
    PyObject *const measured[] = {path_text.get(), extension_text.get(), content_text.get()};
    ref prompt = concatenate(pieces, prompt::constant_length, measured);
    if (!prompt) return this_call.fail(line::prompt);

    return exchange(this_call, file, client.get(), prompt.get());
}

// ---------------------------------------------------------------------------
// summarize_files
// ---------------------------------------------------------------------------

namespace summarize_files_line {
constexpr int def = 75;  // def summarize_files(files, api_key, on_progress=None)
constexpr int summaries = 80;  // summaries = []
constexpr int test = 83;  //     if on_progress:
constexpr int report = 84;  //         on_progress(i + 1, len(files), file.path)
constexpr int summary = 86;  //     summary = summarize_file(file, api_key)
constexpr int append = 87;  //     summaries.append(summary)
constexpr int pause = 91;  //         time.sleep(0.2)
}  // namespace summarize_files_line

ref summarize_files_body(const Call &this_call, PyObject *const *args) {
    namespace line = summarize_files_line;
    PyObject *files = args[0];
    PyObject *api_key = args[1];
    PyObject *on_progress = args[2];

    ref summaries = new_list();
    if (!summaries) return this_call.fail(line::summaries);

    // The length is read afresh at every use: the callback, or anything else
    // that runs meanwhile, may change the caller's list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); ++i) {
        ref file = borrow(PyList_GET_ITEM(files, i));

        const int report = PyObject_IsTrue(on_progress);
        if (report < 0) return this_call.fail(line::test);
        if (report) {
            ref position = steal(PyLong_FromSsize_t(i + 1));
            if (!position) return this_call.fail(line::report);
            ref total = steal(PyLong_FromSsize_t(PyList_GET_SIZE(files)));
            if (!total) return this_call.fail(line::report);
            ref path = getattr(file.get(), texts.path);
            if (!path) return this_call.fail(line::report);
            if (!call(on_progress, position.get(), total.get(), path.get()))
                return this_call.fail(line::report);
        }

        ref summary;
        {
            ref summarize = global(this_call.globals, texts.summarize_file);
            if (!summarize) return this_call.fail(line::summary);
            summary = call(summarize.get(), file.get(), api_key);
            if (!summary) return this_call.fail(line::summary);
        }
        if (PyList_Append(summaries.get(), summary.get()) != 0) return this_call.fail(line::append);

        if (i < PyList_GET_SIZE(files) - 1) {
            ref time = global(this_call.globals, texts.time);
            if (!time) return this_call.fail(line::pause);
            if (!call_attribute(time.get(), texts.sleep, constants.pause))
                return this_call.fail(line::pause);
        }
    }
    return summaries;
}

// ---------------------------------------------------------------------------
// estimate_cost
// ---------------------------------------------------------------------------

namespace estimate_cost_line {
constexpr int def = 99;  // def estimate_cost(files)
constexpr int result = 102;  // return {"estimatedTokens": ..., "estimatedCostUSD": ...}
}  // namespace estimate_cost_line

inline ref estimate_cost_body(const Call &this_call, PyObject *const *args) {
    const Py_ssize_t count = PyList_GET_SIZE(args[0]);
    // A list's length is far below PY_SSIZE_T_MAX / 250: its items alone
    // take 8 bytes each.
    ref tokens = steal(PyLong_FromSsize_t(count * tokens_per_file));
    ref cost =
        tokens ? steal(PyFloat_FromDouble(static_cast<double>(count) * dollars_per_file)) : ref();
    ref result = cost ? steal(PyDict_New()) : ref();
    if (!result || PyDict_SetItem(result.get(), texts.estimatedTokens, tokens.get()) != 0 ||
        PyDict_SetItem(result.get(), texts.estimatedCostUSD, cost.get()) != 0)
        return this_call.fail(estimate_cost_line::result);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------

const FunctionDescription summarize_file_description = {
    /* name */ &texts.summarize_file,
    /* traceback_name */ "orvantel.summarizer.summarize_file",
    /* line */ summarize_file_line::def,
    /* entry */ entry<summarize_file_description>,
    /* nparams */ 2,
    /* nrequired */ 2,
    /* params */
    {{&texts.file, ExactType::untested, &texts.ScannedFile},
     {&texts.api_key, ExactType::str, &texts.ann_str}},
    /* locals */
    {&texts.client, &texts.prompt, &texts.response, &texts.text, &texts.clean, &texts.parsed},
    /* return_annotation */ &texts.FileSummary,
    /* defaults */ nullptr,
    /* code */ &process.summarize_file_code,
    /* calls_back */ true,
    /* body */ summarize_file_body,
};

const FunctionDescription summarize_files_description = {
    /* name */ &texts.summarize_files,
    /* traceback_name */ "orvantel.summarizer.summarize_files",
    /* line */ summarize_files_line::def,
    /* entry */ entry<summarize_files_description>,
    /* nparams */ 3,
    /* nrequired */ 2,
    /* params */
    {{&texts.files, ExactType::list, &texts.ann_list_scanned},
     {&texts.api_key, ExactType::str, &texts.ann_str},
     {&texts.on_progress, ExactType::untested, &texts.ann_optional_callback}},
    /* locals */ {&texts.summaries, &texts.i, &texts.file, &texts.summary},
    /* return_annotation */ &texts.ann_list_summary,
    /* defaults */ &constants.files_defaults,
    /* code */ &process.summarize_files_code,
    /* calls_back */ true,
    /* body */ summarize_files_body,
};

// This body calls nothing that could call back: no recursion guard.
const FunctionDescription estimate_cost_description = {
    /* name */ &texts.estimate_cost,
    /* traceback_name */ "orvantel.summarizer.estimate_cost",
    /* line */ estimate_cost_line::def,
    /* entry */ entry<estimate_cost_description>,
    /* nparams */ 1,
    /* nrequired */ 1,
    /* params */ {{&texts.files, ExactType::list, &texts.ann_list_scanned}},
    /* locals */ {&texts.estimated_tokens, &texts.estimated_cost_usd},
    /* return_annotation */ &texts.ann_dict,
    /* defaults */ nullptr,
    /* code */ &process.estimate_cost_code,
    /* calls_back */ false,
    /* body */ estimate_cost_body,
};

const FunctionDescription *const functions[function_count] = {
    &summarize_file_description,
    &summarize_files_description,
    &estimate_cost_description,
};

}  // namespace summarizer
