/* floor.c - the summarizer's three functions as the leanest C that makes
 * the host calls each path must make, and nothing more: the benchmark's
 * measure of how far each path of the native module is from the limit.
 *
 * Each function binds its arguments, tests their exact types, and runs its
 * body with module-level names resolved at each use in this module's own
 * namespace (where the benchmark rebinds its stand-ins), then in builtins.
 * Failures carry the module's messages and traceback entries; a traceback
 * entry's code object is made once per function and line, its frame anew.
 * Loading makes the same imports, constants, code objects, alias and
 * function objects as the module does.
 *
 * Benchmark code: built by bench_module.py for the host that runs it, not
 * part of the package. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
/* Before 3.12 the member constants carry unprefixed names and live in structmember.h, so the newer
   spellings are mapped onto them and the member table below is written once. */
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

/* ------------------------------------------------------------------------
 * Texts and constants
 * ------------------------------------------------------------------------ */

#define IDENTIFIERS(X)                                                          \
    X(anthropic) X(Anthropic) X(api_key) X(messages) X(create) X(model)         \
    X(max_tokens) X(content) X(text) X(re) X(sub) X(strip) X(json) X(loads)     \
    X(time) X(sleep) X(path) X(summary) X(exports) X(dependencies) X(tags)      \
    X(lastModified) X(size) X(extension) X(lstrip) X(get) X(role) X(user)       \
    X(file) X(files) X(on_progress) X(client) X(prompt) X(response) X(clean)    \
    X(parsed) X(summaries) X(i) X(estimated_tokens) X(estimated_cost_usd)       \
    X(estimatedTokens) X(estimatedCostUSD) X(summarize_file) X(summarize_files) \
    X(estimate_cost) X(typing) X(Callable) X(List) X(Optional) X(ScannedFile)   \
    X(FileSummary) X(ProgressCallback) X(__test__)

/* Each entry pairs a field name with its literal. The five prompt pieces end exactly where a
   file's path, extension or content is spliced in, so changing a piece's edge changes the spacing
   around those values. */
#define TEXTS(X)                                                                \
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
    X(return_, "return")                                                        \
    X(orvantel_scanner, "orvantel.scanner")                                     \
    X(orvantel_storage, "orvantel.storage")                                     \
    X(module_name, "orvantel.summarizer")                                       \
    X(ann_scanned, "ScannedFile")                                               \
    X(ann_summary, "FileSummary")                                               \
    X(ann_str, "str")                                                           \
    X(ann_dict, "dict")                                                         \
    X(ann_list_scanned, "List[ScannedFile]")                                    \
    X(ann_list_summary, "List[FileSummary]")                                    \
    X(ann_optional_callback, "Optional[ProgressCallback]")                      \
    X(subclass_note,                                                            \
      "This argument is tested for its exact built-in type, more strictly "     \
      "than Python's usual rules: instances of subclasses are not accepted")

/* One field per list entry, filled by make_texts while the module loads. Both lists share this one
   namespace, so a name may stand in just one of them, and an entry that is a C keyword needs
   another spelling, as return_ does. */
static struct {
#define DECLARE_IDENTIFIER(name) PyObject *name;
#define DECLARE_TEXT(name, literal) PyObject *name;
    IDENTIFIERS(DECLARE_IDENTIFIER)
    TEXTS(DECLARE_TEXT)
#undef DECLARE_IDENTIFIER
#undef DECLARE_TEXT
} S;

/* Set first in floor_exec, because lookup, the imports, define and add_entry read it. It is an
   owned reference to the module's dict, so rebinding a name there changes what the functions find
   at their next use. */
static PyObject *globals;  /* this module's namespace */
/* Where lookup goes when a name is absent from globals. PyImport_AddModule lends the reference, so
   floor_exec takes its own. */
static PyObject *builtins; /* the builtins module */
/* Objects built once at load so that calls allocate none of them: the float 0.2, the int 0, the
   int 400 and slice(None, 3000, None) among them. */
static PyObject *pause_seconds, *zero, *max_tokens, *content_slice, *lstrip_args;
/* Keyword names for vectorcalls. The values sit after the positional arguments in the argument
   array, in the same order as the names here, so a tuple and the arrays used with it must change
   together. */
static PyObject *kw_client, *kw_create, *kw_summary;

/* Becomes the file name of the code objects, both those made for traceback entries and those the
   functions expose as __code__. */
static const char source_path[] = "python/orvantel/summarizer";
/* FUNCTIONS comes last and so equals the number of functions. It sizes the two tables indexed by
   these values, and a new function belongs before it. */
enum { SUMMARIZE_FILE, SUMMARIZE_FILES, ESTIMATE_COST, FUNCTIONS };
static const char *const traceback_names[FUNCTIONS] = {
    "orvantel.summarizer.summarize_file",
    "orvantel.summarizer.summarize_files",
    "orvantel.summarizer.estimate_cost",
};

/* ------------------------------------------------------------------------
 * Helpers
 * ------------------------------------------------------------------------ */

/* The pending exception as one object, and back (steals `exc`). */
#if PY_VERSION_HEX >= 0x030C0000
static PyObject *take_raised(void) { return PyErr_GetRaisedException(); }
/* A null `exc` clears the pending exception. */
static void put_raised(PyObject *exc) { PyErr_SetRaisedException(exc); }
#else
/* Older hosts keep the exception as three parts, and the value may not yet be an instance.
   Normalizing makes it one, and the traceback is attached to it so that the single returned object
   carries everything put_raised needs. */
static PyObject *take_raised(void) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    /* Nothing is pending, so there is nothing to normalize, and callers get null. */
    if (type == NULL) return NULL;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != NULL) {
        /* PyException_SetTraceback takes its own reference, so the fetched one is released right
           after. */
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}
static void put_raised(PyObject *exc) {
    if (exc == NULL) return;
    /* PyErr_Restore consumes three references: a new one to the type, the caller's `exc`, and the
       new one PyException_GetTraceback returns, which is null when there is no traceback. */
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
}
#endif

/* The handled exception, read as a new reference and written (stolen). */
#if PY_VERSION_HEX >= 0x030B0000
static PyObject *get_handled(void) { return PyErr_GetHandledException(); }
/* PyErr_SetHandledException takes its own reference, so the caller's is dropped here to keep the
   stealing contract the same on both sides of the version test. */
static void set_handled(PyObject *exc) {
    PyErr_SetHandledException(exc);
    Py_XDECREF(exc);
}
#else
/* The three parts arrive as new references. The value alone is returned, as set_handled can
   rebuild the type and the traceback from it. */
static PyObject *get_handled(void) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}
/* Consumes `exc` through PyErr_SetExcInfo, which steals its three arguments. Null means that no
   exception is being handled. */
