#pragma once

#include <memory>
#include <span>
#include <string>

#include "net/http/RequestHandler.h"
#include "util/BencEntity.h"

class BaseJSApi;

namespace HttpServer {
class IncomingConnection;
class Request;
}  // namespace HttpServer

// The handler of one web UI request, once the server's gate has judged its
// caller (CallerGate): "/" and "/gui" redirect to "/gui/"; under "/gui/" it
// checks the client's address, serves the
// page's files from the web UI storage, the token page, and the action
// calls ("/gui/?action=..."), which run on the core thread: a few built-in
// ones here, every other through the script interface, whose JSON answer
// goes back to the network thread. "downloadlog" and "events" are special.
// Requests it does not serve are refused (403, 404 or 503) and the
// connection closes after the answer.
//
// Threads: made and run on the service pool's network thread; ProcessMT and
// what it calls on the core thread. Owned through shared pointers, kept
// alive by the work it posts.
class WebuiConnection final : public HttpServer::RequestHandler {
 public:
  WebuiConnection(const HttpServer::Request& request,
                  std::shared_ptr<HttpServer::IncomingConnection> connection);
  ~WebuiConnection() override;

  void HandleRequest(HttpServer::Request& request);
  // Core thread, from SyncProcessWebuiActionMessage.
  void ProcessMT(const std::weak_ptr<BaseJSApi>& api);

  // Whether the terms of use have been accepted: the configuration's
  // "agree_to_EULA" is "yes", or a version of them was agreed to through the
  // script interface. Any thread.
  static bool IsTermsOfUseAccepted();
  // The actions the connection answers itself, before the script
  // interface's ("sleep" on the network thread, the rest on the core thread).
  static std::span<const char* const> ServerActions();
  // The answer to a page asked for without the credentials it needs: 401,
  // with the Basic challenge when a password is set. Any thread.
  static HttpServer::Response Unauthorized();

 private:
  // The password holder's row of the action (the gate let only served ones
  // through); null for any other caller.
  const HttpServer::HolderRow* HolderRow() const;
  void HandleGuiPath(const std::string& path, HttpServer::Request& request);
  void ServeFile(const std::string& path);
  void SendTokenPage();
  void PostAction(HttpServer::Request& request);
  // The reply into answer, or for an action with a JSON text form into json.
  bool HandleAction(BaseJSApi& api, BencodedDict& answer, std::string& json, int32_t& status);
  void HandleSpecialAction();
  void RegisterAsPendingMT();
  void RejectInvalidRequestMT();
  // Answers status with its reason and closes the connection after it.
  void Refuse(int32_t status);
  // The answer of an action, with its trace (held back delayMs); network
  // thread.
  void SendJsonResult(const BencEntity& answer, int32_t status);
  void SendJsonText(std::string reply, int32_t status, uint64_t delayMs = 0);
  // "sleep": its answer waits in the web server for the time asked, so that
  // no thread waits with it; network thread.
  void AnswerSleep();

  void ActionGetDir(BencodedDict& answer) const;
  void ActionGetAttr(BencodedDict& answer) const;
  void ActionAddDir(BencodedDict& answer) const;

  BencEntity query_{BENC_DICT};
  std::string action_;
  std::string url_;
  std::string password_;
};
