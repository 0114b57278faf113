#pragma once

#include <cstddef>

// The longest thread name the kernel keeps.
constexpr size_t kMaxThreadNameLength = 15;

// Names the calling thread; each thread body calls it first. Names are the
// agent's own texts: a null name or one longer than kMaxThreadNameLength is a
// programming error that stops the process (fatal assertion).
void SetThreadName(const char* name);
