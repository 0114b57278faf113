#include "support/HttpResponder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/RunProgram.h"
#include "support/WaitFor.h"

HttpResponder::HttpResponder(const std::string& mode, const std::string& answer) {
  std::ofstream(folder_.Path() + "/answer", std::ios::binary) << answer;
  program_ = std::make_unique<RunningProgram>(
      std::vector<std::string>{"python3", SourceDir() + "/tests/support/http-responder.py",
                               folder_.Path(), mode, folder_.Path() + "/answer"},
      folder_.Path(), folder_.Path() + "/responder.out");
}

HttpResponder::~HttpResponder() {
  program_->Kill();
}

int HttpResponder::Port() {
  if (port_ != 0) return port_;
  EXPECT_TRUE(WaitFor([&] { return !ReadFile("port").empty(); }, std::chrono::seconds(20)));
  port_ = atoi(ReadFile("port").c_str());
  return port_;
}

std::string HttpResponder::Url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string HttpResponder::ReadFile(const std::string& name) const {
  std::ifstream in(folder_.Path() + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HttpResponder::Requests() const {
  return ReadFile("requests");
}

int HttpResponder::Accepted() const {
  return atoi(ReadFile("accepted").c_str());
}

int HttpResponder::Held() const {
  return atoi(ReadFile("held").c_str());
}

void HttpResponder::Release() {
  std::ofstream(folder_.Path() + "/release") << "go";
}

void HttpResponder::SetRates(int64_t readRate, int64_t answerRate) {
  for (const auto& [name, rate] :
       {std::pair<std::string, int64_t>{"read-rate", readRate}, {"rate", answerRate}}) {
    std::ofstream(folder_.Path() + "/" + name + ".tmp") << rate;
    std::rename((folder_.Path() + "/" + name + ".tmp").c_str(),
                (folder_.Path() + "/" + name).c_str());
  }
}

void HttpResponder::Refuse(const std::string& text) {
  std::ofstream(folder_.Path() + "/refuse.tmp") << text;
  std::rename((folder_.Path() + "/refuse.tmp").c_str(), (folder_.Path() + "/refuse").c_str());
}

void HttpResponder::Pass(const std::string& method) {
  std::ofstream(folder_.Path() + "/pass.tmp") << method;
  std::rename((folder_.Path() + "/pass.tmp").c_str(), (folder_.Path() + "/pass").c_str());
}

void HttpResponder::Stall(const std::string& text) {
  std::ofstream(folder_.Path() + "/stall.tmp") << text;
  std::rename((folder_.Path() + "/stall.tmp").c_str(), (folder_.Path() + "/stall").c_str());
}
