// NewCurlRoundTripper in the program: a round-tripper that opens the libcurl module and
// makes the real one on its first request, so that a run that sends none loads no libcurl.
#include <mutex>

#include "base/module.h"
#include "httpclient/client.h"
#include "httpclient/curl_module.h"

namespace qov::httpclient {
namespace {

const base::Result<const CurlModuleApi*>& curlModule() {
  static const base::Result<const CurlModuleApi*> api =
      base::LoadModuleApi<CurlModuleApi>(kCurlModuleName, kCurlModuleEntry);
  return api;
}

class LazyCurlRoundTripper final : public RoundTripper {
 public:
  explicit LazyCurlRoundTripper(CurlOptions options) : options_(options) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override {
    std::call_once(made_, [this] {
      const base::Result<const CurlModuleApi*>& api = curlModule();
      if (api)
        curl_ = (*api)->new_round_tripper(options_);
      else
        load_error_ = api.error();
    });
    if (!curl_) return base::Fail(RequestFailed(request, load_error_));
    return curl_->RoundTrip(ctx, std::move(request));
  }

 private:
  const CurlOptions options_;
  std::once_flag made_;
  // Both written once under made_, read only after it.
  std::shared_ptr<RoundTripper> curl_;
  base::Error load_error_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewCurlRoundTripper(CurlOptions options) {
  return std::make_shared<LazyCurlRoundTripper>(options);
}

}  // namespace qov::httpclient
