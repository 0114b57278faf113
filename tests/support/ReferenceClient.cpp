/*
 * Keeps one child process running and talks to it over two pipes: a JSON array of arguments goes
 * out as a line, a JSON object comes back as a line. Run holds the mutex for the whole exchange,
 * so requests from several threads cannot mix their answers. It starts the child when there is
 * none, replaces it when the caller's context changed, and stops it after a failed exchange.
 */
#include "support/ReferenceClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/OwnNetNamespace.h"
#include "support/WaitFor.h"
#include "util/Base64.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

extern char** environ;

namespace {

// What a one-shot command would have run in: the environment, the working
// folder and the calling thread's network and mount namespaces (tests give
// a thread hosts of its own with a mount).
std::string CallerContext() {
  std::vector<std::string> variables;
  for (char** at = environ; *at != nullptr; ++at) variables.emplace_back(*at);
  // Sorted, so the same variables in another order do not count as a new context.
  std::sort(variables.begin(), variables.end());
  std::string context;
  // A NUL cannot occur inside a variable or a path, so it separates the parts without ambiguity:
  // "A=1" and "B=2" cannot read like one variable "A=1B=2".
  for (const std::string& variable : variables) context += variable + '\0';
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof(folder)) != nullptr) context += folder;
  context += '\0';
  // The link text holds the namespace's inode number, so equal texts mean the same namespace.
  // thread-self matters because a single thread can have moved to other namespaces than its
  // process.
  for (const char* space : {"/proc/thread-self/ns/net", "/proc/thread-self/ns/mnt"}) {
    char link[256];
    const ssize_t length = readlink(space, link, sizeof(link));
    if (length > 0) context.append(link, static_cast<size_t>(length));
    context += '\0';
  }
  return context;
}

// The request line: the arguments as a JSON array of strings.
std::string JsonArray(const std::vector<std::string>& words) {
  BencEntity list(BENC_LIST);
  for (const std::string& word : words) {
    BencEntity text;
    text.SetString(word.data(), word.size());
    list.AsList().Append(std::move(text));
  }
  return list.ToJson();
}

