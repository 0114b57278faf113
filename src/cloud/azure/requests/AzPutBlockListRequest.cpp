#include "cloud/azure/requests/AzPutBlockListRequest.h"

#include <memory>
#include <utility>

#include "cloud/util/XmlWriter.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/Base64.h"

AzPutBlockListRequest::AzPutBlockListRequest(std::string blobPath,
                                             std::vector<AzBlockInfo> blockList)
    : AzRequest(std::move(blobPath)), blocks(std::move(blockList)) {
  AddQueryParam("comp", "blocklist");
}

ByteVector AzPutBlockListRequest::MakeBody(const std::vector<AzBlockInfo>& blocks) {
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = document->allocate_node(rapidxml::node_element, "BlockList");
  for (const AzBlockInfo& block : blocks) {
    const std::string id = Base64EncodeString(block.block_id);
    root->append_node(document->allocate_node(
        rapidxml::node_element, "Latest", document->pool().allocate_string(id.c_str(), id.size() + 1),
        0, id.size()));
  }
  document->append_node(root);
  ByteVector body;
  rapidxml::internal::print_node(body, document.get(), 0, 0);
  return body;
}

HttpRequest AzPutBlockListRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, MakeBody(blocks), credentials);
}

bool AzPutBlockListRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzPutBlockListResponse outcome(reply);
  if (!outcome.IsError()) {
    outcome.etag = AzResponse::ReadEtag(reply);
    outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
  }
  response = std::move(outcome);
  return true;
}
