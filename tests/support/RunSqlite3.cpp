#include "support/RunSqlite3.h"

#include <gtest/gtest.h>

#include "support/RunTool.h"

std::string RunSqlite3(const std::string& path, const std::string& sql) {
  const ToolResult result = RunTool({"sqlite3", path, sql});
  EXPECT_EQ(result.exitCode, 0) << sql;
  return result.output;
}
