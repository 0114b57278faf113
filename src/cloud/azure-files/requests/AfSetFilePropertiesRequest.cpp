/*
 * Builds a single PUT whose headers carry every change, so the body stays empty. The constructor
 * fixes the query and headers, MakeHttpRequest adds the credentials, and ProcessResponse stores
 * the reply in result, where the caller finds success or failure.
 */
#include "cloud/azure-files/requests/AfSetFilePropertiesRequest.h"

#include "net/http/HttpIncomingMessage.h"

AfSetFilePropertiesRequest::AfSetFilePropertiesRequest(std::string objectPath, int32_t kind,
                                                       uint64_t size, int64_t lastWriteTime,
                                                       int64_t creationTime, uint32_t attributes)
    : AfRequest(std::move(objectPath)) {
  const bool folder = kind == 2;
  AddQueryParam("comp", "properties");
  if (folder) {
    AddQueryParam("restype", "directory");
  } else if (size != kKeepSize) {
    // Sent for size 0 too, which makes the file empty; just UINT64_MAX (kKeepSize) leaves the
    // header out and the length as it is.
    SetHeader("x-ms-content-length", size);
  }
  if (lastWriteTime == -1) {
    SetHeader("x-ms-file-last-write-time", "preserve");
  } else {
    SetTimeHeader("x-ms-file-last-write-time", lastWriteTime);
  }
  if (creationTime == -1) {
    SetHeader("x-ms-file-creation-time", "preserve");
  } else {
    SetTimeHeader("x-ms-file-creation-time", creationTime);
  }
  SetHeader("x-ms-file-permission", "preserve");
  // The folder flag goes along so that new attributes for a directory still name it as one.
  SetHeader("x-ms-file-attributes", attributes == AfFileWire::kKeepAttributes
                                        ? std::string("preserve")
                                        : AfFileWire::AttributesText(attributes, folder));
}

HttpRequest AfSetFilePropertiesRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AfSetFilePropertiesRequest::ProcessResponse(const HttpServerResponse& response) {
  result = AfSetFilePropertiesResponse(response);
  return true;
}
