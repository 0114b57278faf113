/*
 * Runs Upnp against a fake gateway inside a network namespace and compares what the agent logs
 * with what the gateway received. The gateway answers on a thread of its own, while the test moves
 * Upnp forward by running UpdateInServiceThread on the service thread. The body reports through
 * say, and the whole output is compared with one text, so the order and number of the reported
 * lines matter. Upnp's sockets are closed on the service thread before the object goes out of
 * scope. A separate test checks which port ReusePortUdpSocket gets when the kernel chooses.
 */
#include "net/mapping/Upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/SettingsRecords.h"
#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "net/UdpSocket.h"
#include "net/mapping/ReusePortUdpSocket.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/WaitFor.h"

namespace {

// A socket of the fake gateway: UDP or a TCP listener at address:port.
int UpnpTestSocket(int type, const char* address, uint16_t port) {
  // A failed socket call needs no check of its own: bind on -1 fails too, and -1 is returned
  // there.
  const int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Both options have to be set before bind to have a say in whether the address can be shared.
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  inet_pton(AF_INET, address, &bound.sin_addr);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) return -1;
  if (type == SOCK_STREAM && listen(descriptor, 8) != 0) return -1;
  return descriptor;
}

// Makes only the body; Serve adds the HTTP head with the matching length.
std::string UpnpTestSoap(const std::string& inner) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope><s:Body>" + inner + "</s:Body></s:Envelope>";
  return body;
}

