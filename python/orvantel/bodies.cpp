// bodies.cpp - the module's own work: summarize_file, summarize_files and
// estimate_cost, each behind its binding entry.  Module-level names are
// resolved at every use, so a name rebound in the namespace takes effect at
// its next use.  Failures record the line of the statement that raised.
#include "binding.h"

namespace summarizer {

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

ref getattr(PyObject *obj, PyObject *name) { return steal(PyObject_GetAttr(obj, name)); }

// Calls `callable` with positional arguments.  The spare slot in front of
// the arguments lets a bound method prepend its `self` without copying.
template <typename... Args>
ref call(PyObject *callable, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    // A call with two arguments builds a stack of three slots and passes the address of the second
    // with a count of 2. The arguments are borrowed, so the caller's own references must outlive
    // the call.
    return steal(PyObject_Vectorcall(callable, stack + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable` with keyword arguments only: `values` in the order of
// `kwnames`.
template <size_t N>
ref call_keywords(PyObject *callable, PyObject *(&values)[N], PyObject *kwnames) {
    // The count passed below is zero apart from the offset flag, so the callee takes its values
    // through `kwnames` alone. That tuple must hold exactly N names: its length, not N, tells the
    // callee how many slots to read.
    PyObject *stack[N + 1];
    stack[0] = nullptr;
    for (size_t i = 0; i < N; ++i) stack[i + 1] = values[i];
    return steal(PyObject_Vectorcall(callable, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Calls the method `name` of `obj` with positional arguments.
template <typename... Args>
ref call_method(PyObject *obj, PyObject *name, Args... args) {
    // Unlike in `call`, slot 0 is filled: it holds `obj`, which counts as the first argument. One
    // further argument thus gives a count of 2, and the flag lets the callee overwrite that slot
    // for the length of the call.
    PyObject *stack[] = {obj, args...};
    return steal(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A str is taken as it is; anything else goes through format(value, "").
ref to_text(ref value) {
    // An empty ref passes straight through with its exception still pending, so callers can nest
    // `to_text(getattr(...))` or `to_text(call(...))` and test once for a failure of either step.
    if (!value || PyUnicode_CheckExact(value.get())) return value;
    return steal(PyObject_Format(value.get(), T.empty));
}

ref new_list() { return steal(PyList_New(0)); }

// Runs a body that calls back into host code under the host's recursion
// guard: a cycle of calls that passes through no Python frame (a partial of
// one function standing in for another, say) must end in RecursionError, not
// in a stack overflow.  The guard is taken once the arguments are bound, so
// a call refused here adds no traceback entry: its body never began.
template <typename Body, typename... Args>
PyObject *guarded(Body body, Args... args) {
    // A refusal has already set RecursionError and must not be paired with a leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = body(args...);
    // The bodies report failure by returning null, so this line is reached on success and failure
    // alike and the depth count stays balanced.
    Py_LeaveRecursiveCall();
    return result;
}

// ---------------------------------------------------------------------------
// summarize_file
// ---------------------------------------------------------------------------

constexpr const char *summarize_file_traceback = "orvantel.summarizer.summarize_file";

// Both parameters are required. The null third name is not read, because binding stops at the
// parameter count.
const Signature summarize_file_signature = {
    "summarize_file", 2, 2, {&T.file, &T.api_key, nullptr}, summarize_file_traceback, 16,
};

// The guarded half: the request, the cleaning and parsing of the reply and
// the record built from it.  On failure `line` names the failing statement.
ref reply_path(PyObject *globals, PyObject *file, PyObject *client, PyObject *prompt, int &line) {
    // `line` is set ahead of the steps it covers, so a bare `return {}` leaves the right number
    // for the caller's traceback entry. It moves 37, 40, 37 here because the request is one
    // statement over several lines: the method's owner is read first, then the message is built,
    // then the method is fetched and called.
    line = 37;
    ref messages = getattr(client, T.messages);
    if (!messages) return {};

    line = 40;
    ref message = steal(PyDict_New());
    // PyDict_SetItem takes its own references, so the constants and `prompt` stay with their
    // owners.
    if (!message || PyDict_SetItem(message.get(), T.role, T.user) != 0 ||
        PyDict_SetItem(message.get(), T.content, prompt) != 0)
        return {};
    ref message_list = steal(PyList_New(1));
    if (!message_list) return {};
    // PyList_SET_ITEM steals the reference, hence the release. It suits a new list whose slot is
    // still unset; the dictionary then lives and dies with the list.
    PyList_SET_ITEM(message_list.get(), 0, message.release());

    line = 37;
    ref create = getattr(messages.get(), T.create);
    if (!create) return {};
    // The values are paired with the names in `C.kwnames_create` by position, so a change to one
    // order needs the same change in the other. The array borrows, and `message_list` keeps the
    // list alive through the call.
    PyObject *request[] = {T.model_id, C.max_tokens, message_list.get()};
    ref response = call_keywords(create.get(), request, C.kwnames_create);
    if (!response) return {};

    line = 43;
    ref text;
    {
        ref content = getattr(response.get(), T.content);
        if (!content) return {};
        // The result has three outcomes: -1 when the truth test itself raised, 0 for empty or
        // otherwise false content, which skips the indexing below, and 1 for content whose first
        // block is read.
        const int present = PyObject_IsTrue(content.get());
        if (present < 0) return {};
        if (present) {
            // The attribute is read a second time, once for the test and once for the index, so a
            // computed attribute runs twice and the block comes from the second value.
            content = getattr(response.get(), T.content);
            if (!content) return {};
            ref block = steal(PyObject_GetItem(content.get(), C.zero));
            if (!block) return {};
            text = getattr(block.get(), T.text);
            if (!text) return {};
        } else {
            text = borrow(T.empty);
        }
    }

    line = 44;
    ref clean;
    {
        ref re = lookup_global(globals, T.re);
        if (!re) return {};
        ref sub = getattr(re.get(), T.sub);
        if (!sub) return {};
        // The substitution's result goes straight to its own `strip` method, so whatever the
        // namespace's `re` returns must have one; if not, the failure is recorded at this same
        // line.
        ref substituted = call(sub.get(), T.fence_pattern, T.empty, text.get());
        if (!substituted) return {};
        clean = call_method(substituted.get(), T.strip);
        if (!clean) return {};
    }

    line = 45;
    ref parsed;
    {
        ref json = lookup_global(globals, T.json);
        if (!json) return {};
        ref loads = getattr(json.get(), T.loads);
        if (!loads) return {};
        // A reply that is not valid JSON normally raises here. The empty return then leads the
        // caller to the fallback record instead of failing the whole call.
        parsed = call(loads.get(), clean.get());
        if (!parsed) return {};
    }

    line = 47;
    // The record type is resolved before the fields are read, so a missing name is reported before
    // a missing attribute.
    ref record_type = lookup_global(globals, T.FileSummary);
    if (!record_type) return {};

    line = 48;
    ref path = getattr(file, T.path);
    if (!path) return {};
    line = 49;
    ref summary;
    {
        // The parsed value need not be a dictionary. A reply such as `[1, 2]` parses to a list,
        // which has no `get`, and so ends in the fallback as well.
        ref get = getattr(parsed.get(), T.get);
        if (!get) return {};
        summary = call(get.get(), T.summary, T.no_summary);
        if (!summary) return {};
    }
    ref lists[3];
    PyObject *const keys[3] = {T.exports, T.dependencies, T.tags};
    for (int k = 0; k < 3; ++k) {
        // The three keys lie on consecutive lines, so k = 0, 1, 2 gives 50, 51 and 52.
        line = 50 + k;
        // A new default list is made per key, so records do not share one that a later change
        // would alter in all of them. The default serves only an absent key: with a dictionary, a
        // key present with null yields None.
        ref fresh = new_list();
        if (!fresh) return {};
        lists[k] = call_method(parsed.get(), T.get, keys[k], fresh.get());
        if (!lists[k]) return {};
    }
    line = 53;
    ref last_modified = getattr(file, T.lastModified);
    if (!last_modified) return {};
    line = 54;
    ref size = getattr(file, T.size);
    if (!size) return {};
    line = 55;
    ref extension = getattr(file, T.extension);
    if (!extension) return {};

    // The fields had lines of their own; the call that builds the record belongs to the
    // statement's first line again.
    line = 47;
    // These eight values follow the order of `C.kwnames_summary`, which `fallback_path` uses too,
    // so both places must change together.
    PyObject *fields[] = {path.get(),          summary.get(), lists[0].get(),
                          lists[1].get(),      lists[2].get(), last_modified.get(),
                          size.get(),          extension.get()};
    return call_keywords(record_type.get(), fields, C.kwnames_summary);
}

// The record made when the exchange failed, from the file's own attributes.
ref fallback_path(PyObject *globals, PyObject *file, int &line) {
    // This overwrites the line left by the failed exchange, which the caller has already put in a
    // traceback entry.
    line = 58;
    ref record_type = lookup_global(globals, T.FileSummary);
    if (!record_type) return {};

    line = 59;
    ref path = getattr(file, T.path);
    if (!path) return {};

    line = 60;
    ref summary;
    {
        // The extension is read and converted before the path, so when both would fail the
        // extension's error is the one reported. The path is read anew here, apart from the value
        // kept for the record's own field.
        ref extension_text = to_text(getattr(file, T.extension));
        if (!extension_text) return {};
        ref path_text = to_text(getattr(file, T.path));
        if (!path_text) return {};
        ref head = steal(PyUnicode_Concat(extension_text.get(), T.file_at));
        if (!head) return {};
        summary = steal(PyUnicode_Concat(head.get(), path_text.get()));
        if (!summary) return {};
    }

    line = 61;
    ref exports = new_list();
    if (!exports) return {};
    line = 62;
    ref dependencies = new_list();
    if (!dependencies) return {};

    line = 63;
    ref tags;
    {
        ref extension = getattr(file, T.extension);
        if (!extension) return {};
        ref lstrip = getattr(extension.get(), T.lstrip);
        if (!lstrip) return {};
        // The tuple item is borrowed from a constant that outlives the call, so it needs no
        // reference of its own.
        ref tag = call(lstrip.get(), PyTuple_GET_ITEM(C.lstrip_args, 0));
        if (!tag) return {};
        tags = steal(PyList_New(1));
        if (!tags) return {};
        // The tag's reference moves into the list, whose single slot is still unset.
        PyList_SET_ITEM(tags.get(), 0, tag.release());
    }

    line = 64;
    ref last_modified = getattr(file, T.lastModified);
    if (!last_modified) return {};
    line = 65;
    ref size = getattr(file, T.size);
    if (!size) return {};
    line = 66;
    ref extension = getattr(file, T.extension);
    if (!extension) return {};

    line = 58;
    PyObject *fields[] = {path.get(),         summary.get(), exports.get(),
                          dependencies.get(), tags.get(),    last_modified.get(),
                          size.get(),         extension.get()};
    return call_keywords(record_type.get(), fields, C.kwnames_summary);
}

// Failures fall into two groups. Those while making the client or the prompt reach the caller, as
// do exceptions outside the Exception class. An ordinary exception from the request, the parsing
// or the record is caught, and `fallback_path` builds the result from the file's attributes. That
// can fail in turn, and its error then goes to the caller.
PyObject *summarize_file_body(PyObject *globals, PyObject *file, PyObject *api_key) {
    // The lambda expects an exception to be pending: it only adds the entry and supplies the null
    // to return.
    auto fail = [globals](int line) -> PyObject * {
        add_traceback(summarize_file_traceback, line, globals);
        return nullptr;
    };

    // Preparation: every failure reaches the caller.
    ref client;
    {
        ref anthropic = lookup_global(globals, T.anthropic);
        if (!anthropic) return fail(17);
        ref client_type = getattr(anthropic.get(), T.Anthropic);
        if (!client_type) return fail(17);
        // An array of one, because `call_keywords` takes the number of values from the array's
        // type.
        PyObject *key[] = {api_key};
        client = call_keywords(client_type.get(), key, C.kwnames_client);
        if (!client) return fail(17);
    }
    ref path_text = to_text(getattr(file, T.path));
    if (!path_text) return fail(22);
    ref extension_text;
    {
        ref extension = getattr(file, T.extension);
        if (!extension) return fail(24);
        ref lstrip = getattr(extension.get(), T.lstrip);
        if (!lstrip) return fail(24);
        extension_text = to_text(call(lstrip.get(), PyTuple_GET_ITEM(C.lstrip_args, 0)));
        if (!extension_text) return fail(24);
    }
    ref content_text;
    {
        ref content = getattr(file, T.content);
        if (!content) return fail(25);
        // The slice goes directly to the type's subscript slot, so the slot must be tested first:
        // a type without it would mean a call through a null pointer. Lists and strs both have
        // one, and a non-str slice is turned into text below.
        PyMappingMethods *mapping = Py_TYPE(content.get())->tp_as_mapping;
        if (mapping == nullptr || mapping->mp_subscript == nullptr) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable",
                         Py_TYPE(content.get())->tp_name);
            return fail(25);
        }
        content_text = to_text(steal(mapping->mp_subscript(content.get(), C.content_slice)));
        if (!content_text) return fail(25);
    }
    ref prompt;
    {
        // The tuple takes its own references to the seven pieces, in the order they appear in the
        // prompt. The join accepts only strs, which is why the path, extension and content went
        // through `to_text`.
        ref pieces = steal(PyTuple_Pack(7, T.prompt_head, path_text.get(), T.prompt_fence_open,
                                        extension_text.get(), T.prompt_newline,
                                        content_text.get(), T.prompt_tail));
        if (!pieces) return fail(19);
        prompt = steal(PyUnicode_Join(T.empty, pieces.get()));
        if (!prompt) return fail(19);
    }

    // The guarded exchange.
    int line = 0;
    ref result = reply_path(globals, file, client.get(), prompt.get(), line);
    if (result) return result.release();
    // KeyboardInterrupt and SystemExit, for example, do not derive from Exception, so they leave
    // with an entry at the failing line and no fallback record.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return fail(line);

    // The fallback runs with the caught exception as the handled one, so that
    // an error raised here carries it as its context.  An exception is
    // pending after the entry whether or not it could be made: a failure to
    // make it replaces the pending one.
    add_traceback(summarize_file_traceback, line, globals);
    // Taking the exception also clears the pending state, which the calls made by the fallback
    // need: they must not start with an error already set.
    ref caught = steal(PyErr_GetRaisedException());
    ref saved_type, saved_value, saved_traceback;
    {
        PyObject *type, *value, *traceback;
        summarizer_handled_get(&type, &value, &traceback);
        saved_type = steal(type);
        saved_value = steal(value);
        saved_traceback = steal(traceback);
    }
    {
        // The type and traceback are fetched in statements of their own because the call below
        // releases `caught`. Inside one argument list the order of evaluation is not fixed, and
        // the release could come first.
        ref type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(caught.get())));
        ref traceback = steal(PyException_GetTraceback(caught.get()));
        summarizer_handled_set(type.release(), caught.release(), traceback.release());
    }
    result = fallback_path(globals, file, line);
    // The entry is added to the fallback's own error, at the line `fallback_path` left behind.
    if (!result) add_traceback(summarize_file_traceback, line, globals);
    // The earlier handled exception is put back on both paths; otherwise the caught one would stay
    // the handled exception after this function had returned.
    summarizer_handled_set(saved_type.release(), saved_value.release(), saved_traceback.release());
    return result.release();
}

PyObject *summarize_file_entry(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) noexcept {
    // Binding fills these with borrowed references and they are read only after it succeeds. The
    // caller of a vectorcall keeps its arguments alive until the call returns.
    PyObject *bound[2];
    if (!bind_arguments(summarize_file_signature, self, args, nargsf, kwnames, bound))
        return nullptr;
    // The test is for the exact type, so a str subclass is refused too. `file` is not tested: any
    // object will do until an attribute it lacks is read.
    if (!PyUnicode_CheckExact(bound[1])) {
        raise_argument_type_error("api_key", &PyUnicode_Type, bound[1]);
        return nullptr;
    }
    return guarded(summarize_file_body, function_globals(self), bound[0], bound[1]);
}

// ---------------------------------------------------------------------------
// summarize_files
// ---------------------------------------------------------------------------

constexpr const char *summarize_files_traceback = "orvantel.summarizer.summarize_files";

// Of the three parameters the first two are required. An omitted `on_progress` is bound to None,
// which is false, so the body skips the report.
const Signature summarize_files_signature = {
    "summarize_files",          3, 2, {&T.files, &T.api_key, &T.on_progress},
    summarize_files_traceback, 75,
};

// Files are handled strictly one after another. A failure in any step drops the summaries
// collected so far and returns null, so the caller gets the full list or an exception.
PyObject *summarize_files_body(PyObject *globals, PyObject *files, PyObject *api_key,
                               PyObject *on_progress) {
    auto fail = [globals](int line) -> PyObject * {
        add_traceback(summarize_files_traceback, line, globals);
        return nullptr;
    };

    ref summaries = new_list();
    if (!summaries) return fail(80);

    // The length is read afresh at every use: the callback, or anything else
    // that runs meanwhile, may change the caller's list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); ++i) {
        // The item is held by a reference of its own, because the callback may remove it from the
        // list while it is still needed for the summary.
        ref file = borrow(PyList_GET_ITEM(files, i));

        const int report = PyObject_IsTrue(on_progress);
        if (report < 0) return fail(83);
        if (report) {
            // Positions count from 1: an unchanged list of three files reports 1, 2 and 3, each
            // with a total of 3.
            ref position = steal(PyLong_FromSsize_t(i + 1));
            if (!position) return fail(84);
            ref total = steal(PyLong_FromSsize_t(PyList_GET_SIZE(files)));
            if (!total) return fail(84);
            ref path = getattr(file.get(), T.path);
            if (!path) return fail(84);
            // The callback's return value is dropped at once; only an empty result, meaning it
            // raised, matters.
            if (!call(on_progress, position.get(), total.get(), path.get())) return fail(84);
        }

        ref summary;
        {
            // The function is found through the namespace rather than called directly, so a
            // replacement bound to that name is used, and the normal entry binds and tests the
            // arguments again.
            ref summarize = lookup_global(globals, T.summarize_file);
            if (!summarize) return fail(86);
            summary = call(summarize.get(), file.get(), api_key);
            if (!summary) return fail(86);
        }
        if (PyList_Append(summaries.get(), summary.get()) != 0) return fail(87);

        // The pause falls between files: with three it follows i = 0 and i = 1 but not i = 2. The
        // sizes are signed, so a list emptied meanwhile gives -1, the test fails and the loop
        // ends.
        if (i < PyList_GET_SIZE(files) - 1) {
            ref time = lookup_global(globals, T.time);
            if (!time) return fail(91);
            ref sleep = getattr(time.get(), T.sleep);
            if (!sleep) return fail(91);
            if (!call(sleep.get(), C.pause_seconds)) return fail(91);
        }
    }
    return summaries.release();
}

PyObject *summarize_files_entry(PyObject *self, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) noexcept {
    PyObject *bound[3];
    if (!bind_arguments(summarize_files_signature, self, args, nargsf, kwnames, bound))
        return nullptr;
    // The body reads the list with unchecked macros, so this test must come before it. With both
    // arguments wrong, the error names `files`, which is tested first.
    if (!PyList_CheckExact(bound[0])) {
        raise_argument_type_error("files", &PyList_Type, bound[0]);
        return nullptr;
    }
    if (!PyUnicode_CheckExact(bound[1])) {
        raise_argument_type_error("api_key", &PyUnicode_Type, bound[1]);
        return nullptr;
    }
    return guarded(summarize_files_body, function_globals(self), bound[0], bound[1], bound[2]);
}

// ---------------------------------------------------------------------------
// estimate_cost
// ---------------------------------------------------------------------------

constexpr const char *estimate_cost_traceback = "orvantel.summarizer.estimate_cost";

const Signature estimate_cost_signature = {
    "estimate_cost", 1, 1, {&T.files, nullptr, nullptr}, estimate_cost_traceback, 99,
};

// Ten files give 2500 tokens and a cost of about 0.004 dollars.
constexpr long long tokens_per_file = 250;
constexpr double dollars_per_file = 0.0004;

PyObject *estimate_cost_body(PyObject *globals, PyObject *files) {
    // Only the length counts; the items are not looked at, so an empty list gives 0 and 0.0.
    const Py_ssize_t count = PyList_GET_SIZE(files);
    // A list's length is far below PY_SSIZE_T_MAX / 250: its items alone
    // take 8 bytes each.
    ref tokens = steal(PyLong_FromLongLong(static_cast<long long>(count) * tokens_per_file));
    // Each object is made only if the one before it succeeded, so no call runs with an error
    // pending and a non-empty `result` implies that `tokens` and `cost` exist too. One test then
    // covers all the failures.
    ref cost = tokens ? steal(PyFloat_FromDouble(static_cast<double>(count) * dollars_per_file))
                      : ref();
    ref result = cost ? steal(PyDict_New()) : ref();
    if (!result || PyDict_SetItem(result.get(), T.estimatedTokens, tokens.get()) != 0 ||
        PyDict_SetItem(result.get(), T.estimatedCostUSD, cost.get()) != 0) {
        add_traceback(estimate_cost_traceback, 102, globals);
        return nullptr;
    }
    return result.release();
}

PyObject *estimate_cost_entry(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
    PyObject *bound[1];
    if (!bind_arguments(estimate_cost_signature, self, args, nargsf, kwnames, bound))
        return nullptr;
    // PyList_GET_SIZE in the body does not check its argument, so anything but a list has to be
    // turned away here.
    if (!PyList_CheckExact(bound[0])) {
        raise_argument_type_error("files", &PyList_Type, bound[0]);
        return nullptr;
    }
    // No guard: this body calls nothing that could call back.
    return estimate_cost_body(function_globals(self), bound[0]);
}

} // namespace

// The entries have internal linkage, so other files reach them through these descriptions.
const FunctionDescription summarize_file_description = {
    "summarize_file", summarize_file_entry, METH_FASTCALL | METH_KEYWORDS, nullptr};
const FunctionDescription summarize_files_description = {
    "summarize_files", summarize_files_entry, METH_FASTCALL | METH_KEYWORDS, nullptr};
const FunctionDescription estimate_cost_description = {
    "estimate_cost", estimate_cost_entry, METH_FASTCALL | METH_KEYWORDS, nullptr};

} // namespace summarizer
