#include "api/ListenerList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Appends its name to a shared log on every OnPaused, then runs its action
// once (the first time it is called).
class Recorder final : public SyncCoreListener {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void OnPaused() override {
    log_->push_back(name_);
    if (action) std::exchange(action, nullptr)();
  }
  std::function<void()> action;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

struct Scenario {
  const char* name;
  // Given the list and the recorders a, b, c (registered in that order),
  // arms the actions of the first pass.
  std::function<void(ListenerList<SyncCoreListener*>&, Recorder& a, Recorder& b, Recorder& c)> arm;
  std::vector<std::string> firstPass;
  std::vector<std::string> secondPass;
};

class ListenerListScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ListenerListScenario, TwoPassesCallWhatTheRulesSay) {
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log), c("c", &log);
  ListenerList<SyncCoreListener*> list;
  ASSERT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&a, "a")));
  ASSERT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&b, "b")));
  GetParam().arm(list, a, b, c);
  list.Fire(&SyncCoreListener::OnPaused);
  EXPECT_EQ(log, GetParam().firstPass);
  EXPECT_EQ(list.GetDepth(), 0);
  EXPECT_TRUE(list.GetPending().empty());
  log.clear();
  list.Fire(&SyncCoreListener::OnPaused);
  EXPECT_EQ(log, GetParam().secondPass);
}

const Scenario kScenarios[] = {
    {"Plain",
     [](ListenerList<SyncCoreListener*>&, Recorder&, Recorder&, Recorder&) {},
     {"a", "b"},
     {"a", "b"}},
    {"SecondAddOfALiveListenerIsRefused",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder&, Recorder&) {
       EXPECT_FALSE(list.Add(ListenerList<SyncCoreListener*>::Entry(&a, "again")));
     },
     {"a", "b"},
     {"a", "b"}},
    {"AddedDuringAPassWaitsForTheNextAndIsRefusedTwice",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder&, Recorder& c) {
       a.action = [&list, &c] {
         EXPECT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&c, "c")));
         EXPECT_FALSE(list.Add(ListenerList<SyncCoreListener*>::Entry(&c, "c")));
       };
     },
     {"a", "b"},
     {"a", "b", "c"}},
    {"RemovingItselfEndsItsCalls",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder&, Recorder&) {
       a.action = [&list, &a] { EXPECT_TRUE(list.Remove(&a)); };
     },
     {"a", "b"},
     {"b"}},
    {"RemovingTheNextSkipsItInThePass",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder& b, Recorder&) {
       a.action = [&list, &b] { EXPECT_TRUE(list.Remove(&b)); };
     },
     {"a"},
     {"a"}},
    {"RemovingAPendingRegistrationMeansItNeverHearsAnything",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder&, Recorder& c) {
       a.action = [&list, &c] {
         EXPECT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&c, "c")));
         EXPECT_TRUE(list.Remove(&c));
         EXPECT_FALSE(list.Remove(&c));
       };
     },
     {"a", "b"},
     {"a", "b"}},
    {"NestedPassesCompactOnlyWhenTheOutermostEnds",
     [](ListenerList<SyncCoreListener*>& list, Recorder& a, Recorder& b, Recorder& c) {
       a.action = [&list, &b, &c] {
         EXPECT_TRUE(list.Remove(&b));
         EXPECT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&c, "c")));
         // The inner pass skips the cleared entry and does not reach the
         // pending one; neither is settled when it ends.
         list.Fire(&SyncCoreListener::OnPaused);
         EXPECT_EQ(list.GetEntries().size(), 2u);
         EXPECT_EQ(list.GetPending().size(), 1u);
       };
     },
     {"a", "a"},
     {"a", "c"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListenerListScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

TEST(ListenerList, RefusesNullAndRemovalOfAStrangerAndCompactsKeepingOrder) {
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log), c("c", &log);
  ListenerList<SyncCoreListener*> list;
  EXPECT_FALSE(list.Add(ListenerList<SyncCoreListener*>::Entry(nullptr, "null")));
  EXPECT_FALSE(list.Remove(&a));
  for (Recorder* recorder : {&a, &b, &c})
    list.Add(ListenerList<SyncCoreListener*>::Entry(recorder, "r"));
  EXPECT_TRUE(list.Remove(&b));
  ASSERT_EQ(list.GetEntries().size(), 2u);
  EXPECT_EQ(list.GetEntries()[0].Get(), &a);
  EXPECT_EQ(list.GetEntries()[1].Get(), &c);
}

class Thrower final : public SyncCoreListener {
 public:
  void OnResumed() override { throw std::runtime_error("listener failed"); }
};

TEST(ListenerList, AThrowingOperationStillEndsThePassAndSettlesTheList) {
  Thrower thrower;
  std::vector<std::string> log;
  Recorder late("late", &log);
  ListenerList<SyncCoreListener*> list;
  list.Add(ListenerList<SyncCoreListener*>::Entry(&thrower, "thrower"));
  EXPECT_THROW(list.Notify([&](SyncCoreListener* listener) {
    list.Add(ListenerList<SyncCoreListener*>::Entry(&late, "late"));
    listener->OnResumed();
  }),
               std::runtime_error);
  EXPECT_EQ(list.GetDepth(), 0);
  EXPECT_EQ(list.GetEntries().size(), 2u);
  EXPECT_TRUE(list.GetPending().empty());
}

class PausedOnly final : public SyncCoreListener {
 public:
  void OnPaused() override {}
};

TEST(ListenerList, OnlyAnOverriddenOperationCountsAsNotDefault) {
  PausedOnly listener;
  EXPECT_FALSE(IsDefaultOperation(&listener, &SyncCoreListener::OnPaused));
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_TRUE(IsDefaultOperation(&listener, &SyncCoreListener::OnResumed));
  EXPECT_TRUE(IsDefaultOperation(&listener, &SyncCoreListener::OnDeviceNameChanged));
#else
  // Clang cannot tell a bound operation's function: every operation counts
  // as overridden and is called, which an empty default makes the same.
  EXPECT_FALSE(IsDefaultOperation(&listener, &SyncCoreListener::OnResumed));
  EXPECT_FALSE(IsDefaultOperation(&listener, &SyncCoreListener::OnDeviceNameChanged));
#endif
}

// The text names the entry being called while its operation runs, and the
// last one called once the pass is over.
TEST(ListenerListLastUsedCallback, NamesTheEntryAboutToBeCalled) {
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log);
  const auto text = [](const SyncCoreListener* listener, const char* name) {
    char expected[256];
    snprintf(expected, sizeof(expected), "Last used callback is '%s' 0x%x", name,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(listener)));
    return std::string(expected);
  };
  std::string duringA;
  a.action = [&duringA] { duringA = LastUsedCallbackText(); };
  ListenerList<SyncCoreListener*> list;
  ASSERT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&a, "FirstListener")));
  ASSERT_TRUE(list.Add(ListenerList<SyncCoreListener*>::Entry(&b, std::string(300, 'n'))));
  list.Fire(&SyncCoreListener::OnPaused);
  EXPECT_EQ(duringA, text(&a, "FirstListener"));
  // A long name is cut so that the text keeps the address.
  const std::string after = LastUsedCallbackText();
  EXPECT_LT(after.size(), 256u);
  EXPECT_EQ(after.rfind("Last used callback is 'nnn", 0), 0u) << after;
  EXPECT_TRUE(after.ends_with(text(&b, "n").substr(std::strlen("Last used callback is '"))))
      << after;
}

}  // namespace
