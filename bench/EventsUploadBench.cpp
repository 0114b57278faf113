// 100,000 file events reported to the console events handler through the
// history reporter, kept in its on-disk events cache and uploaded in packs
// of 1000 (mc_events_pack_size) at priority 0 to the events service double
// (tools/events-service/events-service.py) over HTTPS on the loopback,
// checked against a test CA made by the openssl CLI; timed from the first
// report to the acknowledgement of the last event. The reference is one
// `curl` run posting the same 100 bodies (as the double recorded them) to
// the same double, `--next` between requests: at most 3 times curl's time.
// Printed beside it (CheckEventsLog): a transfer's events log written with
// rotation and zipping against python3 and `zip -q`.
// Run by bench/events-upload-vs-curl (Release build).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchHttpGroup.h"
#include "BenchMessageThread.h"
#include "BenchPythonServer.h"
#include "BenchRatio.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/util/OsFile.h"
#include "net/Network.h"
#include "net/util/DnsResolver.h"
#include "orx/FormatEventsJob.h"
#include "orx/HistoryEventHandler.h"
#include "orx/HistoryReporter.h"
#include "orx/MCEventHandler.h"
#include "orx/TransferEventHandler.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/posix/PosixThread.h"

namespace {

constexpr size_t kPackSize = 1000;

double TimeCommand(const std::string& command) {
  const double start = BenchRatio::WallSeconds();
  if (system(command.c_str()) != 0) return 0;
  return BenchRatio::WallSeconds() - start;
}

// The events service double in a folder of its own, with a certificate of
// a test CA for "localhost"; every POST is echoed with priority 0, so that
// the next pack goes at once.
class EventsService {
 public:
  explicit EventsService(const std::string& folder) : folder_(folder) {
    const std::string make =
        "set -e\ncd " + folder_ +
        "\nopenssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key"
        "\nopenssl req -x509 -new -key ca.key -subj /CN=Bench-Events-CA -days 2 -sha256 -out ca.crt"
        "\nopenssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key"
        "\nprintf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:localhost,IP:127.0.0.1\\n' > "
        "server.ext"
        "\nopenssl req -new -key server.key -subj /CN=localhost -out server.csr"
        "\nopenssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-sha256 -extfile server.ext -out server.crt 2>/dev/null\n";
    if (system(make.c_str()) != 0) return;
    const std::string script =
        std::string(QM_SOURCE_DIR) + "/tools/events-service/events-service.py";
    server_ = std::make_unique<BenchPythonServer>(
        std::vector<std::string>{script, "--cert", folder_ + "/server.crt", "--key",
                                 folder_ + "/server.key", "--port-file", folder_ + "/port",
                                 "--record", RecordPath(), "--script",
                                 R"([{"echo": true, "priority": 0}])"},
        folder_ + "/port");
  }
  int Port() const { return server_ != nullptr ? server_->Port() : 0; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(Port()) + "/events"; }
  std::string CaPath() const { return folder_ + "/ca.crt"; }
  std::string RecordPath() const { return folder_ + "/record.jsonl"; }

  // The bodies of the POSTs recorded since the last call that carried
  // events; the record goes (it would fill the drive over the rounds).
  std::vector<std::string> TakeEventBodies() const {
    std::vector<std::string> bodies;
    {
      std::ifstream file(RecordPath(), std::ios::binary);
      std::string line;
      while (std::getline(file, line)) {
        const BencEntity request = JsonToBenc(line);
        if (!request.IsDict() || request.AsDict().GetString("method") != "POST") continue;
        const std::string body = request.AsDict().GetString("body");
        const BencEntity message = JsonToBenc(body);
        if (!message.IsDict()) continue;
        const BencEntity* events = message.AsDict().Find("events");
        if (events == nullptr || !events->IsList() || events->AsList().GetCount() == 0) continue;
        bodies.push_back(body);
      }
    }
    unlink(RecordPath().c_str());
    return bodies;
  }

