/*
 * Has python3 evaluate the expression and print its bytes as hex, which HexBytes turns back, so
 * binary data travels as plain text.
 */
#include "support/PythonStruct.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"
#include "support/RunTool.h"

ByteVector PythonBytes(const std::string& expression, const std::string& setup) {
  const ToolResult result = RunTool(
      {"python3", "-c",
       "import struct, sys\n" + setup + "\nsys.stdout.write(bytes(" + expression + ").hex())"});
  EXPECT_EQ(result.exitCode, 0) << expression;
  return HexBytes(result.output);
}
