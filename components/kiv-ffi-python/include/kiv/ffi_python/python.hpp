#pragma once
// The interpreter's stable C API, always through this header so that every
// translation unit sees the same limited-API level.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
