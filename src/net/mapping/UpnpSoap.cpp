/*
 * Writes the SOAP requests for the port mapping actions and reads the answers. A request is a POST
 * whose header and body both name the action and the service type, built by the same helpers so
 * that they agree. An answer goes through one tag scan that fills a reply struct, where the error
 * code tells whether the other values can be relied on. Nothing is kept between calls.
 */
#include "net/mapping/UpnpSoap.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "net/NetworkTables.h"
#include "net/http/HttpRequest.h"
#include "net/mapping/ScanXmlTags.h"
#include "util/IpAddressParse.h"

namespace {

const char* UpnpActionName(UpnpAction action) {
  switch (action) {
    case UpnpAction::kAddPortMapping: return "AddPortMapping";
    case UpnpAction::kDeletePortMapping: return "DeletePortMapping";
    case UpnpAction::kGetGenericPortMappingEntry: return "GetGenericPortMappingEntry";
    case UpnpAction::kGetExternalIPAddress: return "GetExternalIPAddress";
  }
  return "";
}

std::string UpnpServiceType(const UpnpService& service) {
  // The version follows the prefix directly, the same layout the description scan matches.
  return std::string(service.isPpp ? kUpnpWanPppServicePrefix : kUpnpWanIpServicePrefix) +
         service.version;
}

// Takes host order, highest byte first: 0x0A000005 gives 10, 0, 0 and 5 joined by dots.
std::string UpnpDottedIPv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Remembers the last start tag and files the text that follows under it. Values start from the
// struct's defaults, so an element the answer omits leaves its default in place.
class UpnpReplyScan final : public XmlTagEvents {
 public:
  enum Element { kNone, kErrorCode, kProtocol, kExternalPort, kInternalPort, kClient, kAddress };

  void OnStartTag(const char* name, size_t length) override {
    const auto is = [&](const char* tag) {
      return length == strlen(tag) && strncasecmp(name, tag, length) == 0;
    };
    // The whole name must match, in any case. Any other tag selects kNone, and its text is
    // dropped.
    current_ = is("errorcode")              ? kErrorCode
               : is("NewProtocol")          ? kProtocol
               : is("NewExternalPort")      ? kExternalPort
               : is("NewInternalPort")      ? kInternalPort
               : is("NewInternalClient")    ? kClient
               : is("NewExternalIPAddress") ? kAddress
                                            : kNone;
  }
  void OnEndTag(const char* name, size_t length) override {
    current_ = kNone;
    // The namespace prefix is the gateway's choice, so only the ending is compared; the length
    // test keeps the pointer inside the name. "s:Body" has 6 characters, so the comparison starts
    // at offset 1. A fault code such as 718 was read before this tag and must survive it, hence
    // only -1 becomes 0. An answer cut off before this tag and without a code stays at -1.
    if (length > 4 && strncasecmp(name + length - 5, ":body", 5) == 0 && reply.errorCode == -1) {
      reply.errorCode = 0;
    }
  }
  void OnText(const char* text, size_t length) override {
    // The text comes with a length, while atoi needs a terminated string, so a copy is made.
    const std::string value(text, length);
    switch (current_) {
      case kErrorCode: reply.errorCode = atoi(value.c_str()); break;
      case kExternalPort: reply.externalPort = static_cast<uint16_t>(atoi(value.c_str())); break;
      case kInternalPort: reply.internalPort = static_cast<uint16_t>(atoi(value.c_str())); break;
      // Anything but TCP reads as false, which stands for UDP.
      case kProtocol: reply.tcp = length == 3 && strncasecmp(text, "tcp", 3) == 0; break;
      case kClient:
        // An overlong client text is not parsed and leaves the client at 0.
        if (length <= 29) reply.client = ParseIPv4(length, text);
        break;
      case kAddress:
        if (length <= 29) {
          bool ok = false;
          const uint32_t address = ParseIPv4(length, text, &ok);
          // Set even when the parse fails, so a caller can tell an unusable address from an answer
          // that had none.
          reply.hasExternalAddress = true;
          reply.externalAddress = ok ? address : 0;
          // The text is kept only with a nonzero address, so the two fields are filled or empty
          // together.
          reply.externalAddressText = reply.externalAddress != 0 ? value : std::string();
        }
        break;
      case kNone: break;
    }
  }

