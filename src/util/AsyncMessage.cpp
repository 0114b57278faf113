#include "util/AsyncMessage.h"

#include <mutex>
#include <string>

#include "logging/Log.h"
#include "util/ThreadHelpers.h"

namespace {

// Process-wide, under mutex: the message being shown, if any.
struct MessageHolder {
  std::mutex mutex;
  bool showing = false;
  std::string title;
  std::string text;
};

MessageHolder& Holder() {
  static MessageHolder* holder = new MessageHolder;
  return *holder;
}

void* ShowHeldMessage(void*) {
  MessageHolder& holder = Holder();
  std::string title;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(holder.mutex);
    title.swap(holder.title);
    text.swap(holder.text);
  }
  LogAlways("%s: %s", title.c_str(), text.c_str());
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.showing = false;
  return nullptr;
}

}  // namespace

bool ShowMessageAsync(const char* title, const char* text) {
  if (title == nullptr || title[0] == '\0' || text == nullptr || text[0] == '\0') return false;
  MessageHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  if (holder.showing) return false;
  holder.title = title;
  holder.text = text;
  holder.showing = StartDetachedThread(ShowHeldMessage, nullptr);
  if (!holder.showing) {
    holder.title.clear();
    holder.text.clear();
  }
  return holder.showing;
}
