#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Path macros: fixed tokens such as "%HOME%" that stand for a folder of this
// machine in folder paths from the configuration, the console and the user
// interfaces. A token is matched literally and case-sensitively anywhere in a
// path. Every call builds its map afresh, so any thread may expand paths.

// Token to value, ordered byte-wise by token.
using PathMacroMap = std::map<std::string, std::string>;

struct ExpandedPath {
  std::string path;
  std::string error;  // empty on success
};

class PathMacros {
 public:
  // The caller's map with the built-in macros added; a caller's "%HOME%",
  // "%DOWNLOADS%" or "%FOLDERS_STORAGE%" wins, its "%USERPROFILE%" does not.
  static PathMacroMap Build(const PathMacroMap& callerMacros);
  // Only "%USERPROFILE%".
  static PathMacroMap BuildUserProfile();
};

// The folders storage path setting; empty when it was never selected.
std::string GetFoldersStoragePath();

// Replaces every macro of PathMacros::Build(callerMacros), undefined ones
// included; a value holding a token is expanded in a later pass, up to 16
// passes.
std::string ReplacePathMacros(std::string_view path, const PathMacroMap& callerMacros);

// The tokens that occur in path and have an empty value, in map order.
std::vector<std::string> FindUndefinedPathMacros(std::string_view path,
                                                 const PathMacroMap& callerMacros);

// The expanded path, or the path unchanged with an error text for the user
// when it holds an undefined macro.
ExpandedPath ExpandPathMacros(std::string_view path, const PathMacroMap& callerMacros);
