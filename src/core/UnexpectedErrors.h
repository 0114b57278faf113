#pragma once

#include <cstdint>

// Fault-testing check points. An operator lists, in the environment variable
// QUORVEX_SYNC_UNEXPECTED_ERRORS, categories of errors that must not happen in
// a test run; an error path calls Check with its category where it detects
// the error, and the agent stops hard when that category is listed.
//
// The list is filled by Init at the core manager's start and only read
// afterwards; any thread may call Check, before Init it never stops.
class UnexpectedErrors {
 public:
  // The fixed categories, in the order of the table (and of "All").
  enum Category : uint32_t {
    kTunnel,
    kBencodingDecode,
    kCompression,
    kEncryption,
    kPieceChecksum,
    kTorrentTimeout,
    kHttpIncompleteResponse,
    kMtLongTask,
    kCategoryCount,
  };

  // The category's name as logs and the environment variable spell it.
  static const char* Name(Category category);

  // Reads the variable: words are runs of letters, digits and underscores,
  // matched against the names without regard to case; "All" stands for every
  // category; a value starting with "-" lists every category but the named
  // ones. Logs the resulting list.
  static void Init();

  // When the category is listed, logs it and ends the process through a fatal
  // assertion; otherwise returns at once.
  static void Check(Category category);

  static bool IsListed(Category category);
};
