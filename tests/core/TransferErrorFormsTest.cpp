// The saved and dictionary forms of the transfer errors and warnings, and
// the reader of the saved form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ReadTransferError.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningBeingThrottled.h"
#include "core/TransferWarningPeerTimeDiff.h"
#include "fs/SyncFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

namespace {

// The saved form as the folder state writes it: the object's keys between
// "d" and "e".
std::string SavedForm(const BaseTransferError& object) {
  // WriteState writes the object's keys without the enclosing tokens, so the dictionary start and
  // end have to be added around it or the bytes would not parse.
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  object.WriteState(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  // The length is passed along because the buffer holds raw bytes without a terminator.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

BencEntity ParseSaved(const std::string& bytes) {
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// Parses the bytes and hands them to the reader, so a null result here means that the reader
// refused the saved form.
std::shared_ptr<BaseTransferError> ReadBack(const std::string& bytes) {
  return ReadTransferError(ParseSaved(bytes));
}

// Splits at '/', so "a/b.txt" becomes the two components "a" and "b.txt", which is how the saved
// file lists hold a path.
PathVector FormsPath(const std::string& text) {
  return PathVector::FromString(text, '/');
}

class TransferErrorFormsTest : public ::testing::Test {
 protected:
  FakeMonotonicSeconds clock_;
};

TEST_F(TransferErrorFormsTest, CleanupErrorSavesItsKeysInOrderAndReadsBackAsPlainError) {
  // The id and the time are overwritten with fixed numbers because the comparison below covers the
  // whole saved form, and a new object draws its own id.
  auto error = std::make_shared<TransferErrorCleanupFailed>("x");
  error->id = 5;
  error->last_updated = 100;
  const std::string saved = SavedForm(*error);
  // The comparison pins the order of writing, which is not byte order: "type" comes before
  // "last_updated". Type 1 marks an error, and the code is saved by its 17-character name, not by
  // its number.
  EXPECT_EQ(saved,
            "d2:idi5e4:typei1e12:last_updatedi100e11:error_scopei7e5:error17:SE_CLEANUP_FAILED"
            "11:description1:xe");

  const auto read = ReadBack(saved);
  ASSERT_NE(read, nullptr);
  const auto& readError = *read;
  // typeid on a reference to a polymorphic object gives its dynamic class, so this proves that the
  // reader made a plain TransferError. The cleanup class is lost on the way, and with it the
  // behaviour that differs from a plain error's, such as staying active when last_updated is 0.
  EXPECT_EQ(typeid(readError), typeid(TransferError));
  EXPECT_EQ(read->id, 5u);
  EXPECT_EQ(read->last_updated, 100);
  EXPECT_EQ(read->AsTransferError()->GetScope(), 7);
  EXPECT_EQ(read->AsTransferError()->GetCode(), SE_CLEANUP_FAILED);
  EXPECT_EQ(read->AsTransferError()->GetText(), "x");
}

TEST_F(TransferErrorFormsTest, IgnoredFileWarningsOfEveryKeptKindReadBackIgnored) {
  auto warning = std::make_shared<TransferWarningErrorReadFile>();
  warning->AddFile(FormsPath("a/b.txt"), ErrorInfo());
  warning->id = 7;
  warning->last_updated = 100;
  // Clearing kFlagNotIgnored is how a warning becomes ignored; it shows up in the saved form as
  // "ignored" with the value 1.
  warning->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  ASSERT_TRUE(warning->IsPersistent());
  const std::string saved = SavedForm(*warning);
  // A warning has type 2 and carries its kind, 22, in "warning_type". Each file is a list of path
  // components inside the list of files, so the three closing "e" end the path, the file list and
  // the dictionary.
  EXPECT_EQ(saved,
            "d2:idi7e4:typei2e12:last_updatedi100e12:warning_typei22e7:ignoredi1e5:filesll1:a5:"
            "b.txteee");
  const auto read = ReadBack(saved);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->IsIgnored());
  EXPECT_EQ(read->AsTransferWarning()->GetWarningType(), 22);
  // The cast is unchecked, which holds because the kind was just compared with 22, a file kind.
  EXPECT_TRUE(static_cast<TransferWarningFiles&>(*read).HasFile(FormsPath("a/b.txt")));

  // Every file kind that is saved when ignored comes back.
  for (int32_t type = 1; type <= 34; ++type) {
    // Numbers without an entry in the table of file kinds are skipped, so gaps between 1 and 34 do
    // no harm.
    const FileWarningKind* kind = FindFileWarningKind(type);
    if (kind == nullptr) continue;
    auto files = std::make_shared<TransferWarningFiles>(type);
    files->AddFile(FormsPath("f"), ErrorInfo());
    files->SetFlag(BaseTransferError::kFlagNotIgnored, false);
    // An ignored warning's IsPersistent has to agree with the table's savedWhenIgnored. A new file
    // kind needs both this and a reader that accepts its number, or the loop fails with that
    // number.
    EXPECT_EQ(files->IsPersistent(), kind->savedWhenIgnored) << type;
    if (!files->IsPersistent()) continue;
    const auto back = ReadBack(SavedForm(*files));
    ASSERT_NE(back, nullptr) << type;
    EXPECT_TRUE(back->IsIgnored()) << type;
    EXPECT_EQ(back->AsTransferWarning()->GetWarningType(), type);
  }
}

// Checks the saved forms against an independent bencode decoder, so that an error shared by the
// project's own writer and reader would still show.
TEST_F(TransferErrorFormsTest, NpmBencodeDecodesTheSavedForms) {
  auto error = std::make_shared<TransferErrorCleanupFailed>("x");
  auto warning = std::make_shared<TransferWarningErrorReadFile>();
  warning->AddFile(FormsPath("a/b.txt"), ErrorInfo());
  warning->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  TempFolder folder;
  for (const auto& object : std::vector<std::shared_ptr<BaseTransferError>>{error, warning}) {
    const std::string saved = SavedForm(*object);
    // Both objects use the same file names. The assertion on the exit code ends the test at a
    // failed decode, before the output of the previous round could be taken for this one's.
    const std::string in = folder.Write("in.benc", saved);
    ASSERT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode", in,
                                folder / "out.benc"},
                               folder / "stdout"),
              0);
    std::string decoded;
    ASSERT_TRUE(RunProgram({"cat", folder / "out.benc"}, decoded));
    // The package writes keys in byte order; the values are ours.
    EXPECT_TRUE(ParseSaved(decoded).Equals(ParseSaved(saved))) << saved;
  }
}

