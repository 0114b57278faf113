#pragma once

// The table of user-visible texts by string id (0 to 270).
constexpr int kStringCount = 271;

// The current text of a string id; "" for an id outside the table.
const char* GetLocalizedString(int id);
