#include "support/LockClientScript.h"

#include "support/HexBytes.h"

std::string LockHex(const std::string& bytes) {
  return LowerHex(ByteVector(bytes.data(), bytes.size()));
}

std::string SlOpen(const std::string& name, int access) {
  const std::string file = std::to_string(name.size()) + ":" + name + "d1:ai" +
                           std::to_string(access) + "e1:si7ee";
  return "d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + file + "eee13:startup_tokeni5ee";
}