static void set_handled(PyObject *exc) {
    if (exc == NULL) {
        PyErr_SetExcInfo(NULL, NULL, NULL);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
}
#endif

/* One traceback entry; the code object of each function and line is kept. */
static PyObject *entry_codes[FUNCTIONS][128];

/* Needs a pending exception, and `line` must be below 128 to index the cache. The largest value
   passed here is 102. */
static void add_entry(int function, int line) {
    /* The exception is set aside first, because creating the code object and the frame must not
       run with an error pending. */
    PyObject *exc = take_raised();
    PyObject *code = entry_codes[function][line];
    if (code == NULL) {
        code = (PyObject *)PyCode_NewEmpty(source_path, traceback_names[function], line);
        /* On this failure the earlier exception is dropped and the new error stays pending, so the
           caller still returns null with an exception set. */
        if (code == NULL) {
            Py_XDECREF(exc);
            return;
        }
        /* The table keeps this reference for the life of the process, so repeated failures at one
           spot reuse the object. */
        entry_codes[function][line] = code;
    }
    /* An empty code object starts at `line`, and a frame that has not run reports that first line.
       This is why the cache needs one code object per line and not one per function. */
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject *)code, globals, NULL);
    if (frame == NULL) {
        Py_XDECREF(exc);
        return;
    }
    /* The exception has to be pending again before PyTraceBack_Here, which adds the frame to the
       traceback of the current exception. */
    put_raised(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

/* A module-level name at the moment of use; a new reference. */
static PyObject *lookup(PyObject *name) {
    /* The dict lends its reference, so the hit is returned through Py_NewRef. A missing key gives
       null with no error set, which the next test tells apart from a failed lookup. */
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != NULL) return Py_NewRef(value);
    if (PyErr_Occurred()) return NULL;
    value = PyObject_GetAttr(builtins, name);
    /* A name found in neither place must surface as NameError, not as the AttributeError of the
       builtins module. Other errors pass through unchanged. */
    if (value == NULL && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

/* `value` as a text: a str as it is, anything else through format(value,
 * ""). Steals `value`, which may be null. */
static PyObject *text_of(PyObject *value) {
    /* Null passes straight through with its error pending, so an attribute read or a method call
       can be nested inside this one and checked once. The test is for the exact type, so an
       instance of a str subclass is formatted. */
    if (value == NULL || PyUnicode_CheckExact(value)) return value;
    PyObject *text = PyObject_Format(value, S.empty);
    Py_DECREF(value);
    return text;
}

/* One new text of the pieces' joint length and widest kind. */
static PyObject *concat(PyObject *const *pieces, int count) {
    /* The first pass finds the size and the storage width and the second copies, so the text is
       allocated once. Every piece must be a str, since the macros do not check. */
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    for (int k = 0; k < count; ++k) {
        length += PyUnicode_GET_LENGTH(pieces[k]);
        /* This is the upper bound of the piece's storage class, not its true largest character:
           127, 255, 65535 or 1114111. One piece holding an emoji therefore makes the whole result
           four bytes per character. */
        Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(pieces[k]);
        if (max > widest) widest = max;
    }
    PyObject *text = PyUnicode_New(length, widest);
    if (text == NULL) return NULL;
    const int kind = PyUnicode_KIND(text);
    char *data = PyUnicode_DATA(text);
    Py_ssize_t at = 0;
    for (int k = 0; k < count; ++k) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(pieces[k]);
        if (PyUnicode_KIND(pieces[k]) == kind) {
            /* `at` and `n` count characters, so both are scaled by the width: with kind 2,
               character 10 starts at byte 20. Pieces of a narrower kind cannot be copied bytewise
               and are widened by PyUnicode_CopyCharacters instead. */
            memcpy(data + at * kind, PyUnicode_DATA(pieces[k]), (size_t)(n * kind));
        } else if (PyUnicode_CopyCharacters(text, at, pieces[k], 0, n) < 0) {
            Py_DECREF(text);
            return NULL;
        }
        at += n;
    }
    return text;
}

/* The empty slot before the argument goes with PY_VECTORCALL_ARGUMENTS_OFFSET: the callee may
   write there for the duration of the call, which lets a bound method put its self in front
   without copying the array. call2 and call3 use the same layout. */
static PyObject *call1(PyObject *callable, PyObject *a) {
    PyObject *stack[2] = {NULL, a};
    return PyObject_Vectorcall(callable, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static PyObject *call2(PyObject *callable, PyObject *a, PyObject *b) {
    PyObject *stack[3] = {NULL, a, b};
    return PyObject_Vectorcall(callable, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static PyObject *call3(PyObject *callable, PyObject *a, PyObject *b, PyObject *c) {
    PyObject *stack[4] = {NULL, a, b, c};
    return PyObject_Vectorcall(callable, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* For a method call `self` counts as the first argument, hence 1 here and 2 and 3 in the next two
   helpers. When the attribute is not a plain method, the call skips `self` and its slot becomes
   the spare one that the flag promises. */
static PyObject *method0(PyObject *self, PyObject *name) {
    return PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static PyObject *method1(PyObject *self, PyObject *name, PyObject *a) {
    PyObject *stack[2] = {self, a};
    return PyObject_VectorcallMethod(name, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static PyObject *method2(PyObject *self, PyObject *name, PyObject *a, PyObject *b) {
    PyObject *stack[3] = {self, a, b};
    return PyObject_VectorcallMethod(name, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* `value` read as attribute `name` of `obj`, into `out`; false on failure. */
#define READ(out, obj, name) (((out) = PyObject_GetAttr((obj), (name))) != NULL)

/* Null entries are skipped and cleared ones become null. Arrays that start out all null can
   therefore be released from whichever step failed. */
static void clear_all(PyObject **values, int count) {
    for (int k = 0; k < count; ++k) Py_CLEAR(values[k]);
}

/* ------------------------------------------------------------------------
 * Binding
 * ------------------------------------------------------------------------ */

typedef struct {
    /* Appears in the error messages, without the module prefix that the traceback names have. */
    const char *name;
    /* One of the enumerators above, handed to add_entry. */
    int function;
    /* Parameters from nrequired up to nparams are optional and default to None. nrequired must not
       exceed nparams, and nparams is at most 3, the size of `params`. */
    Py_ssize_t nparams, nrequired;
    /* Addresses of fields of S, not the strings themselves: the strings do not exist until
       make_texts runs, while a static initializer needs constants. */
    PyObject **params[3];
    /* Where the definition stands, used for the traceback entry of a binding failure. */
    int line;
} Signature;

/* With 3 parameters of which 2 are required, 1 argument gives "at least 2 positional arguments (1
   given)" and 4 give "at most 3". When the two counts are equal the wording is "exactly", and an
   expected count of 1 drops the plural s. */
static void count_error(const Signature *sig, Py_ssize_t given, int too_many) {
    const char *qualifier = "exactly";
    Py_ssize_t expected = sig->nparams;
    if (sig->nrequired != sig->nparams) {
        qualifier = too_many ? "at most" : "at least";
        if (!too_many) expected = sig->nrequired;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig->name, qualifier, expected, expected == 1 ? "" : "s", given);
}

/* Keyword names are usually interned, as the names in S are, so the pointer test settles most
   matches. Equal strings held in different objects need the comparison, which returns -1 on error. */
static int names_match(PyObject *key, PyObject *name) {
    if (key == name) return 1;
    return PyObject_RichCompareBool(name, key, Py_EQ);
}

/* Fills `out` with the arguments, None for the one default; false with a
 * TypeError and the definition line's traceback entry on failure. */
static int bind(const Signature *sig, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                PyObject **out) {
    /* The raw count may carry the offset flag in its top bit, which this macro strips. */
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    /* Without keywords the count alone decides, and an index at or past `n` can then be just an
       optional parameter. Filled slots are borrowed from the caller, who keeps the arguments alive
       during the call. */
    if (nkw == 0) {
        if (n < sig->nrequired || n > sig->nparams) {
            count_error(sig, n, n > sig->nparams);
            goto fail;
        }
        for (Py_ssize_t p = 0; p < sig->nparams; ++p) out[p] = p < n ? args[p] : Py_None;
        return 1;
    }
    if (n > sig->nparams) {
        count_error(sig, n, 1);
        goto fail;
    }
    /* Null marks a parameter that has no value yet. The keyword loop relies on it to spot
       duplicates, and the last loops to find gaps. */
    for (Py_ssize_t p = 0; p < sig->nparams; ++p) out[p] = p < n ? args[p] : NULL;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig->name);
            goto fail;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t p = 0; p < sig->nparams && found < 0; ++p) {
            const int m = names_match(key, *sig->params[p]);
            if (m < 0) goto fail;
            if (m) found = p;
        }
        /* A parameter is free if no positional argument covered it and no earlier keyword filled
           it. For summarize_file(f, file=g), n is 1 and found is 0, so the test fails and the call
           reports multiple values. */
        if (found >= n && out[found] == NULL) {
            /* Keyword values follow the positional ones in `args`: with n = 1, the second
               keyword's value is args[2]. */
            out[found] = args[n + k];
            continue;
        }
        if (found >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig->name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig->name,
                         key);
        }
        goto fail;
    }
    for (Py_ssize_t p = sig->nrequired; p < sig->nparams; ++p) {
        if (out[p] == NULL) out[p] = Py_None;
    }
    /* The first gap is reported as if the arguments before it were all that was given:
       summarize_files(f, on_progress=cb) leaves index 1 empty and says "at least 2 positional
       arguments (1 given)". */
    for (Py_ssize_t p = n; p < sig->nrequired; ++p) {
        if (out[p] == NULL) {
            count_error(sig, p, 0);
            goto fail;
        }
    }
    return 1;
/* Failures of binding are charged to the definition, since no statement of the body has run yet. */
fail:
    add_entry(sig->function, sig->line);
    return 0;
}

/* Called after an exact type test has failed. If the value is an instance of a subclass, the
   message would look contradictory, so a sentence explaining the strict test is added. */
static void type_error(const char *param, PyTypeObject *expected, PyObject *value) {
    PyTypeObject *received = Py_TYPE(value);
    const int subclass = PyType_IsSubtype(received, expected);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", param,
                 expected->tp_name, received->tp_name, subclass ? ". " : "",
                 subclass ? S.subclass_note : S.empty);
}

/* ------------------------------------------------------------------------
 * summarize_file
 * ------------------------------------------------------------------------ */

static const Signature summarize_file_signature = {
    "summarize_file", SUMMARIZE_FILE, 2, 2, {&S.file, &S.api_key, NULL}, 16,
};

/* Slots for the references reply_path owns. R_PATH to R_EXTENSION must stay adjacent and in the
   order of kw_summary, because that stretch is passed directly as the argument array. R_TYPE must
   stay just before it. */
enum { R_MESSAGES, R_MESSAGE, R_LIST, R_RESPONSE, R_CONTENT, R_BLOCK, R_TEXT, R_FUNCTION,
       R_SUBSTITUTED, R_CLEAN, R_PARSED, R_TYPE, R_PATH, R_SUMMARY, R_EXPORTS, R_DEPENDENCIES,
       R_TAGS, R_LAST_MODIFIED, R_SIZE, R_EXTENSION, R_FRESH, R_COUNT };

/* The guarded half. On failure `line` names the failing statement. */
static PyObject *reply_path(PyObject *file, PyObject *client, PyObject *prompt, int *line) {
    /* Each reference is stored here as soon as it is made, so `done` can release whatever exists
       at that point. */
    PyObject *v[R_COUNT] = {NULL};
    PyObject *result = NULL;

    *line = 37;
    /* client.messages is read before the message is built, and `create` is looked up later, during
       the call itself. This order decides which error appears first when several steps would fail. */
    if (!READ(v[R_MESSAGES], client, S.messages)) goto done;
    *line = 40;
    if ((v[R_MESSAGE] = PyDict_New()) == NULL ||
        PyDict_SetItem(v[R_MESSAGE], S.role, S.user) < 0 ||
        PyDict_SetItem(v[R_MESSAGE], S.content, prompt) < 0 ||
        (v[R_LIST] = PyList_New(1)) == NULL)
        goto done;
    /* The list takes over the dict's reference, so the slot is emptied to keep clear_all from
       releasing it a second time. */
    PyList_SET_ITEM(v[R_LIST], 0, v[R_MESSAGE]);
    v[R_MESSAGE] = NULL;
    *line = 37;
    {
        /* The object whose method is called, then the values for model, max_tokens and messages in
           kw_create's order. The count passed is 1, because keyword values are not included in it. */
        PyObject *stack[4] = {v[R_MESSAGES], S.model_id, max_tokens, v[R_LIST]};
        v[R_RESPONSE] =
            PyObject_VectorcallMethod(S.create, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_create);
        if (v[R_RESPONSE] == NULL) goto done;
    }
    *line = 43;
    if (!READ(v[R_CONTENT], v[R_RESPONSE], S.content)) goto done;
    {
        /* Truth testing can run the object's own code, so a negative result is a raised exception
           and not a false value. */
        const int present = PyObject_IsTrue(v[R_CONTENT]);
        if (present < 0) goto done;
        if (present) {
            /* The attribute is read a second time, once for the test and once for the use, and the
               second value is the one indexed. The first block's text is what gets parsed. */
            Py_SETREF(v[R_CONTENT], PyObject_GetAttr(v[R_RESPONSE], S.content));
            if (v[R_CONTENT] == NULL || (v[R_BLOCK] = PyObject_GetItem(v[R_CONTENT], zero)) == NULL ||
                !READ(v[R_TEXT], v[R_BLOCK], S.text))
                goto done;
        } else {
            v[R_TEXT] = Py_NewRef(S.empty);
        }
    }
    *line = 44;
    if ((v[R_FUNCTION] = lookup(S.re)) == NULL) goto done;
    /* Py_SETREF releases the old value after the new one has been computed, so the module stays
       alive while its attribute is read from the same slot. */
    Py_SETREF(v[R_FUNCTION], PyObject_GetAttr(v[R_FUNCTION], S.sub));
    if (v[R_FUNCTION] == NULL ||
        (v[R_SUBSTITUTED] = call3(v[R_FUNCTION], S.fence_pattern, S.empty, v[R_TEXT])) == NULL ||
        (v[R_CLEAN] = method0(v[R_SUBSTITUTED], S.strip)) == NULL)
        goto done;
    *line = 45;
    /* Parsing is where a reply that is not valid JSON fails, and the caller turns that failure
       into the fallback record. */
    Py_SETREF(v[R_FUNCTION], lookup(S.json));
    if (v[R_FUNCTION] == NULL) goto done;
    Py_SETREF(v[R_FUNCTION], PyObject_GetAttr(v[R_FUNCTION], S.loads));
    if (v[R_FUNCTION] == NULL || (v[R_PARSED] = call1(v[R_FUNCTION], v[R_CLEAN])) == NULL) goto done;
    *line = 47;
    /* The type is looked up before its arguments are evaluated, as in a Python call expression, so
       a missing name is reported ahead of a missing attribute. */
    if ((v[R_TYPE] = lookup(S.FileSummary)) == NULL) goto done;
    *line = 48;
    if (!READ(v[R_PATH], file, S.path)) goto done;
    *line = 49;
    /* The default applies to an absent key, while a null in the JSON arrives as None. A reply that
       parses to an array has no `get`, so it fails here and leads to the fallback record. */
    if ((v[R_SUMMARY] = method2(v[R_PARSED], S.get, S.summary, S.no_summary)) == NULL) goto done;
    {
        /* The order must match R_EXPORTS, R_DEPENDENCIES and R_TAGS, since `k` indexes both the
           keys and the slots. */
        PyObject *const keys[3] = {S.exports, S.dependencies, S.tags};
        for (int k = 0; k < 3; ++k) {
            *line = 50 + k;
            /* A new list is made per key even when the reply has the key, because the default is
               an argument of the call. Sharing one list would let a change to one field show up in
               another. */
            if ((v[R_FRESH] = PyList_New(0)) == NULL ||
                (v[R_EXPORTS + k] = method2(v[R_PARSED], S.get, keys[k], v[R_FRESH])) == NULL)
                goto done;
            Py_CLEAR(v[R_FRESH]);
        }
    }
    *line = 53;
    if (!READ(v[R_LAST_MODIFIED], file, S.lastModified)) goto done;
    *line = 54;
    if (!READ(v[R_SIZE], file, S.size)) goto done;
    *line = 55;
    if (!READ(v[R_EXTENSION], file, S.extension)) goto done;
    *line = 47;
    /* Eight keyword values and no positional ones, read in place from the slots. The offset flag
       lets the call borrow the slot before R_PATH, which holds the type. The callee must restore
       it, so clear_all still finds the type there. */
    result = PyObject_Vectorcall(v[R_TYPE], &v[R_PATH], PY_VECTORCALL_ARGUMENTS_OFFSET, kw_summary);
done:
    clear_all(v, R_COUNT);
    return result;
}

/* Slots for the references fallback_path owns. Unlike the slots above, these need no particular
   order, as the arguments are gathered into an array before the call. */
enum { F_TYPE, F_PATH, F_EXTENSION_TEXT, F_PATH_TEXT, F_SUMMARY, F_EXPORTS, F_DEPENDENCIES, F_TAGS,
       F_LAST_MODIFIED, F_SIZE, F_EXTENSION, F_READ, F_TAG, F_COUNT };

/* The record made from the file's own attributes after a caught failure. */
static PyObject *fallback_path(PyObject *file, int *line) {
    PyObject *v[F_COUNT] = {NULL};
    PyObject *result = NULL;

    *line = 58;
    if ((v[F_TYPE] = lookup(S.FileSummary)) == NULL) goto done;
    *line = 59;
    if (!READ(v[F_PATH], file, S.path)) goto done;
    *line = 60;
    /* The extension is read before the path, in the order they appear in the text. Extension ".py"
       and path "src/a.py" give ".py file at src/a.py". */
    if ((v[F_EXTENSION_TEXT] = text_of(PyObject_GetAttr(file, S.extension))) == NULL ||
        (v[F_PATH_TEXT] = text_of(PyObject_GetAttr(file, S.path))) == NULL)
        goto done;
    {
        PyObject *const pieces[3] = {v[F_EXTENSION_TEXT], S.file_at, v[F_PATH_TEXT]};
        if ((v[F_SUMMARY] = concat(pieces, 3)) == NULL) goto done;
    }
    *line = 61;
    if ((v[F_EXPORTS] = PyList_New(0)) == NULL) goto done;
    *line = 62;
    if ((v[F_DEPENDENCIES] = PyList_New(0)) == NULL) goto done;
    *line = 63;
    /* The extension without its leading dots becomes the single tag, so ".py" gives ["py"] and
       ".d.ts" gives ["d.ts"]. */
    if (!READ(v[F_READ], file, S.extension) || (v[F_TAG] = method1(v[F_READ], S.lstrip, S.dot)) == NULL ||
        (v[F_TAGS] = PyList_New(1)) == NULL)
        goto done;
    /* The list now owns the tag, so its slot is emptied before clear_all runs. */
    PyList_SET_ITEM(v[F_TAGS], 0, v[F_TAG]);
    v[F_TAG] = NULL;
    *line = 64;
    if (!READ(v[F_LAST_MODIFIED], file, S.lastModified)) goto done;
    *line = 65;
    if (!READ(v[F_SIZE], file, S.size)) goto done;
    *line = 66;
    if (!READ(v[F_EXTENSION], file, S.extension)) goto done;
    *line = 58;
    {
        /* Must follow the order of kw_summary, which supplies the names. */
        PyObject *const fields[8] = {v[F_PATH], v[F_SUMMARY], v[F_EXPORTS], v[F_DEPENDENCIES],
                                     v[F_TAGS], v[F_LAST_MODIFIED], v[F_SIZE], v[F_EXTENSION]};
        /* No offset flag here: the array is constant and has no spare slot in front for the callee
           to write to. */
        result = PyObject_Vectorcall(v[F_TYPE], fields, 0, kw_summary);
    }
done:
    clear_all(v, F_COUNT);
    return result;
}

/* Creates the client and the prompt outside the guarded half, so a failure in either reaches the
   caller. Failures after that are caught when they derive from Exception, and answered with the
   fallback record. `line` follows the step under way, so whichever exit is taken names the right
   statement. */
static PyObject *summarize_file_body(PyObject *file, PyObject *api_key) {
    PyObject *client = NULL, *prompt = NULL, *result = NULL;
    PyObject *texts[3] = {NULL, NULL, NULL};
    int line = 17;
    {
        PyObject *anthropic = lookup(S.anthropic);
        if (anthropic == NULL) goto fail;
        PyObject *type = PyObject_GetAttr(anthropic, S.Anthropic);
        Py_DECREF(anthropic);
        if (type == NULL) goto fail;
        /* The key is passed by keyword, so the positional count is zero and just the offset flag
           remains. */
        PyObject *stack[2] = {NULL, api_key};
        client = PyObject_Vectorcall(type, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw_client);
        Py_DECREF(type);
        if (client == NULL) goto fail;
    }
    line = 22;
    /* The parts are read in the order they appear in the prompt: path, extension, content. With
       the file's attributes at fault, the earliest in the prompt is the one reported. */
    if ((texts[0] = text_of(PyObject_GetAttr(file, S.path))) == NULL) goto fail;
    line = 24;
    {
        PyObject *extension = PyObject_GetAttr(file, S.extension);
        if (extension == NULL) goto fail;
        /* A null from the method call passes through text_of, so one test after the release covers
           both steps. */
        texts[1] = text_of(method1(extension, S.lstrip, S.dot));
        Py_DECREF(extension);
        if (texts[1] == NULL) goto fail;
    }
    line = 25;
    {
        PyObject *content = PyObject_GetAttr(file, S.content);
        if (content == NULL) goto fail;
        /* The slice goes straight to the type's subscript slot with the prebuilt slice object. A
           type without that slot gets a TypeError here, before the null pointer could be called. */
        PyMappingMethods *mapping = Py_TYPE(content)->tp_as_mapping;
        if (mapping == NULL || mapping->mp_subscript == NULL) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(content)->tp_name);
            Py_DECREF(content);
            goto fail;
        }
        /* At most the first 3000 items are kept, so a str of 10000 characters adds 3000 to the
           prompt and a shorter one is used whole. */
        texts[2] = text_of(mapping->mp_subscript(content, content_slice));
        Py_DECREF(content);
        if (texts[2] == NULL) goto fail;
    }
    line = 19;
    {
        /* Fixed pieces and file texts alternate. The extension follows the opening fence directly,
           so it reads as the language tag of the code block. */
        PyObject *const pieces[7] = {S.prompt_head, texts[0],       S.prompt_fence_open, texts[1],
                                     S.prompt_newline, texts[2], S.prompt_tail};
        if ((prompt = concat(pieces, 7)) == NULL) goto fail;
    }

    result = reply_path(file, client, prompt, &line);
    if (result != NULL) goto done;
    /* KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on and no
       fallback record is made. */
    if (!PyErr_ExceptionMatches(PyExc_Exception)) goto fail;
    /* The entry is added while the exception is still pending, so the caught exception keeps its
       traceback if it later shows up as the context of another. */
    add_entry(SUMMARIZE_FILE, line);
    {
        /* Plays the part of an except block. The failure becomes the handled exception, so an
           error raised in fallback_path gets it as context. Taking it also clears the pending
           error, which must be gone before more Python calls are made. */
        PyObject *saved = get_handled();
        set_handled(take_raised());
        result = fallback_path(file, &line);
        /* Added before the earlier handled exception is put back. The jump to `done` then avoids a
           second entry at `fail`. */
        if (result == NULL) add_entry(SUMMARIZE_FILE, line);
        /* Restores what the caller was handling and consumes the reference from get_handled.
           Skipping it would leave the caught failure visible to the caller as the current
           exception. */
        set_handled(saved);
    }
    goto done;
/* Falls through to `done` with `result` still null, so both exits share one cleanup. */
fail:
    add_entry(SUMMARIZE_FILE, line);
done:
    Py_XDECREF(client);
    Py_XDECREF(prompt);
    clear_all(texts, 3);
    return result;
}

/* The entry point stored in the function object. `file` may have any type, as just its attributes
   are used, while api_key must be exactly a str. A type failure adds no traceback entry, unlike a
   failure in bind. */
static PyObject *summarize_file(PyObject *self, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) {
    (void)self;
    PyObject *bound[2];
    if (!bind(&summarize_file_signature, args, nargsf, kwnames, bound)) return NULL;
    if (!PyUnicode_CheckExact(bound[1])) {
        type_error("api_key", &PyUnicode_Type, bound[1]);
        return NULL;
    }
    /* Counts this call against the interpreter's recursion limit, so deep recursion ends in
       RecursionError and not in a C stack overflow. After success, Py_LeaveRecursiveCall must run
       on every path, which is why the body is a separate function. */
    if (Py_EnterRecursiveCall(" while calling a Python object")) return NULL;
    PyObject *result = summarize_file_body(bound[0], bound[1]);
    Py_LeaveRecursiveCall();
    return result;
}

/* ------------------------------------------------------------------------
 * summarize_files
 * ------------------------------------------------------------------------ */

static const Signature summarize_files_signature = {
    "summarize_files", SUMMARIZE_FILES, 3, 2, {&S.files, &S.api_key, &S.on_progress}, 75,
};

/* Handles the files one after another and returns the list of results in the same order. One
   failing element ends the run, and the results gathered so far are dropped. */
static PyObject *summarize_files_body(PyObject *files, PyObject *api_key, PyObject *on_progress) {
    int line = 80;
    PyObject *summaries = PyList_New(0);
    if (summaries == NULL) goto fail;
    /* The size is read again on each pass, because the callback and the summarizer run Python code
       that may change the list. Files appended meanwhile are visited too. */
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); ++i) {
        /* The list lends its items, and the callback could remove this one, so the loop holds its
           own reference. */
        PyObject *file = Py_NewRef(PyList_GET_ITEM(files, i));
        line = 83;
        /* A callback is used if it is true, so None and other false values turn reporting off. The
           test is repeated for each file. */
        const int report = PyObject_IsTrue(on_progress);
        if (report < 0) goto fail_element;
        if (report) {
            line = 84;
            /* Positions start at 1: the first of 3 files is reported as (1, 3, path), before its
               summary is made. Each step runs just if the one before it succeeded, so a single
               test of `done` covers the chain. */
            PyObject *position = PyLong_FromSsize_t(i + 1);
            PyObject *total = position ? PyLong_FromSsize_t(PyList_GET_SIZE(files)) : NULL;
            PyObject *path = total ? PyObject_GetAttr(file, S.path) : NULL;
            PyObject *done = path ? call3(on_progress, position, total, path) : NULL;
            Py_XDECREF(position);
            Py_XDECREF(total);
            Py_XDECREF(path);
            if (done == NULL) goto fail_element;
            Py_DECREF(done);
        }
        line = 86;
        {
            /* Goes through the namespace and not straight to the C function, so a rebound
               summarize_file is the one that runs. */
            PyObject *summarize = lookup(S.summarize_file);
            if (summarize == NULL) goto fail_element;
            PyObject *summary = call2(summarize, file, api_key);
            Py_DECREF(summarize);
            if (summary == NULL) goto fail_element;
            line = 87;
            /* The list takes its own reference, so the local one is released whether or not the
               append worked. */
            const int appended = PyList_Append(summaries, summary);
            Py_DECREF(summary);
            if (appended < 0) goto fail_element;
        }
        /* The file is released before the pause. Failures after this point must go to `fail`,
           since `fail_element` would release it again. */
        Py_DECREF(file);
        /* Pauses between files and not after the last: 3 files give 2 pauses, 0.4 seconds in
           total. An empty list or a single file gives none. */
        if (i < PyList_GET_SIZE(files) - 1) {
            line = 91;
            PyObject *clock = lookup(S.time);
            if (clock == NULL) goto fail;
            PyObject *sleep = PyObject_GetAttr(clock, S.sleep);
            Py_DECREF(clock);
            if (sleep == NULL) goto fail;
            PyObject *slept = call1(sleep, pause_seconds);
            Py_DECREF(sleep);
            if (slept == NULL) goto fail;
            Py_DECREF(slept);
        }
        /* Keeps a successful pass from running into the cleanup label below. */
        continue;
    fail_element:
        Py_DECREF(file);
        goto fail;
    }
    return summaries;
/* Reached with `summaries` null if the list itself could not be made, hence the tolerant release. */
fail:
    Py_XDECREF(summaries);
    add_entry(SUMMARIZE_FILES, line);
    return NULL;
}

/* Tests `files` before api_key, so with both wrong the error names `files`. on_progress is not
   tested here and fails, if at all, when it is used. */
static PyObject *summarize_files(PyObject *self, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
    (void)self;
    PyObject *bound[3];
    if (!bind(&summarize_files_signature, args, nargsf, kwnames, bound)) return NULL;
    if (!PyList_CheckExact(bound[0])) {
        type_error("files", &PyList_Type, bound[0]);
        return NULL;
    }
    if (!PyUnicode_CheckExact(bound[1])) {
        type_error("api_key", &PyUnicode_Type, bound[1]);
        return NULL;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return NULL;
    PyObject *result = summarize_files_body(bound[0], bound[1], bound[2]);
    Py_LeaveRecursiveCall();
    return result;
}

/* ------------------------------------------------------------------------
 * estimate_cost
 * ------------------------------------------------------------------------ */

static const Signature estimate_cost_signature = {
    "estimate_cost", ESTIMATE_COST, 1, 1, {&S.files, NULL, NULL}, 99,
};

/* Depends on the length of the list alone; the elements are not looked at. Each file counts as 250
   tokens and 0.0004 in cost, so 10 files give 2500 and 0.004, and an empty list gives zeros. */
static PyObject *estimate_cost(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    (void)self;
    PyObject *files;
    /* With a single parameter, the address of one pointer serves as bind's output array. */
    if (!bind(&estimate_cost_signature, args, nargsf, kwnames, &files)) return NULL;
    if (!PyList_CheckExact(files)) {
        type_error("files", &PyList_Type, files);
        return NULL;
    }
    const Py_ssize_t count = PyList_GET_SIZE(files);
    PyObject *tokens = PyLong_FromSsize_t(count * 250);
    /* Each object is made just if the previous one exists, so one test of `result` covers the
       allocations. */
    PyObject *cost = tokens ? PyFloat_FromDouble((double)count * 0.0004) : NULL;
    PyObject *result = cost ? PyDict_New() : NULL;
    if (result == NULL || PyDict_SetItem(result, S.estimatedTokens, tokens) < 0 ||
        PyDict_SetItem(result, S.estimatedCostUSD, cost) < 0) {
        /* A half-filled dict is discarded, so the caller gets both keys or an exception. */
        Py_CLEAR(result);
        add_entry(ESTIMATE_COST, 102);
    }
    Py_XDECREF(tokens);
    Py_XDECREF(cost);
    return result;
}

/* ------------------------------------------------------------------------
 * The function type: a call slot and the attributes a host tool reads
 * ------------------------------------------------------------------------ */

typedef struct {
    /* The object header comes first, as it must in a Python object. define fills the fields after
       it, and none may stay null, because the 3.10 getters return them without a check. */
    PyObject_HEAD
    vectorcallfunc vectorcall;
    /* The bare function name, the same string that serves as its key in globals. */
    PyObject *name;
    /* A tuple of default values, or None for a function without defaults. */
    PyObject *defaults;
    /* A dict from parameter name, plus "return", to the annotation as text. */
    PyObject *annotations;
    /* Describes the signature to tools that read it. Calls go through the vectorcall pointer and
       do not execute it. */
    PyObject *code;
} Function;

/* Attributes as members from 3.11 on, where the specialising interpreter
 * reads a member inline; on 3.10 a getter costs a little less. */
#if PY_VERSION_HEX >= 0x030B0000
static PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, NULL},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(Function, defaults), Py_READONLY, NULL},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(Function, annotations), Py_READONLY, NULL},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};
/* Exactly one of the two tables is supplied to the type and the other slot is null, so each
   attribute is defined once on either side of the version test. */