// Carries the number alone. The sentence that the agent logs after "(718)" is therefore its own
// text and not the gateway's.
std::string UpnpTestFault(int code) {
  return UpnpTestSoap("<s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                      "</errorCode></UPnPError></detail></s:Fault>");
}

// The gateway at 192.168.200.1: SSDP on port 1900 (it answers an M-SEARCH
// with its LOCATION) and HTTP on port 5000, answering each request by
// what the test's function makes of it. Records every request.
class UpnpTestGateway {
 public:
  using Answer = std::function<std::string(const std::string& request, int* status)>;

  // The sockets are opened before the thread starts, because Run reads the descriptors without a
  // lock.
  explicit UpnpTestGateway(Answer answer) : answer_(std::move(answer)) {
    ssdp_ = UpnpTestSocket(SOCK_DGRAM, "0.0.0.0", 1900);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
    group.imr_interface.s_addr = htonl(0xC0A8C801);
    setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
    // Answers leave through this socket so that their source is the gateway's address. From ssdp_,
    // bound to the any-address, the kernel would choose the source, and Upnp compares the sender
    // with the host in the location.
    reply_ = UpnpTestSocket(SOCK_DGRAM, "192.168.200.1", 0);
    http_ = UpnpTestSocket(SOCK_STREAM, "192.168.200.1", 5000);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the descriptors until it ends, so it is joined before they are closed.
  ~UpnpTestGateway() {
    stopping_.store(true);
    thread_.join();
    for (int descriptor : {ssdp_, reply_, http_}) close(descriptor);
  }
  bool Ready() const { return ssdp_ >= 0 && reply_ >= 0 && http_ >= 0; }
  // Returns a copy made under the lock, as the gateway's thread may be appending at the same time.
  // Requests does the same.
  std::vector<std::string> Searches() {
    std::lock_guard<std::mutex> guard(mutex_);
    return searches_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  // A datagram from the gateway's address to the socket of the last search.
  void Notify(const std::string& text) {
    // Needs a search to have arrived first: until then searcher_ is all zero and names no socket
    // to send to.
    sockaddr_in to{};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      to = searcher_;
    }
    sendto(reply_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // The LOCATION line of the answers from now on (the gateway's thread reads it).
  void SetLocation(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    location_ = line;
  }

 private:
  void Run() {
    while (!stopping_.load()) {
      pollfd entries[2] = {{ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
      // The timeout of 20 ms lets the loop see stopping_ when there is no traffic, which keeps the
      // destructor's join short.
      if (poll(entries, 2, 20) <= 0) continue;
      if ((entries[0].revents & POLLIN) != 0) AnswerSearch();
      if ((entries[1].revents & POLLIN) != 0) Serve();
    }
  }
  void AnswerSearch() {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t got = recvfrom(ssdp_, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) return;
    const std::string search(buffer, static_cast<size_t>(got));
    // Anything else sent to the port gets no answer and does not replace searcher_.
    if (search.rfind("M-SEARCH", 0) != 0) return;
    std::string location;
    {
      // The lock covers the copying only; the answer is built and sent after its release.
      std::lock_guard<std::mutex> guard(mutex_);
      searches_.push_back(search);
      searcher_ = from;
      location = location_;
    }
    // location_ is a complete header line, name included, so a test can vary the case of the name
    // and the spaces after the colon.
    const std::string answer = "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + location + "\r\n\r\n";
    sendto(reply_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
  // Takes one connection from accept to close on the gateway's thread. Nothing else is served
  // meanwhile, so requests_ holds the requests in the order they were accepted.
  void Serve() {
    const int connection = accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    // npos means that the end of the head has not been seen, and so the full length is unknown.
    size_t wanted = std::string::npos;
    while (!stopping_.load()) {
      const size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos && wanted == std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        // Head, blank line and body: a head of 200 bytes with "Content-Length: 350" gives 200 + 4
        // + 350 = 554. The 16 skips the header's name, colon and space. A match beyond the head is
        // body text and is ignored; with no such header the body counts as empty.
        wanted = head + 4 + (at != std::string::npos && at < head ? atoi(request.c_str() + at + 16) : 0);
      }
      if (wanted != std::string::npos && request.size() >= wanted) break;
      pollfd readable{connection, POLLIN, 0};
      // Short waits again, so that a client that stalls cannot hold up the destructor.
      if (poll(&readable, 1, 20) != 1) continue;
      const ssize_t n = read(connection, buffer, sizeof(buffer));
      // A client that closes early ends the reading; what has come so far is still recorded and
      // answered.
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      // Recorded before it is answered, so a test that has seen the agent act on an answer also
      // finds the request in the list.
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
    }
    int status = 200;
    // Runs on the gateway's thread with the lock released. The status stays 200 unless the
    // function changes it.
    const std::string body = answer_(request, &status);
    const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The agent may have closed the fetch first (its sockets' close ends
    // those in flight): no SIGPIPE for this process then.
    if (send(connection, response.data(), response.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
        errno != ECONNRESET) {
      perror("send");
    }
    close(connection);
  }

  Answer answer_;
  int ssdp_ = -1;
  int reply_ = -1;
  int http_ = -1;
  std::atomic<bool> stopping_{false};
  // Guards the searches, the last searcher, the requests and the location line, which the test and
  // the gateway's thread share.
  std::mutex mutex_;
  std::vector<std::string> searches_;
  sockaddr_in searcher_{};
  std::vector<std::string> requests_;
  std::string location_ = "LOCATION:   http://192.168.200.1:5000/rootDesc.xml";  // under mutex_
  // Declared last, so the other members exist before the thread starts to use them.
  std::thread thread_;
};

// The control URL is only a path, so the agent has to take host and port from the location it
// fetched this from. The service type comes back in the SOAPACTION header of the requests.
const char* const kUpnpTestDescription =
    "<?xml version=\"1.0\"?><root><device><friendlyName>Test Gateway</friendlyName>"
    "<manufacturer>Maker</manufacturer><modelName>Box</modelName><modelNumber>1</modelNumber>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
    "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";

// The SOAP action a request names, or its method and path.
std::string UpnpTestAction(const std::string& request) {
  // A header of "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" gives
  // AddPortMapping, the text between the first # and the next quote. "GET /rootDesc.xml HTTP/1.1"
  // gives "GET /rootDesc.xml".
  const size_t at = request.find("#");
  if (request.rfind("POST", 0) != 0 || at == std::string::npos) {
    return request.substr(0, request.find(" HTTP/"));
  }
  return request.substr(at + 1, request.find('"', at) - at - 1);
}

// The gateway's table: another client holds TCP 40000; this agent's own
// mappings are added as it asks.
std::string UpnpTestTable(const std::string& request, int* status, int addFaults,
                          int* addsSeen) {
  const std::string action = UpnpTestAction(request);
  if (action == "GET /rootDesc.xml") return kUpnpTestDescription;
  if (action == "GetGenericPortMappingEntry") {
    // The table has one entry, at index 0. Fault 713 for the next index tells the agent that the
    // list is over, which is why one reading takes two requests.
    if (request.find("<NewPortMappingIndex>0<") == std::string::npos) {
      *status = 500;
      return UpnpTestFault(713);
    }
    return UpnpTestSoap(
        "<u:R><NewExternalPort>40000</NewExternalPort><NewInternalPort>40000</NewInternalPort>"
        "<NewProtocol>TCP</NewProtocol><NewInternalClient>192.168.200.20</NewInternalClient></u:R>");
  }
  if (action == "AddPortMapping") {
    // The first addFaults adds are refused. With 1, the first add sees 0 < 1 and gets fault 718,
    // the next sees 1 < 1 and succeeds. The count is the caller's, so it runs on across requests
    // and passes.
    if ((*addsSeen)++ < addFaults) {
      *status = 500;
      return UpnpTestFault(718);
    }
    // The table itself does not change: a later reading lists port 40000 alone, whatever has been
    // mapped.
    return UpnpTestSoap("<u:AddPortMappingResponse/>");
  }
  if (action == "DeletePortMapping") return UpnpTestSoap("<u:DeletePortMappingResponse/>");
  if (action == "GetExternalIPAddress") {
    return UpnpTestSoap("<u:R><NewExternalIPAddress>11.22.33.1</NewExternalIPAddress></u:R>");
  }
  *status = 404;
  return "";
}

// Both ends of the veth pair stay in the same namespace, so agent and gateway can live in one
// process and differ only by address.
constexpr const char* kUpnpTestSetup =
    "ip link add upnt0 type veth peer name upnt1 && "
    "ip addr add 192.168.200.10/24 dev upnt0 && ip addr add 192.168.200.1/24 dev upnt1 && "
    "ip link set upnt0 up && ip link set upnt1 up && ip route add default dev upnt0";

// The agent at 192.168.200.10 of a namespace, the test's gateway at
// 192.168.200.1 on a veth pair beside it.
TEST(UpnpTest, AGatewayFoundBySearchMapsTheNextFreePortAndGivesItsExternalAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = RunInNetNamespace(kUpnpTestSetup, [](const NamespaceSay& say) {
    ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
    LogCapture log(LogCategory::kPortMapping | LogCategory::kStandard);
    // Changed on the gateway's thread, and declared before the gateway so that it is still there
    // when that thread is joined.
    int adds = 0;
    UpnpTestGateway gateway([&adds](const std::string& request, int* status) {
      return UpnpTestTable(request, status, 1, &adds);
    });
    // An extra line makes the comparison at the end fail and names the cause.
    if (!gateway.Ready()) say("no gateway sockets");
    CoreSettings().upnp_cached_host.Set("");
    Upnp upnp;
    upnp.MapPort(SockAddr::Parse("192.168.200.10"), 40000, true);
    // Runs one update on the service thread and waits for it, so the test decides how often Upnp
    // moves on.
    const auto tick = [&] { service.WaitThreadTask([&upnp] { upnp.UpdateInServiceThread(); }); };
    // The condition ticks as it is polled, since answers arrive between updates. The external
    // address is the last thing a pass asks for, so its line marks the end of the pass.
    WaitFor(
        [&] {
          tick();
          return log.Contains("UPnP: Got external IP: 11.22.33.1");
        },
        std::chrono::seconds(20));
    const std::vector<std::string> searches = gateway.Searches();
    // How many searches are sent depends on timing, so only sizes not yet listed are added: three
    // searches of 98 bytes still give "98".
    std::string sizes;
    for (const std::string& search : searches) {
      if (sizes.find(std::to_string(search.size())) == std::string::npos) {
        sizes += std::to_string(search.size());
      }
    }
    say("searches of " + sizes + " bytes");
    std::string actions;
    for (const std::string& request : gateway.Requests()) actions += UpnpTestAction(request) + ";";
    say("asked " + actions);
    // The port another client holds gives the next; a fault 718 deletes
    // the refused port and adds once more.
    for (const char* line :
         {"UPnP: ERROR mapping TCP port 40001 -> 192.168.200.10:40000. Deleting mapping and trying "
          "again: (718) The port mapping entry specified conflicts with a mapping assigned "
          "previously to another client",
          "UPnP: Mapped TCP port 40001 -> 192.168.200.10:40000",
          "UPnP: TCP port 40001 -> 192.168.200.10:40000 mapped successfully.",
          "UPnP: Host 'http://192.168.200.1:5000/rootDesc.xml' added to cache.",
          "UPnP: Got external IP: 11.22.33.1"}) {
      say(std::string(log.Contains(line) ? "logged " : "missing ") + line);
    }
    // The UDP port stays 0 because only TCP was asked for. 40001 is the external port, not the
    // agent's own.
    say("mapped tcp " + std::to_string(upnp.mappedTcpPort.load()) + " udp " +
        std::to_string(upnp.mappedUdpPort.load()) + " external " +
        CoreSettings().upnp_external_ip.Get() + " cached " + CoreSettings().upnp_cached_host.Get());
    // The add as the gateway read it: the action once, one content type.
    for (const std::string& request : gateway.Requests()) {
      if (UpnpTestAction(request) != "AddPortMapping") continue;
      size_t types = 0;
      // Each round stands on a line break and compares the text two bytes on, in either case, then
      // steps over the break. The request line has no break before it and is not looked at.
      for (size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos; at += 2) {
        if (strncasecmp(request.c_str() + at + 2, "content-type:", 13) == 0) ++types;
      }
      say("add content types " + std::to_string(types) + " soapaction " +
          (request.find("\r\nSOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#"
                        "AddPortMapping\"\r\n") != std::string::npos
               ? "yes"
               : "no"));
      // The add repeated after the fault would otherwise print a second line.
      break;
    }
    // A pass after the sockets were closed (as a network suspension does)
    // searches and reads the table anew rather than adding to what the last
    // one read.
    upnp.CloseSockets();
    // An empty task that is waited for gives work already queued on the service thread its turn
    // before the next pass is asked for.
    service.WaitThreadTask([] {});
    upnp.MapPort(SockAddr::Parse("192.168.200.10"), 40000, true);
    WaitFor(
        [&] {
          tick();
          // Two, because the line of the first pass is still in the capture and would satisfy a
          // plain search at once.
          return log.CountContaining("UPnP: Got external IP: 11.22.33.1") == 2;
        },
        std::chrono::seconds(20));
    size_t entries = 0;
    // The hosts are read on the service thread, which is the one that updates them. The gateway's
    // single entry gives 1; a second reading added to the first would give 2.
    service.WaitThreadTask([&] { entries = upnp.Hosts().front()->mappings.size(); });
    say("entries after a remap " + std::to_string(entries));
    // The removal at shutdown deletes what was mapped, then completes.
    std::atomic<bool> removed{false};
    // The flag is atomic as the callback need not run on this thread.
    upnp.CloseAndRemoveMappings([&removed] { removed.store(true); });
    WaitFor([&] { return removed.load(); }, std::chrono::seconds(20));
    say(std::string("removed ") + (removed.load() ? "yes" : "no") + " last " +
        UpnpTestAction(gateway.Requests().back()));
    // upnp is a local of this function, so its sockets are closed and the queue gets another turn
    // before it is destroyed.
    service.WaitThreadTask([&upnp] { upnp.CloseSockets(); });
    service.WaitThreadTask([] {});
  });
  // The requests are one full pass: the description, entry 0, the index that ends the table, the
  // refused add, the delete, the add again and the external address. The last two lines are not
  // said by the body above.
  EXPECT_EQ(output,
            "searches of 98 bytes\n"
            "asked GET /rootDesc.xml;GetGenericPortMappingEntry;GetGenericPortMappingEntry;"
            "AddPortMapping;DeletePortMapping;AddPortMapping;GetExternalIPAddress;\n"
            "logged UPnP: ERROR mapping TCP port 40001 -> 192.168.200.10:40000. Deleting mapping "
            "and trying again: (718) The port mapping entry specified conflicts with a mapping "
            "assigned previously to another client\n"
            "logged UPnP: Mapped TCP port 40001 -> 192.168.200.10:40000\n"
            "logged UPnP: TCP port 40001 -> 192.168.200.10:40000 mapped successfully.\n"
            "logged UPnP: Host 'http://192.168.200.1:5000/rootDesc.xml' added to cache.\n"
            "logged UPnP: Got external IP: 11.22.33.1\n"
            "mapped tcp 40001 udp 0 external 11.22.33.1 cached "
            "http://192.168.200.1:5000/rootDesc.xml\n"
            "add content types 1 soapaction yes\n"
            "entries after a remap 1\n"
            "removed yes last DeletePortMapping\n"
            "pipes released yes\n"
            "done\n");
}

// Offers the agent two locations it must refuse, one on loopback in a search answer and one
// announced for a host other than the sender, then a proper one that has to lead to a mapping.
// Last it offers more gateways than are kept.
TEST(UpnpTest, OnlyAGatewayThatNamesItselfOnTheLocalNetworkIsFetched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = RunInNetNamespace(kUpnpTestSetup, [](const NamespaceSay& say) {
    ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
    LogCapture log(LogCategory::kPortMapping | LogCategory::kStandard);
    int adds = 0;
    UpnpTestGateway gateway([&adds](const std::string& request, int* status) {
      // With 0 no add is refused, so the port is mapped at the first attempt.
      return UpnpTestTable(request, status, 0, &adds);
    });
    // The search is answered with a location on loopback.
    gateway.SetLocation("location:http://127.0.0.1:5000/rootDesc.xml");
    CoreSettings().upnp_cached_host.Set("");
    Upnp upnp;
    upnp.MapPort(SockAddr::Parse("192.168.200.10"), 40000, true);
    const auto tick = [&] { service.WaitThreadTask([&upnp] { upnp.UpdateInServiceThread(); }); };
    // Silent otherwise: a pass on tick 1, the verdict on tick 4.
    for (int i = 0; i < 4; ++i) tick();
    // Unlike the wait in the test above this one does not tick: a further update could begin
    // another pass and change the count of retries reported below.
    WaitFor([&] { return log.Contains("UPnP: Ignoring location"); }, std::chrono::seconds(10));
    say("loopback location fetched " + std::to_string(gateway.Requests().size()) + " retrying " +
        std::to_string(log.CountContaining("Could not map UPnP Port on this pass, retrying.")));
    // An announcement of another host's description from the gateway's
    // address is not fetched either; one of its own is.
    gateway.Notify("NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.200.77:5000/rootDesc.xml\r\n\r\n");
    // Sent after the foreign one to the same socket, so that one has been judged by the time this
    // gateway's mapping is complete.
    gateway.Notify("NOTIFY * HTTP/1.1\r\nLocation: http://192.168.200.1:5000/rootDesc.xml\r\n\r\n");
    // No tick runs in this wait either; the accepted announcement is enough to carry the work
    // through to the external address.
    WaitFor([&] { return log.Contains("UPnP: Got external IP: 11.22.33.1"); },
            std::chrono::seconds(20));
    std::string fetched;
    for (const std::string& request : gateway.Requests()) {
      if (request.rfind("GET ", 0) == 0) fetched += request.substr(0, request.find("\r\n")) + ";";
    }
    say("fetched " + fetched);
    say("mapped tcp " + std::to_string(upnp.mappedTcpPort.load()));
    say(std::string("another host's description ") +
        (log.Contains("UPnP: Ignoring location http://192.168.200.77:5000/rootDesc.xml announced "
                      "by 192.168.200.1")
             ? "ignored"
             : "queued"));
    // At most 32 gateways are kept.
    for (int i = 0; i < 33; ++i) {
      // d0.xml to d32.xml are 33 new locations besides rootDesc.xml. That makes 34 for 32 places,
      // so the limit is passed even if one datagram is lost.
      gateway.Notify("NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.200.1:5000/d" +
                     std::to_string(i) + ".xml\r\n\r\n");
    }
    WaitFor([&] { return log.Contains("gateways known, ignoring"); }, std::chrono::seconds(20));
    size_t hosts = 0;
    service.WaitThreadTask([&] { hosts = upnp.Hosts().size(); });
    say("gateways " + std::to_string(hosts));
    service.WaitThreadTask([&upnp] { upnp.CloseSockets(); });
    service.WaitThreadTask([] {});
  });
  EXPECT_EQ(output,
            "loopback location fetched 0 retrying 1\n"
            "fetched GET /rootDesc.xml HTTP/1.1;\n"
            "mapped tcp 40001\n"
            "another host's description ignored\n"
            "gateways 32\n"
            "pipes released yes\n"
            "done\n");
}

// The search socket binds the interface's address on any port. With the
// port-sharing options set, the kernel handed it the agent's own peer port
// (its sockets share that port too), and the more specific address then
// took every datagram peers sent the agent. A namespace whose ephemeral
// range holds only the peer port and one other shows it at once.
TEST(ReusePortUdpSocketTest, AnyPortIsNeverThePeerPortAnotherSocketShares) {
  // The port range is a setting of the namespace, so the rest of the system keeps its own. It
  // leaves the kernel two ports to choose from, and the peer socket takes one of them.
  const std::string output = RunInNetNamespace(
      "sysctl -qw net.ipv4.ip_local_port_range='41001 41002'", [](const NamespaceSay& say) {
        const SockAddr peerPort(0u, 41001);
        WrappedUdpSocket peer(true);
        if (!peer.Create(peerPort) || peer.Bind(peerPort) != 0) say("no peer socket");
        int taken = 0;
        int bound = 0;
        // With two candidates a single bind could miss the peer port by chance, hence 16 rounds.
        // The search socket ends with each round, which frees 41002 for the next.
        for (int i = 0; i < 16; ++i) {
          const SockAddr any(0x7F000001u, 0);
          ReusePortUdpSocket search("UPNP");
          if (!search.Create(any) || search.Bind(any) != 0) continue;
          // Counted separately, so that a 0 for the peer port cannot come from binds that all
          // failed.
          ++bound;
          if (search.GetLocalPort() == 41001) ++taken;
        }
        say("bound " + std::to_string(bound) + ", on the peer port " + std::to_string(taken));
      });
  EXPECT_EQ(output,
            "bound 16, on the peer port 0\n"
            "pipes released yes\n"
            "done\n");
}

}  // namespace
