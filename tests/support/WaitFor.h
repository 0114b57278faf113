#pragma once

#include <chrono>
#include <functional>

// Checks condition until it holds or the deadline passes; true when it held.
// For states another thread reaches in its own time (a file compressed, a
// handler called); never for timing.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(60));
