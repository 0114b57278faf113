#pragma once

#include <string>
#include <vector>

#include "support/RunTool.h"

// Runs the test program itself as the user nobody (through setpriv), with
// the tests that gtestFilter names, disabled ones included. The program and
// the libraries it loads from the build tree run from copies in a folder
// that nobody may read: the checkout may lie where only its owner can enter
// (/root), and a build with a shared library would not start there.
ToolResult RunThisProgramAsNobody(const std::string& gtestFilter);

// Places program (a hard link where it can, else a copy) and the project's
// shared libraries that this test program loaded into folder, made when
// missing and open to every user, so that nobody can run it with
// LD_LIBRARY_PATH set to folder wherever the checkout lies. The placed
// program's path; "" (and the test fails) when it cannot be placed.
std::string PlaceForNobody(const std::string& program, const std::string& folder);

// The words that run a program as the user nobody ("setpriv" with nobody's
// user and group and no other groups), to put in front of its own.
const std::vector<std::string>& AsNobody();
// Whether this process can run programs as nobody: it is root, the user
// exists and setpriv switches to it.
bool CanRunAsNobody();
