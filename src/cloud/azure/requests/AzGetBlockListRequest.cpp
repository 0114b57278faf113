#include "cloud/azure/requests/AzGetBlockListRequest.h"

#include <memory>
#include <utility>

#include "cloud/util/CloudMetadata.h"
#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/Base64.h"
#include "util/ParseUtil.h"

AzGetBlockListRequest::AzGetBlockListRequest(std::string blobPath, AzBlockListType type)
    : AzRequest(std::move(blobPath)) {
  AddQueryParam("comp", "blocklist");
  const auto& names = AzBlockListTypes();
  const auto found = names.find(type);
  AddQueryParam("blocklisttype", found != names.end() ? found->second : std::string());
}

HttpRequest AzGetBlockListRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool AzGetBlockListRequest::ParseBlocks(rapidxml::xml_node* list, std::vector<AzBlock>& out) {
  out.clear();
  if (list == nullptr) return true;
  for (rapidxml::xml_node* block = list->first_node("Block"); block != nullptr;
       block = block->next_sibling("Block")) {
    rapidxml::xml_node* name = block->first_node("Name");
    rapidxml::xml_node* size = block->first_node("Size");
    if (name == nullptr || size == nullptr) return false;
    AzBlock entry;
    entry.block_id = DecodeBase64(std::string(name->value_view()));
    uint64_t value = 0;
    if (ParseUInt64(std::string(size->value_view()).c_str(), &value) == kParseNumberOk) {
      entry.size = value;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

bool AzGetBlockListRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzGetBlockListResponse outcome(reply);
  if (!outcome.IsError()) {
    std::string text = reply.GetBodyString();
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root = outcome.ParseRoot(*document, text, "BlockList")) {
      if (!ParseBlocks(root->first_node("CommittedBlocks"), outcome.committed) ||
          !ParseBlocks(root->first_node("UncommittedBlocks"), outcome.uncommitted)) {
        outcome.committed.clear();
        outcome.uncommitted.clear();
        outcome.FailBody("block list with a Block without Name or Size");
      }
    }
  }
  response = std::move(outcome);
  return true;
}
