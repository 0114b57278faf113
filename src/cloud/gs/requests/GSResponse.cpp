#include "cloud/gs/requests/GSResponse.h"

#include <string>

#include "net/http/HttpIncomingMessage.h"

GSResponse::GSResponse() : CloudResponse(HttpServerResponse(200, std::string())) {}
