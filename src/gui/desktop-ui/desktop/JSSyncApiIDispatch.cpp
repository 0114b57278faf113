/*
 * Turns a script call on the host object into platform, window or script-interface work and
 * carries answers and core events back to the page. A call enters through Invoke, is matched
 * against the member table and then handled in InvokeImpl's switch, where FetchedParams pulls the
 * named values out of the script object. CallApi either runs an action on the calling thread or
 * puts it on callQueue_, which Run empties in batches before handing each reply to the delegate.
 * SetCallback starts and stops that thread and releases the callbacks SendCallback has held back.
 * A constructed bridge joins the core listeners later, through a posted message, and Detach must
 * come before the delegate goes away.
 */
#include "gui/desktop-ui/desktop/JSSyncApiIDispatch.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "api/Listener.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncNotification.h"
#include "core/SyncThreadMessage.h"
#include "core/TransferError.h"
#include "fs/util/NormalizePath.h"
#include "gui/SyncUIListener.h"
#include "gui/desktop-ui/desktop/DesktopUI.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "gui/webui/desktop/JSApiCallContext.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/ByteVector.h"
#include "util/PathMacros.h"
#include "util/Random.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/ThreadAffinity.h"

namespace {

// An id added here also needs a row in kMembers, because InvokeImpl turns away ids that the table
// lacks before it reaches its switch. Zero is not usable, as it ends the table.
enum MemberId : DISPID {
  kAlert = 256,
  kShowChooseFolderDialog = 257,
  kCloseWindow = 258,
  kOpenNewWindow = 259,
  kCopyToClipboard = 260,
  kParameter = 261,
  kShowNotification = 262,
  kDebugTools = 263,
  kCallApi = 264,
  kSetCallback = 265,
  kOpenPath = 266,
  kOpenUrl = 267,
  kPerformanceStatEvent = 268,
  kPerformanceStatSetUa = 269,
  kShowChooseFileDialog = 270,
  kGetUiFile = 271,
  kOpenSysPreferences = 272,
};

// Names are spelled in lower case and matched byte for byte, so a page has to use exactly this
// spelling. The row order is the order in which a script enumerates the members, and the last row
// stops InvokeImpl's scan.
const DispatchMember kMembers[] = {
    {"alert", kAlert, fdexPropCanCall},
    {"showchoosefolderdialog", kShowChooseFolderDialog, fdexPropCanCall},
    {"showchoosefiledialog", kShowChooseFileDialog, fdexPropCanCall},
    {"closewindow", kCloseWindow, fdexPropCanCall},
    {"opennewwindow", kOpenNewWindow, fdexPropCanCall},
    {"parameter", kParameter, fdexPropCanGet},
    {"copytoclipboard", kCopyToClipboard, fdexPropCanCall},
    {"shownotification", kShowNotification, fdexPropCanCall},
    {"debugtools", kDebugTools, fdexPropCanGet},
    {"callapi", kCallApi, fdexPropCanCall},
    {"setcallback", kSetCallback, fdexPropCanCall},
    {"openpath", kOpenPath, fdexPropCanCall},
    {"openurl", kOpenUrl, fdexPropCanCall},
    {"performancestatevent", kPerformanceStatEvent, fdexPropCanCall},
    {"performancestatsetua", kPerformanceStatSetUa, fdexPropCanCall},
    {"getuifile", kGetUiFile, fdexPropCanCall},
    {"opensyspreferences", kOpenSysPreferences, fdexPropCanCall},
    {nullptr, 0, 0},
};

constexpr const char* kAlertTitle = "Quorvex Marlund Agent";
constexpr const char* kNotificationCategory = "Action notifications";

// The named properties of a member's script object argument; the values are
// cleared when it goes.
class FetchedParams {
 public:
  struct Wanted {
    const char* name;
    int32_t type;
  };

