#include "orx/actions/SpeedTestHolderJob.h"

#include <chrono>
#include <utility>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "net/NetSpeedTest.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"

SpeedTestHolderJob::SpeedTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler,
                                       std::string token, std::shared_ptr<RunContext> runContext,
                                       std::unique_ptr<NetSpeedTest> test, int64_t actionDriveId)
    : BaseMCActionJob(handler, std::move(token), MCActionsHandler::kActionReply),
      runContext_(std::move(runContext)),
      speedTest_(std::move(test)),
      actionDriveId_(actionDriveId) {}

SpeedTestHolderJob::~SpeedTestHolderJob() {
  // The test goes first: its observers call into this job.
  speedTest_.reset();
}

void SpeedTestHolderJob::OnSpeedTestReport(const std::string& text, bool ext, bool complete) {
  if (complete) {
    std::lock_guard<std::mutex> lock(waitMutex_);
    done_.store(true);
    wake_.notify_all();
  }
  std::shared_ptr<MCActionsHandler> handler = GetHandler();
  if (!handler) return;
  BencEntity message(BENC_DICT);
  BencodedDict& dict = message.AsDict();
  dict.InsertString("m", "action");
  dict.InsertString("token", GetToken());
  dict.InsertString("info", text);
  dict.InsertInt("complete", complete ? 1 : 0);
  dict.InsertBool("ext", ext);
  handler->SendRawMessage(dict);
}

bool SpeedTestHolderJob::Execute() {
  if (done_.load() || IsCancelled()) return true;
  std::shared_ptr<DiskIO> diskIO = runContext_ ? runContext_->diskIO.lock() : nullptr;
  if (!diskIO) return true;
  {
    std::unique_lock<std::mutex> lock(waitMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(kPaceMs),
                   [this] { return done_.load() || IsCancelled(); });
  }
  if (done_.load() || IsCancelled()) return true;
  EndActivity();
  std::unique_ptr<Worker::Job> self(this);
  if (diskIO->AddJob(actionDriveId_, self, false)) return false;
  // Refused (a stop): the job finishes through its completion.
  self.release();
  return true;
}

bool SpeedTestHolderJob::Complete() {
  Unregister();
  return true;
}

void SpeedTestHolderJob::Cancel() {
  BaseMCActionJob::Cancel();
  // Ends the test with its own "cancelled" report unless it has ended.
  speedTest_->Cancel();
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    wake_.notify_all();
  }
  if (std::shared_ptr<DiskIO> diskIO = runContext_ ? runContext_->diskIO.lock() : nullptr) {
    diskIO->WakeDrive(actionDriveId_);
  }
}

bool MCActionsHandler::ActionTestNetworkSpeed(const std::string& token,
                                              const BencodedDict& message) {
  for (const char* key : {"secret", "direction"}) {
    if (message.Find(key) == nullptr) {
      // Built by appending: GCC 12's -O3 takes "'" + std::string for an
      // overlapping copy (-Wrestrict) and the Release build fails.
      std::string text = "'";
      text += key;
      text += "' key is missing";
      SendRefusal(token, text);
      return false;
    }
  }
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (!client || !client->GetRunContext()) return false;
  const std::shared_ptr<RunContext>& base = client->GetRunContext();
  // The message's preferences hold for this test alone.
  std::shared_ptr<RunContext> context = RunContext::Copy(base);
  auto settings = std::make_shared<TransferSettings>(base->settings.Get());
  if (const BencEntity* preferences = message.Find("preferences");
      preferences != nullptr && preferences->IsDict()) {
    settings->LoadFromDict(&preferences->AsDict());
  }
  context->settings = settings;
  std::shared_ptr<FolderKey> key = FolderKey::Create(message.GetString("secret"), 1);

  const int64_t duration = message.GetInt64("duration", 0);
  const int64_t connectTimeout = message.GetInt64("connectTimeout", 0);
  const int64_t packetSize = message.GetInt64("packetSize", 0);
  const int64_t bufferSize = message.GetInt64("bufferSize", 0);
  const int64_t direction = message.GetInt64("direction", 0);
  auto test = std::make_unique<NetSpeedTest>();
  test->SetRunContext(context);
  test->SetKey(key);
  if (duration != 0) test->SetDuration(duration);
  test->SetDirection(static_cast<uint32_t>(direction));
  if (packetSize != 0) test->SetPacketSize(static_cast<uint32_t>(packetSize));
  if (bufferSize != 0) test->SetBufferSize(static_cast<uint64_t>(bufferSize));
  if (connectTimeout != 0) test->SetConnectTimeout(connectTimeout);

  std::shared_ptr<DiskIO> diskIO = context->diskIO.lock();
  if (!diskIO) {
    SendRefusal(token, "Can't acquire thread pool, seems like I'm about to shutdown");
    return false;
  }
  NetSpeedTest* started = test.get();
  auto job = std::make_unique<SpeedTestHolderJob>(shared_from_this(), token, context,
                                                  std::move(test), actionDriveId_);
  SpeedTestHolderJob* holder = job.get();
  started->AddStatusObserver([holder](const std::string& text, bool ext, bool complete) {
    holder->OnSpeedTestReport(text, ext, complete);
  });
  // A disk job completes through the core thread's queue at the disk pools.
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  started->Start();
  std::unique_ptr<Worker::Job> queued(std::move(job));
  if (!diskIO->AddJob(actionDriveId_, queued, true)) {
    // Nobody runs it: the test ends here, its last report already sent.
    holder->Cancel();
    holder->Unregister();
  }
  return true;
}
