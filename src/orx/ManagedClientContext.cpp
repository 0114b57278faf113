#include "orx/ManagedClientContext.h"

#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

// The any-address of the family the process uses first: IPv6 unless it is
// turned off.
ManagedClientContext::ManagedClientContext()
    : lastServerAddr(SockAddr::Any(!CoreSettings().net_disable_ipv6.load())) {}

void ManagedClientContext::Load(const BencodedDict& context) {
  addresses.Load(context);
  policyId = context.GetInt64("policy_id", 0);
  if (const BencEntity* token = context.Find("client_token");
      token != nullptr && token->IsString()) {
    clientToken.AssignStored(token->GetStringView());
  } else {
    clientToken = Secrets::String();
  }
  lastSeen = context.GetInt64("last_seen", 0);
  if (const BencEntity* address = context.Find("last_server_addr");
      address != nullptr && address->IsString()) {
    const std::string_view bytes = address->GetStringView();
    bool ok = false;
    const SockAddr parsed =
        SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &ok);
    if (ok && !bytes.empty()) lastServerAddr = parsed;
  }
  if (const BencEntity* stored = context.Find("policy"); stored != nullptr && stored->IsDict()) {
    policy = *stored;
  }
  if (const BencEntity* pin = context.Find("fingerprint");
      pin != nullptr && pin->IsString() && !pin->GetStringView().empty()) {
    const std::string_view bytes = pin->GetStringView();
    fingerprint = std::make_shared<const ByteVector>(bytes.data(), bytes.size());
  }
  if (const BencEntity* paths = context.Find("custom_paths"); paths != nullptr && paths->IsList()) {
    for (const BencEntity& element : paths->GetVectorUnchecked()) {
      if (!element.IsDict()) {
        ASSERT_FAILED();
        continue;
      }
      const BencodedDict& entry = element.AsDict();
      CustomPathEntry path;
      path.activeTime = entry.GetInt64("active_time", 0);
      path.transferId = entry.GetInt64("tid", 0);
      path.path = entry.GetString("path");
      customPaths.emplace(static_cast<uint64_t>(entry.GetInt64("jid", 0)), std::move(path));
    }
  }
}

void ManagedClientContext::Save(BencStreamWriter& writer) const {
  addresses.Save(writer);
  writer.AddString("policy_id").AddInt64(policyId);
  const std::string token = clientToken.ToStored();
  writer.AddString("client_token").AddBytes(token.data(), static_cast<int32_t>(token.size()));
  writer.AddString("policy").AddEntity(policy);
  writer.AddString("last_server_addr").AddAddress(lastServerAddr);
  writer.AddString("last_seen").AddInt64(lastSeen);
  if (fingerprint && !fingerprint->empty()) {
    writer.AddString("fingerprint").AddByteVector(*fingerprint);
  }
  if (!customPaths.empty()) {
    writer.AddString("custom_paths").AddToken(BencStreamWriter::kListStart);
    for (const auto& [jobId, entry] : customPaths) {
      writer.AddToken(BencStreamWriter::kDictStart);
      writer.AddString("jid").AddUInt64(jobId);
      writer.AddString("path").AddBytes(entry.path.data(), static_cast<int32_t>(entry.path.size()));
      writer.AddString("tid").AddInt64(entry.transferId);
      writer.AddString("active_time").AddInt64(entry.activeTime);
      writer.AddToken(BencStreamWriter::kDictEnd);
    }
    writer.AddToken(BencStreamWriter::kListEnd);
  }
}

void ManagedClientContext::ForgetCustomPath(int64_t transferId) {
  for (auto it = customPaths.begin(); it != customPaths.end(); ++it) {
    if (it->second.transferId == transferId) {
      customPaths.erase(it);
      return;
    }
  }
}
