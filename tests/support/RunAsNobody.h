#pragma once

#include <string>

#include "support/RunTool.h"

// Runs the test program itself as the user nobody (through setpriv), with
// the tests that gtestFilter names, disabled ones included. The program and
// the libraries it loads from the build tree run from copies in a folder
// that nobody may read: the checkout may lie where only its owner can enter
// (/root), and a build with a shared library would not start there.
ToolResult RunThisProgramAsNobody(const std::string& gtestFilter);
