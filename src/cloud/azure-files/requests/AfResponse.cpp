#include "cloud/azure-files/requests/AfResponse.h"

#include <string>

#include "net/http/HttpIncomingMessage.h"

AfResponse::AfResponse() : CloudResponse(HttpServerResponse(200, std::string())) {}
