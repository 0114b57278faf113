#pragma once

#include <string>

#include "util/ByteVector.h"

// The bytes a python3 expression gives, with the struct module imported:
// wire vectors worked out by an independent writer, e.g.
// PythonBytes("struct.pack('<BBHI', 0xC1, 0, 0x1234, 0)"); setup holds
// statements run before it (functions the expression calls). A failing
// expression fails the test. Needs python3 on PATH.
ByteVector PythonBytes(const std::string& expression, const std::string& setup = "");
