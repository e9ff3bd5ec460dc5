// Compiled first by scripts/check-windows: proves that the compiler and the
// configuration header together give the win_amd64 data model, so that a
// clean compile of the module means something.
#include <Python.h>

#include <cstddef>

#if !defined(_WIN32) || !defined(_WIN64) || !defined(MS_WINDOWS)
#error "not a 64-bit Windows target"
#endif

static_assert(sizeof(long) == 4, "LLP64: long is 32 bits");
static_assert(sizeof(void *) == 8 && sizeof(std::size_t) == 8, "64-bit pointers and sizes");
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(Py_hash_t) == 8, "Py_ssize_t is 64 bits");
static_assert(sizeof(wchar_t) == 2, "wchar_t is a UTF-16 unit");
static_assert(SIZEOF_LONG == sizeof(long) && SIZEOF_WCHAR_T == sizeof(wchar_t) &&
                  SIZEOF_SIZE_T == sizeof(std::size_t) && SIZEOF_VOID_P == sizeof(void *) &&
                  SIZEOF_INT == sizeof(int) && SIZEOF_LONG_LONG == sizeof(long long) &&
                  SIZEOF_TIME_T == sizeof(time_t),
              "the configuration header matches the compiler");
static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000, "CPython 3.10 headers");