 private:
  std::string folder_;
  std::unique_ptr<BenchPythonServer> server_;
};

// The core thread with a disk I/O service, a DNS resolver and the HTTP
// client, as the agent runs them, and one console events handler over a
// storage folder of its own, uploading to the events service.
class EventsHost {
 public:
  EventsHost(const std::string& storage, const EventsService& service) {
    Settings::SetStoragePath(storage);
    TransferSettings& settings = *runContext_->settings;
    settings.SetValueFromText(TransferSettings::kMcEventsPackSize,
                              std::to_string(kPackSize).c_str());
    settings.SetValueFromText(TransferSettings::kMcCaPath, service.CaPath().c_str());
    settings.SetValueFromText(TransferSettings::kMcEventsSendInterval, "1");
    // File events are recorded from level 5 on (the default level is 3).
    settings.SetValueFromText(TransferSettings::kEventsLoggingLevel, "5");
    diskIO_ = std::make_shared<DiskIO>(RunContext::Copy(runContext_));
    runContext_->diskIO = diskIO_;
    runContext_->dnsResolver = std::make_shared<DnsResolver>();
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().Start(thread_, runContext_);
    RunOnMessageThreadAndWait([] { Net::HttpGroup().Resize(1); });
    const std::string url = service.Url();
    RunOnMessageThreadAndWait([this, storage, url] {
      handler_ = std::make_shared<MCEventHandler>(runContext_, std::weak_ptr<ManagedClient>());
      handler_->SetStorageFolder(storage);
      handler_->SetConnectedCheck([] { return true; });
      handler_->SetEventsServerUrl(url);
      handler_->Init();
      handler_->Resume();
    });
    // The handler registers itself with the reporter.
    added_ = HistoryReporter::Instance().IsEnabled();
  }
  ~EventsHost() {
    RunOnMessageThreadAndWait([this] {
      handler_->Stop();
      handler_.reset();
    });
    DestroyHttpGroupWhenDrained();
    SyncMessageThread::Instance().Stop(thread_);
    diskIO_.reset();
  }
  bool Added() const { return added_; }

  // The agent's seconds tick, until done() holds on the core thread or
  // limit seconds passed; false on the limit.
  bool TickUntil(const std::function<bool(MCEventHandler&)>& done, double limit) {
    const double start = BenchRatio::WallSeconds();
    int64_t second = -1;
    while (BenchRatio::WallSeconds() - start < limit) {
      bool finished = false;
      const int64_t now = CachedMonotonicSeconds();
      RunOnMessageThreadAndWait([&] {
        if (now != second) handler_->OnSecondsTick(time(nullptr));
        finished = done(*handler_);
      });
      second = now;
      if (finished) return true;
      usleep(2000);
    }
    return false;
  }

  // Seconds from the first of count file events reported to the last one
  // acknowledged; 0 when they were not all acknowledged within a minute.
  double ReportAndUpload(size_t count) {
    const double start = BenchRatio::WallSeconds();
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      std::string data = "{\"path\":\"docs/" + name + "\",\"name\":\"" + name + "\",\"size\":";
      data += std::to_string(1000 + i % 5000);
      data += ",\"state\":\"Added\",\"hash\":\"9C1185A5C5E9FC54612808977EE8F548B2258D31\"}";
      std::string message = "Added file \"" + name + "\"";
      HistoryReporter::Instance().ReportAgentEvent(std::move(message), 32, HistoryEvent::kFileEvent,
                                                   1, "Docs", ByteVector(data.data(), data.size()));
    }
    const bool done = TickUntil(
        [](MCEventHandler& handler) {
          return handler.GetPendingCount() == 0 && handler.GetEventCount(false) == 0 &&
                 !handler.IsRequestInFlight();
        },
        60);
    const double seconds = BenchRatio::WallSeconds() - start;
    return done ? seconds : 0;
  }

  // The first upload of a handler is an empty probe; its answer sets
  // priority 0.
  bool Probe() {
    return TickUntil(
        [](MCEventHandler& handler) {
          return handler.IsReady() && handler.GetPriority() == 0 && !handler.IsRequestInFlight();
        },
        30);
  }