// {"code": N, "stdout_base64": "..."} into result.
bool ParseAnswer(const std::string& answer, ToolResult& result) {
  const BencEntity parsed = JsonToBenc(answer);
  if (!parsed.IsDict()) return false;
  const BencEntity* code = parsed.AsDict().Find("code");
  const BencEntity* printed = parsed.AsDict().Find("stdout_base64");
  if (code == nullptr || !code->IsInteger() || printed == nullptr || !printed->IsString()) {
    return false;
  }
  const std::string& text = printed->GetStringRef();
  const ByteVector bytes = DecodeBase64(text);
  // Empty bytes from text that was not empty mean a failed decode; empty text is a command that
  // printed nothing. The result is written after these checks, so a refused answer leaves it
  // untouched.
  if (bytes.empty() && !text.empty()) return false;
  result.exitCode = static_cast<int>(code->GetInt64(-1));
  result.output.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

// All of text to fd: 0, or the error. SIGPIPE is held back meanwhile (a
// server that ended answers EPIPE, which must not end the test) and taken if
// it came.
int WriteAll(int fd, const std::string& text) {
  sigset_t pipeSignal;
  sigset_t saved;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // A SIGPIPE from write goes to the writing thread, so blocking it in this thread is enough.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  size_t sent = 0;
  int error = 0;
  while (sent < text.size()) {
    const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and the loop ends rather than
      // spins.
      error = n < 0 ? errno : EIO;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Takes the pending signal with a zero timeout, without waiting. This has to come before the old
  // mask returns, or the signal would be delivered then.
  if (error == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return error;
}

}  // namespace

ReferenceClient::ReferenceClient(std::vector<std::string> program, std::vector<std::string> fixed,
                                 std::chrono::milliseconds bound)
    : program_(std::move(program)), fixed_(std::move(fixed)), bound_(bound) {}

ReferenceClient::~ReferenceClient() {
  std::lock_guard<std::mutex> guard(mutex_);
  StopLocked();
}

ToolResult ReferenceClient::Run(const std::vector<std::string>& arguments) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string context = CallerContext();
  // EndedLocked clears pid_ when the child is gone, and StopLocked then closes the pipe ends it
  // left. With a changed context the child is stopped without being asked whether it ended.
  if (pid_ > 0 && (context != context_ || EndedLocked())) StopLocked();
  ToolResult result;
  std::string failure;
  if (pid_ <= 0) {
    context_ = context;
    if (!StartLocked(failure)) {
      result.output = failure;
      return result;
    }
  }
  std::vector<std::string> command = fixed_;
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string answer;
  if (ExchangeLocked(JsonArray(command) + "\n", answer, failure) && ParseAnswer(answer, result)) {
    return result;
  }
  // An empty failure here means the exchange went well but the line did not parse.
  if (failure.empty()) failure = "an answer it could not read: " + answer.substr(0, 300);
  // The fixed words stay out: they hold the keys.
  std::string server;
  for (const std::string& word : program_) server += word + " ";
  result = ToolResult{-1, server + "--serve, request " + JsonArray(arguments) + ": " + failure};
  fprintf(stderr, "%s\n", result.output.c_str());
  // The child does not outlive a failed request: a late answer still in its pipe would otherwise
  // be read as the answer to the next one.
  StopLocked();
  return result;
}

bool ReferenceClient::StartLocked(std::string& failure) {
  std::vector<std::string> command = program_;
  command.push_back("--serve");
  const std::string refusal = AgentStartRefusal(command);
  if (!refusal.empty()) {
    ADD_FAILURE() << command[0] << " not run: " << refusal;
    failure = command[0] + " not run: " + refusal;
    return false;
  }
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. One that inherited the write end would
  // hold the server's input open after StopLocked closed it. The copies made by adddup2 below do
  // not carry the flag, so the server keeps its two streams.
  if (pipe2(in, O_CLOEXEC) != 0) {
    failure = "no pipe";
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    failure = "no pipe";
    return false;
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of command, which must stay unchanged until the spawn
  // returns.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = 0;
  // posix_spawnp returns the error number itself, hence strerror(spawned) and not errno.
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held the write end of the answers,
  // read would not report end of file when the server ended.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    failure = command[0] + " not started: " + strerror(spawned);
    return false;
  }
  pid_ = child;
  requests_ = in[1];
  answers_ = out[0];
  return true;
}

// The input is closed before the wait, since end of file is what tells the server to end. Each
// field is reset to -1, so a second call, or one after a failed start, does nothing.
void ReferenceClient::StopLocked() {
  if (requests_ >= 0) close(requests_);
  requests_ = -1;
  if (pid_ > 0) WaitForChild(pid_, std::chrono::seconds(10));
  pid_ = -1;
  if (answers_ >= 0) close(answers_);
  answers_ = -1;
}

bool ReferenceClient::EndedLocked() {
  int status = 0;
  // 0 means still running. The child's pid (now reaped) and -1 (no such child) both count as
  // ended.
  if (waitpid(pid_, &status, WNOHANG) == 0) return false;
  pid_ = -1;
  return true;
}

bool ReferenceClient::ExchangeLocked(const std::string& request, std::string& answer,
                                     std::string& failure) {
  const int error = WriteAll(requests_, request);
  if (error != 0) {
    failure = std::string("the request was not taken: ") + strerror(error);
    return false;
  }
  // One deadline covers all reads of the answer: with a bound of 300000 ms and a first part after
  // 299000, the rest has 1000 ms.
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  char buffer[65536];
  while (answer.empty() || answer.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{answers_, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so time that has run out skips the call
    // and counts as no answer.
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // pid_ stays set, so that the StopLocked in Run reaps the killed child.
      kill(pid_, SIGKILL);
      failure = "no answer in " + std::to_string(bound_.count()) + " ms; killed";
      return false;
    }
    const ssize_t got = read(answers_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int code = WaitForChild(pid_, std::chrono::seconds(10));
      // WaitForChild has dealt with the child; clearing pid_ keeps StopLocked from waiting for it
      // again.
      pid_ = -1;
      failure = code >= 0 ? "ended with exit status " + std::to_string(code) + " before it answered"
                          : std::string("ended by a signal before it answered");
      return false;
    }
    answer.append(buffer, static_cast<size_t>(got));
  }
  answer.pop_back();
  return true;
}
