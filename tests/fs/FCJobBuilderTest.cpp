#include "fs/FCJobBuilder.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "support/ControllerOnPools.h"

namespace {

// Where each function of a job ran: "core" or "disk" (a disk thread of the
// controller's pool).
std::string Where(DiskIO& disk) {
  if (IsOnMessageThread()) return "core";
  return disk.GetCurrentWorker() != nullptr ? "disk" : "other";
}

struct Trace {
  std::vector<std::string> steps;
};

class FCJobBuilderTest : public testing::Test {
 protected:
  ~FCJobBuilderTest() override { EXPECT_TRUE(pools_.WaitIdle()); }

  // A builder whose functions append "<name>@<thread>" to the context and
  // whose final function hands the context (and notStarted) to finished_.
  FCJobBuilder<Trace> Builder(bool withWork, bool withCompletion) {
    FCJobBuilder<Trace> builder;
    DiskIO* disk = &pools_.Disk();
    if (withWork) builder.work = [disk](Trace& t) { t.steps.push_back("work@" + Where(*disk)); };
    if (withCompletion) {
      builder.completion = [disk](Trace& t) { t.steps.push_back("complete@" + Where(*disk)); };
    }
    builder.final = [this, disk](Trace& t, bool notStarted) {
      t.steps.push_back(std::string("final@") + Where(*disk) + (notStarted ? " unrun" : ""));
      finished_.set_value(t.steps);
    };
    return builder;
  }
  std::vector<std::string> Run(const FCJobBuilder<Trace>& builder, QueueJobParams params = {}) {
    std::future<std::vector<std::string>> done = finished_.get_future();
    pools_.OnCore([&] { builder.Queue(pools_.Controller(), params); });
    return done.get();
  }

  ControllerOnPools pools_;
  std::promise<std::vector<std::string>> finished_;
};

// The functions run in order, each on its step's thread, on one context.
TEST_F(FCJobBuilderTest, TemplateJobRunsItsFunctionsInOrderOnTheirThreads) {
  struct Case {
    const char* what;
    bool work;
    bool completion;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"work and completion", true, true, {"work@disk", "complete@core", "final@core"}},
      {"work alone", true, false, {"work@disk", "final@core"}},
      {"completion alone runs inline", false, true, {"complete@core", "final@core"}},
  };
  for (const Case& c : cases) {
    finished_ = {};
    EXPECT_EQ(Run(Builder(c.work, c.completion)), c.expected) << c.what;
  }
}

TEST_F(FCJobBuilderTest, ANextStepFunctionChoosesAndARemovedJobSaysItNeverStarted) {
  FCJobBuilder<Trace> skipping = Builder(true, true);
  skipping.nextStep = [](Trace& t) {
    t.steps.push_back("next");
    return static_cast<int32_t>(BaseEntryJob::SKIP);
  };
  EXPECT_EQ(Run(skipping), (std::vector<std::string>{"next", "final@core"}));

  finished_ = {};
  std::future<std::vector<std::string>> done = finished_.get_future();
  {
    ScopedCoreLock lock;
    QueueJobParams queueOnly;
    queueOnly.dispatchMode = 1;
    Builder(true, true).Queue(pools_.Controller(), queueOnly);
    pools_.Controller().RemoveQueuedJobs(false);
  }
  EXPECT_EQ(done.get(), std::vector<std::string>{"final@other unrun"});
}

// A message runs on the core thread between jobs; AnonJob runs its disk
// function on the disk pool and its completion on the core thread.
TEST_F(FCJobBuilderTest, MessagesAndAnonymousJobsRunOnTheirThreads) {
  std::promise<std::vector<std::string>> ran;
  auto steps = std::make_shared<std::vector<std::string>>();
  DiskIO* disk = &pools_.Disk();
  pools_.OnCore([&] {
    pools_.Controller().QueueMessage([steps, disk] { steps->push_back("message@" + Where(*disk)); },
                                     4, false);
    pools_.Controller().QueueJob([steps, disk] { steps->push_back("disk@" + Where(*disk)); },
                                 [steps, disk, &ran] {
                                   steps->push_back("done@" + Where(*disk));
                                   ran.set_value(*steps);
                                 },
                                 3, QueueJobParams(), "Named");
  });
  EXPECT_EQ(ran.get_future().get(),
            (std::vector<std::string>{"message@core", "disk@disk", "done@core"}));
}

}  // namespace
