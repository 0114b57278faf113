#include "support/StoredPatternList.h"

#include "core/PatternList.h"
#include "util/BencStreamWriter.h"

std::string StoredPatternList(const PatternList& list) {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  list.Serialize(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(bytes.begin(), bytes.end());
}
