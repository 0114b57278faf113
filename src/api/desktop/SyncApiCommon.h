#pragma once

#include <cstdint>
#include <string>

class BencEntity;

// What REST route handlers share: typed reads of the merged parameter
// dictionary (query texts, JSON body values, form texts) and the JSON reply.
// Readers answer 0 (read), 1 (absent), 2 (a kind they do not take) or 3 (a
// text that does not convert); on 1 to 3 the output is left as it was.
namespace SyncApiCommon {

enum ParamResult : int32_t { kRead = 0, kAbsent = 1, kWrongType = 2, kBadText = 3 };

void SetJsonReply(std::string& body, const BencEntity& value, std::string& contentType);
int32_t GetBoolParam(const char* key, const BencEntity& params, bool* value);
int32_t GetInt64Param(const char* key, const BencEntity& params, int64_t* value);

// An unsigned number in any base prefix, whole and in range. A leading minus
// is refused: the C conversion would wrap "-1" to the largest value.
bool ReadUnsigned(const std::string& text, uint64_t* out);
// {"error": code}.
std::string ErrorCodeReply(int64_t code);
// A change the handler made goes into sync.dat within seconds rather than at
// the next periodic check.
void MarkStateDirty();
// Whether the API may give a job or folder the file at path: a cloud path
// always; a local one only when it is absolute, reached with no link in any
// component (the entry itself included) and inside the directory root.
bool IsLocalPathAllowed(const std::string& path);
// The same for every path of a job's "files" dictionary; the first refused
// path into refused.
bool AreFilePathsAllowed(const BencEntity& files, std::string* refused);

}  // namespace SyncApiCommon
