#include "dashboard/artifact/derive_credentials.h"

#include <utility>

namespace qov::dashboard::artifact {

WithheldConfig WithholdCredentials(Config config) {
  base::WithheldText url = base::WithholdUrlCredentials(std::move(config.url), "its url",
                                                        base::CredentialMode::kPlaceholder);
  base::WithheldArgs args =
      base::WithholdArgCredentials(std::move(config.args), base::CredentialMode::kPlaceholder);
  config.url = std::move(url.text);
  config.args = std::move(args.args);
  std::vector<WithheldCredential> withheld = std::move(url.withheld);
  for (auto& w : args.withheld) withheld.push_back(std::move(w));
  return {std::move(config), std::move(withheld)};
}

WithheldUrl WithholdUrlCredentials(std::string url, std::string_view subject) {
  base::WithheldText out =
      base::WithholdUrlCredentials(std::move(url), subject, base::CredentialMode::kPlaceholder);
  return {std::move(out.text), std::move(out.withheld)};
}

}  // namespace qov::dashboard::artifact
