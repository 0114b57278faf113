#include "cloud/azure/requests/AzListBlobsRequest.h"

#include <memory>
#include <utility>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"
#include "util/string/Utf8.h"

namespace {

constexpr const char* kIncludeTokens[] = {"copy", "metadata", "deleted", "uncommittedblobs",
                                          "snapshots"};

}  // namespace

AzListBlobsRequest::AzListBlobsRequest(const std::string& prefix, int32_t maxResults,
                                       const std::string& delimiterText, const std::string& marker,
                                       int32_t include)
    : AzRequest(std::string()),
      max_results(maxResults),
      delimiter(delimiterText),
      prefix_(prefix),
      startMarker_(marker),
      pages_("Azure Blob", prefix, false, marker) {
  // Listings are many and large: the HTTP client's own switch still logs them.
  log_exchange = false;
  if (max_results != -1 && (max_results < 1 || max_results > 1000)) ASSERT_FATAL();
  if (max_results >= 1 && max_results <= 999) {
    AddQueryParam("maxresults", std::to_string(max_results));
  }
  AddQueryParam("prefix", ToUtf8String(prefix));
  if (!delimiter.empty()) AddQueryParam("delimiter", ToUtf8String(delimiter));
  if (!marker.empty()) AddQueryParam("marker", marker);
  if (include != 0) {
    std::string tokens;
    for (size_t bit = 0; bit < std::size(kIncludeTokens); ++bit) {
      if ((include & (1 << bit)) != 0) tokens += std::string(",") + kIncludeTokens[bit];
    }
    AddQueryParam("include", TrimLeft(tokens, ","));
  }
  AddQueryParam("restype", "container");
  AddQueryParam("comp", "list");
}

HttpRequest AzListBlobsRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

void AzListBlobsRequest::FailPage(const std::string& message) {
  // Entries of earlier pages go too: a listing is whole or failed.
  AzListBlobsResponse failed;
  failed.error = response.error;
  failed.FailBody(message);
  response = std::move(failed);
}

bool AzListBlobsRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzListBlobsResponse page(reply);
  if (page.IsError()) {
    response = std::move(page);
    return true;
  }
  response.error = page.error;
  std::string text = reply.GetBodyString();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = page.ParseRoot(*document, text, "EnumerationResults");
  if (root == nullptr) {
    response = std::move(page);
    return true;
  }
  const std::string next = AzResponse::ChildText(root, "NextMarker");
  const size_t pageStart = response.blobs.size();
  if (rapidxml::xml_node* blobs = root->first_node("Blobs")) {
    for (rapidxml::xml_node* item = blobs->first_node("Blob"); item != nullptr;
         item = item->next_sibling("Blob")) {
      rapidxml::xml_node* name = item->first_node("Name");
      rapidxml::xml_node* properties = item->first_node("Properties");
      if (name == nullptr || properties == nullptr) {
        FailPage("listing with a Blob without Name or Properties");
        return true;
      }
      AzBlobInfo entry;
      entry.name = name->value_view();
      entry.etag = Trim(AzResponse::ChildText(properties, "Etag"), "\"");
      entry.last_modified =
          AzResponse::ReadTime(AzResponse::ChildText(properties, "Last-Modified"));
      uint64_t size = 0;
      if (ParseUInt64(AzResponse::ChildText(properties, "Content-Length").c_str(), &size) ==
          kParseNumberOk) {
        entry.size = size;
      }
      if (rapidxml::xml_node* metadata = item->first_node("Metadata")) {
        auto pairs = std::make_shared<AzMetadataPairs>();
        for (rapidxml::xml_node* pair = metadata->first_node(); pair != nullptr;
             pair = pair->next_sibling()) {
          if (pair->type() != rapidxml::node_element) continue;
          pairs->emplace_back(std::string(pair->name_view()), std::string(pair->value_view()));
        }
        entry.metadata = std::move(pairs);
      }
      response.blobs.push_back(std::move(entry));
    }
    for (rapidxml::xml_node* item = blobs->first_node("BlobPrefix"); item != nullptr;
         item = item->next_sibling("BlobPrefix")) {
      rapidxml::xml_node* name = item->first_node("Name");
      if (name == nullptr) {
        FailPage("listing with a BlobPrefix without Name");
        return true;
      }
      AzBlobInfo entry;
      entry.is_prefix = true;
      entry.name = name->value_view();
      if (entry.name.size() >= delimiter.size() &&
          entry.name.compare(entry.name.size() - delimiter.size(), delimiter.size(), delimiter) ==
              0) {
        entry.name.resize(entry.name.size() - delimiter.size());
      }
      response.blobs.push_back(std::move(entry));
    }
  }
  if (max_results == -1) {
    for (size_t i = pageStart; i < response.blobs.size(); ++i) pages_.Key(response.blobs[i].name);
    if (!pages_.EndPage(next)) {
      AzListBlobsResponse failed;
      failed.error = pages_.GetError();
      response = std::move(failed);
      return true;
    }
  }
  if (next.empty()) return true;
  response.next_marker = next;
  if (max_results != -1) return true;
  // The base sends the name once, with the latest value.
  AddQueryParam("marker", next);
  return false;
}

void AzListBlobsRequest::Reset() {
  response = AzListBlobsResponse();
  RemoveQueryParam("marker");
  // The query keeps its order: the marker goes back where it was built.
  if (!startMarker_.empty()) {
    auto position = query.begin();
    while (position != query.end() && position->first != "include" &&
           position->first != "restype") {
      ++position;
    }
    query.insert(position, {"marker", startMarker_});
  }
  pages_ = CloudEnumeration("Azure Blob", prefix_, false, startMarker_);
}
