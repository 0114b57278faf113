#include "net/http/HttpRequest.h"

#include <utility>

void HttpOutgoingMessage::SetBody(ByteVector body, HttpContentType contentType) {
  body_ = std::move(body);
  if (contentType != HttpContentType::NONE) {
    headers.Set("Content-Type", HttpContentTypeName(contentType));
  }
}

HttpRequest::HttpRequest(HttpRequestType method, const char* url)
    : method_(method), url_(url != nullptr ? url : "") {
  if (url_.HasUserInfo()) headers.Set("Authorization", "Basic " + url_.GetEncodedUserInfo());
}

std::string HttpRequest::Serialize() const {
  std::string path = url_.PathAndQuery();
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  std::string text = HttpRequestTypeName(method_) + " " + path + " HTTP/1.1\r\n";
  if (!headers.Contains("Host")) {
    text += "Host: " + url_.GetHost();
    if (url_.HasExplicitPort()) text += ":" + std::to_string(url_.GetPort());
    text += "\r\n";
  }
  for (const auto& [name, value] : headers.Fields()) text += name + ": " + value + "\r\n";
  const bool sendsBody = method_ == HttpRequestType::POST || method_ == HttpRequestType::PUT ||
                         method_ == HttpRequestType::PATCH;
  if (!headers.Contains("Content-Length") && (sendsBody || !GetBody().empty())) {
    text += "Content-Length: " + std::to_string(GetBody().size()) + "\r\n";
  }
  text += "\r\n";
  text.append(GetBody().begin(), GetBody().end());
  return text;
}