  // Fetches all wanted values in one GetParams call, so one missing or wrongly typed member fails
  // the whole set. An optional member therefore needs a FetchedParams of its own, as the file
  // dialog does for "multiplefiles". Indexes given to Text, Int and Bool follow the order of the
  // list.
  FetchedParams(IDispatchExBase& object, DISPPARAMS* params, std::initializer_list<Wanted> wanted) {
    count_ = 0;
    for (const Wanted& one : wanted) {
      names_[count_] = one.name;
      types_[count_] = one.type;
      ++count_;
    }
    result_ = object.GetParams(params, names_, types_, values_, count_);
  }
  // Clears every slot, also after a failed fetch, because GetParams leaves the values it had
  // already read to the caller. Slots that were not filled are still empty variants.
  ~FetchedParams() {
    for (Variant& value : values_) VariantClear(&value);
  }
  // A copy would hold the same text pointers and clear them a second time.
  FetchedParams(const FetchedParams&) = delete;
  FetchedParams& operator=(const FetchedParams&) = delete;

  HRESULT Result() const { return result_; }
  bool Ok() const { return result_ >= 0; }
  // The getters check the stored type again and fall back to an empty text, 0 or false, so a slot
  // that was not filled reads as a default. The text is copied up to its first zero byte and
  // outlives this object.
  std::string Text(size_t i) const {
    const Variant& value = values_[i];
    return value.type == kVariantText && value.value.text != nullptr ? value.value.text : "";
  }
  int32_t Int(size_t i) const {
    return values_[i].type == kVariantInt32 ? values_[i].value.int32 : 0;
  }
  bool Bool(size_t i) const {
    return values_[i].type == kVariantBool && values_[i].value.boolean != 0;
  }

 private:
  // The upper limit for a wanted list, since the constructor fills these arrays without counting
  // against it. The call for "opennewwindow" uses all five places, so a longer list needs a larger
  // value here.
  static constexpr size_t kMaxParams = 5;
  const char* names_[kMaxParams] = {};
  int32_t types_[kMaxParams] = {};
  Variant values_[kMaxParams];
  uint32_t count_;
  HRESULT result_;
};

// The allocated text passes to whoever owns result. The old content is overwritten without being
// released, which relies on InvokeImpl having cleared result first. If the allocation fails, the
// variant is marked empty rather than as a text with a null pointer.
void SetText(Variant* result, const std::string& text) {
  if (result == nullptr) {
    ASSERT_FAILED();
    return;
  }
  result->value.text = SysAllocStringLen(text.data(), text.size());
  result->type = result->value.text != nullptr ? kVariantText : kVariantEmpty;
}

void SetBool(Variant* result, bool value) {
  if (result == nullptr) {
    ASSERT_FAILED();
    return;
  }
  result->type = kVariantBool;
  // Script variants represent true as -1, with all bits set, and false as 0.
  result->value.boolean = value ? -1 : 0;
}

// The parameters of "callapi": a JSON object text (type 2) or a URL query.
BencEntity ParseCallParams(int32_t type, const std::string& text) {
  // Input of the wrong shape gives an empty dictionary instead of an error, so the action still
  // runs and judges its own parameters. With type 2 the text {"a":1} is passed on, while [1,2]
  // becomes an empty dictionary. CallApi depends on this when it calls AsDict without a check.
  if (type == 2) {
    BencEntity parsed = JsonToBenc(text);
    return parsed.IsDict() ? std::move(parsed) : BencEntity(BENC_DICT);
  }
  BencEntity byPath = BencodedDict::FromQueryString(text, true);
  const BencEntity* query = byPath.AsDict().Find("");
  if (query == nullptr || !query->IsDict() || byPath.GetMapUnchecked().size() != 1) {
    return BencEntity(BENC_DICT);
  }
  // Returned as a copy, because query points into byPath, which ends with this function.
  return *query;
}

// The log copy of a callback value: "folder" and "secret" members hidden at
// any depth.
void HideCallbackSecrets(BencEntity& value) {
  // Changes value in place, so callers pass a parsed copy. The two members are replaced before the
  // walk goes deeper, which means that even a whole list or dictionary under "secret" becomes one
  // plain string. For example, {"value":{"secret":"abc"}} turns into
  // {"value":{"secret":"[secret]"}}.
  if (value.IsDict()) {
    BencodedDict& dict = value.AsDict();
    for (const char* key : {"folder", "secret"}) {
      if (dict.Find(key) != nullptr) {
        dict.Delete(key);
        dict.InsertString(key, "[secret]");
      }
    }
    for (auto& member : value.GetMapUnchecked()) HideCallbackSecrets(member.second);
  } else if (value.IsList()) {
    for (BencEntity& element : value.GetVectorUnchecked()) HideCallbackSecrets(element);
  }
}

// Parses the text, hides the members and writes it out again, so spacing or member order may
// differ from what the page receives. A value that is neither an object nor a list has no members
// to hide and is logged as it stands.
std::string CallbackLogCopy(const std::string& value) {
  BencEntity parsed = JsonToBenc(value);
  if (!parsed.IsDict() && !parsed.IsList()) return value;
  HideCallbackSecrets(parsed);
  return parsed.ToJson();
}

// Runs a bridge's SetUpListener on the core thread; holds one reference to
// the bridge until it is gone.
class AddDispatchToListenersMessage final : public SyncThreadMessage {
 public:
  // Posted from the bridge's own constructor, where the count already stands at one, so this
  // raises it to two. Without it the creator could release the bridge while the message still
  // waits. If the creator has let go by then, the message's destructor is what deletes the bridge.
  explicit AddDispatchToListenersMessage(JSSyncApiIDispatch* bridge) : bridge_(bridge) {
    bridge_->AddRef();
  }
  ~AddDispatchToListenersMessage() override { bridge_->Release(); }
  void Run() override { bridge_->SetUpListener(); }

