// The texts the UPnP client reads and writes: the tag scanner, a gateway's
// description, the control URL it names, the SOAP requests and answers.
#include <gtest/gtest.h>

#include <strings.h>

#include <string>

#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "net/mapping/ScanXmlTags.h"
#include "net/mapping/UpnpDescription.h"
#include "net/mapping/UpnpSoap.h"

namespace {

class UpnpTextRecorder final : public XmlTagEvents {
 public:
  void OnText(const char* text, size_t length) override { Add("text " + std::string(text, length)); }
  void OnStartTag(const char* name, size_t length) override {
    Add("start " + std::string(name, length));
  }
  void OnEndTag(const char* name, size_t length) override {
    Add("end " + std::string(name, length));
  }
  std::string events;

 private:
  void Add(const std::string& event) { events += (events.empty() ? "" : "|") + event; }
};

TEST(UpnpTextTest, TheScannerReportsTextStartAndEndTagsAsWritten) {
  const struct {
    const char* text;
    const char* events;
  } kCases[] = {
      {"a<b>c</b>", "text a|start b|text c|end b"},
      {"<?xml version=\"1.0\"?><r/>", "start ?xml|start r/"},
      {"<service attr=\"x\">t</service >", "start service|text t|end service"},
      {"<>x<", "start |text x|start "},
      {"</>", "end "},
      {"<unclosed", "start unclosed"},
      {"", ""},
  };
  for (const auto& each : kCases) {
    UpnpTextRecorder recorder;
    ScanXmlTags(each.text, recorder);
    EXPECT_EQ(recorder.events, each.events) << each.text;
  }
}

std::string UpnpTextService(const char* type, const char* control) {
  return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

TEST(UpnpTextTest, ADescriptionGivesTheFirstWanServiceOfVersionOneOrTwo) {
  const std::string names =
      "<friendlyName>" + std::string(200, 'F') +
      "</friendlyName><manufacturer>Maker</manufacturer><modelName>Box</modelName>"
      "<modelNumber>7</modelNumber>";
  const struct {
    const char* name;
    std::string document;
    bool found;
    bool ppp;
    const char* version;
    const char* control;
  } kCases[] = {
      {"version 3 first, then 1",
       names + UpnpTextService("urn:schemas-upnp-org:service:WANIPConnection:3", "/three") +
           UpnpTextService("urn:schemas-upnp-org:service:WANIPConnection:1", "/one") +
           UpnpTextService("urn:schemas-upnp-org:service:WANIPConnection:2", "/two"),
       true, false, "1", "/one"},
      {"PPP only",
       UpnpTextService("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") + names, true,
       true, "1", "/ppp"},
      {"IP is taken before PPP",
       UpnpTextService("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
           UpnpTextService("URN:schemas-upnp-org:service:WANIPConnection:2", "/ip"),
       true, false, "2", "/ip"},
      {"the bare prefix",
       UpnpTextService("urn:schemas-upnp-org:service:WANIPConnection:", "/bare") + names, false,
       true, "", ""},
      {"no WAN service",
       UpnpTextService("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), false, true, "",
       ""},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.name);
    const UpnpDescription description = ReadUpnpDescription(each.document.c_str());
    EXPECT_EQ(description.found, each.found);
    EXPECT_EQ(description.isPpp, each.ppp);
    EXPECT_EQ(description.serviceVersion, each.version);
    if (each.found) {
      EXPECT_EQ(description.controlUrl, each.control);
    }
  }
  const UpnpDescription named = ReadUpnpDescription(kCases[0].document.c_str());
  EXPECT_EQ(named.friendlyName, std::string(127, 'F'));
  EXPECT_EQ(named.manufacturer, "Maker");
  EXPECT_EQ(named.modelName, "Box");
  EXPECT_EQ(named.modelNumber, "7");
}

TEST(UpnpTextTest, AControlUrlIsTakenOnlyOnTheHostThatServedTheDescription) {
  const std::string description = "http://192.168.200.1:5000/rootDesc.xml";
  const struct {
    const char* control;
    const char* resolved;  // null: refused
  } kCases[] = {
      {"HTTP://192.168.200.1:5000/ctl/IPConn", "HTTP://192.168.200.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "http://192.168.200.1:5000/ctl/IPConn"},
      {"/ctl?x=1", "http://192.168.200.1:5000/ctl?x=1"},
      // Elsewhere: another host, port or scheme gets no SOAP.
      {"http://10.0.0.1:5000/ctl", nullptr},
      {"http://127.0.0.1:5000/ctl", nullptr},
      {"http://192.168.200.1:6000/ctl", nullptr},
      {"https://192.168.200.1:5000/ctl", nullptr},
      // Written after the port with nothing between: no URL of that host.
      {"ctl/IPConn", nullptr},
  };
  for (const auto& each : kCases) {
    std::string resolved = "unset";
    const bool taken = ResolveUpnpControlUrl(description, each.control, &resolved);
    if (each.resolved == nullptr) {
      EXPECT_FALSE(taken) << each.control << " -> " << resolved;
    } else {
      EXPECT_TRUE(taken) << each.control;
      EXPECT_EQ(resolved, each.resolved);
    }
  }
}

TEST(UpnpTextTest, ASoapRequestNamesItsActionOnceWithOneContentType) {
  UpnpService service;
  service.version = "1";
  service.controlUrl = "http://192.168.200.1:5000/ctl/IPConn";
  UpnpActionValues values;
  values.externalPort = 40000;
  values.internalPort = 40001;
  values.internalClient = 0xC0A8C80A;
  std::unique_ptr<HttpRequest> request =
      MakeUpnpSoapRequest(UpnpAction::kAddPortMapping, service, values);
  std::string text = HttpClientConnection::BuildRequestHead(*request, false, "");
  text.append(request->GetBody().begin(), request->GetBody().end());
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "POST /ctl/IPConn HTTP/1.1");
  EXPECT_NE(text.find("\r\nSOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#"
                      "AddPortMapping\"\r\n"),
            std::string::npos)
      << text;
  size_t types = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) {
    if (strncasecmp(text.c_str() + at + 2, "content-type:", 13) == 0) ++types;
  }
  EXPECT_EQ(types, 1u) << text;
  EXPECT_NE(text.find("\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  const std::string body = UpnpSoapBody(UpnpAction::kAddPortMapping, service, values);
  EXPECT_EQ(text.substr(text.size() - body.size()), body);
  EXPECT_EQ(body,
            "<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>"
            "TCP</NewProtocol><NewInternalPort>40001</NewInternalPort><NewInternalClient>"
            "192.168.200.10</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>Quorvex Marlund Agent (TCP)</NewPortMappingDescription>"
            "<NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>\r\n</s:Body>\r\n"
            "</s:Envelope>\r\n");
  // The other actions' arguments, and the PPP service's type.
  service.isPpp = true;
  values.tcp = false;
  values.index = 3;
  EXPECT_NE(UpnpSoapBody(UpnpAction::kDeletePortMapping, service, values)
                .find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:"
                      "WANPPPConnection:1\">\r\n<NewRemoteHost></NewRemoteHost><NewExternalPort>"
                      "40000</NewExternalPort><NewProtocol>UDP</NewProtocol></u:"),
            std::string::npos);
  EXPECT_NE(UpnpSoapBody(UpnpAction::kGetGenericPortMappingEntry, service, values)
                .find("<NewPortMappingIndex>3</NewPortMappingIndex></u:"),
            std::string::npos);
  EXPECT_NE(UpnpSoapBody(UpnpAction::kGetExternalIPAddress, service, values)
                .find("WANPPPConnection:1\">\r\n</u:GetExternalIPAddress>"),
            std::string::npos);
}

std::string UpnpTextEnvelope(const std::string& inner, const char* body = "s:Body") {
  return std::string("<?xml version=\"1.0\"?><s:Envelope><") + body + ">" + inner + "</" + body +
         "></s:Envelope>";
}

TEST(UpnpTextTest, SoapAnswersGiveTheirCodeValuesAndExternalAddress) {
  const struct {
    const char* name;
    std::string body;
    int32_t code;
    uint32_t client;
    uint16_t external;
    uint16_t internal;
    bool tcp;
    bool hasAddress;
    uint32_t address;
    const char* addressText;
  } kCases[] = {
      {"an entry",
       UpnpTextEnvelope("<u:R><NewExternalPort>40000</NewExternalPort><NewInternalPort>40001"
                        "</NewInternalPort><NewProtocol>tCp</NewProtocol><NewInternalClient>"
                        "192.168.200.20</NewInternalClient></u:R>"),
       0, 0xC0A8C814, 40000, 40001, true, false, 0, ""},
      {"a fault",
       UpnpTextEnvelope("<s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError>"
                        "</detail></s:Fault>"),
       718, 0, 0, 0, false, false, 0, ""},
      {"a Body without prefix is no SOAP",
       UpnpTextEnvelope("<NewExternalPort>1</NewExternalPort>", "Body"), -1, 0, 1, 0, false,
       false, 0, ""},
      {"nothing", "<html>gateway</html>", -1, 0, 0, 0, false, false, 0, ""},
      {"the external address",
       UpnpTextEnvelope("<NewExternalIPAddress>11.22.33.1</NewExternalIPAddress>"), 0, 0, 0, 0,
       false, true, 0x0B162101, "11.22.33.1"},
      {"0.0.0.0 is none", UpnpTextEnvelope("<NewExternalIPAddress>0.0.0.0</NewExternalIPAddress>"),
       0, 0, 0, 0, false, true, 0, ""},
      {"no dotted quad is none",
       UpnpTextEnvelope("<NewExternalIPAddress>gateway</NewExternalIPAddress>"), 0, 0, 0, 0, false,
       true, 0, ""},
      {"a 30-character address text is not read",
       UpnpTextEnvelope("<NewExternalIPAddress>" + std::string(30, '1') + "</NewExternalIPAddress>"),
       0, 0, 0, 0, false, false, 0, ""},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.name);
    const UpnpSoapReply reply = ReadUpnpSoapReply(each.body.c_str());
    EXPECT_EQ(reply.errorCode, each.code);
    EXPECT_EQ(reply.client, each.client);
    EXPECT_EQ(reply.externalPort, each.external);
    EXPECT_EQ(reply.internalPort, each.internal);
    EXPECT_EQ(reply.tcp, each.tcp);
    EXPECT_EQ(reply.hasExternalAddress, each.hasAddress);
    EXPECT_EQ(reply.externalAddress, each.address);
    EXPECT_EQ(reply.externalAddressText, each.addressText);
  }
  EXPECT_STREQ(UpnpErrorText(501), "Action Failed");
  EXPECT_STREQ(UpnpErrorText(727), "ExternalPort must be a wildcard and cannot be a specific port ");
  EXPECT_STREQ(UpnpErrorText(713), "Unknown result code (UPnP protocol violation?)");
}

}  // namespace
