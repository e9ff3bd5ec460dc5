/* Configuration header for compiling the module against CPython 3.10's
 * headers as the 64-bit Windows build of CPython configures them.  It stands
 * in for the installed CPython's PC/pyconfig.h, which no package reachable
 * here ships, and defines only what the public headers read.  Values are
 * those of the official win_amd64 build; the sizes are checked against the
 * compiler in scripts/windows/probe.cpp. */
#ifndef Py_PYCONFIG_H
#define Py_PYCONFIG_H

/* The platform: a 64-bit Windows build (MS_WIN32 is set on win64 too). */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
/* Windows threads: selects the DWORD-sized TSS key and timeout in pythread.h. */
#define NT_THREADS

/* pythonXY.dll exports the C API: with both set, PyAPI_FUNC and PyAPI_DATA
 * expand to __declspec(dllimport) and PyMODINIT_FUNC to dllexport, as for
 * every extension module built against an installed CPython on Windows. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 32 bits while pointers and size_t are 64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
/* wchar_t is a UTF-16 code unit on Windows. */
#define SIZEOF_WCHAR_T 2
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1
/* pid_t does not exist; longobject.h then parses process ids as int, as the
 * Windows build does. */

/* Windows has no ssize_t; the official header defines Py_ssize_t itself, as
 * __int64, which is long long (no CRT header is included yet to define the
 * __int64 macro for compilers other than MSVC). */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1

/* Headers the Windows C runtime has (and, by omission, the POSIX ones it
 * lacks: unistd.h, sys/time.h, sys/select.h). */
#define HAVE_ERRNO_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1

/* Maths functions of the C runtime that pymath.h would otherwise replace. */
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define HAVE_DECL_ISINF 1
#define HAVE_DECL_ISNAN 1
#define HAVE_DECL_ISFINITE 1
/* x86-64 doubles. */
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* Features of the official build that the headers test. */
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1

#endif /* Py_PYCONFIG_H */
