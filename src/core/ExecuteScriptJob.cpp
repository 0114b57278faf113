#include "core/ExecuteScriptJob.h"

#include "core/ScriptLauncher.h"

bool ExecuteScriptJob::Complete() {
  if (const std::shared_ptr<ScriptLauncher> launcher = launcher_.lock()) launcher->OnJobDone(*this);
  return true;
}
