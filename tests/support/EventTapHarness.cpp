/*
 * Plays the test's side of the tap over two FIFOs, with one thread that reads lines and answers
 * each. Construction makes the FIFOs and starts that thread before the tap of this process is
 * opened; destruction closes the tap before the thread stops.
 */
#include "support/EventTapHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/Interceptor.h"

EventTapHarness::EventTapHarness(const TempFolder& folder,
                                 std::function<void(const std::string&)> onLine)
    : EventTapHarness(folder.Path(), std::move(onLine)) {
  inProcess_ = true;
  EXPECT_TRUE(Interceptor::Open("tap", folder.Path()));
}

EventTapHarness::EventTapHarness(const std::string& folder,
                                 std::function<void(const std::string&)> onLine)
    : onLine_(std::move(onLine)), inProcess_(false) {
  const std::string a2t = folder + "/tap-a2t";
  const std::string t2a = folder + "/tap-t2a";
  EXPECT_EQ(mkfifo(a2t.c_str(), 0600), 0);
  EXPECT_EQ(mkfifo(t2a.c_str(), 0600), 0);
  // O_NONBLOCK lets the open return with no writer there yet; O_RDWR below does the same for the
  // side that has no reader yet.
  fromAgent_ = open(a2t.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  toAgent_ = open(t2a.c_str(), O_RDWR | O_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

EventTapHarness::~EventTapHarness() {
  // The tap is closed while this side still answers: a thread that wrote an
  // event holds the tap until its reply arrives, so closing after the last
  // answer would wait on it for ever.
  if (inProcess_) Interceptor::Close();
  stop_ = true;
  thread_.join();
  close(fromAgent_);
  close(toAgent_);
}

std::vector<std::string> EventTapHarness::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void EventTapHarness::Serve() {
  std::string pending;
  char chunk[4096];
  while (!stop_) {
    pollfd ready{fromAgent_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unseen.
    if (poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = read(fromAgent_, chunk, sizeof(chunk));
    if (got <= 0) continue;
    pending.append(chunk, static_cast<size_t>(got));
    // One read may hold several lines or part of one: "a\nb" gives the line "a" and keeps "b" for
    // the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (onLine_) onLine_(line);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      // The answer goes out after the line is stored, so a writer that has its reply can count on
      // Lines() showing the event.
      EXPECT_EQ(write(toAgent_, "{}", 2), 2);
    }
  }
}
