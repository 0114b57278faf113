#include "util/posix/ExtendedAttributes.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

using namespace std::string_literals;

// A failure as the helpers below show it: "<reason>". Appended piece by
// piece: GCC 12 at -O3 reports a false overlap for "<" + std::string.
std::string ErrorText(int error) {
  std::string text = "<";
  text += strerror(error);
  text += '>';
  return text;
}

// A fresh folder on a file system that keeps user attributes: the system's
// temporary folder, or else the build folder (tmpfs may refuse them). The test
// is skipped only when neither does.
class ExtendedAttributes : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> bases = {std::filesystem::temp_directory_path().string()};
    if (const char* build = getenv("QM_BINARY_DIR")) bases.push_back(build);
    for (const std::string& base : bases) {
      std::string pattern = base + "/qm-xattr-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) continue;
      folder_ = pattern;
      file_ = folder_ + "/file";
      ASSERT_TRUE(WriteFileText(file_, "content"));
      if (setxattr(file_.c_str(), "user.probe", "1", 1, 0) == 0) {
        ASSERT_EQ(removexattr(file_.c_str(), "user.probe"), 0);
        return;
      }
      ASSERT_EQ(errno, ENOTSUP) << base;
      RemoveFolder();
    }
    GTEST_SKIP() << "no folder here keeps user extended attributes";
  }
  void TearDown() override { RemoveFolder(); }

  void RemoveFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }

  void Set(const char* path, const char* name, const std::string& value) {
    ASSERT_EQ(SetExtendedAttribute(path, name, value.data(), value.size()),
              static_cast<ssize_t>(value.size()))
        << name << ": " << strerror(errno);
  }

  // The attribute's value read the way callers do: size first, then the bytes.
  std::string Get(const char* path, const char* name) {
    const ssize_t size = GetExtendedAttribute(path, name, nullptr, 0);
    if (size < 0) return ErrorText(errno);
    std::string value(static_cast<size_t>(size), '\0');
    EXPECT_EQ(GetExtendedAttribute(path, name, value.data(), value.size()), size);
    return value;
  }

  std::string List(const char* path) {
    const ssize_t size = ListExtendedAttributes(path, nullptr, 0);
    if (size < 0) return ErrorText(errno);
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t length = ListExtendedAttributes(path, names.data(), names.size());
    EXPECT_EQ(length, size);
    names.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return names;
  }

  std::string folder_;
  std::string file_;
};