 private:
  PosixThread thread_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<MCEventHandler> handler_;
  bool added_ = false;
};

void CheckUploads(BenchRatio::Checks& checks, const std::string& folder) {
  const char* name = "events upload vs curl";
  const size_t count = BenchRatio::Scaled(100000, 2000);
  EventsService service(folder + "/service");
  if (service.Port() == 0) {
    checks.Fail(name, "the events service did not start");
    return;
  }
  EventsHost host(folder + "/storage", service);
  if (!host.Added()) {
    checks.Fail(name, "the history reporter is disabled");
    return;
  }
  if (!host.Probe()) {
    checks.Fail(name, "the probe upload was not answered");
    return;
  }
  service.TakeEventBodies();
  // A first run makes the bodies that curl posts.
  if (host.ReportAndUpload(count) == 0) {
    checks.Fail(name, "the events were not all acknowledged");
    return;
  }
  const std::vector<std::string> bodies = service.TakeEventBodies();
  std::string command = "curl -sf -o /dev/null --cacert " + service.CaPath() + "";
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = folder + "/body" + std::to_string(i) + ".json";
    std::ofstream(path, std::ios::binary) << bodies[i];
    if (i != 0) command += " --next -sf -o /dev/null --cacert " + service.CaPath();
    command += " -H 'Content-Type: application/json' -H 'Expect:' --data-binary @" + path + " " +
               service.Url();
  }
  size_t ourBodies = 0;
  size_t theirBodies = 0;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        const double seconds = host.ReportAndUpload(count);
        ourBodies = service.TakeEventBodies().size();
        return seconds > 0 ? static_cast<double>(count) / seconds : 0;
      },
      [&] {
        const double seconds = TimeCommand(command);
        theirBodies = service.TakeEventBodies().size();
        return seconds > 0 ? static_cast<double>(count) / seconds : 0;
      });
  if (ourBodies != bodies.size() || theirBodies != bodies.size()) {
    checks.Fail(name, "ours sent " + std::to_string(ourBodies) + " packs, curl " +
                          std::to_string(theirBodies) + ", expected " +
                          std::to_string(bodies.size()));
  }
  printf("%zu file events in %zu packs; rates in events per second\n", count, bodies.size());
  checks.Compare(name, rounds, "ev/s", 1.0 / 3.0);
}

