#include "support/NginxServer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TcpTestChain.h"

NginxServer::NginxServer() {
  port_ = TcpTestFreePort();
  mkdir((folder_ / "html").c_str(), 0700);
  mkdir((folder_ / "logs").c_str(), 0700);
  const std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (folder_ / "nginx.pid") +
      ";\nerror_log " + (folder_ / "logs/error.log") +
      ";\nevents { worker_connections 256; }\nhttp {\n"
      "  log_format connections '$connection $request $status';\n"
      "  access_log " + (folder_ / "logs/access.log") + " connections;\n"
      "  client_body_temp_path " + (folder_ / "body") + ";\n"
      "  proxy_temp_path " + (folder_ / "proxy") + ";\n"
      "  fastcgi_temp_path " + (folder_ / "fastcgi") + ";\n"
      "  uwsgi_temp_path " + (folder_ / "uwsgi") + ";\n"
      "  scgi_temp_path " + (folder_ / "scgi") + ";\n"
      "  types { text/plain txt; application/octet-stream bin; }\n"
      "  keepalive_requests 100000;\n  if_modified_since before;\n"
      "  gzip on; gzip_types text/plain; gzip_min_length 1;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
      "    root " + (folder_ / "html") + ";\n"
      "    location = /empty { return 204; }\n  }\n}\n";
  std::ofstream(folder_ / "nginx.conf") << conf;
  program_ = std::make_unique<RunningProgram>(
      std::vector<std::string>{"nginx", "-p", folder_.Path(), "-e", folder_ / "logs/error.log",
                               "-c", folder_ / "nginx.conf"},
      folder_.Path(), folder_ / "nginx.out");
  EXPECT_TRUE(TcpTestWaitForListener(static_cast<uint16_t>(port_))) << "nginx did not listen";
}

NginxServer::~NginxServer() {
  program_->Kill();
}

void NginxServer::Put(const std::string& name, const std::string& bytes) {
  std::ofstream(folder_ / ("html/" + name), std::ios::binary) << bytes;
}

int NginxServer::Port() {
  return port_;
}

std::string NginxServer::Url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::AccessLog() const {
  std::ifstream in(folder_ / "logs/access.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
