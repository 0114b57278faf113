#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One message for the user of the agent: a category the user interfaces group
// by, a title and a text (both localised by the creator), and an action that
// `Execute` runs when the user activates the message. The derived classes
// below are the actions; the base and `SyncNotificationDoNothing` have none.
//
// Made on the heap and owned by std::shared_ptr from creation (creators use
// std::make_shared), handed to the user-interface listeners. Immutable once
// built, so any thread that holds a reference may read it or run its action;
// running an action leaves no trace in the object.
//
// The agent is headless here: the opening actions reach the platform's
// desktop operations, which only report, and the window and script actions
// report a non-fatal assertion and return.
class SyncNotification {
 public:
  // flag is carried for the user interface: creators give 1 for offers and
  // information notices, 0 otherwise.
  SyncNotification(const std::string& category, const std::string& title,
                   const std::string& message, int32_t flag);
  virtual ~SyncNotification();
  SyncNotification(const SyncNotification&) = delete;
  SyncNotification& operator=(const SyncNotification&) = delete;

  virtual void Execute() const;

  const std::string& GetCategory() const { return category_; }
  const std::string& GetTitle() const { return title_; }
  const std::string& GetMessage() const { return message_; }
  // The action's target: a path, a URL, a view or window name, or a script
  // argument. Empty for the base and for SyncNotificationDoNothing.
  const std::string& GetArgument() const { return argument_; }
  int32_t GetFlag() const { return flag_; }

 protected:
  SyncNotification(const std::string& category, const std::string& title,
                   const std::string& message, const std::string& argument, int32_t flag);

 private:
  const std::string category_;
  const std::string title_;
  const std::string message_;
  const std::string argument_;
  const int32_t flag_;
};

class SyncNotificationDoNothing final : public SyncNotification {
 public:
  using SyncNotification::SyncNotification;
};

// Shows a path in the desktop's file manager, with the named items selected.
class SyncNotificationOpenPath final : public SyncNotification {
 public:
  SyncNotificationOpenPath(const std::string& category, const std::string& title,
                           const std::string& message, const std::string& path,
                           const std::vector<std::string>& items, int32_t flag);

  void Execute() const override;

  const std::vector<std::string>& GetItems() const { return items_; }

 private:
  const std::vector<std::string> items_;
};

class SyncNotificationOpenUrl final : public SyncNotification {
 public:
  SyncNotificationOpenUrl(const std::string& category, const std::string& title,
                          const std::string& message, const std::string& url, int32_t flag);

  void Execute() const override;
};

// Opens the main window at a view, e.g. "MY_SYNC".
class SyncNotificationOpenMainWindow final : public SyncNotification {
 public:
  SyncNotificationOpenMainWindow(const std::string& category, const std::string& title,
                                 const std::string& message, const std::string& view, int32_t flag);

  void Execute() const override;
};

class SyncNotificationOpenWindow final : public SyncNotification {
 public:
  SyncNotificationOpenWindow(const std::string& category, const std::string& title,
                             const std::string& message, const std::string& window, int32_t flag);

  void Execute() const override;
};

// Calls back the user interface's script with its callback number and the
// argument. No creator in the agent makes this kind.
class SyncNotificationJSCallback final : public SyncNotification {
 public:
  SyncNotificationJSCallback(const std::string& category, const std::string& title,
                             const std::string& message, int32_t callback,
                             const std::string& argument, int32_t flag);

  void Execute() const override;

  int32_t GetCallback() const { return callback_; }

 private:
  const int32_t callback_;
};
