#pragma once

// A new close-on-exec descriptor for the same open file, which its holder
// closes on its own schedule; -1 with errno set. Any thread.
int DuplicateDescriptor(int descriptor);
