// handle.h - the one owning reference type of the module.
//
// `ref` owns at most one strong reference.  It never throws; the host's error
// indicator stays the only error channel, so code tests `if (!x)` after each
// call that can fail and returns with the exception pending.
#pragma once

#include "compat.h"

#include <utility>

namespace summarizer {

class ref {
  public:
    ref() noexcept = default;
    ref(const ref &other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    ref(ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (possibly null, as returned by a failed call).
    static ref steal(PyObject *p) noexcept { return ref(p); }
    // Adds a reference of its own to a borrowed one.
    static ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }

    // Both assignments drop the old value last: its release may run
    // arbitrary code, which must see this handle already updated.
    ref &operator=(const ref &other) noexcept {
        PyObject *old = ptr_;
        ptr_ = other.ptr_;
        Py_XINCREF(ptr_);
        Py_XDECREF(old);
        return *this;
    }
    ref &operator=(ref &&other) noexcept {
        PyObject *old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }

    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference on to the caller; the handle is left empty.
    PyObject *release() noexcept {
        PyObject *p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    void reset() noexcept { *this = ref(); }

  private:
    explicit ref(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};

inline ref steal(PyObject *p) noexcept { return ref::steal(p); }
inline ref borrow(PyObject *p) noexcept { return ref::borrow(p); }

}  // namespace summarizer
