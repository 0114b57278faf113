/*
 * Runs the storage double as a child process and talks to it over a plain loopback socket. The
 * constructor starts the program, waits for its port file, then registers the key pair and buckets
 * on the control port; Control and Log both go through Exchange. Credentials and Hosts give tests
 * the names and keys that match this setup, and Count searches the log text.
 */
#include "support/GSDouble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "net/util/DnsResolver.h"
#include "support/RunProgram.h"
#include "support/WaitFor.h"

GSNameResolution::GSNameResolution() {
  // The run context belongs to the manager, so the manager has to exist before the resolver can be
  // set; the destructor takes both down together.
  SyncManager::Create()->GetRunContext()->dnsResolver = std::make_shared<DnsResolver>();
}

GSNameResolution::~GSNameResolution() {
  SyncManager::Destroy();
}

GSDouble::GSDouble(const std::vector<std::string>& buckets, bool tls) : tls_(tls) {
  std::vector<std::string> command = {"python3", SourceDir() + "/tools/gcs-double/gcs-double.py",
                                      folder_.Path()};
  // The certificate has to exist before the program starts with its path. Both names are listed
  // because a wildcard stands for exactly one label: "*.gs.test" covers "bkt.gs.test" but not
  // "gs.test".
  if (tls) {
    std::string output;
    EXPECT_TRUE(RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", folder_ / "key.pem", "-out", folder_ / "cert.pem", "-days", "2",
         "-subj", "/CN=gs.test", "-addext", "subjectAltName=DNS:gs.test,DNS:*.gs.test"},
        output))
        << output;
    command.insert(command.end(), {"--tls", folder_ / "cert.pem", folder_ / "key.pem"});
  }
  program_ = std::make_unique<RunningProgram>(command, folder_.Path(), folder_ / "double.log");
  // The port numbers are known from files the program writes, so a filled port file also marks it
  // as started. On a timeout the program's log becomes the failure message.
  EXPECT_TRUE(
      WaitFor([&] { return !ReadFileText(folder_ / "port").empty(); }, std::chrono::seconds(30)))
      << ReadFileText(folder_ / "double.log");
  port_ = atoi(ReadFileText(folder_ / "port").c_str());
  control_port_ = atoi(ReadFileText(folder_ / "control-port").c_str());
  // The id and secret must stay equal to those in Credentials.
  EXPECT_TRUE(Control("/credentials", R"({"id": "GOOG1TESTID", "secret": "testsecret"})"));
  for (const std::string& bucket : buckets) {
    EXPECT_TRUE(Control("/bucket", "{\"name\": " + Json(bucket) + "}"));
  }
}

GSDouble::~GSDouble() {
  program_->Stop();
}

GSCredentials GSDouble::Credentials(const std::string& bucket) const {
  GSCredentials credentials;
  credentials.bucket = bucket;
  credentials.project = "proj-1";
  credentials.endpoint = "gs.test:" + std::to_string(port_);
  credentials.proto = tls_ ? "https" : "http";
  credentials.auth_type = GSCredentials::kAuthHmacKey;
  credentials.access_id = Secrets::String(std::string("GOOG1TESTID"));
  credentials.access_secret = Secrets::String(std::string("testsecret"));
  return credentials;
}

std::string GSDouble::Hosts(const std::vector<std::string>& buckets) {
  std::string hosts = "127.0.0.1 localhost gs.test";
  for (const std::string& bucket : buckets) hosts += " " + bucket + ".gs.test";
  return hosts + "\n";
}

std::string GSDouble::Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Returns the text after the first blank line, or an empty string when no full header came. The
// status stays 0 when the socket or connection fails or the answer does not start as HTTP/1.x.
std::string GSDouble::Exchange(const std::string& method, const std::string& path,
                               const std::string& body, int* status) const {
  *status = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(control_port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: control\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // A write may take part of the request, so the loop goes on from what was sent.
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t wrote = write(fd, request.data() + sent, request.size() - sent);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
    // The answer carries its length: read until that much body is in.
    char buffer[65536];
    for (;;) {
      const size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t field = answer.find("Content-Length: ");
        // The field must lie before the blank line, so the same words inside a body are not taken
        // for the header. 16 is the length of "Content-Length: ". With the blank line at 40 and a
        // length of 5, reading stops at 40 + 4 + 5 = 49 bytes.
        if (field != std::string::npos && field < head &&
            answer.size() >= head + 4 + strtoull(answer.c_str() + field + 16, nullptr, 10)) {
          break;
        }
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      // End of file or an error also ends the answer, which covers one without a length header.
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  // "HTTP/1.1 " is 9 characters, so the number starts at offset 9.
  if (answer.rfind("HTTP/1.", 0) == 0) *status = atoi(answer.c_str() + 9);
  const size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

bool GSDouble::Control(const std::string& path, const std::string& json) const {
  int status = 0;
  Exchange("POST", path, json, &status);
  return status == 200;
}

std::string GSDouble::Log() const {
  int status = 0;
  return Exchange("GET", "/log", "", &status);
}

size_t GSDouble::Count(const std::string& route) const {
  const std::string log = Log();
  // The needle includes the closing quote, so "PUT part" does not count a longer route that begins
  // with it. It also relies on the log having one space after the colon.
  const std::string needle = "\"route\": " + Json(route);
  size_t count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++count;
  }
  return count;
}
