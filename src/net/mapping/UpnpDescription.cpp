/*
 * Turns a gateway's description document into the fields the mapper needs and settles where its
 * SOAP requests may go. Reading is a small state machine driven by tag events: a start tag selects
 * a buffer, the next text fills it, and the closing service tag decides whether the gathered
 * fields are the wanted service. A full scan is made per service type, the second only when the
 * first finds nothing. The control URL found is then checked against the URL that served the
 * description.
 */
#include "net/mapping/UpnpDescription.h"

#include <strings.h>

#include <cstring>

#include "net/NetworkTables.h"
#include "net/mapping/ScanXmlTags.h"
#include "net/util/parsed_url.h"

namespace {

constexpr size_t kUpnpTextMax = 127;

// One scan of a document for one wanted service type.
class UpnpDescriptionScan final : public XmlTagEvents {
 public:
  explicit UpnpDescriptionScan(const char* wanted) : wanted_(wanted) {}

  void OnText(const char* text, size_t length) override {
    if (current_ == 0) return;
    // Only the first run of text after a recognised tag is kept, since the selection is dropped
    // right after.
    buffers_[current_].assign(text, length < kUpnpTextMax ? length : kUpnpTextMax);
    current_ = 0;
  }
  void OnStartTag(const char* name, size_t length) override {
    // Without this reset, the text of an unrecognised tag could land in the buffer of the tag
    // before it.
    current_ = 0;
    const auto is = [&](const char* tag) {
      return length == strlen(tag) && strncasecmp(name, tag, length) == 0;
    };
    if (is("urlbase")) {
      current_ = 6;
    } else if (is("friendlyname")) {
      current_ = 7;
    } else if (is("manufacturer")) {
      current_ = 8;
    } else if (is("modelname")) {
      current_ = 9;
    } else if (is("modelnumber")) {
      current_ = 10;
    } else if (found_) {
      // The service-scoped elements belong to the service found.
    } else if (is("scpdurl")) {
      current_ = 4;
    } else if (is("service")) {
      // Empties the service slots, so that a service lacking a field cannot inherit it from the
      // one before; the device texts above slot 5 stay.
      for (int i = 1; i <= 5; ++i) buffers_[i].clear();
    } else if (is("servicetype")) {
      current_ = 1;
    } else if (is("eventsuburl")) {
      current_ = 3;
    } else if (is("controlurl")) {
      current_ = 2;
    }
  }
  void OnEndTag(const char* name, size_t length) override {
    if (found_ || length != 7 || strncasecmp(name, "service", 7) != 0) return;
    const std::string& type = buffers_[1];
    const size_t prefix = strlen(wanted_);
    // A type no longer than the prefix has no version character, so the index below stays inside
    // the text.
    if (type.size() <= prefix || strncasecmp(type.c_str(), wanted_, prefix) != 0) return;
    const char version = type[prefix];
    if (version != '1' && version != '2') return;
    version_ = std::string(1, version);
    found_ = true;
  }

  // Without a match, the control URL may be left from some other service, so found must be checked
  // before it is used.
  UpnpDescription Result(bool isPpp) const {
    UpnpDescription description;
    description.found = found_;
    description.isPpp = isPpp;
    description.serviceVersion = version_;
    description.controlUrl = buffers_[2];
    description.friendlyName = buffers_[7];
    description.manufacturer = buffers_[8];
    description.modelName = buffers_[9];
    description.modelNumber = buffers_[10];
    return description;
  }

 private:
  const char* wanted_;
  int current_ = 0;
  bool found_ = false;
  std::string version_;
  std::string buffers_[11];
};

}  // namespace

UpnpDescription ReadUpnpDescription(const char* text) {
  UpnpDescriptionScan ip(kUpnpWanIpServicePrefix);
  ScanXmlTags(text, ip);
  UpnpDescription description = ip.Result(false);
  if (description.found) return description;
  UpnpDescriptionScan ppp(kUpnpWanPppServicePrefix);
  ScanXmlTags(text, ppp);
  // A document with neither service also ends here: isPpp is then true and means nothing, but the
  // device texts are filled.
  return ppp.Result(true);
}

bool ResolveUpnpControlUrl(const std::string& descriptionUrl, const std::string& controlText,
                           std::string* controlUrl) {
  const parsed_url description(descriptionUrl);
  std::string resolved;
  if (strncasecmp(controlText.c_str(), "http:", 5) == 0) {
    resolved = controlText;
  } else {
    parsed_url joined(descriptionUrl);
    joined.SetPathAndQuery(controlText);
    resolved = joined.ToString();
  }
  const parsed_url control(resolved);
  // A description served on port 5000 with an absolute control URL on port 80 is refused, and the
  // output string is left untouched.
  if (!description.IsValid() || !control.IsValid() ||
      strcasecmp(control.GetScheme().c_str(), description.GetScheme().c_str()) != 0 ||
      strcasecmp(control.GetHost().c_str(), description.GetHost().c_str()) != 0 ||
      control.GetPort() != description.GetPort()) {
    return false;
  }
  *controlUrl = std::move(resolved);
  return true;
}