#define FUNCTION_MEMBERS function_members
#define FUNCTION_GETSETS NULL
#else
/* Makes one getter per field. The result is a new reference, as the getter protocol requires. */
#define GETTER(field)                                                  \
    static PyObject *function_get_##field(PyObject *self, void *closure) { \
        (void)closure;                                                 \
        return Py_NewRef(((Function *)self)->field);                   \
    }
GETTER(name)
GETTER(defaults)
GETTER(annotations)
GETTER(code)
#undef GETTER
static PyGetSetDef function_getsets[] = {
    {"__name__", function_get_name, NULL, NULL, NULL},
    {"__defaults__", function_get_defaults, NULL, NULL, NULL},
    {"__annotations__", function_get_annotations, NULL, NULL, NULL},
    {"__code__", function_get_code, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};
#define FUNCTION_MEMBERS NULL
#define FUNCTION_GETSETS function_getsets
#endif

/* The functions live as long as the process; nothing frees them. */
static PyTypeObject function_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.function",
    .tp_basicsize = sizeof(Function),
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_members = FUNCTION_MEMBERS,
    .tp_getset = FUNCTION_GETSETS,
};

/* ------------------------------------------------------------------------
 * Loading
 * ------------------------------------------------------------------------ */

static int make_texts(void) {
/* Interned names let attribute and dict lookups match by pointer in the common case. `#name` makes
   the text equal to the field's own name, so renaming a field also changes the attribute or key it
   stands for. */
#define MAKE_IDENTIFIER(name) \
    if ((S.name = PyUnicode_InternFromString(#name)) == NULL) return -1;
/* Hashing now stores the hash inside the string, so a later use as a dict key or in a cache does
   not compute it again. */
#define MAKE_TEXT(name, literal)                                 \
    if ((S.name = PyUnicode_FromString(literal)) == NULL) return -1; \
    if (PyObject_Hash(S.name) == -1) return -1;
    IDENTIFIERS(MAKE_IDENTIFIER)
    TEXTS(MAKE_TEXT)
#undef MAKE_IDENTIFIER
#undef MAKE_TEXT
    return 0;
}

/* Builds a code object with empty bytecode that carries just metadata. Exactly `nlocals` names
   must follow, with the `argcount` parameters first: summarize_file passes 2 and 8, so `file` and
   `api_key` are its parameters and the other six its local variables. */
static PyObject *make_code(int argcount, PyObject *name, int line, int nlocals, ...) {
    PyObject *varnames = PyTuple_New(nlocals);
    if (varnames == NULL) return NULL;
    va_list names;
    va_start(names, nlocals);
    /* PyTuple_SET_ITEM takes over a reference and the names in S are borrowed, so each gets a new
       one. */
    for (int k = 0; k < nlocals; ++k) PyTuple_SET_ITEM(varnames, k, Py_NewRef(va_arg(names, PyObject *)));
    va_end(names);
    PyObject *bytes = PyBytes_FromStringAndSize(NULL, 0);
    PyObject *tuple = PyTuple_New(0);
    PyObject *filename = PyUnicode_FromString(source_path);
    PyObject *code = NULL;
    /* If one of the pieces could not be made, `code` stays null with the error pending, and the
       releases below cope with the pieces that are missing. */
    if (bytes != NULL && tuple != NULL && filename != NULL) {
        const int flags = CO_OPTIMIZED | CO_NEWLOCALS;
#if PY_VERSION_HEX >= 0x030C0000
        /* From 3.11 on the constructor also takes a qualified name, filled with the same `name`,
           and an exception table, filled with the same empty bytes. 3.12 changed its spelling
           alone. */
        code = (PyObject *)PyUnstable_Code_NewWithPosOnlyArgs(
            argcount, 0, 0, nlocals, 0, flags, bytes, tuple, tuple, varnames, tuple, tuple,
            filename, name, name, line, bytes, bytes);
#elif PY_VERSION_HEX >= 0x030B0000
        code = (PyObject *)PyCode_NewWithPosOnlyArgs(
            argcount, 0, 0, nlocals, 0, flags, bytes, tuple, tuple, varnames, tuple, tuple,
            filename, name, name, line, bytes, bytes);
#else
        /* 3.10 has neither a qualified name nor an exception table, so the call ends with one
           name, the line and an empty line table. */
        code = (PyObject *)PyCode_NewWithPosOnlyArgs(
            argcount, 0, 0, nlocals, 0, flags, bytes, tuple, tuple, varnames, tuple, tuple,
            filename, name, line, bytes);
#endif
    }
    Py_DECREF(varnames);
    Py_XDECREF(bytes);
    Py_XDECREF(tuple);
    Py_XDECREF(filename);
    return code;
}

/* `import name`: the module table first, the import machinery otherwise. */
static int import_plain(PyObject *name) {
    /* Null without an error means that the module is not loaded yet, so just a real failure ends
       the function here. */
    PyObject *module = PyImport_GetModule(name);
    if (module == NULL) {
        if (PyErr_Occurred()) return -1;
        module = PyImport_Import(name);
        if (module == NULL) return -1;
    }
    /* The dict takes its own reference. The result is -1 on failure, which is passed on as this
       function's own. */
    const int stored = PyDict_SetItem(globals, name, module);
    Py_DECREF(module);
    return stored;
}

/* `from module import a, b, c`. */
static int import_from(PyObject *name, PyObject *const *names, int count) {
    PyObject *module = PyImport_GetModule(name);
    if (module == NULL && PyErr_Occurred()) return -1;
    /* A loaded module that lacks one of the names is let go and the import system is asked
       instead, which can also supply a name that is a submodule not loaded yet. */
    for (int k = 0; module != NULL && k < count; ++k) {
        if (!PyObject_HasAttr(module, names[k])) Py_CLEAR(module);
    }
    if (module == NULL) {
        /* A non-empty list of names makes the import return the module at the end of a dotted
           name. Without it "orvantel.scanner" would yield the package `orvantel`. */
        PyObject *fromlist = PyList_New(count);
        if (fromlist == NULL) return -1;
        for (int k = 0; k < count; ++k) PyList_SET_ITEM(fromlist, k, Py_NewRef(names[k]));
        /* Level 0 requests an absolute import. */
        module = PyImport_ImportModuleLevelObject(name, globals, NULL, fromlist, 0);
        Py_DECREF(fromlist);
        if (module == NULL) return -1;
    }
    for (int k = 0; k < count; ++k) {
        PyObject *value = PyObject_GetAttr(module, names[k]);
        if (value == NULL || PyDict_SetItem(globals, names[k], value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(module);
            return -1;
        }
        Py_DECREF(value);
    }
    Py_DECREF(module);
    return 0;
}

/* Takes over `code` and `annotations` even when it fails, so callers must not release them
   afterwards. `name` and `defaults` stay the caller's. */
static int define(PyObject *name, vectorcallfunc call, PyObject *code, PyObject *defaults,
                  PyObject *annotations) {
    /* Accepting null lets callers nest the calls that make these objects. The error from the
       failed one is still pending. */
    if (code == NULL || annotations == NULL) {
        Py_XDECREF(code);
        Py_XDECREF(annotations);
        return -1;
    }
    Function *function = PyObject_New(Function, &function_type);
    if (function == NULL) {
        Py_DECREF(code);
        Py_DECREF(annotations);
        return -1;
    }
    /* PyObject_New sets up just the header, so the fields must be filled before the object can be
       reached through globals. */
    function->vectorcall = call;
    function->name = Py_NewRef(name);
    function->defaults = Py_NewRef(defaults);
    function->annotations = annotations;
    function->code = code;
    const int stored = PyDict_SetItem(globals, name, (PyObject *)function);
    /* The dict now holds the function, so the local reference is given up. */
    Py_DECREF(function);
    return stored;
}

/* A new dict of the keys and values that follow `count`, in order. */
static PyObject *annotations_of(int count, ...) {
    /* `count` is the number of pairs, so twice as many pointers must follow it. Keys and values
       stay the caller's. */
    PyObject *dict = PyDict_New();
    if (dict == NULL) return NULL;
    va_list items;
    va_start(items, count);
    for (int k = 0; k < count; ++k) {
        PyObject *key = va_arg(items, PyObject *);
        PyObject *value = va_arg(items, PyObject *);
        if (PyDict_SetItem(dict, key, value) < 0) {
            /* Leaves the loop and not the function, so that va_end still runs. */
            Py_CLEAR(dict);
            break;
        }
    }
    va_end(items);
    return dict;
}

/* Compares the major and minor numbers of the running interpreter with those of the headers.
   Parsing digit by digit handles two-digit minors: "3.12.1" gives 3 and 12, and the rest is
   ignored. */
static int version_check(void) {
    const char *version = Py_GetVersion();
    int major = 0, minor = 0;
    while (*version >= '0' && *version <= '9') major = major * 10 + (*version++ - '0');
    if (*version == '.') {
        ++version;
        while (*version >= '0' && *version <= '9') minor = minor * 10 + (*version++ - '0');
    }
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    /* The result is -1 when the warning filters turn warnings into errors, and loading then fails. */
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, "orvantel.summarizer",
                            "does not match", major, minor);
}

/* Fills the static state and the namespace in dependency order: namespace and builtins, texts,
   constants, the function type, code objects, imports and last the functions. Each stage uses what
   earlier ones made, so steps cannot be moved freely. */
static int floor_exec(PyObject *module) {
    globals = Py_NewRef(PyModule_GetDict(module));
    builtins = PyImport_AddModule("builtins");
    if (builtins == NULL) return -1;
    Py_INCREF(builtins);
    if (PyDict_SetItemString(globals, "__builtins__", builtins) < 0 || version_check() < 0 ||
        make_texts() < 0)
        return -1;
    if ((pause_seconds = PyFloat_FromDouble(0.2)) == NULL || (zero = PyLong_FromLong(0)) == NULL ||
        (max_tokens = PyLong_FromLong(400)) == NULL)
        return -1;
    /* Must come before the first define, which creates objects of this type. */
    if (PyType_Ready(&function_type) < 0) return -1;
    {
        /* The slice keeps its own reference to the bound, so the local one is dropped at once. */
        PyObject *stop = PyLong_FromLong(3000);
        if (stop == NULL) return -1;
        content_slice = PySlice_New(NULL, stop, NULL);
        Py_DECREF(stop);
        if (content_slice == NULL || (lstrip_args = PyTuple_Pack(1, S.dot)) == NULL) return -1;
    }
    /* These orders are a contract with the argument arrays in the function bodies. Swapping two
       names here would silently swap the values passed. */
    if ((kw_client = PyTuple_Pack(1, S.api_key)) == NULL ||
        (kw_create = PyTuple_Pack(3, S.model, S.max_tokens, S.messages)) == NULL ||
        (kw_summary = PyTuple_Pack(8, S.path, S.summary, S.exports, S.dependencies, S.tags,
                                   S.lastModified, S.size, S.extension)) == NULL)
        return -1;
    /* Three references are now owned here. Each define takes over one of them, and the error exits
       below release those not yet handed over. */
    PyObject *code_file = make_code(2, S.summarize_file, 16, 8, S.file, S.api_key, S.client, S.prompt,
                                    S.response, S.text, S.clean, S.parsed);
    PyObject *code_files = make_code(3, S.summarize_files, 75, 7, S.files, S.api_key, S.on_progress,
                                     S.summaries, S.i, S.file, S.summary);
    PyObject *code_cost =
        make_code(1, S.estimate_cost, 99, 3, S.files, S.estimated_tokens, S.estimated_cost_usd);
    PyObject *const typing_names[3] = {S.Callable, S.List, S.Optional};
    /* The tests run from left to right and stop at the first failure, so the imports happen in the
       order written. */
    if (code_file == NULL || code_files == NULL || code_cost == NULL || import_plain(S.json) < 0 ||
        import_plain(S.re) < 0 || import_plain(S.time) < 0 ||
        import_from(S.typing, typing_names, 3) < 0 || import_plain(S.anthropic) < 0 ||
        import_from(S.orvantel_scanner, &S.ScannedFile, 1) < 0 ||
        import_from(S.orvantel_storage, &S.FileSummary, 1) < 0) {
        Py_XDECREF(code_file);
        Py_XDECREF(code_files);
        Py_XDECREF(code_cost);
        return -1;
    }
    if (define(S.summarize_file, summarize_file, code_file, Py_None,
               annotations_of(3, S.file, S.ann_scanned, S.api_key, S.ann_str, S.return_,
                              S.ann_summary)) < 0) {
        Py_DECREF(code_files);
        Py_DECREF(code_cost);
        return -1;
    }
    {
        /* Builds the alias Callable[[int, int, str], None], matching the (position, total, path)
           call made in summarize_files_body. Callable is in globals by now thanks to the typing
           import. */
        PyObject *callable = lookup(S.Callable);
        PyObject *arguments = callable ? PyList_New(3) : NULL;
        if (arguments == NULL) {
            Py_XDECREF(callable);
            Py_DECREF(code_files);
            Py_DECREF(code_cost);
            return -1;
        }
        /* The list takes over a reference to each type, so new ones are made for it. */
        PyList_SET_ITEM(arguments, 0, Py_NewRef((PyObject *)&PyLong_Type));
        PyList_SET_ITEM(arguments, 1, Py_NewRef((PyObject *)&PyLong_Type));
        PyList_SET_ITEM(arguments, 2, Py_NewRef((PyObject *)&PyUnicode_Type));
        /* Subscribing with two items passes them as one tuple: the list of argument types and the
           return type. */
        PyObject *key = PyTuple_Pack(2, arguments, Py_None);
        PyObject *alias = key ? PyObject_GetItem(callable, key) : NULL;
        const int stored = alias ? PyDict_SetItem(globals, S.ProgressCallback, alias) : -1;
        Py_DECREF(callable);
        Py_DECREF(arguments);
        Py_XDECREF(key);
        Py_XDECREF(alias);
        if (stored < 0) {
            Py_DECREF(code_files);
            Py_DECREF(code_cost);
            return -1;
        }
    }
    /* The default of on_progress, shown as __defaults__. bind supplies its None by itself, so the
       two must be kept in step. */
    PyObject *defaults = PyTuple_Pack(1, Py_None);
    if (defaults == NULL) {
        Py_DECREF(code_files);
        Py_DECREF(code_cost);
        return -1;
    }
    const int defined =
        define(S.summarize_files, summarize_files, code_files, defaults,
               annotations_of(4, S.files, S.ann_list_scanned, S.api_key, S.ann_str, S.on_progress,
                              S.ann_optional_callback, S.return_, S.ann_list_summary));
    /* define took its own reference for the function object, so this one goes whether or not it
       succeeded. */
    Py_DECREF(defaults);
    if (defined < 0) {
        Py_DECREF(code_cost);
        return -1;
    }
    if (define(S.estimate_cost, estimate_cost, code_cost, Py_None,
               annotations_of(2, S.files, S.ann_list_scanned, S.return_, S.ann_dict)) < 0)
        return -1;
    /* An empty dict under the name that doctest reads for extra tests. */
    PyObject *test = PyDict_New();
    if (test == NULL) return -1;
    const int stored = PyDict_SetItem(globals, S.__test__, test);
    Py_DECREF(test);
    return stored;
}

/* The state lives in C statics shared by the whole process, so from 3.12 on the module declares
   that it cannot be loaded in several interpreters, and from 3.13 on that it relies on the GIL. */
static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, (void *)floor_exec},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, NULL},
};

/* A size of 0 means no per-module storage, which fits state kept in statics. There is no method
   table either, because floor_exec puts the functions in the namespace. */
static PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "floor",
    .m_size = 0,
    .m_slots = floor_slots,
};

/* Returns the definition and not a finished module. The import system then creates the module and
   runs floor_exec through its exec slot. */
PyMODINIT_FUNC PyInit_floor(void) { return PyModuleDef_Init(&floor_module); }
