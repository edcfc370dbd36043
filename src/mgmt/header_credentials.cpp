/*
 * Rewrites a header map in place so that literal credentials become references.
 * SecureHeaderCredentials tests each entry with IsLiteralHeaderCredential, takes a free name from
 * headerSecretName, and moves the original value to the returned list. The set of taken names
 * grows during the loop, so two headers of one call cannot end up sharing a secret.
 */
#include "mgmt/header_credentials.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config/secret_ref.h"
#include "mgmt/secret_checks.h"

namespace qov::mgmt {

namespace {

// "X-Api-Key" gives X_API_KEY; if that is taken, X_API_KEY_2 is tried, then X_API_KEY_3, until one
// is free. An empty header name gives "_".
std::string headerSecretName(const std::string& header, const std::set<std::string>& taken) {
  std::string name;
  for (unsigned char c : header) name.push_back(std::isalnum(c) ? std::toupper(c) : '_');
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(0, "_");
  std::string candidate = name;
  for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}_{}", name, n);
  return candidate;
}

}  // namespace

bool IsLiteralHeaderCredential(const std::string& name, const std::string& value) {
  // A "${" anywhere is enough, so "Bearer ${TOKEN}" is left alone and running over already
  // rewritten headers changes nothing.
  if (value.empty() || value.find("${") != std::string::npos) return false;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "authorization" || lower == "proxy-authorization") return true;
  return !DetectSecretKeys(config::TextMap{{name, value}}).empty();
}

std::vector<SecretInput> SecureHeaderCredentials(config::TextMap& headers,
                                                 std::set<std::string> taken,
                                                 config::TextList& secret_names) {
  taken.insert(secret_names.begin(), secret_names.end());
  std::vector<SecretInput> out;
  for (auto& [name, value] : headers) {
    if (!IsLiteralHeaderCredential(name, value)) continue;
    const std::string secret = headerSecretName(name, taken);
    taken.insert(secret);
    config::SecretPath path;
    path.kind = config::kSecretKindSecret;
    path.name = secret;
    // `value` refers into `headers`, so the credential must be copied out before the next
    // statement overwrites it.
    out.push_back({path, value});
    value = "${" + secret + "}";
    if (std::find(secret_names.begin(), secret_names.end(), secret) == secret_names.end())
      secret_names.push_back(secret);
  }
  return out;
}

}  // namespace qov::mgmt
