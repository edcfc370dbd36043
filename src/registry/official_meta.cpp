// The registry's own facts about a listed version, kept in the record's `_meta`.
#include "registry/record_codec.h"
#include "registry/records.h"

namespace qov::registry {

using internal::ojson;

OfficialRegistryMeta OfficialMeta(const ServerResponse& record) {
  if (record.meta.empty()) return {};
  internal::json meta = internal::json::parse(record.meta, nullptr, false);
  if (!meta.is_object()) return {};
  auto it = meta.find(kOfficialMetaKey);
  if (it == meta.end()) return {};
  try {
    return internal::Decoder(internal::Keys::kIgnoreUnknown).Official(*it);
  } catch (const internal::DecodeFailure&) {
    return {};
  }
}

std::string NewOfficialMeta(std::string_view status, std::string_view published_at,
                            std::string_view updated_at, bool is_latest) {
  ojson official = ojson::object();
  internal::PutText(official, "status", std::string(status));
  internal::PutText(official, "publishedAt", std::string(published_at));
  internal::PutText(official, "updatedAt", std::string(updated_at));
  internal::PutBool(official, "isLatest", is_latest);
  ojson meta = ojson::object();
  meta[std::string(kOfficialMetaKey)] = std::move(official);
  return internal::Dump(meta, internal::Handler::replace);
}

void SetOfficialMeta(ServerResponse& record, std::string_view status, std::string_view published_at,
                     std::string_view updated_at, bool is_latest) {
  record.meta = NewOfficialMeta(status, published_at, updated_at, is_latest);
}

}  // namespace qov::registry
