// The registry's own facts about a listed version, kept in the record's `_meta`.
#include "registry/record_codec.h"
#include "registry/records.h"

namespace qov::registry {

using internal::DecodeFailure;
using internal::Decoder;
using internal::Handler;
using internal::json;
using internal::Keys;
using internal::ojson;
using internal::PutBool;
using internal::PutText;

OfficialRegistryMeta OfficialMeta(const ServerResponse& record) {
  if (record.meta.empty()) return {};
  json meta = json::parse(record.meta, nullptr, false);
  if (!meta.is_object()) return {};
  auto it = meta.find(kOfficialMetaKey);
  if (it == meta.end()) return {};
  try {
    return Decoder(Keys::kIgnoreUnknown).Official(*it);
  } catch (const DecodeFailure&) {
    return {};
  }
}

std::string NewOfficialMeta(std::string_view status, std::string_view published_at,
                            std::string_view updated_at, bool is_latest) {
  ojson official = ojson::object();
  PutText(official, "status", std::string(status));
  PutText(official, "publishedAt", std::string(published_at));
  PutText(official, "updatedAt", std::string(updated_at));
  PutBool(official, "isLatest", is_latest);
  ojson meta = ojson::object();
  meta[std::string(kOfficialMetaKey)] = std::move(official);
  return internal::Dump(meta, Handler::replace);
}

void SetOfficialMeta(ServerResponse& record, std::string_view status, std::string_view published_at,
                     std::string_view updated_at, bool is_latest) {
  record.meta = NewOfficialMeta(status, published_at, updated_at, is_latest);
}

}  // namespace qov::registry
