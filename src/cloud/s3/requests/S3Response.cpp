#include "cloud/s3/requests/S3Response.h"


#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"

S3Response::S3Response() : CloudResponse(HttpServerResponse(200, std::string())) {}
