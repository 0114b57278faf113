#pragma once

#include <memory>

#include "crypto/BaseHash.h"

// Digest objects behind their interface, owned by the caller and ready for
// use, so that callers never name a concrete class.
std::unique_ptr<BaseHash> CreateSha1();
std::unique_ptr<BaseHash> CreateSha2();
