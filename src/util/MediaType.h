#pragma once

// The media type a file name stands for, from its extension (the text after
// the last "." of the name, compared without regard to ASCII case) looked up
// in a fixed table of common web, image, audio and video types. Null when the
// name has no "." or the extension is not in the table. The text is static.
// Reentrant; any thread.
const char* GetMimeTypeByExtension(const char* name);
