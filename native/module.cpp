// module.cpp - loading: the module definition, its creation and execution
// slots, and the process-wide state they fill: the constants, the imports,
// and the function objects made from their descriptions.
#include "state.h"

#include <cstdint>

namespace summarizer {

// The version this module claims to be built for; the build may override it
// to exercise the runtime check.
#ifndef SUMMARIZER_COMPILE_MAJOR
#define SUMMARIZER_COMPILE_MAJOR PY_MAJOR_VERSION
#define SUMMARIZER_COMPILE_MINOR PY_MINOR_VERSION
#endif

Texts texts;
Constants constants;
ProcessState process;

namespace {

std::int64_t recorded_interpreter = -1;
std::uint32_t runtime_version = 0;
// When the creation slot hands back the existing module, the host resets its
// state pointer without freeing the block, and the execution that follows
// allocates a new one.  The old block is kept here and freed once the module
// holds another; a creation that finds the pointer reset already (no
// execution since the one before) leaves the kept block as it is.
void *replaced_state = nullptr;

// Frees the kept block, unless the module's state is that block again.
void free_replaced_state(void *current) {
    if (replaced_state != nullptr && replaced_state != current) PyMem_Free(replaced_state);
    replaced_state = nullptr;
}

// The key of the mark the module leaves in the dictionary of the interpreter
// it loads into.  A host shut down and started again in the same process
// (Py_FinalizeEx, then Py_Initialize, as embedding programs do) numbers its
// interpreters afresh, so only the missing mark tells a new host lifetime.
constexpr const char *lifetime_mark = "orvantel.summarizer";

// Lines of the module source that failures during execution report.
constexpr int line_module = 1;
constexpr int line_import_json = 3;
constexpr int line_import_re = 4;
constexpr int line_import_time = 5;
constexpr int line_import_typing = 6;
constexpr int line_import_anthropic = 8;
constexpr int line_import_scanner = 10;
constexpr int line_import_storage = 11;
constexpr int line_progress_callback = 72;

// ---------------------------------------------------------------------------
// Constants and code objects
// ---------------------------------------------------------------------------

// One object of the tables: where it is kept and how it is made (a new
// reference, or null with an exception set).
struct Made {
    PyObject **slot;
    PyObject *(*make)();
};

PyObject *identifier(const char *contents) {
    PyObject *made = PyUnicode_InternFromString(contents);
    if (made != nullptr && PyObject_Hash(made) == -1) Py_CLEAR(made);
    return made;
}

PyObject *text(const char *contents) {
    PyObject *made = PyUnicode_FromString(contents);
    if (made != nullptr && PyObject_Hash(made) == -1) Py_CLEAR(made);
    return made;
}

#define SUMMARIZER_MADE_IDENTIFIER(name, contents) \
    {&texts.name, [] { return identifier(contents); }},
#define SUMMARIZER_MADE_TEXT(name, contents) {&texts.name, [] { return text(contents); }},
#define SUMMARIZER_MADE_CONSTANT(name, expression) \
    {&constants.name, []() -> PyObject * { return expression; }},
const Made texts_and_numbers[] = {SUMMARIZER_IDENTIFIERS(SUMMARIZER_MADE_IDENTIFIER)
                                      SUMMARIZER_TEXTS(SUMMARIZER_MADE_TEXT)
                                          SUMMARIZER_NUMBERS(SUMMARIZER_MADE_CONSTANT)};
const Made objects[] = {SUMMARIZER_OBJECTS(SUMMARIZER_MADE_CONSTANT)};
#undef SUMMARIZER_MADE_IDENTIFIER
#undef SUMMARIZER_MADE_TEXT
#undef SUMMARIZER_MADE_CONSTANT

// Makes the objects of `table` once per process, all or none: an import
// retried after a failure makes them again only if no attempt before it did.
template <size_t N>
bool make_all(const Made (&table)[N]) {
    if (*table[0].slot != nullptr) return true;
    for (size_t k = 0; k < N; ++k) {
        *table[k].slot = table[k].make();
        if (*table[k].slot == nullptr) {
            for (size_t made = 0; made < k; ++made) Py_CLEAR(*table[made].slot);
            return false;
        }
    }
    return true;
}

// CO_OPTIMIZED | CO_NEWLOCALS
constexpr int code_flags = 0x0001 | 0x0002;

// The code object of a function: its parameters, then its other locals.
ref make_code(const FunctionDescription &function, PyObject *instructions, PyObject *linetable,
              int stacksize) {
    Py_ssize_t nlocals = function.nparams;
    for (PyObject *const *local : function.locals) nlocals += local != nullptr;
    ref varnames = steal(PyTuple_New(nlocals));
    if (!varnames) return {};
    for (Py_ssize_t p = 0; p < nlocals; ++p) {
        PyObject *name = p < function.nparams ? *function.params[p].name
                                              : *function.locals[p - function.nparams];
        PyTuple_SET_ITEM(varnames.get(), p, Py_NewRef(name));
    }
    ref empty_bytes = steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) return {};
    ref empty_tuple = steal(PyTuple_New(0));
    if (!empty_tuple) return {};
    return steal(reinterpret_cast<PyObject *>(summarizer_code_new(
        static_cast<int>(function.nparams), static_cast<int>(nlocals), stacksize, code_flags,
        instructions, linetable, empty_bytes.get(), empty_tuple.get(), varnames.get(),
        texts.source_path, *function.name, function.line)));
}

// All or none, once per process, like the constants.
bool make_code_objects() {
    if (*functions[0]->code != nullptr) return true;
    ref instructions, linetable;
    int stacksize = 0;
    {
        PyObject *made_instructions, *made_linetable;
        if (summarizer_idle_code(&made_instructions, &made_linetable, &stacksize) != 0)
            return false;
        instructions = steal(made_instructions);
        linetable = steal(made_linetable);
    }
    ref made[function_count];
    for (int k = 0; k < function_count; ++k) {
        made[k] = make_code(*functions[k], instructions.get(), linetable.get(), stacksize);
        if (!made[k]) return false;
    }
    for (int k = 0; k < function_count; ++k) *functions[k]->code = made[k].release();
    return true;
}

// ---------------------------------------------------------------------------
// The runtime version check
// ---------------------------------------------------------------------------

std::uint32_t parse_version(const char *text) {
    std::uint32_t total = 0;
    std::uint32_t weight = 1u << 24;
    const char *p = text;
    for (;;) {
        std::uint32_t number = 0;
        while (*p >= '0' && *p <= '9')
            number = number * 10 + static_cast<std::uint32_t>(*p++ - '0');
        total += number * weight;
        if (*p != '.') break;
        ++p;
        weight /= 256;
        if (weight == 0) break;
    }
    return total;
}

bool check_runtime_version() {
    if (runtime_version == 0) runtime_version = parse_version(Py_GetVersion());
    const int major = static_cast<int>(runtime_version >> 24);
    const int minor = static_cast<int>((runtime_version >> 16) & 0xFF);
    if (major == SUMMARIZER_COMPILE_MAJOR && minor == SUMMARIZER_COMPILE_MINOR) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  SUMMARIZER_COMPILE_MAJOR, SUMMARIZER_COMPILE_MINOR, "orvantel.summarizer",
                  "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// ---------------------------------------------------------------------------
// Import rules
// ---------------------------------------------------------------------------

// The module table's entry for `name`, or empty (without an exception) when
// there is none.  None is the table's mark of a blocked import: it counts as
// absent, so that the import machinery reports the block in its own words.
ref module_table_entry(PyObject *name) {
    ref module = steal(PyImport_GetModule(name));
    if (module.get() == Py_None) return {};
    return module;
}

ref import_module(PyObject *name, PyObject *fromlist) {
    ref locals = steal(PyDict_New());
    if (!locals) return {};
    return steal(
        PyImport_ImportModuleLevelObject(name, process.globals, locals.get(), fromlist, 0));
}

// import NAME
bool plain_import(PyObject *name) {
    ref module = module_table_entry(name);
    if (!module) {
        if (PyErr_Occurred()) return false;
        module = import_module(name, nullptr);
        if (!module) return false;
    }
    return PyDict_SetItem(process.globals, name, module.get()) == 0;
}

// Binds `name` in the namespace to the attribute of that name of `module`:
// 1 when bound, 0 when the module has no such attribute (no exception set),
// -1 on any other error.
int bind_attribute(PyObject *module, PyObject *name) {
    PyObject *raw = nullptr;
    const int found = PyObject_GetOptionalAttr(module, name, &raw);
    ref value = steal(raw);
    if (found <= 0) return found;
    return PyDict_SetItem(process.globals, name, value.get()) == 0 ? 1 : -1;
}

// Binds `name` to the submodule of `module` by that name that the module
// table holds, for a module without such an attribute; ImportError when
// there is none.
bool bind_submodule(PyObject *module, PyObject *name) {
    PyObject *raw = nullptr;
    const int named = PyObject_GetOptionalAttr(module, texts.dunder_name, &raw);
    ref own_name = steal(raw);
    if (named < 0) return false;
    if (named > 0) {
        ref full = steal(PyUnicode_FromFormat("%S.%S", own_name.get(), name));
        if (!full) return false;
        ref submodule = module_table_entry(full.get());
        if (submodule) return PyDict_SetItem(process.globals, name, submodule.get()) == 0;
        if (PyErr_Occurred()) return false;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return false;
}

// from MODULE import NAMES...  Each name is read once from the module in
// hand.  Only a missing one leads on, to the import machinery and then to
// ImportError; any other error reading it passes on as it is.
bool from_import(PyObject *module_name, std::initializer_list<PyObject *> names) {
    ref module = module_table_entry(module_name);
    if (!module && PyErr_Occurred()) return false;
    if (module) {
        // The table's entry serves as it is when it has every name.
        int bound = 1;
        for (PyObject *name : names) {
            bound = bind_attribute(module.get(), name);
            if (bound <= 0) break;
        }
        if (bound != 0) return bound > 0;
    }
    ref fromlist = steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (PyObject *name : names) PyList_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    module = import_module(module_name, fromlist.get());
    if (!module) return false;
    for (PyObject *name : names) {
        const int bound = bind_attribute(module.get(), name);
        if (bound < 0 || (bound == 0 && !bind_submodule(module.get(), name))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The module body
// ---------------------------------------------------------------------------

// def NAME(...): the function object, its defaults and its annotations,
// bound in the namespace.
bool define_function(const FunctionDescription &function) {
    ref annotations = steal(PyDict_New());
    if (!annotations) return false;
    for (Py_ssize_t p = 0; p < function.nparams; ++p) {
        const Parameter &parameter = function.params[p];
        if (PyDict_SetItem(annotations.get(), *parameter.name, *parameter.annotation) != 0)
            return false;
    }
    if (PyDict_SetItem(annotations.get(), texts.return_, *function.return_annotation) != 0)
        return false;
    ref object = function_new(function, texts.orvantel_summarizer, process.globals, *function.code);
    if (!object) return false;
    if (function.defaults != nullptr) function_store_defaults(object.get(), *function.defaults);
    function_store_annotations(object.get(), annotations.get());
    return PyDict_SetItem(process.globals, *function.name, object.get()) == 0;
}

// ProgressCallback = Callable[[int, int, str], None]
bool bind_progress_callback() {
    ref callable = lookup_global(process.globals, texts.Callable);
    if (!callable) return false;
    ref arguments = steal(PyList_New(3));
    if (!arguments) return false;
    PyObject *types[3] = {reinterpret_cast<PyObject *>(&PyLong_Type),
                          reinterpret_cast<PyObject *>(&PyLong_Type),
                          reinterpret_cast<PyObject *>(&PyUnicode_Type)};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Py_INCREF(types[i]);
        PyList_SET_ITEM(arguments.get(), i, types[i]);
    }
    ref key = steal(PyTuple_Pack(2, arguments.get(), Py_None));
    if (!key) return false;
    ref alias = steal(PyObject_GetItem(callable.get(), key.get()));
    if (!alias) return false;
    return PyDict_SetItem(process.globals, texts.ProgressCallback, alias.get()) == 0;
}

// The body after the constants exist; returns the line of the failing
// statement, or 0 on success.
int run_module_body(bool &registered_name) {
    if (function_type_ready() != 0) return line_module;

    // Loaded under another name, the module still answers to its own.
    {
        ref existing = steal(PyImport_GetModule(texts.orvantel_summarizer));
        if (!existing) {
            if (PyErr_Occurred()) return line_module;
            PyObject *modules = PyImport_GetModuleDict();  // borrowed; cannot fail
            if (PyDict_SetItem(modules, texts.orvantel_summarizer, process.module) != 0)
                return line_module;
            registered_name = true;
        }
    }
    if (!make_all(objects)) return line_module;
    if (!make_code_objects()) return line_module;

    if (!plain_import(texts.json)) return line_import_json;
    if (!plain_import(texts.re)) return line_import_re;
    if (!plain_import(texts.time)) return line_import_time;
    if (!from_import(texts.typing, {texts.Callable, texts.List, texts.Optional}))
        return line_import_typing;
    if (!plain_import(texts.anthropic)) return line_import_anthropic;
    if (!from_import(texts.orvantel_scanner, {texts.ScannedFile})) return line_import_scanner;
    if (!from_import(texts.orvantel_storage, {texts.FileSummary})) return line_import_storage;

    if (!define_function(summarize_file_description)) return summarize_file_description.line;
    if (!bind_progress_callback()) return line_progress_callback;
    if (!define_function(summarize_files_description)) return summarize_files_description.line;
    if (!define_function(estimate_cost_description)) return estimate_cost_description.line;

    ref test = steal(PyDict_New());
    if (!test || PyDict_SetItem(process.globals, texts.dunder_test, test.get()) != 0)
        return line_module;
    return 0;
}

// Empties the module record after a failed execution, so that the next import
// starts afresh.  Functions defined before the failure keep their own
// namespace, so the namespace and builtins references stay until replaced.
void forget_module() { Py_CLEAR(process.module); }

// Takes back the "orvantel.summarizer" entry this execution made, when it
// still holds this module; otherwise the next import would hand out the
// half-made module.
void unregister_name(PyObject *module) {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *entry = PyDict_GetItemWithError(modules, texts.orvantel_summarizer);
    if (entry == module) {
        if (PyDict_DelItem(modules, texts.orvantel_summarizer) != 0) PyErr_Clear();
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// Drops, without releasing, everything a previous host lifetime made: those
// objects died with their host, or were leaked by it, and must not be
// touched again.  The next import starts as the first one did.
void forget_previous_lifetime() {
    texts = Texts{};
    constants = Constants{};
    process = ProcessState{};
    recorded_interpreter = -1;
    replaced_state = nullptr;
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

PyObject *summarizer_create(PyObject *spec, PyModuleDef *) noexcept {
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;
    PyObject *interpreter_dict = PyInterpreterState_GetDict(interpreter);  // borrowed
    if (interpreter_dict == nullptr) return PyErr_NoMemory();  // the host says no more
    // Made here, not taken from the texts: those may be a dead lifetime's.
    ref mark = steal(PyUnicode_FromString(lifetime_mark));
    if (!mark) return nullptr;
    if (recorded_interpreter == id) {
        const int marked = PyDict_Contains(interpreter_dict, mark.get());
        if (marked < 0) return nullptr;
        if (!marked) forget_previous_lifetime();
    }
    if (recorded_interpreter == -1) {
        if (PyDict_SetItem(interpreter_dict, mark.get(), Py_True) != 0) return nullptr;
        recorded_interpreter = id;
    } else if (recorded_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (process.module != nullptr) {
        void *state = PyModule_GetState(process.module);  // cannot fail for a module
        if (state != nullptr) {
            free_replaced_state(state);
            replaced_state = state;
        }
        return Py_NewRef(process.module);
    }

    ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module = steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());  // borrowed; cannot fail for a new module
    struct Copy {
        const char *from;
        const char *to;
        bool skip_none;
    };
    const Copy copies[] = {{"loader", "__loader__", false},
                           {"origin", "__file__", false},
                           {"parent", "__package__", false},
                           {"submodule_search_locations", "__path__", true}};
    for (const Copy &copy : copies) {
        ref attr = steal(PyUnicode_InternFromString(copy.from));
        if (!attr) return nullptr;
        PyObject *raw = nullptr;
        int found = PyObject_GetOptionalAttr(spec, attr.get(), &raw);
        ref value = steal(raw);
        if (found < 0) return nullptr;
        if (found == 0 || (copy.skip_none && value.get() == Py_None)) continue;
        if (PyDict_SetItemString(dict, copy.to, value.get()) != 0) return nullptr;
    }
    return module.release();
}

int summarizer_exec(PyObject *module) noexcept {
    if (process.module != nullptr) {
        if (process.module == module) {
            free_replaced_state(PyModule_GetState(module));
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'summarizer' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    process.module = Py_NewRef(module);

    PyObject *globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        forget_module();
        return -1;
    }
    Py_XSETREF(process.globals, Py_NewRef(globals));
    // Functions of an earlier, failed execution may still be called and fall
    // back on the builtins reference, so only another module replaces it.
    ref builtins = steal(PyImport_AddModuleRef("builtins"));
    if (!builtins) {
        forget_module();
        return -1;
    }
    Py_XSETREF(process.builtins, builtins.release());
    if (PyObject_SetAttrString(module, "__builtins__", process.builtins) != 0 ||
        !check_runtime_version() || !make_all(texts_and_numbers)) {
        forget_module();
        return -1;
    }

    bool registered_name = false;
    const int failed_line = run_module_body(registered_name);
    if (failed_line == 0) return 0;
    add_traceback(init_traceback_name, failed_line, process.globals);
    if (registered_name) unregister_name(module);
    forget_module();
    return -1;
}

PyModuleDef_Slot summarizer_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(summarizer_create)},
    {Py_mod_exec, reinterpret_cast<void *>(summarizer_exec)},
    SUMMARIZER_MODULE_SUPPORT_SLOTS{0, nullptr},
};

PyModuleDef summarizer_module_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "summarizer",
    /* m_doc */ nullptr,
    /* m_size */ 0,
    /* m_methods */ nullptr,
    /* m_slots */ summarizer_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

}  // namespace summarizer

PyMODINIT_FUNC PyInit_summarizer(void) {
    return PyModuleDef_Init(&summarizer::summarizer_module_def);
}
