// The temporary-folder, update, e-mail, port and folder-list actions of
// SyncJSApi.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/CoreLock.h"
#include "core/MainLoopCommand.h"
#include "gui/desktop/EmailCollection.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/ConsentFreeActions.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "net/util/SockAddr.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"

namespace {

// One path component: a name that cannot leave the temporary folder.
bool IsSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool CanBind(const SockAddr& address, bool tcp) {
  sockaddr_storage storage{};
  const socklen_t length = address.ToSockaddr(&storage);
  const int descriptor =
      socket(storage.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  // Linux binds an IPv6 socket for IPv4 too unless told not to: a port that
  // only an IPv4 user holds would be reported busy for IPv6.
  if (storage.ss_family == AF_INET6) {
    const int on = 1;
    setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  const bool bound = bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  close(descriptor);
  return bound;
}

}  // namespace

uint32_t SyncJSApi::ApiCreateTempFolder(const BencodedDict& params, BencodedDict& reply,
                                        SyncApiActionSource) {
  if (params.Find("name") == nullptr) return Refuse(reply, "'name' parameter is required");
  const std::string name = Text(params, "name");
  if (!IsSingleComponent(name)) return Refuse(reply, "'name' value is invalid");
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  if (path.back() != '/') path += '/';
  path += name;
  struct stat status;
  if (mkdir(path.c_str(), 0777) != 0 &&
      !(errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    return Refuse(reply, std::strerror(errno));
  }
  reply.InsertString("value", path);
  return 200;
}

uint32_t SyncJSApi::ApiCheckForUpdate(const BencodedDict&, BencodedDict&, SyncApiActionSource) {
  PostMainLoopCommand(kMainLoopCheckUpdate, reinterpret_cast<void*>(2));
  return 200;
}

uint32_t SyncJSApi::ApiSetEmail(const BencodedDict& params, BencodedDict&, SyncApiActionSource) {
  EmailCollection::Instance().SetEmail(Text(params, "email"), Text(params, "target"));
  return 200;
}

uint32_t SyncJSApi::ApiIsEmailSet(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  reply.InsertBool("value", EmailCollection::IsEmailSet());
  return 200;
}

uint32_t SyncJSApi::ApiIsPortFree(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  if (params.Find("tcp") == nullptr) return Refuse(reply, "TCP/UDP is not specified");
  if (params.Find("interface") == nullptr) return Refuse(reply, "Interface is not specified");
  if (params.Find("port") == nullptr) return Refuse(reply, "Port is not specified");
  int64_t port = 0;
  if (ParseInt64(Text(params, "port").c_str(), &port) != kParseNumberOk) {
    return Refuse(reply, "'port' parameter value is invalid");
  }
  const std::string text =
      Text(params, "interface") + ":" + std::to_string(static_cast<int32_t>(port));
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text.c_str(), &ok);
  const bool tcp = ParseBoolString(Text(params, "tcp").c_str());
  reply.InsertBool("value", ok && CanBind(address, tcp));
  return 200;
}

uint32_t SyncJSApi::ApiGetSyncFolders(const BencodedDict& params, BencodedDict& reply,
                                      SyncApiActionSource source) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  return BaseJSApi::ApiGetSyncFolders(params, reply, source);
}
