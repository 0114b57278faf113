#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The log-safe forms of API traffic: the texts that the call traces write
// ("API: --> %s(%s)", "APIv1: [%S] <- %S") pass through one of these first,
// chosen by their form. Only the copy that is logged changes. Any thread.

// JSON text becomes its masked JSON form, re-serialised through the bencoded
// model (keys in byte order, the input's spacing lost); text that does not
// parse stays as it was.
void MaskSensitiveJson(std::string& text);

// The same masking in one pass, for text in the form BencEntity::ToJson
// writes (what the agent's own replies are): true, and text masked; false,
// and text untouched, for text in any other form.
bool MaskWrittenJson(std::string& text);

// In a name=value list joined by "&", each item whose name is a secret or
// credential key becomes "name=[name]", and each other item whose value,
// decoded as the HTTP server decodes it, holds a registered secret of the
// log becomes "name=***"; the text is rebuilt only when an item was replaced.
void MaskSensitiveQuery(std::string& text);

// The most bytes of a request that a log line quotes: a URL can be as long
// as the request line, and a secret late in it must not survive a cut.
constexpr size_t kMaxQuotedRequestBytes = 300;

// A request's URL as a log line quotes it: its query masked as
// MaskSensitiveQuery masks it, then cut to kMaxQuotedRequestBytes ("..."
// marks a cut).
std::string QuotedRequestUrl(std::string_view url);
