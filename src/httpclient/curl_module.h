// What the libcurl module (qov-curl.so, made of curl_round_tripper.cpp) offers the
// program: the round-tripper's constructor, through one C entry point. libcurl and what
// it brings (TLS, Kerberos, LDAP, SSH) live in the module alone, loaded by the first
// request a round-tripper sends.
#pragma once

#include <memory>

#include "httpclient/client.h"

namespace qov::httpclient {

inline constexpr char kCurlModuleName[] = "qov-curl.so";
inline constexpr char kCurlModuleEntry[] = "qov_curl_module";

struct CurlModuleApi {
  // Raised whenever this table or a type it passes changes shape.
  static constexpr int kAbi = 1;
  int abi;
  std::shared_ptr<RoundTripper> (*new_round_tripper)(CurlOptions options);
};

}  // namespace qov::httpclient
