#pragma once

// What the Cloud Storage back-end's tests talk through: the network of
// CloudTestNetwork and connections with a test key pair, to a scripted
// responder on loopback (path style: no bucket in the credentials).
#include <memory>
#include <string>

#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSRequest.h"
#include "cloud/util/CloudStorage.h"
#include "support/CloudTestNetwork.h"

using GSConnection = CloudConnection<GSRequest, GSCredentials>;

class GSTestNetwork : public CloudTestNetwork {
 public:
  ~GSTestNetwork() {
    if (serving_) HttpConnectionPool::SetCurrent(saved_);
    CloudStorage::Instance().GetStorage<GSCredentials>()->Clear();
  }

  // The back-end's own connections (file information, listings, handles)
  // find the pool and the bucket's credentials where the agent keeps them.
  void Serve(const GSCredentials& credentials) {
    if (!serving_) saved_ = HttpConnectionPool::SetCurrent(Pool());
    serving_ = true;
    CloudStorage::Instance().GetStorage<GSCredentials>()->Set(credentials, true);
  }

  static GSCredentials Credentials(int port, const std::string& bucket = std::string()) {
    GSCredentials credentials;
    credentials.bucket = bucket;
    credentials.project = "proj-1";
    credentials.endpoint = "127.0.0.1:" + std::to_string(port);
    credentials.proto = "http";
    credentials.auth_type = GSCredentials::kAuthHmacKey;
    credentials.access_id = Secrets::String(std::string("GOOG1TESTID"));
    credentials.access_secret = Secrets::String(std::string("testsecret"));
    return credentials;
  }

  std::shared_ptr<GSConnection> Connect(const GSCredentials& credentials, int32_t tries = 1) {
    return CloudTestNetwork::Connect<GSRequest>(credentials, tries);
  }

 private:
  HttpConnectionPool* saved_ = nullptr;
  bool serving_ = false;
};
