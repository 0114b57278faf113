#pragma once

#include <string>
#include <string_view>

// What the HTTP client's response log shows of a reply that may come from a
// hostile or broken service: never a body whole, never a credential that the
// reply quotes back. No state: any thread.
namespace HttpLogText {

// The most bytes of an error's Code or Message that a log line quotes.
inline constexpr size_t kMaxQuotedBytes = 256;

// An XML body as its size and, for an error (status 300 and above, or an
// "<Error>" document), its Code and Message, bounded and masked; for any
// other reply the number of keys it names ("<Key>" and "<Name>" elements),
// which is what a listing page tells.
std::string XmlSummary(std::string_view body, int status);

// Every "name: value" or "name=value" in text whose name is a credential
// (the agent's sensitive keys, and the parts of a signed request that name
// or prove a key) keeps its name, its value becomes "***".
void MaskQuotedCredentials(std::string& text);

// Whether a header's value is a credential (Authorization, cookies, a session
// token, a copy source that may carry a SAS): never in a log line.
bool IsCredentialHeader(std::string_view name);

}  // namespace HttpLogText