// A transfer's events log: count file events formatted, written with
// rotation at history_log_size 1 (MiB) and each rotated file zipped, the
// jobs run one after another on this thread; against python3 writing the
// same lines with the same rotation and `zip -q` of each rotated file.
void CheckEventsLog(BenchRatio::Checks& checks, const std::string& folder) {
  const char* name = "events log write vs python3 + zip";
  const size_t count = BenchRatio::Scaled(200000, 2000);
  const int64_t hour = 1704164400;
  std::vector<HistoryEventPtr> events;
  std::string lines;
  for (size_t i = 0; i < count; ++i) {
    auto event = std::make_shared<HistoryEvent>();
    event->type = 32;
    event->level = HistoryEvent::kFileEvent;
    event->time = {hour + 245, static_cast<int32_t>(i % 1000)};
    event->source = "Docs";
    const std::string file = "file" + std::to_string(i) + ".txt";
    event->message = "Added file \"" + file + "\"";
    std::string data = "{\"path\":\"docs/" + file + "\",\"name\":\"" + file + "\",\"size\":";
    data += std::to_string(1000 + i % 5000);
    data += ",\"state\":\"Added\",\"hash\":\"9C1185A5C5E9FC54612808977EE8F548B2258D31\"}";
    event->data = ByteVector(data.data(), data.size());
    lines += FormatEventLine(*event);
    events.push_back(std::move(event));
  }
  const std::string linesPath = folder + "/lines.txt";
  std::ofstream(linesPath, std::ios::binary) << lines;
  size_t ourArchives = 0;
  size_t theirArchives = 0;
  const auto ours = [&] {
    const std::string events_folder = folder + "/ours";
    if (system(("rm -rf " + events_folder).c_str()) != 0) return 0.0;
    std::deque<std::unique_ptr<Worker::Job>> strand;
    auto services = std::make_shared<TransferEventsServices>();
    services->runOnDisk = [&strand](std::unique_ptr<Worker::Job> job) {
      strand.push_back(std::move(job));
      return true;
    };
    services->runOnWorker = services->runOnDisk;
    services->now = [=] { return hour + 246; };
    services->transferExists = [](uint64_t) { return true; };
    services->shuttingDown = [] { return false; };
    services->reportArchived = [&ourArchives](const std::string&, const std::string&) {
      ++ourArchives;
    };
    services->maxSizeMb = [] { return uint64_t{1}; };
    services->eventsFolder = events_folder;
    ScopedCoreLock core;
    ourArchives = 0;
    const double start = BenchRatio::WallSeconds();
    TransferEventHandler handler(services, nullptr, 7);
    handler.SetJobId("J");
    handler.SetName("N");
    const auto drain = [&strand] {
      while (!strand.empty()) {
        std::unique_ptr<Worker::Job> job = std::move(strand.front());
        strand.pop_front();
        if (job->Execute()) job->Complete();
      }
    };
    // The sweep of older logs that naming the job starts goes first.
    drain();
    for (const HistoryEventPtr& event : events) handler.OnHistoryEvent(event, 7);
    handler.OnTick();
    drain();
    return BenchRatio::WallSeconds() - start;
  };
  const std::string reference =
      "import os,subprocess,sys\n"
      "folder,lines=sys.argv[1],sys.argv[2]\n"
      "os.makedirs(folder,exist_ok=True)\n"
      "path=os.path.join(folder,'events_log_J_1704164400.txt')\n"
      "out=open(path,'a')\n"
      "n=0\n"
      "for line in open(lines):\n"
      "  out.write(line)\n"
      "  if out.tell()>=1048576:\n"
      "    out.close()\n"
      "    rotated='%s.%d.%d'%(path,1704164645,n)\n"
      "    os.rename(path,rotated)\n"
      "    "
      "subprocess.run(['zip','-q',rotated+'.zip',os.path.basename(rotated)],cwd=folder,check=True)"
      "\n"
      "    os.unlink(rotated)\n"
      "    n+=1\n"
      "    out=open(path,'a')\n"
      "out.close()\n"
      "print(n)\n";
  const std::string script = folder + "/reference.py";
  std::ofstream(script) << reference;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        const double seconds = ours();
        return seconds > 0 ? static_cast<double>(count) / seconds : 0;
      },
      [&] {
        const std::string theirs = folder + "/theirs";
        if (system(("rm -rf " + theirs).c_str()) != 0) return 0.0;
        const double seconds =
            TimeCommand("python3 " + script + " " + theirs + " " + linesPath + " > /dev/null");
        theirArchives = OsFile::ListNamesMatching(theirs.c_str(), "*.zip").size();
        return seconds > 0 ? static_cast<double>(count) / seconds : 0;
      });
  const size_t ourZips = OsFile::ListNamesMatching((folder + "/ours/N").c_str(), "*.zip").size();
  if (ourZips != theirArchives) {
    checks.Fail(name, "ours made " + std::to_string(ourZips) + " archives, the reference " +
                          std::to_string(theirArchives));
  }
  printf(
      "%zu lines of %zu bytes, rotated at 1 MiB; rates in lines per second (printed, no "
      "target)\n",
      count, lines.size());
  checks.Compare(name, rounds, "lines/s", 0);
}

void RunChecks(BenchRatio::Checks& checks) {
  char pattern[] = "/tmp/qm-events-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  for (const std::string& made : {folder + "/service", folder + "/storage"}) {
    mkdir(made.c_str(), 0700);
  }
  CheckUploads(checks, folder);
  CheckEventsLog(checks, folder);
  if (system(("rm -rf " + folder).c_str()) != 0) perror("rm -rf");
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
