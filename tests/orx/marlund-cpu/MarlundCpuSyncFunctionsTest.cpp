// The folder-sync commands' forms, locations by machine traits, folder
// settings and their rules between requests of one job, without folders.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncSecret.h"
#include "orx/marlund-cpu/MarlundCpuSyncFunctions.h"
#include "util/BencodedDict.h"
#include "util/posix/OSInfo.h"

namespace {

using namespace MarlundCpu;

class RecordingJob : public ITaskCallback {
 public:
  void OnRequestComplete(const std::shared_ptr<AbstractRequest>&,
                         const BencodedDict& reply) override {
    replies.push_back(reply.AsEntity().ToJson());
  }
  void RemoveRequest(const std::shared_ptr<AbstractRequest>&) override { ++removed; }
  void OnCacheMiss(const RequestId&) override {}
  bool LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override { return false; }
  MarlundCpuSyncFolder* AcquireSyncFolder(const std::string&, const std::string&,
                                          const std::function<void(BencodedDict&)>&) override {
    throw std::runtime_error("no folders here");
  }
  MarlundCpuSyncFolder* FindSyncFolder(const std::string&) override { return nullptr; }
  void RemoveFolder(MarlundCpuSyncFolder&) override {}
  std::vector<std::string> replies;
  int removed = 0;
};

BencEntity Json(const std::string& text) {
  return BencodedDict::FromJson(text);
}

// Why the request is malformed, "" when it is not: what its start raises
// for the job to answer with.
template <class T>
std::string Failure(const std::string& message, const std::shared_ptr<RecordingJob>& job) {
  const auto request = std::make_shared<T>(Json(message).AsDict(), job);
  AbstractRequest::ActiveList none;
  try {
    if (!request->GetFormError().empty()) request->Execute(none);
  } catch (const std::exception& failure) {
    EXPECT_EQ(failure.what(), request->GetFormError());
    return failure.what();
  }
  return "";
}

std::string Message(const std::string& cmd, const std::string& opts, int n = 1) {
  return R"({"id":{"job":"j","n":)" + std::to_string(n) + R"(},"cmd":")" + cmd + R"(","opts":)" +
         opts + "}";
}

class MarlundCpuSyncFunctionsTest : public testing::Test {
 protected:
  template <class T>
  std::shared_ptr<T> Make(const std::string& message) {
    return std::make_shared<T>(Json(message).AsDict(), job_);
  }
  // The timed requests join the core thread's per-second list.
  ScopedCoreLock lock_;
  std::shared_ptr<RecordingJob> job_ = std::make_shared<RecordingJob>();
  const std::string rw_ = SyncSecret::GenerateNew().Text();
};

TEST_F(MarlundCpuSyncFunctionsTest, TheLocationIsTheFirstTraitThatAKeyNamesWithoutRegardToCase) {
  const std::vector<std::string> traits = {"FreeBSD", "amd64", "12.3-RELEASE", "FreeBSD 12.3 #0"};
  struct Case {
    const char* location;  // JSON, "" for none
    const char* chosen;    // "" when it fails
    const char* failure;
  };
  const Case cases[] = {
      {R"("/srv/in/../x/")", "/srv/x", ""},
      {R"({"AMD64":"/b","freebsd":"/a"})", "/a", ""},
      {R"({"amd64":"/b","linux":"/c"})", "/b", ""},
      {R"({"freebsd":["/a"],"amd64":"/b"})", "", "Location should be a string"},
      {R"({"linux":"/c"})", "",
       "No suitable location found for traits of this machine, traits=FreeBSD, amd64, "
       "12.3-RELEASE, FreeBSD 12.3 #0"},
      {"5", "", "Location should be either string or dictionary"},
      {"", "", "Location attribute is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const bool given = !std::string(c.location).empty();
    const BencEntity holder = Json(std::string(R"({"l":)") + (given ? c.location : "0") + "}");
    const BencEntity* location = given ? holder.AsDict().Find("l") : nullptr;
    std::string chosen;
    std::string failure;
    try {
      chosen = ChooseLocation(location, traits);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(failure, c.failure);
  }
}

TEST_F(MarlundCpuSyncFunctionsTest, MalformedRequestsFailWithTheirTexts) {
  const OSInfo& os = GetOSInfo();
  struct Case {
    std::string message;
    std::string failure;
  };
  const std::string loc = R"("location":"/srv/in")";
  const Case cases[] = {
      {R"({"id":{"job":"j"},"cmd":"sendfiles"})", "sync command is incorrectly formatted"},
      {Message("sendfiles", "[]"), "sync command is incorrectly formatted"},
      {Message("sendfiles", "{" + loc + "}"), "sync command is incorrectly formatted"},
      {Message("sendfiles", R"({"rw_secret":5,)" + loc + "}"),
       "sync command is incorrectly formatted"},
      {Message("sendfiles", R"({"rw_secret":"S","location":""})"),
       "sync command is incorrectly formatted"},
      {Message("sendfiles", R"({"rw_secret":"S"})"), "Location attribute is missing"},
      {Message("sendfiles", R"({"rw_secret":"S","location":5})"),
       "Location should be either string or dictionary"},
      {Message("sendfiles", R"({"rw_secret":"S","location":{"linux":7}})"),
       "Location should be a string"},
      {Message("sendfiles", R"({"rw_secret":"S","location":{"plan9":"/x"}})"),
       "No suitable location found for traits of this machine, traits=" + os.System() + ", " +
           os.Machine() + ", " + os.Release() + ", " + os.Version()},
      // The receiving side reads the read-only secret only.
      {Message("recvfiles", R"({"rw_secret":"S",)" + loc + "}"),
       "sync command is incorrectly formatted"},
      {Message("sendfiles", R"({"rw_secret":"S","location":{"LINUX":"/srv/in"}})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const bool receiving = c.message.find("recvfiles") != std::string::npos;
    EXPECT_EQ(
        receiving ? Failure<RecvFunction>(c.message, job_) : Failure<SendFunction>(c.message, job_),
        c.failure);
  }
  const auto send = Make<SendFunction>(
      Message("sendfiles", R"({"rw_secret":"S","location":{"LINUX":"/srv/in"}})"));
  EXPECT_EQ(send->GetLocation(), "/srv/in");
}

TEST_F(MarlundCpuSyncFunctionsTest, AFileListMakesTheFolderSelectiveOverTheOptions) {
  const std::string options = R"("options":{"sync_level":0,"enable_placeholders":1,"x":"y"})";
  struct Case {
    const char* name;
    std::string message;
    bool send;
    std::string preferences;
    bool isVirtual;
  };
  const Case cases[] = {
      {"no list, no options", Message("recvfiles", R"({"ro_secret":"S","location":"/l"})"), false,
       R"({"keep":1,"sync_level":0})", false},
      {"no list", Message("recvfiles", R"({"ro_secret":"S","location":"/l",)" + options + "}"),
       false, R"({"enable_placeholders":1,"keep":1,"sync_level":0,"x":"y"})", false},
      {"a list",
       Message("recvfiles",
               R"({"ro_secret":"S","location":"/l","files":["a","b"],)" + options + "}"),
       false, R"({"enable_placeholders":0,"keep":1,"sync_level":1,"x":"y"})", false},
      {"a list to send",
       Message("sendfiles", R"({"rw_secret":"S","location":"/l","files":["/a"]})"), true,
       R"({"enable_placeholders":0,"keep":1,"sync_level":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity policy = Json(R"({"path":"/old","preferences":{"keep":1}})");
    std::shared_ptr<BasicSyncFunction> request;
    if (c.send) {
      request = Make<SendFunction>(c.message);
    } else {
      request = Make<RecvFunction>(c.message);
    }
    request->FillFolderSettings(policy.AsDict());
    EXPECT_EQ(policy.AsDict().GetString("path"), "/l");
    EXPECT_EQ(policy.AsDict().GetString("secret"), "S");
    EXPECT_EQ(policy.AsDict().Find("preferences")->ToJson(), c.preferences);
    EXPECT_EQ(policy.AsDict().GetInt64("virtual", 0) != 0, c.isVirtual);
  }
}

TEST_F(MarlundCpuSyncFunctionsTest, RequestsOfOneLocationAreTheSameConflictingOrApart) {
  const auto recv = [&](const std::string& opts, int n) {
    return Make<RecvFunction>(Message("recvfiles", opts, n));
  };
  const auto base = recv(R"({"ro_secret":"S","location":"/l","files":["a"]})", 1);
  struct Case {
    const char* name;
    std::string opts;
    bool conflicts;
    bool same;
  };
  const Case cases[] = {
      {"same secret, location and list", R"({"ro_secret":"S","location":"/l/","files":["a"]})",
       false, true},
      {"another secret", R"({"ro_secret":"T","location":"/l","files":["a"]})", true, false},
      {"another list", R"({"ro_secret":"S","location":"/l","files":["b"]})", true, false},
      {"no list against a list", R"({"ro_secret":"S","location":"/l"})", true, false},
      {"an empty list against a list", R"({"ro_secret":"S","location":"/l","files":[]})", true,
       false},
      {"another location", R"({"ro_secret":"T","location":"/m","files":["a"]})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto other = recv(c.opts, 2);
    EXPECT_EQ(base->ConflictsWith(*other) != nullptr, c.conflicts);
    EXPECT_EQ(base->IsSameAs(*other) != nullptr, c.same);
  }
  // A send is the same send whatever its list.
  const auto send = Make<SendFunction>(
      Message("sendfiles", R"({"rw_secret":"S","location":"/l","files":["/x"]})", 3));
  const auto stop =
      Make<StopSendFunction>(Message("stopsending", R"({"rw_secret":"S","location":"/l"})", 4));
  EXPECT_EQ(send->IsSameAs(*stop), send.get());
  const auto elsewhere =
      Make<StopSendFunction>(Message("stopsending", R"({"rw_secret":"S","location":"/l2"})", 5));
  EXPECT_EQ(send->IsSameAs(*elsewhere), nullptr);
}

TEST_F(MarlundCpuSyncFunctionsTest, RetriesDecideWhoTakesOverConflictsFailAndStopEndsTheSend) {
  const std::string opts = R"({"ro_secret":"S","location":"/l"})";
  const auto withRetry = [&](const char* cmd, int retry) {
    const std::string message = R"({"id":{"job":"j","r":)" + std::to_string(retry) +
                                R"(},"cmd":")" + cmd + R"(","retry":)" + std::to_string(retry) +
                                R"(,"opts":)" + opts + "}";
    return message;
  };
  const auto recv1 = Make<RecvFunction>(withRetry("recvfiles", 1));
  const auto recv2 = Make<RecvFunction>(withRetry("recvfiles", 2));
  const auto check1 = Make<CheckRecvFunction>(withRetry("checkrecv", 1));
  EXPECT_FALSE(Make<RecvFunction>(withRetry("recvfiles", 1))->IsNewerThan(*recv1));
  EXPECT_TRUE(recv2->IsNewerThan(*recv1));
  EXPECT_TRUE(check1->IsNewerThan(*recv1));
  EXPECT_FALSE(check1->IsNewerThan(*recv2));

  // The expiry text shows no character of the secret.
  const std::string secret = SyncSecret::GenerateNew().Text();
  const std::string same = R"({"ro_secret":")" + secret + R"(","location":"/l"})";
  AbstractRequest::ActiveList active = {Make<RecvFunction>(Message("recvfiles", same, 1))};
  const auto again = Make<RecvFunction>(Message("recvfiles", same, 2));
  std::string failure;
  try {
    again->Execute(active);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "Sync message for " + MaskSecret(secret) + " is expired, ignored");
  EXPECT_EQ(MaskSecret(secret).size(), 7u);
  EXPECT_EQ(failure.find(secret.substr(0, 6)), std::string::npos);

  // Another secret at a running request's location is refused before any
  // folder is asked for.
  const auto other =
      Make<RecvFunction>(Message("recvfiles", R"({"ro_secret":"T","location":"/l"})", 3));
  failure.clear();
  try {
    other->Execute(active);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "Location /l is being used for other transfer");

  // "stopsending" cancels the running send of its secret and location and
  // answers with that request's id; without one it fails.
  AbstractRequest::ActiveList sending = {
      Make<SendFunction>(Message("sendfiles", R"({"rw_secret":"S","location":"/l"})", 7))};
  EXPECT_FALSE(
      Make<StopSendFunction>(Message("stopsending", R"({"rw_secret":"S","location":"/l"})", 8))
          ->Execute(sending));
  EXPECT_EQ(job_->removed, 1);
  ASSERT_EQ(job_->replies.size(), 1u);
  EXPECT_EQ(job_->replies[0],
            R"({"reqId":{"job":"j","n":8},"value":{"stoppedSend":{"job":"j","n":7}}})");
  job_->replies.clear();

  AbstractRequest::ActiveList none;
  const auto stop =
      Make<StopSendFunction>(Message("stopsending", R"({"rw_secret":"S","location":"/l"})", 9));
  EXPECT_FALSE(stop->Execute(none));
  ASSERT_EQ(job_->replies.size(), 1u);
  EXPECT_EQ(job_->replies[0],
            R"({"error":"no send operation in progress","reqId":{"job":"j","n":9}})");
}

TEST_F(MarlundCpuSyncFunctionsTest, CheckRecvRepliesWithWhatItsResponseAsksFor) {
  struct Case {
    const char* response;  // "" for none
    std::set<CheckRecvFunction::Field> fields;
  };
  const Case cases[] = {
      {"", {CheckRecvFunction::kLocation}},
      {R"(,"response":[])", {CheckRecvFunction::kLocation}},
      {R"(,"response":{})", {}},
      {R"(,"response":{"missingFiles":true})", {CheckRecvFunction::kMissingFiles}},
      {R"(,"response":{"missingFiles":1,"location":true})",
       {CheckRecvFunction::kLocation, CheckRecvFunction::kMissingFiles}},
      {R"(,"response":{"missingFiles":0,"location":"yes"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    const auto check = Make<CheckRecvFunction>(Message(
        "checkrecv", std::string(R"({"ro_secret":"S","location":"/l")") + c.response + "}"));
    EXPECT_EQ(check->GetResponseFields(), c.fields);
  }
}

}  // namespace
