// Keeping a header's credential out of the project file. A header of a remote server
// that carries a literal credential (Authorization, Proxy-Authorization, or a
// secret-looking name) is stored as a secret of the server and written as a ${NAME}
// placeholder, which the launcher expands from the secret store. qov__add_server and the
// web app's server routes take this one path, so neither writes a credential in clear.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/model.h"
#include "mgmt/server_manager.h"

namespace qov::mgmt {

// Whether a header value is a literal credential worth keeping out of the file: an
// authorization header or a secret-looking name, with a value that is neither empty nor
// a ${NAME} reference already.
bool IsLiteralHeaderCredential(const std::string& name, const std::string& value);

// Replaces, in `headers`, every literal credential by the placeholder of a new secret
// name and returns the values to store with the write (kind "secret"). Each name is the
// header's name in upper case with every other character than A-Z, 0-9 and "_" as "_"
// (never starting with a digit), made unique against `taken`, and is appended to
// `secret_names` unless already listed there.
std::vector<SecretInput> SecureHeaderCredentials(config::TextMap& headers,
                                                 std::set<std::string> taken,
                                                 config::TextList& secret_names);

}  // namespace qov::mgmt
