// function.cpp - the function type of the module's three callables.  It
// behaves like the host's own function type where host tools look: names,
// defaults, annotations, a code object, globals and an attribute dictionary.
#include "state.h"

#include <cstddef>

namespace summarizer {

namespace {

struct FunctionObject {
    FunctionHead head;  // vectorcall, description and globals
    PyObject *name;  // made from the description on first read
    PyObject *qualname;
    PyObject *module;  // __module__
    PyObject *doc;  // null reads as None
    PyObject *code;
    PyObject *defaults;  // null reads as None
    PyObject *kwdefaults;  // null reads as None
    PyObject *annotations;  // null: a new dict on the next read
    PyObject *dict;  // the attribute dictionary
    PyObject *is_coroutine;  // made False on first read
    PyObject *weakreflist;
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

PyObject *none_if_null(PyObject *value) { return Py_NewRef(value != nullptr ? value : Py_None); }

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

PyObject *function_get_name(PyObject *self, void *) noexcept {
    FunctionObject *f = as_function(self);
    if (f->name == nullptr) f->name = Py_NewRef(*f->head.description->name);
    return Py_NewRef(f->name);
}

// Names take a str or an instance of a str subclass; deleting is refused
// with the same message.
int set_text(PyObject *&field, PyObject *value, const char *message) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int function_set_name(PyObject *self, PyObject *value, void *) noexcept {
    return set_text(as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject *function_get_qualname(PyObject *self, void *) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_text(as_function(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}

PyObject *function_get_doc(PyObject *self, void *) noexcept {
    return none_if_null(as_function(self)->doc);
}

// Any object; deleting leaves the attribute reading None.
int function_set_doc(PyObject *self, PyObject *value, void *) noexcept {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

PyObject *function_get_module(PyObject *self, void *) noexcept {
    return none_if_null(as_function(self)->module);
}

int function_set_module(PyObject *self, PyObject *value, void *) noexcept {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}

PyObject *function_get_globals(PyObject *self, void *) noexcept {
    return Py_NewRef(as_function(self)->head.globals);
}

PyObject *function_get_closure(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyObject *function_get_code(PyObject *self, void *) noexcept {
    return Py_NewRef(as_function(self)->code);
}

PyObject *function_get_defaults(PyObject *self, void *) noexcept {
    return none_if_null(as_function(self)->defaults);
}

PyObject *function_get_kwdefaults(PyObject *self, void *) noexcept {
    return none_if_null(as_function(self)->kwdefaults);
}

// `None` or a value of the accepted type (subclasses included); deleting
// stores `None` as well.  With a `warning`, an accepted change is announced
// first, and a warning turned into an error refuses it with the old value
// kept.  A refused value warns of nothing.
int set_optional(PyObject *&field, PyObject *value, int (*accepts)(PyObject *),
                 const char *type_message, const char *warning) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return -1;
    }
    if (warning != nullptr && PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    Py_XSETREF(field, Py_XNewRef(value));
    return 0;
}

int is_tuple(PyObject *value) { return PyTuple_Check(value); }
int is_dict(PyObject *value) { return PyDict_Check(value); }

// Binding always uses the fixed defaults of the function's description, so an
// assignment is stored for introspection only, and says so.
int function_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional(
        as_function(self)->defaults, value, is_tuple, "__defaults__ must be set to a tuple object",
        "changes to __defaults__ will not currently affect the values used in function calls");
}

int function_set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional(
        as_function(self)->kwdefaults, value, is_dict,
        "__kwdefaults__ must be set to a dict object",
        "changes to __kwdefaults__ will not currently affect the values used in function calls");
}

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
    FunctionObject *f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// A dict is kept as it is, not copied; None and deletion drop the held
// dictionary, so the next read makes a new empty one.
int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional(as_function(self)->annotations, value, is_dict,
                        "__annotations__ must be set to a dict object", nullptr);
}

PyObject *function_get_is_coroutine(PyObject *self, void *) noexcept {
    FunctionObject *f = as_function(self);
    if (f->is_coroutine == nullptr) f->is_coroutine = Py_NewRef(Py_False);
    return Py_NewRef(f->is_coroutine);
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

// The references a function object owns.  The collector's clearing keeps
// the qualified name, the code and the globals: it may clear a function that
// host code still reaches, and the representation, the getters and the call
// use them as they are.  Each cycle through them is broken by its other
// members (the namespace dict, a str subclass's own attributes); the code
// holds texts and tuples only.
using Member = PyObject *FunctionObject::*;
constexpr Member cleared_members[] = {
    &FunctionObject::name,     &FunctionObject::module,       &FunctionObject::doc,
    &FunctionObject::defaults, &FunctionObject::kwdefaults,   &FunctionObject::annotations,
    &FunctionObject::dict,     &FunctionObject::is_coroutine,
};
constexpr Member kept_members[] = {&FunctionObject::qualname, &FunctionObject::code};

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->head.globals);
    for (Member member : kept_members) Py_VISIT(f->*member);
    for (Member member : cleared_members) Py_VISIT(f->*member);
    return 0;
}

int function_clear(PyObject *self) noexcept {
    FunctionObject *f = as_function(self);
    for (Member member : cleared_members) Py_CLEAR(f->*member);
    return 0;
}

void function_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject *f = as_function(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    (void)function_clear(self);
    for (Member member : kept_members) Py_CLEAR(f->*member);
    Py_CLEAR(f->head.globals);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Stored on a class, a function binds to the instance like a Python function.
PyObject *function_descr_get(PyObject *self, PyObject *instance, PyObject *) noexcept {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Pickled by reference: the name under which `__module__` holds the function.
// Any arguments (a protocol number, say) are ignored.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     offsetof(FunctionObject, head) + offsetof(FunctionHead, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"func_doc", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    // The host's own unpacking holds a reference to every keyword value for
    // the call, and refuses keys that are not texts after going through all.
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    /* name */ "orvantel.summarizer.native_function",
    /* basicsize */ static_cast<int>(sizeof(FunctionObject)),
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* slots */ function_slots,
};

}  // namespace

int function_type_ready() {
    if (process.function_type != nullptr) return 0;
    PyObject *type = PyType_FromSpec(&function_spec);
    if (type == nullptr) return -1;
    process.function_type = reinterpret_cast<PyTypeObject *>(type);
    return 0;
}

ref function_new(const FunctionDescription &description, PyObject *module_name, PyObject *globals,
                 PyObject *code) {
    FunctionObject *f = PyObject_GC_New(FunctionObject, process.function_type);
    if (f == nullptr) return {};
    f->head.vectorcall = description.entry;
    f->head.description = &description;
    f->head.globals = Py_NewRef(globals);
    f->name = nullptr;
    f->qualname = Py_NewRef(*description.name);
    f->module = Py_NewRef(module_name);
    f->doc = nullptr;
    f->code = Py_NewRef(code);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->dict = nullptr;
    f->is_coroutine = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject *>(f));
}

void function_store_defaults(PyObject *function, PyObject *defaults) {
    Py_XSETREF(as_function(function)->defaults, Py_XNewRef(defaults));
}

void function_store_annotations(PyObject *function, PyObject *annotations) {
    Py_XSETREF(as_function(function)->annotations, Py_XNewRef(annotations));
}

}  // namespace summarizer