struct ReadCase {
  const char* name;
  std::string saved;
  const char* expected;  // the class read, or null for nothing
};

TEST_F(TransferErrorFormsTest, ReaderTakesTheFirstMatchingKindAndKeepsOnlyActiveObjects) {
  // A peer id counts with exactly 20 bytes. The 19-byte text is correctly length-prefixed, so that
  // case is refused for its size and not for broken bencoding.
  const std::string peer19(19, 'p');
  const std::string peer20(20, 'p');
  // The error cases vary one key at a time: "is_critical" with 1 selects the critical class, with
  // 0 the plain one, while scope 0 or no scope gives nothing. Warnings of the throttling and
  // tracker kinds, 29 and 8, are not read back even though their dictionaries are well formed.
  const std::vector<ReadCase> cases = {
      {"plain error",
       "d4:typei1e12:last_updatedi9e11:error_scopei3e5:error24:SE_NO_TRACKER_CONNECTIONe",
       typeid(TransferError).name()},
      {"critical error",
       "d4:typei1e12:last_updatedi9e11:error_scopei3e5:error24:SE_NO_TRACKER_CONNECTION"
       "11:is_criticali1ee",
       typeid(TransferCriticalError).name()},
      {"critical flag 0 of scope 14",
       "d4:typei1e12:last_updatedi9e11:error_scopei14e5:error24:SE_NO_TRACKER_CONNECTION"
       "11:is_criticali0ee",
       typeid(TransferError).name()},
      {"scope 0",
       "d4:typei1e12:last_updatedi9e11:error_scopei0e5:error24:SE_NO_TRACKER_CONNECTIONe", nullptr},
      {"error without scope", "d4:typei1e12:last_updatedi9e5:error24:SE_NO_TRACKER_CONNECTIONe",
       nullptr},
      {"peer id of 19 bytes",
       "d4:typei2e12:last_updatedi9e12:warning_typei4e7:peer_id19:" + peer19 + "e", nullptr},
      {"peer id of 20 bytes",
       "d4:typei2e12:last_updatedi9e12:warning_typei4e7:peer_id20:" + peer20 + "e",
       typeid(TransferWarningPeerTimeDiff).name()},
      {"throttling", "d4:typei2e12:last_updatedi9e12:warning_typei29e5:counti3ee", nullptr},
      {"tracker", "d4:typei2e12:last_updatedi9e12:warning_typei8ee", nullptr},
      {"files as texts", "d4:typei2e12:last_updatedi9e12:warning_typei2e5:filesl7:a/b.txtee",
       typeid(TransferWarningFiles).name()},
      {"files without files", "d4:typei2e12:last_updatedi9e12:warning_typei2e5:filesleee", nullptr},
      {"no type", "d12:last_updatedi9e11:error_scopei3ee", nullptr},
  };
  for (const ReadCase& c : cases) {
    const auto read = ReadBack(c.saved);
    if (c.expected == nullptr) {
      EXPECT_EQ(read, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(read, nullptr) << c.name;
    const auto& readError = *read;
    // The names are compared as text because equal types need not return the same name pointer.
    EXPECT_STREQ(typeid(readError).name(), c.expected) << c.name;
  }
  const auto error = ReadBack(cases[0].saved)->AsTransferError();
  EXPECT_EQ(error->GetScope(), 3);
  EXPECT_EQ(error->GetCode(), SE_NO_TRACKER_CONNECTION);
  EXPECT_NE(error->id, 0u);  // a missing id draws a new one
}

TEST_F(TransferErrorFormsTest, FileListsOfTextsAndOfComponentsReadAlike) {
  // The same file is given once as a single text with '/' and once as a list of components; the
  // reader has to split the first into what the second already holds.
  const auto texts = ReadBack("d4:typei2e12:last_updatedi9e12:warning_typei13e5:filesl7:a/b.txtee");
  const auto lists =
      ReadBack("d4:typei2e12:last_updatedi9e12:warning_typei13e5:filesll1:a5:b.txteee");
  ASSERT_NE(texts, nullptr);
  ASSERT_NE(lists, nullptr);
  const auto& a = static_cast<const TransferWarningFiles&>(*texts).GetFiles();
  const auto& b = static_cast<const TransferWarningFiles&>(*lists).GetFiles();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a.begin()->first, b.begin()->first);
  // Equal keys alone would also pass if both were kept as one unsplit component, so the number of
  // components is checked too.
  EXPECT_EQ(a.begin()->first.Size(), 2u);
  EXPECT_EQ(a.begin()->first[1], "b.txt");
}

TEST_F(TransferErrorFormsTest, DictionaryFormOfAWarningWithAndWithoutData) {
  TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 0);
  transfer.folderPath = "/srv/folder";
  transfer.filesController = std::make_shared<SyncFilesController>();
  auto warning = std::make_shared<TransferWarningFileLocked>();
  // A limit of 0 lifts the default of 100, without which the 250 files below would not all be
  // collected.
  warning->SetRepeatLimit(0);
  // Numbering from 1000 keeps all names at four digits, f1000 to f1249, so text order equals
  // number order and the first listed file is known.
  for (int i = 0; i < 250; ++i)
    warning->AddFile(FormsPath("d/f" + std::to_string(1000 + i)), ErrorInfo());

  BencEntity bare(BENC_DICT);
  warning->Serialize(bare, &transfer, false, 100);
  EXPECT_EQ(bare.Find("data"), nullptr);
  // "size" counts all 250 files even when no data is written.
  EXPECT_EQ(bare.AsDict().GetInt64("size", 0), 250);
  EXPECT_EQ(bare.AsDict().GetInt64("warning_type", 0), 2);
  // The default of -1 tells a missing key from a stored 0.
  EXPECT_EQ(bare.AsDict().GetInt64("ignored", -1), 0);
  EXPECT_EQ(bare.AsDict().GetInt64("id", 0), static_cast<int64_t>(warning->id));

  BencEntity full(BENC_DICT);
  warning->Serialize(full, &transfer, true, 100);
  const BencEntity* data = full.Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->AsDict().GetString("path"), "/srv/folder");
  const BencEntity* files = data->AsDict().Find("files");
  ASSERT_NE(files, nullptr);
  // The data list stops at 100 while "size" stays at 250, so a caller must not take the list's
  // length for the number of files.
  ASSERT_EQ(files->AsList().GetCount(), 100u);
  EXPECT_EQ(files->AsList().GetDict(0)->GetString("path"), "d/f1000");
  EXPECT_EQ(files->AsList().GetDict(0)->GetString("name"), "f1000");

  // Its JSON is valid for jq, with the keys the console reads.
  TempFolder folder;
  const std::string json = folder.Write("warning.json", full.ToJson());
  const ToolResult keys = RunTool({"jq", "-c", "keys", json});
  EXPECT_EQ(keys.exitCode, 0);
  // jq sorts the keys itself, so this checks which keys exist and not the order in which they are
  // written.
  EXPECT_EQ(keys.output,
            "[\"data\",\"id\",\"ignored\",\"last_updated\",\"size\",\"type\","
            "\"warning_type\"]\n");
  EXPECT_EQ(RunTool({"jq", "-r", ".data.files | length", json}).output, "100\n");

  // Without a files controller the file kinds write no data.
  transfer.filesController = nullptr;
  BencEntity unloaded(BENC_DICT);
  warning->Serialize(unloaded, &transfer, true, 100);
  // The data dictionary is still created; just its "files" key is absent, so callers have to test
  // for that key.
  ASSERT_NE(unloaded.Find("data"), nullptr);
  EXPECT_EQ(unloaded.Find("data")->AsDict().Find("files"), nullptr);
}