  UpnpSoapReply reply;

 private:
  Element current_ = kNone;
};

}  // namespace

std::string UpnpSoapBody(UpnpAction action, const UpnpService& service,
                         const UpnpActionValues& values) {
  const std::string name = UpnpActionName(action);
  const std::string protocol = values.tcp ? "TCP" : "UDP";
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:" +
      name + " xmlns:u=\"" + UpnpServiceType(service) + "\">\r\n";
  switch (action) {
    case UpnpAction::kAddPortMapping:
      // The empty remote host admits any sender, and a lease of 0 asks a version 1 service for a
      // mapping that does not expire, so it stays until deleted. The protocol also goes into the
      // description, which tells the TCP and UDP entries of one port apart in the gateway's table.
      body += "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
              std::to_string(values.externalPort) + "</NewExternalPort><NewProtocol>" + protocol +
              "</NewProtocol><NewInternalPort>" + std::to_string(values.internalPort) +
              "</NewInternalPort><NewInternalClient>" + UpnpDottedIPv4(values.internalClient) +
              "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Quorvex "
              "Marlund Agent (" +
              protocol + ")</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
      break;
    case UpnpAction::kDeletePortMapping:
      // A mapping is identified by remote host, external port and protocol, so these must equal
      // what AddPortMapping sent; the internal side is not needed.
      body += "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
              std::to_string(values.externalPort) + "</NewExternalPort><NewProtocol>" + protocol +
              "</NewProtocol>";
      break;
    case UpnpAction::kGetGenericPortMappingEntry:
      body += "<NewPortMappingIndex>" + std::to_string(values.index) + "</NewPortMappingIndex>";
      break;
    case UpnpAction::kGetExternalIPAddress:
      // This action takes no arguments, so its element stays empty.
      break;
  }
  return body + "</u:" + name + ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

std::unique_ptr<HttpRequest> MakeUpnpSoapRequest(UpnpAction action, const UpnpService& service,
                                                 const UpnpActionValues& values) {
  // The control URL is used as given, so it must already be absolute.
  auto request = std::make_unique<HttpRequest>(HttpRequestType::POST, service.controlUrl.c_str());
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap in the
  // inlined copy of a "text" + std::string chain.
  std::string soapAction(1, '"');
  // SOAP 1.1 over HTTP wants this value in double quotes: the service type, a hash sign, then the
  // action name.
  soapAction.append(UpnpServiceType(service)).append(1, '#').append(UpnpActionName(action));
  soapAction.append(1, '"');
  request->headers.Set("SOAPACTION", soapAction);
  request->headers.Set("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  const std::string body = UpnpSoapBody(action, service, values);
  // Type 0: SOAP's own content type stays the only one.
  request->SetBody(ByteVector(body.data(), body.size()), HttpContentType::NONE);
  return request;
}

// Check errorCode first: a body without any recognised tag returns the defaults, with -1.
UpnpSoapReply ReadUpnpSoapReply(const char* body) {
  UpnpReplyScan scan;
  ScanXmlTags(body, scan);
  return scan.reply;
}

// Never returns null. The default text also covers -1 and 0, so success has to be tested before
// asking for a text.
const char* UpnpErrorText(int32_t code) {
  switch (code) {
    case 402: return "Invalid Arguments";
    case 501: return "Action Failed";
    case 714: return "The specified value does not exist in the array";
    case 715: return "The source IP address cannot be wild-carded";
    case 716: return "The external port cannot be wild-carded";
    case 718:
      return "The port mapping entry specified conflicts with a mapping assigned previously to "
             "another client";
    case 724: return "Internal and External port values must be the same";
    case 725: return "The NAT implementation only supports permanent lease times on port mappings";
    case 726: return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
    case 727: return "ExternalPort must be a wildcard and cannot be a specific port ";
    default: return "Unknown result code (UPnP protocol violation?)";
  }
}
