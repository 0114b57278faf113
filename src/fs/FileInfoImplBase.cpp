#include "fs/FileInfoImplBase.h"

const FSMeta& FileInfoImplBase::GetFSMeta() const {
  static const FSMeta empty;
  return empty;
}