TEST_F(ExtendedAttributes, SetListGetAndRemoveInTheUserNamespace) {
  const char* file = file_.c_str();
  EXPECT_EQ(List(file), "");
  Set(file, "a", "1");
  Set(file, "bc", "xyz");

  EXPECT_EQ(ListExtendedAttributes(file, nullptr, 0), 5);
  char list[5];
  ASSERT_EQ(ListExtendedAttributes(file, list, sizeof(list)), 5);
  EXPECT_EQ(std::string(list, sizeof(list)), "a\0bc\0"s);

  // What the system's own tool sees.
  const ToolResult dump = RunTool({"getfattr", "-d", "--absolute-names", file_});
  ASSERT_EQ(dump.exitCode, 0);
  EXPECT_NE(dump.output.find("\nuser.a=\"1\"\n"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("\nuser.bc=\"xyz\"\n"), std::string::npos) << dump.output;

  EXPECT_EQ(GetExtendedAttribute(file, "bc", nullptr, 0), 3);
  EXPECT_EQ(Get(file, "bc"), "xyz");

  // Replacing, and values of any bytes, empty included.
  Set(file, "bc", "\0binary\xFF"s);
  EXPECT_EQ(Get(file, "bc"), "\0binary\xFF"s);
  Set(file, "a", "");
  EXPECT_EQ(Get(file, "a"), "");

  EXPECT_EQ(RemoveExtendedAttribute(file, "a"), 0);
  EXPECT_EQ(List(file), "bc\0"s);
  errno = 0;
  EXPECT_EQ(RemoveExtendedAttribute(file, "a"), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(Get(file, "a"), ErrorText(ENODATA));
}

// A list or value that no longer fits is refused whole, never cut short.
TEST_F(ExtendedAttributes, ShortBuffersAreRefused) {
  const char* file = file_.c_str();
  Set(file, "a", "1");
  Set(file, "bc", "xyz");
  char buffer[4] = {'-', '-', '-', '-'};
  errno = 0;
  EXPECT_EQ(ListExtendedAttributes(file, buffer, 4), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(GetExtendedAttribute(file, "bc", buffer, 2), -1);
  EXPECT_EQ(errno, ERANGE);
}

TEST_F(ExtendedAttributes, NamesStayInTheUserNamespace) {
  const char* file = file_.c_str();
  Set(file, "trusted.x", "peer");
  Set(file, "security.y", "peer");
  EXPECT_EQ(List(file), "trusted.x\0security.y\0"s);
  char value[16];
  EXPECT_EQ(getxattr(file, "user.trusted.x", value, sizeof(value)), 4);
  EXPECT_EQ(getxattr(file, "trusted.x", value, sizeof(value)), -1);
  EXPECT_EQ(getxattr(file, "security.y", value, sizeof(value)), -1);
}

// A name that carries the user prefix already names that attribute itself;
// listing gives it back without the prefix.
TEST_F(ExtendedAttributes, UserPrefixedNameIsNotPrefixedTwice) {
  const char* file = file_.c_str();
  Set(file, "user.a.b", "v");
  char value[16];
  EXPECT_EQ(getxattr(file, "user.a.b", value, sizeof(value)), 1);
  EXPECT_EQ(getxattr(file, "user.user.a.b", value, sizeof(value)), -1);
  EXPECT_EQ(GetExtendedAttribute(file, "a.b", value, sizeof(value)), 1);
  EXPECT_EQ(List(file), "a.b\0"s);
  EXPECT_EQ(ListedExtendedAttributeName("user.a.b"), "a.b");
  EXPECT_EQ(ListedExtendedAttributeName("a.b"), "a.b");
  EXPECT_EQ(RemoveExtendedAttribute(file, "user.a.b"), 0);
  EXPECT_EQ(List(file), ""s);
}

// Get, set and remove reach the link itself, which on this system holds no
// user attributes; listing reports the target's.
TEST_F(ExtendedAttributes, SymbolicLinks) {
  const std::string link = folder_ + "/link";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  Set(file_.c_str(), "a", "target");

  EXPECT_EQ(List(link.c_str()), "a\0"s);
  EXPECT_EQ(GetExtendedAttribute(link.c_str(), "a", nullptr, 0), -1);
  EXPECT_EQ(SetExtendedAttribute(link.c_str(), "b", "x", 1), -1);
  EXPECT_EQ(RemoveExtendedAttribute(link.c_str(), "a"), -1);
  EXPECT_EQ(List(file_.c_str()), "a\0"s);
  EXPECT_EQ(Get(file_.c_str(), "a"), "target");
}

TEST_F(ExtendedAttributes, MissingFileFailsEveryCall) {
  const std::string missing = folder_ + "/missing";
  const char* path = missing.c_str();
  char buffer[8];
  const ssize_t results[] = {
      GetExtendedAttribute(path, "a", buffer, sizeof(buffer)),
      SetExtendedAttribute(path, "a", "1", 1),
      RemoveExtendedAttribute(path, "a"),
      ListExtendedAttributes(path, buffer, sizeof(buffer)),
      ListExtendedAttributes(path, nullptr, 0),
  };
  for (const ssize_t result : results) EXPECT_EQ(result, -1);
  errno = 0;
  ListExtendedAttributes(path, nullptr, 0);
  EXPECT_EQ(errno, ENOENT);
}

struct ListCase {
  const char* label;
  std::string systemList;
  std::string names;
};

const ListCase kListCases[] = {
    {"empty list", "", ""},
    {"other namespaces dropped", "security.selinux\0user.a\0trusted.t\0user.bc\0"s, "a\0bc\0"s},
    {"empty user name dropped", "user.\0user.a\0"s, "a\0"s},
    {"prefix must be whole", "userx.a\0use\0user\0"s, ""},
    {"entry cut off at the end", "user.a\0user.bc"s, "a\0"s},
    {"names with any bytes", "user.\xC3\xA9 x\0"s, "\xC3\xA9 x\0"s},
};

TEST(ExtendedAttributeList, ConvertsTheSystemList) {
  for (const ListCase& c : kListCases) {
    const std::string& list = c.systemList;
    EXPECT_EQ(ConvertExtendedAttributeList(list.data(), list.size(), nullptr, 0),
              static_cast<ssize_t>(c.names.size()))
        << c.label;
    std::string out(c.names.size(), '-');
    ASSERT_EQ(ConvertExtendedAttributeList(list.data(), list.size(), out.data(), out.size()),
              static_cast<ssize_t>(c.names.size()))
        << c.label;
    EXPECT_EQ(out, c.names) << c.label;
    if (!c.names.empty()) {
      EXPECT_EQ(ConvertExtendedAttributeList(list.data(), list.size(), out.data(), out.size() - 1),
                -1)
          << c.label;
    }
  }
}

}  // namespace
