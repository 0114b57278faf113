#pragma once

#include <memory>

class BaseTransferError;
class BencodedDict;

// One element of a folder's saved "errors" list read back: the first kind
// whose condition the dictionary meets builds the object, which is returned
// when active. Null when no kind matches or the object built is inactive.
// Any thread; the objects it makes then belong to the core thread.
std::shared_ptr<BaseTransferError> ReadTransferError(const BencodedDict& saved);