 private:
  JSSyncApiIDispatch* const bridge_;
};

// Only the first bridge of the process replays the folders' errors.
std::atomic<bool> errorsReplayed{false};

bool IsReplayedError(SYNC_ERROR code) {
  return code == SE_FS_NO_FOLDER || code == SE_FS_NO_PERMISSIONS ||
         code == SE_FS_NOT_MOUNTED_FOLDER || code == SE_FS_DATABASE_ERROR;
}

}  // namespace

JSSyncApiIDispatch::JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate,
                                       const std::shared_ptr<BaseJSApi>& api)
    : IDispatchExBase(kMembers), delegate_(delegate) {
  // The core thread may run SetUpListener before this constructor has returned. The mutex_ and
  // delegate_ that it reads are set by the initializers, and it does not itself look at jsApi_,
  // which is filled in below.
  PostToMessageThread(std::make_unique<AddDispatchToListenersMessage>(this));
  if (api != nullptr) {
    jsApi_ = api;
    return;
  }
  // The core lock is held while the manager and its script interface are looked up. If either is
  // absent, jsApi_ stays empty and later actions are answered with status 500.
  ScopedCoreLock lock;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->GetJSApi() == nullptr) {
    ASSERT_FAILED();
    return;
  }
  jsApi_ = manager->GetJSApi();
}

// Reached through the last Release. The thread has to end before the members do, because Run works
// on mutex_, callQueue_ and wakeup_.
JSSyncApiIDispatch::~JSSyncApiIDispatch() {
  Unregister();
  AlertableThread::Stop(*asyncThread_);
}

// The cast names the same base as the registration in SetUpListener does. With several bases the
// pointers differ, so both places have to agree for the entry to be found.
void JSSyncApiIDispatch::Unregister() {
  Listener<SyncCoreListener*>::Unregister(static_cast<SyncUIEventCallbackListener*>(this));
}

HRESULT JSSyncApiIDispatch::Invoke(DISPID id, const IID&, uint32_t, uint16_t flags,
                                   DISPPARAMS* params, Variant* result, EXCEPINFO*, uint32_t*) {
  return InvokeImpl(id, flags, params, result);
}

