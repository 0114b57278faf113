#pragma once

#include <string>

// What a gateway's description document says of its WAN connection service
// and of the device.
struct UpnpDescription {
  // A WANIPConnection (else WANPPPConnection) service of version 1 or 2.
  bool found = false;
  bool isPpp = false;
  std::string serviceVersion;
  // As the document writes it.
  std::string controlUrl;
  std::string friendlyName;
  std::string manufacturer;
  std::string modelName;
  std::string modelNumber;
};

// The first WANIPConnection service of version 1 or 2 of the document, or,
// when it has none, its first WANPPPConnection one. Each text is cut to 127
// characters.
UpnpDescription ReadUpnpDescription(const char* text);

// The absolute SOAP control URL of a service: control text starting with
// "http:" (any case) as it is, else joined to the scheme, host and explicit
// port of the description URL. The agent talks SOAP only to the host that
// served the description: false when the result names another scheme, host
// or port.
bool ResolveUpnpControlUrl(const std::string& descriptionUrl, const std::string& controlText,
                           std::string* controlUrl);