TEST_F(TransferErrorFormsTest, DictionaryFormOfAnErrorHoldsTheCodeAsNumber) {
  auto error = std::make_shared<TransferCriticalError>(3, SE_NO_TRACKER_CONNECTION, "");
  BencEntity dict(BENC_DICT);
  // An error accepts a null transfer here, unlike the file warnings above, whose data depends on
  // the transfer's files controller.
  error->Serialize(dict, nullptr, true, 0);
  const BencEntity* data = dict.Find("data");
  ASSERT_NE(data, nullptr);
  // Here the code is a number, where the saved form holds its name; the two forms cannot be
  // swapped.
  EXPECT_EQ(data->AsDict().GetInt64("error", 0), SE_NO_TRACKER_CONNECTION);
  EXPECT_EQ(data->AsDict().GetInt("error_scope", 0), 3);
  // The error was made with an empty text, so the description falls back to the standard text of
  // its code.
  EXPECT_EQ(data->AsDict().GetString("description"), "There's no connection to tracker");
  EXPECT_EQ(dict.Find("warning_type"), nullptr);
  EXPECT_EQ(dict.AsDict().GetInt64("size", 0), 1);
}

TEST_F(TransferErrorFormsTest, ThrottlingIsSavedButNotReadBack) {
  auto throttled = std::make_shared<TransferWarningBeingThrottled>();
  throttled->OnThrottled();
  EXPECT_TRUE(throttled->IsPersistent());
  const std::string saved = SavedForm(*throttled);
  // Just the key and the integer marker are searched for, because the saved time depends on the
  // clock.
  EXPECT_NE(saved.find("9:last_timei"), std::string::npos);
  EXPECT_NE(saved.find("5:counti1e"), std::string::npos);
  EXPECT_EQ(ReadBack(saved), nullptr);
}

}  // namespace
