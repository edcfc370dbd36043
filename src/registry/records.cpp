// Registry answers and `server.json` files, read and written.
#include "registry/records.h"

#include "base/json.h"
#include "registry/record_codec.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Result;
using internal::DecodeFailure;
using internal::Decoder;
using internal::Handler;
using internal::json;
using internal::Keys;

// Decoding failures, thrown from any depth, become an ordinary error here. A null document gives
// an empty page, as does a missing "servers" member.
Result<ListResponse> ParseListResponse(std::string_view text) {
  Result<json> doc = internal::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  ListResponse page;
  try {
    Decoder d(Keys::kIgnoreUnknown);
    if (d.Object(*doc, "", {})) {
      page.servers = d.Servers(*doc, "");
      if (const json* m = Decoder::Member(*doc, "metadata"); m && d.Object(*m, "metadata", {})) {
        Decoder::Text(*m, "nextCursor", "metadata", page.metadata.next_cursor);
        Decoder::Integer(*m, "count", "metadata", page.metadata.count);
      }
    }
  } catch (const DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  // Must follow the decoding, because it fills existing records by position and adds none.
  internal::FillRawMetas(text, page.servers);
  return page;
}

Result<ServerJSON> ParseServerJSON(std::string_view text) {
  Result<json> doc = internal::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  ServerJSON server;
  try {
    // A null document is accepted and gives a default record.
    server = Decoder(Keys::kIgnoreUnknown).Server(*doc, "");
  } catch (const DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  // Covers the top-level `_meta` of a single server, which has no enclosing array for FillRawMetas
  // to walk.
  if (auto meta = base::json::Member(internal::WithoutByteOrderMark(text), "_meta"))
    server.meta = *meta;
  return server;
}

std::string EncodeServerJSON(const ServerJSON& server) {
  // Invalid UTF-8 in the fields is written as the replacement character instead of making the dump
  // throw.
  return internal::EncodeServerJSON(server, Handler::replace);
}

std::string EncodeServerResponse(const ServerResponse& record) {
  return internal::EncodeServerResponse(record, Handler::replace);
}

}  // namespace qov::registry
