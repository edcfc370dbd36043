// What the web API needs of the rest of the program, each view declared by the API and
// implemented over the configuration, the side index and the health registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::httpserver {

// Told after the server API removed a server from the project configuration.
class ServerRemovalNotifier {
 public:
  virtual ~ServerRemovalNotifier() = default;
  virtual void NotifyServerRemoved(std::string_view alias) = 0;
};

// Makes the configuration service reload soon (after a secret was stored or deleted).
class ConfigToucher {
 public:
  virtual ~ConfigToucher() = default;
  virtual base::Error Touch() = 0;
};

// A server's capabilities under their downstream names, each list sorted.
struct CapabilityNames {
  std::vector<std::string> tools;
  std::vector<std::string> resources;
  std::vector<std::string> resource_templates;
  std::vector<std::string> prompts;
  bool operator==(const CapabilityNames&) const = default;
};
struct CapabilityListing {
  CapabilityNames names;
  bool known = false;
};
class CapabilityLister {
 public:
  virtual ~CapabilityLister() = default;
  virtual CapabilityListing ListCapabilities(std::string_view alias) const = 0;
};

}  // namespace qov::httpserver