HRESULT JSSyncApiIDispatch::InvokeImpl(DISPID id, uint16_t flags, DISPPARAMS* params,
                                       Variant* result) {
  // Cleared before any check, so a rejected call leaves an empty result and not an old value.
  if (result != nullptr) VariantClear(result);
  bool known = false;
  for (const DispatchMember* member = kMembers; member->id != 0; ++member) {
    if (member->id == id) known = true;
  }
  if (!known) return -1;
  // The access kind has to fit the member: "parameter" can only be read, "debugtools" can be read
  // or written, and the others must be called as methods. Reading "alert" as a property, for
  // instance, gives E_FAIL.
  if (id == kParameter) {
    if ((flags & DISPATCH_PROPERTYGET) == 0) return E_FAIL;
  } else if (id == kDebugTools) {
    if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT)) == 0) return E_FAIL;
  } else if ((flags & DISPATCH_METHOD) == 0) {
    return E_FAIL;
  }

  switch (id) {
    case kAlert: {
      if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].type != kVariantText) {
        return DISP_E_BADPARAMCOUNT;
      }
      const char* text = params->rgvarg[0].value.text;
      SyncPlatformAPI::ShowMessage(kAlertTitle, text != nullptr ? text : "");
      return S_OK;
    }
    case kShowChooseFolderDialog: {
      FetchedParams fetched(*this, params, {{"path", kVariantText}});
      // The path is optional here: a missing or wrongly typed one opens the dialog with an empty
      // start path instead of failing the call.
      std::string path = fetched.Ok() ? fetched.Text(0) : std::string();
      // The core lock covers only the macro expansion and is released before the dialog opens, as
      // a dialog may stay up for as long as the user likes. When expansion reports an error or
      // gives nothing, the text goes to the dialog unexpanded.
      if (path.find('%') != std::string::npos) {
        ScopedCoreLock lock;
        ExpandedPath expanded = ExpandPathMacros(path, {});
        if (!expanded.path.empty() && expanded.error.empty()) path = std::move(expanded.path);
      }
      SetText(result, SyncPlatformAPI::ShowChooseFolderDialog(path));
      return S_OK;
    }
    case kShowChooseFileDialog: {
      FetchedParams type(*this, params, {{"filetype", kVariantText}});
      if (!type.Ok()) return type.Result();
      // Fetched apart from "filetype" because it may be left out, which then means a single file.
      // The answer is the JSON text of a list, empty when no path was chosen.
      FetchedParams multiple(*this, params, {{"multiplefiles", kVariantBool}});
      BencEntity list(BENC_LIST);
      for (const std::string& path :
           SyncPlatformAPI::ShowChooseFileDialog(type.Text(0), multiple.Ok() && multiple.Bool(0))) {
        list.AsList().AppendString(path.c_str(), path.size());
      }
      SetText(result, list.ToJson());
      return S_OK;
    }
    case kCloseWindow: {
      if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
      // Holding mutex_ keeps Detach from clearing delegate_ between the test and the call. The
      // mutex is recursive, so the delegate may call back into the bridge on the same thread.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (delegate_ != nullptr) delegate_->CloseWindow();
      return S_OK;
    }
    case kOpenNewWindow: {
      // The page must supply all five members with these types, otherwise no window opens.
      FetchedParams fetched(*this, params,
                            {{"filename", kVariantText},
                             {"parameter", kVariantText},
                             {"width", kVariantInt32},
                             {"height", kVariantInt32},
                             {"topmost", kVariantBool}});
      if (!fetched.Ok()) return fetched.Result();
      DesktopUI::GetInstance().OpenWindow(fetched.Text(0), fetched.Text(1));
      return S_OK;
    }
    case kParameter: {
      std::string parameter;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (delegate_ != nullptr) parameter = delegate_->GetParameter();
      }
      SetText(result, parameter);
      return S_OK;
    }
    case kCopyToClipboard: {
      FetchedParams fetched(*this, params, {{"text", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      SyncPlatformAPI::CopyToClipboard(fetched.Text(0));
      return S_OK;
    }
    case kShowNotification: {
      FetchedParams fetched(*this, params,
                            {{"title", kVariantText},
                             {"message", kVariantText},
                             {"type", kVariantInt32},
                             {"param", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      const std::string title = fetched.Text(0);
      const std::string message = fetched.Text(1);
      const std::string param = fetched.Text(3);
      std::shared_ptr<SyncNotification> notification;
      // The type picks what the notification does: 0 nothing, 1 opens param as a path, 2 as a URL,
      // 3 as a window. The page has to send "param" even for type 0, since the fetch above
      // requires it. Another number shows nothing and still returns S_OK.
      switch (fetched.Int(2)) {
        case 0:
          notification =
              std::make_shared<SyncNotificationDoNothing>(kNotificationCategory, title, message, 0);
          break;
        case 1:
          notification = std::make_shared<SyncNotificationOpenPath>(
              kNotificationCategory, title, message, param, std::vector<std::string>(), 0);
          break;
        case 2:
          notification = std::make_shared<SyncNotificationOpenUrl>(kNotificationCategory, title,
                                                                   message, param, 0);
          break;
        case 3:
          notification = std::make_shared<SyncNotificationOpenWindow>(kNotificationCategory, title,
                                                                      message, param, 0);
          break;
        default:
          return S_OK;
      }
      SyncUIListenerController::GetInstance()->OnShowNotification(notification);
      return S_OK;
    }
    case kDebugTools: {
      // A call that carries both flags is treated as a read.
      if (flags & DISPATCH_PROPERTYGET) {
        bool enabled = false;
        {
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          if (delegate_ != nullptr) enabled = delegate_->GetDebugTools();
        }
        SetBool(result, enabled);
        return S_OK;
      }
      if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].type != kVariantBool) {
        return DISP_E_BADPARAMCOUNT;
      }
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (delegate_ != nullptr) delegate_->SetDebugTools(params->rgvarg[0].value.boolean != 0);
      return S_OK;
    }
    case kCallApi:
      return CallApi(params, result);
    case kSetCallback:
      return SetCallback(params);
    case kOpenPath: {
      FetchedParams fetched(*this, params, {{"path", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      std::string path = fetched.Text(0);
      if (!path.empty()) {
        path = NormalizePath(path);
        struct stat status;
        // lstat does not follow a final link, so a dangling link still counts as present. Only
        // errors that prove the path absent stop the opening; with EACCES, for example, it is
        // still attempted. The boolean answer tells whether the opening was attempted, not whether
        // it succeeded.
        if (lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
          path.clear();
        }
      }
      if (!path.empty()) SyncPlatformAPI::OpenPath(path, {});
      SetBool(result, !path.empty());
      return S_OK;
    }
    case kOpenUrl: {
      FetchedParams fetched(*this, params, {{"url", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      SyncPlatformAPI::OpenUrl(fetched.Text(0));
      return S_OK;
    }
    case kPerformanceStatEvent: {
      FetchedParams fetched(*this, params, {{"event", kVariantInt32}});
      if (!fetched.Ok()) return fetched.Result();
      const int32_t event = fetched.Int(0);
      // Event 0 records the time the UI was loaded and 1 the time of its first draw. Other numbers
      // are ignored without an error.
      if (event != 0 && event != 1) return S_OK;
      ScopedCoreLock lock;
      Stat::Instance().SetStartupTime(
          event == 0 ? Stat::StartupMark::kUiLoaded : Stat::StartupMark::kUiFirstDraw,
          time(nullptr));
      return S_OK;
    }
    case kPerformanceStatSetUa: {
      FetchedParams fetched(*this, params, {{"ua", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      ScopedCoreLock lock;
      Stat::Instance().SetStartupUserAgent(fetched.Text(0));
      return S_OK;
    }
    case kGetUiFile: {
      FetchedParams fetched(*this, params, {{"path", kVariantText}});
      if (!fetched.Ok()) return fetched.Result();
      ByteVector bytes;
      DesktopUI::GetInstance().ReadUIFile(fetched.Text(0), bytes);
      std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // Cuts the content at its first zero byte, so the bytes "ab", zero, "cd" reach the page as
      // "ab". This makes the member fit for text files, not binary ones.
      text.resize(std::char_traits<char>::length(text.c_str()));
      SetText(result, text);
      return S_OK;
    }
    case kOpenSysPreferences: {
      FetchedParams fetched(*this, params, {{"pageid", kVariantInt32}});
      if (!fetched.Ok()) return fetched.Result();
      SyncPlatformAPI::OpenSysPreferences(fetched.Int(0));
      return S_OK;
    }
    default:
      return -1;
  }
}

// Once the parameters are read, failures are reported inside the JSON text as a status and an
// error while the HRESULT stays S_OK, so a page has to look at the text. An asynchronous call gets
// status 200 and an id at once, meaning only that it was queued; the action's own reply arrives
// through the callback function.
HRESULT JSSyncApiIDispatch::CallApi(DISPPARAMS* params, Variant* result) {
  FetchedParams fetched(*this, params,
                        {{"type", kVariantInt32},
                         {"action", kVariantText},
                         {"params", kVariantText},
                         {"async", kVariantBool}});
  if (!fetched.Ok()) return fetched.Result();
  const std::string action = fetched.Text(1);
  const std::string paramsText = fetched.Text(2);
  const BencEntity callParams = ParseCallParams(fetched.Int(0), paramsText);
  // The "log" action is kept out of the call trace, and "setlocalstorage" is traced without its
  // parameters.
  if (action != "log") {
    traceFilter_.TraceCall(action, action == "setlocalstorage" ? std::string() : paramsText);
  }
  std::string text;
  if (fetched.Bool(3)) {
    // Held over both checks and the queueing, so the callback name cannot be cleared in between.
    // QueueCall takes the same mutex again, which works because it is recursive.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (callbackFunction_.empty()) {
      LogDebug(LogCategory::kLocalApi,
               "API: failed to process action \"%s\" asynchronously, no callback function",
               action.c_str());
      text = "{\"status\":500,\"error\":\"No callback function\"}";
    } else if (asyncThread_->IsRunning()) {
      // The id is sent as a string because a script number holds whole numbers exactly only up to
      // 2^53, and this one uses all 64 bits.
      text = "{\"status\":200,\"id\":\"" + std::to_string(QueueCall(action, callParams.AsDict())) +
             "\"}";
    } else {
      // Reached when SetCallback stored a function name but could not start the thread.
      ASSERT_FAILED();
      LogDebug(LogCategory::kLocalApi,
               "API: failed to process action \"%s\" asynchronously, no thread", action.c_str());
      text = "{\"status\":500,\"error\":\"No thread\"}";
    }
  } else {
    if (!traceFilter_.IsCallTraceSuppressed(action)) {
      LogDebug(LogCategory::kLocalApi, "API: action \"%s\" processing synchronously",
               action.c_str());
    }
    BencEntity reply(BENC_DICT);
    // Runs on the caller's thread without mutex_ being taken here, so a slow action holds up the
    // page's script but not callbacks from other threads.
    RunAction(action, callParams.AsDict(), reply.AsDict());
    text = reply.ToJson();
    if (action != "log") traceFilter_.TraceResult(action, text, false);
  }
  SetText(result, text);
  return S_OK;
}

void JSSyncApiIDispatch::RunAction(const std::string& action, const BencodedDict& params,
                                   BencodedDict& reply) {
  // The strong pointer keeps the interface alive until the action returns, even if its owner drops
  // it meanwhile.
  if (std::shared_ptr<BaseJSApi> api = jsApi_.lock(); api != nullptr) {
    api->CallAction(action, params, reply, kSyncApiSourceQueued);
    return;
  }
  reply.InsertString("error", "No API handler");
  reply.InsertInt("status", 500);
}

uint64_t JSSyncApiIDispatch::QueueCall(const std::string& action, const BencodedDict& params) {
  auto call = std::make_shared<JSApiCallContext>();
  uint8_t bytes[8];
  RandomBytes(bytes, sizeof(bytes));
  // Shifts the eight random bytes in from the right, first byte highest: 01 02 up to 08 give
  // 0x0102030405060708. Eight shifts push out whatever the field held before.
  for (uint8_t byte : bytes) call->callId = call->callId << 8 | byte;
  call->action = action;
  call->params = params.AsEntity();
  call->kind = JSApiCallContext::kJsonResponse;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    callQueue_.push_back(call);
  }
  // Posted after the call is in the queue; the other way round, the thread could wake to an empty
  // queue and go back to its long wait. Calls may share one wake-up, since Run takes the whole
  // queue.
  wakeup_.Post();
  return call->callId;
}

// A name starts the thread if it is not running, and a later name just replaces the earlier one.
// An empty name stops the thread and makes further asynchronous calls fail until a new name is
// given.
HRESULT JSSyncApiIDispatch::SetCallback(DISPPARAMS* params) {
  FetchedParams fetched(*this, params, {{"functionname", kVariantText}});
  if (!fetched.Ok()) return fetched.Result();
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  callbackFunction_ = fetched.Text(0);
  if (callbackFunction_.empty()) {
    // The thread takes mutex_ to deliver: it is joined without it.
    lock.unlock();
    StopAsyncThread();
    return S_OK;
  }
  if (!asyncThread_->IsRunning() &&
      !AlertableThread::Start(*asyncThread_, GetThreadAffinityMask(kWorkerThreadKind))) {
    LogDebug(LogCategory::kLocalApi, "Failed to start thread for async API");
    // A fresh thread object lets a later "setcallback" try again. The function name stays set, so
    // UI callbacks still reach the page without the thread.
    asyncThread_ = std::make_unique<PosixThread>();
  }
  // Calls left queued by a stop run now, not only after the next call.
  if (!callQueue_.empty()) wakeup_.Post();
  std::vector<DeferredCallback> deferred;
  // Emptied by swap before sending, so a page that calls "setcallback" again from inside a
  // callback does not alter the list being walked. As mutex_ is still held, the kept callbacks go
  // out in their original order, ahead of newer ones from other threads.
  deferred.swap(deferredCallbacks_);
  for (const DeferredCallback& callback : deferred)
    SendCallback(callback.id, callback.value, false);
  return S_OK;
}

// Must be called without mutex_, because Run needs it to finish its batch. Clearing the name first
// makes Run drop its remaining replies. Calls still in callQueue_ are kept for the next start.
void JSSyncApiIDispatch::StopAsyncThread() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    callbackFunction_.clear();
  }
  AlertableThread::Stop(*asyncThread_);
  // Undoes the stop so that the thread can be started again: a flag left set would end the next
  // Run at once. The zero wait then uses up a post that the stop may have left behind.
  SetStopFlag(false);
  wakeup_.TimedWait(0);
  asyncThread_ = std::make_unique<PosixThread>();
}

// Ends Run's wait, so that a stop does not have to sit out as much as a minute.
void JSSyncApiIDispatch::Alert() {
  wakeup_.Post();
}

void JSSyncApiIDispatch::Run() {
  const auto threadId = static_cast<uint64_t>(pthread_self());
  LogDebug(LogCategory::kLocalApi, "Async API thread started (0x%Lx)", threadId);
  while (true) {
    if (IsStopping()) break;
    // Long waits: a post ends them, and a stop posts.
    if (!wakeup_.TimedWait(60 * 1000) || IsStopping()) continue;
    std::vector<std::shared_ptr<JSApiCallContext>> batch;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // The whole queue is taken under the lock and worked through without it, so the page can
      // queue more calls while a batch runs.
      batch.assign(callQueue_.begin(), callQueue_.end());
      callQueue_.clear();
    }
    if (batch.empty()) continue;
    if (std::shared_ptr<BaseJSApi> api = jsApi_.lock(); api != nullptr) {
      api->ProcessCalls(batch);
    } else {
      // Each call still gets a reply, so the page is not left waiting for an id it was given.
      for (const std::shared_ptr<JSApiCallContext>& call : batch) {
        call->reply.InsertString("error", "No API handler");
        call->reply.InsertInt("status", 500);
        call->BuildResponse();
      }
    }
    for (const std::shared_ptr<JSApiCallContext>& call : batch) {
      traceFilter_.TraceResult(call->action, call->response, true);
      // Locked anew for each reply, and the delegate and name are tested each time, because either
      // can be cleared while the batch is being delivered. A reply that finds them gone is
      // dropped.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (delegate_ != nullptr && !callbackFunction_.empty()) {
        delegate_->CallFunction(callbackFunction_, kAsyncReplyCallback, call->response);
      }
    }
  }
  LogDebug(LogCategory::kLocalApi, "Async API thread ended (0x%Lx)", threadId);
}

// With no function named yet, a deferrable callback is stored and reported as true, while any
// other is dropped and reported as false. After Detach nothing is stored, whatever canDeferred
// says.
bool JSSyncApiIDispatch::SendCallback(int32_t id, const std::string& value, bool canDeferred) {
  if (id != kAsyncReplyCallback && IsLogEnabled(LogCategory::kLocalApi)) {
    LogDebug(LogCategory::kLocalApi,
             "API: callback id=%d, value=\"%s\", can_deferred=%d, _delegate=%p", id,
             CallbackLogCopy(value).c_str(), canDeferred ? 1 : 0, static_cast<void*>(delegate_));
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (delegate_ == nullptr) return false;
  if (!callbackFunction_.empty()) return delegate_->CallFunction(callbackFunction_, id, value);
  if (!canDeferred) return false;
  deferredCallbacks_.push_back({id, value});
  return true;
}

// Sends an object such as {"value":{"folders":["/a"],"files":["/a/b.txt"]}}, where both lists are
// present even when empty. It is not deferrable, so a drag that happens before the page names its
// function is lost.
void JSSyncApiIDispatch::NotifyDrag(int32_t id, const std::vector<std::string>& folders,
                                    const std::vector<std::string>& files) {
  BencEntity callback(BENC_DICT);
  BencEntity* value = callback.InsertDict("value");
  BencEntity* folderList = value->InsertList("folders");
  for (const std::string& path : folders)
    folderList->AsList().AppendString(path.c_str(), path.size());
  BencEntity* fileList = value->InsertList("files");
  for (const std::string& path : files) fileList->AsList().AppendString(path.c_str(), path.size());
  SendCallback(id, callback.ToJson(), false);
}

void JSSyncApiIDispatch::NotifyDragEnter(const std::vector<std::string>& folders,
                                         const std::vector<std::string>& files) {
  NotifyDrag(kDragEnterCallback, folders, files);
}

void JSSyncApiIDispatch::NotifyDragLeave(const std::vector<std::string>& folders,
                                         const std::vector<std::string>& files) {
  NotifyDrag(kDragLeaveCallback, folders, files);
}

void JSSyncApiIDispatch::NotifyDrop(const std::vector<std::string>& folders,
                                    const std::vector<std::string>& files) {
  NotifyDrag(kDropCallback, folders, files);
}

void JSSyncApiIDispatch::SetUpListener() {
  // Held from the delegate test to the end of the replay, so Detach cannot slip in between the
  // test and the registration. mutex_ is taken after it, as the lock order demands, and given back
  // before registering.
  ScopedCoreLock coreLock;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (delegate_ == nullptr) {
      LogMessage(LogCategory::kLocalApi,
                 "JSSyncApiIDispatch::SetUpListener do not add listener, delegate is NULL");
      return;
    }
  }
  Listener<SyncCoreListener*>(static_cast<SyncUIEventCallbackListener*>(this), "JSSyncApiIDispatch")
      .Register();
  SyncManager* manager = SyncManager::Instance();
  // The manager is tested first, so a bridge that finds none does not use up the process's single
  // replay.
  if (manager == nullptr || errorsReplayed.exchange(true)) return;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    for (const std::shared_ptr<BaseTransferError>& item : transfer->folderState->GetErrors()) {
      std::shared_ptr<TransferError> error = item != nullptr ? item->AsTransferError() : nullptr;
      if (error == nullptr || !IsReplayedError(error->GetCode())) continue;
      OnTransferError(transfer, ErrorInfo(error->GetCode()));
      // At most one error is replayed per folder, the first that qualifies. If a folder lists
      // SE_FS_NO_FOLDER and then SE_FS_DATABASE_ERROR, the page hears only of the former.
      break;
    }
  }
}

// The thread is joined before any lock is taken here, as it may need mutex_ to finish. Once this
// returns, delegate_ is null, so later window requests do nothing and SendCallback returns false;
// the delegate may then be destroyed even if references to the bridge remain.
void JSSyncApiIDispatch::Detach() {
  StopAsyncThread();
  // Under the core lock, so that a SetUpListener still queued cannot
  // register between the two steps.
  ScopedCoreLock coreLock;
  Unregister();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  delegate_ = nullptr;
}
