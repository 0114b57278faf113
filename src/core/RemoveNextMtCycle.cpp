#include "core/RemoveNextMtCycle.h"

#include "core/SyncMessageThread.h"
#include "logging/Log.h"

void RemoveNextMtCycle::Schedule(RemoveNextMtCycle* object) {
  object->BeforeRemove();
  if (object->scheduled_) ASSERT_FATAL();
  object->scheduled_ = true;
  SyncMessageThread::Instance().AddRemoval(object);
}

void RemoveNextMtCycle::AddHolder() {
  if (holders_++ != 0) return;
  if (!notYetReferenced_) ASSERT_FATAL();
  notYetReferenced_ = false;
}

void RemoveNextMtCycle::DropHolder() {
  if (holders_ == 0) ASSERT_FATAL();
  if (--holders_ == 0) Schedule(this);
}

RemoveNextMtCycle::~RemoveNextMtCycle() {
  if (!scheduled_ || marker_ != 0) ASSERT_FATAL();
  marker_ = kDestroyedMarker;
}
