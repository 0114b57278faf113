#pragma once

#include <string>
#include <vector>

// What a program run by RunTool gave back.
struct ToolResult {
  // The exit status, or -1 when the program could not run or did not exit.
  int exitCode = -1;
  std::string output;  // its standard output
};

// Runs the program named by arguments[0] (looked up in PATH) with its working
// folder set to workingFolder (when not empty), waits for it and collects its
// standard output; standard error passes through to the test's.
ToolResult RunTool(const std::vector<std::string>& arguments,
                   const std::string& workingFolder = "");

// text as one word of a shell command line, in single quotes.
std::string ShellQuoted(const std::string& text);
