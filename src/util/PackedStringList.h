#pragma once

// A packed list of texts is NUL-terminated texts one after another, closed by
// an empty text (so the list ends with two NULs).

// Index of the first entry equal to text byte for byte, or -1 (also for a null
// text or list). Reentrant.
int FindStringIndex(const char* text, const char* list);
