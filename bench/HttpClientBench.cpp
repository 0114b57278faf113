// The HTTP client against curl, both fetching from one Debian nginx on
// 127.0.0.1 with a configuration and a port of its own:
//  (a) one 1 GiB file over one HttpClientConnection, against
//      `curl -o /dev/null`: at least 0.8 times curl's rate; the client's
//      resident peak above its start is printed beside the body's size;
//  (b) 20,000 requests of 16 KiB bodies through HttpConnectionPool (8 in
//      flight, keep-alive), against one `curl --parallel --parallel-max 8`
//      over the same URLs: at most 1.5 times curl's time.
// Run by bench/http-client-vs-curl (Release build).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpMsgThreadConfig.h"

extern char** environ;

namespace {

int FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

bool CanConnect(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return connected;
}

// nginx in a folder of its own, serving "big" (sparse) and "small" files.
class Nginx {
 public:
  explicit Nginx(uint64_t bigBytes) {
    char pattern[] = "/tmp/qm-http-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    mkdir((folder_ + "/html").c_str(), 0700);
    port_ = FreePort();
    const int big = open((folder_ + "/html/big").c_str(), O_CREAT | O_WRONLY, 0600);
    if (big < 0 || ftruncate(big, static_cast<off_t>(bigBytes)) != 0) perror("big file");
    close(big);
    std::ofstream(folder_ + "/html/small") << std::string(16384, 's');
    std::ofstream(folder_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder_
        << "/nginx.pid;\nerror_log " << folder_ << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << folder_ << "/b;\n"
        << "  proxy_temp_path " << folder_ << "/p;\n  fastcgi_temp_path " << folder_ << "/f;\n"
        << "  uwsgi_temp_path " << folder_ << "/u;\n  scgi_temp_path " << folder_ << "/s;\n"
        << "  keepalive_requests 1000000;\n  sendfile on;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << folder_ << "/html; }\n}\n";
    const std::string conf = folder_ + "/nginx.conf";
    const std::string errorLog = folder_ + "/error.log";
    const char* arguments[] = {"nginx", "-p", folder_.c_str(), "-e", errorLog.c_str(),
                               "-c",    conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(arguments), environ) != 0) {
      pid_ = -1;
    }
    for (int i = 0; i < 200 && !CanConnect(port_); ++i) usleep(20000);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + folder_).c_str());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
uint64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The wall seconds of a shell command; 0 when it failed.
double TimeCommand(const std::string& command) {
  const double start = BenchRatio::WallSeconds();
  if (std::system(command.c_str()) != 0) return 0;
  return BenchRatio::WallSeconds() - start;
}

// One GET over one connection bound to a thread of its own: bytes per
// second of the body, 0 on failure. *peakKiB becomes the most resident
// memory a fetch added to the process so far: the body and what the client
// held beside it.
double OneFile(ServiceConnectionManager& network, const Nginx& nginx, uint64_t bytes,
               uint64_t* peakKiB) {
  HttpMsgThreadConfig config(std::make_shared<RunContext>());
  std::promise<uint64_t> received;
  std::shared_ptr<HttpClientConnection> connection;
  // The high-water mark starts again at what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t residentBefore = StatusKiB("VmRSS");
  const double start = BenchRatio::WallSeconds();
  config.PostFunction([&] {
    connection.reset(new HttpClientConnection(&network, false, config), DataPipe::Delete);
    connection->SetBodyLimit(bytes + 1);
    connection->SendRequestOrConnect(HttpRequest(HttpRequestType::GET, nginx.Url("/big")),
                                     [&](HttpClientConnection* done) {
                                       const auto& response = done->GetResponse();
                                       received.set_value(response->GetError() == SE_NO_ERROR
                                                              ? response->GetBody().size()
                                                              : 0);
                                     });
  });
  const uint64_t got = received.get_future().get();
  const double seconds = BenchRatio::WallSeconds() - start;
  const uint64_t highWater = StatusKiB("VmHWM");
  if (highWater > residentBefore) *peakKiB = std::max(*peakKiB, highWater - residentBefore);
  std::promise<void> released;
  config.PostFunction([&] {
    connection.reset();
    released.set_value();
  });
  released.get_future().wait();
  while (config.Users() != 0) usleep(1000);
  return got == bytes && seconds > 0 ? static_cast<double>(bytes) / seconds / 1048576.0 : 0;
}

// count requests through a pool, 8 in flight: requests per second.
double ManyRequests(ServiceConnectionManager& network, const Nginx& nginx, int count) {
  HttpConnectionPool::Environment environment;
  environment.networkState = [] { return 2; };
  environment.shuttingDown = [] { return false; };
  environment.networkPoolCount = [] { return size_t{1}; };
  environment.networkPool = [&network](size_t) { return &network; };
  HttpConnectionPool pool(std::make_shared<RunContext>(), std::move(environment));
  std::atomic<int> done{0};
  std::atomic<int> good{0};
  std::promise<void> all;
  const std::string url = nginx.Url("/small");
  const double start = BenchRatio::WallSeconds();
  // Posted one by one from here; those beyond the limit wait in the queue.
  for (int i = 0; i < count; ++i) {
    pool.SendRequest(HttpRequest(HttpRequestType::GET, url),
                     [&](HttpConnectionPool::Response response) {
                       if (response->GetStatusCode() == 200 && response->GetBody().size() == 16384) {
                         ++good;
                       }
                       if (++done == count) all.set_value();
                     },
                     true);
  }
  all.get_future().wait();
  const double seconds = BenchRatio::WallSeconds() - start;
  return good.load() == count && seconds > 0 ? count / seconds : 0;
}

void RunChecks(BenchRatio::Checks& checks) {
  const uint64_t bytes = BenchRatio::Scaled(uint64_t{1} << 30, 16 << 20);
  const int requests = static_cast<int>(BenchRatio::Scaled(20000, 200));
  Nginx nginx(bytes);
  ServiceConnectionManager network("ServiceConnectionManager", 0);
  network.StartThreads();
  while (!network.IsLoopRunning()) usleep(1000);

  uint64_t peakKiB = 0;
  checks.Compare(
      "one file over one connection",
      BenchRatio::InTurns(
          BenchRatio::kRounds, [&] { return OneFile(network, nginx, bytes, &peakKiB); },
          [&] {
            const double seconds = TimeCommand("curl -s -o /dev/null " + nginx.Url("/big"));
            return seconds > 0 ? static_cast<double>(bytes) / seconds / 1048576.0 : 0;
          }),
      "MiB/s", 0.8);
  printf("  the client's resident peak while fetching: %.1f MiB above its start for a body of "
         "%.1f MiB (%.2f times)\n",
         static_cast<double>(peakKiB) / 1024.0, static_cast<double>(bytes) / 1048576.0,
         static_cast<double>(peakKiB) * 1024.0 / static_cast<double>(bytes));

  const std::string list = nginx.Folder() + "/urls";
  {
    std::ofstream urls(list);
    for (int i = 0; i < requests; ++i) urls << "url = " << nginx.Url("/small") << "\noutput = /dev/null\n";
  }
  checks.Compare(
      "16 KiB requests, 8 in flight",
      BenchRatio::InTurns(
          BenchRatio::kRounds, [&] { return ManyRequests(network, nginx, requests); },
          [&] {
            const double seconds =
                TimeCommand("curl -s --no-progress-meter --parallel --parallel-max 8 -K " + list + " > /dev/null");
            return seconds > 0 ? requests / seconds : 0;
          }),
      "requests/s", 1.0 / 1.5);
  network.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
