#pragma once

#include <cstdint>
#include <memory>
#include <string>

class HttpRequest;

// The SOAP actions of the WAN connection service, by their number.
enum class UpnpAction : int {
  kAddPortMapping = 1,
  kDeletePortMapping = 2,
  kGetGenericPortMappingEntry = 3,
  kGetExternalIPAddress = 4,
};

// The service a gateway's description named.
struct UpnpService {
  bool isPpp = false;
  // "1" or "2".
  std::string version;
  std::string controlUrl;
};

// The values of one action: the mapping asked (AddPortMapping), the port
// deleted (DeletePortMapping), the index (GetGenericPortMappingEntry).
struct UpnpActionValues {
  uint16_t externalPort = 0;
  uint16_t internalPort = 0;
  // Host order.
  uint32_t internalClient = 0;
  bool tcp = true;
  int32_t index = 0;
};

// What a SOAP answer said. errorCode: -1 without a closing SOAP Body tag (no
// SOAP at all), 0 for success, else the fault's code.
struct UpnpSoapReply {
  int32_t errorCode = -1;
  uint32_t client = 0;
  uint16_t externalPort = 0;
  uint16_t internalPort = 0;
  bool tcp = false;
  // Set when the answer held a NewExternalIPAddress of at most 29
  // characters: the address (0 when it is no dotted quad) and its text.
  bool hasExternalAddress = false;
  uint32_t externalAddress = 0;
  std::string externalAddressText;
};

// The envelope of one action, as text.
std::string UpnpSoapBody(UpnpAction action, const UpnpService& service,
                         const UpnpActionValues& values);
// The POST of the action to the service's control URL: "SOAPACTION" and one
// "CONTENT-TYPE" of text/xml.
std::unique_ptr<HttpRequest> MakeUpnpSoapRequest(UpnpAction action, const UpnpService& service,
                                                 const UpnpActionValues& values);
UpnpSoapReply ReadUpnpSoapReply(const char* body);
// The text of a UPnP error code.
const char* UpnpErrorText(int32_t code);
