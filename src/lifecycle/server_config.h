// The resolved launch description of one downstream server: what a transport needs to
// start it. Built for every start from the configuration entry (and, for a catalog
// server, the catalog's launch metadata); read-only once built. The server service
// keeps its own copy for the life of the start.
#pragma once

#include <string>
#include <vector>

#include "config/model.h"

namespace qov::lifecycle {

struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> arg_input_names;  // the input behind each argument (catalog form)
  config::TextMap env;
  std::string image;
  std::vector<std::string> volumes;
  std::vector<std::string> runtime_args;             // options of the runtime command
  std::vector<std::string> runtime_arg_input_names;  // catalog form
  std::string url;
  config::TextMap headers;
  std::string transport;              // "sse", "streamable-http" or empty
  config::TextMap registry_values;    // environment values the registry fixes
  config::TextMap variable_defaults;  // catalog form
  std::vector<config::SecretSlot> secret_slots;
  std::string description;
  std::string source;  // the catalog source; empty for a server added by hand
  // Every value resolved for this start that must reach no log: the secret values and
  // the header values as expanded. Standard error and error answers are redacted with it.
  std::vector<std::string> sensitive_values;

  bool operator==(const ServerConfig&) const = default;
};

}  // namespace qov::lifecycle
