// The Secret Service client's D-Bus half: built into the keyring module (qov-keyring.so),
// so that sdbus-c++ and libsystemd are loaded by the first keyring operation, not by
// every start of the program.
#include "secrets/secret_service.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <sdbus-c++/sdbus-c++.h>

#include "secrets/keyring_module.h"

namespace qov::secrets {

using base::Error;

namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kServiceIface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionIface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemIface[] = "org.freedesktop.Secret.Item";
constexpr char kPromptIface[] = "org.freedesktop.Secret.Prompt";
constexpr char kSessionIface[] = "org.freedesktop.Secret.Session";
constexpr char kContentType[] = "text/plain; charset=utf8";
constexpr char kNoPrompt[] = "/";

// (session, parameters, value, content type)
using Secret =
    sdbus::Struct<sdbus::ObjectPath, std::vector<uint8_t>, std::vector<uint8_t>, std::string>;
using Attributes = std::map<std::string, std::string>;

// A failure of ours inside an operation; never leaves this file.
struct Failure {
  Error err;
};

// One operation's connection to the Secret Service.
class Conversation {
 public:
  explicit Conversation(const SecretServiceOptions& options) : options_(options) {
    try {
      conn_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
      throw Failure{Error::New(fmt::format("connecting to the session bus: {}", e.getMessage()))};
    }
    conn_->setMethodCallTimeout(
        static_cast<uint64_t>(std::chrono::microseconds(options_.call_timeout).count()));
    service_ = sdbus::createProxy(*conn_, kBusName, kServicePath);
  }

  ~Conversation() {
    if (session_.empty()) return;
    try {
      sdbus::createProxy(*conn_, kBusName, session_)
          ->callMethod("Close")
          .onInterface(kSessionIface)
          .dontExpectReply();
    } catch (const std::exception&) {
      // The session ends with the connection anyway.
    }
  }

  // The collection items live in: `login`, or the default alias where there is none.
  sdbus::ObjectPath Collection() {
    sdbus::Variant v = service_->getProperty("Collections").onInterface(kServiceIface);
    auto collections = v.get<std::vector<sdbus::ObjectPath>>();
    bool has_login = std::find(collections.begin(), collections.end(),
                               sdbus::ObjectPath(kLoginCollection)) != collections.end();
    return sdbus::ObjectPath(has_login ? kLoginCollection : kDefaultCollection);
  }

  void Unlock(const sdbus::ObjectPath& object) {
    std::vector<sdbus::ObjectPath> unlocked;
    sdbus::ObjectPath prompt;
    service_->callMethod("Unlock")
        .onInterface(kServiceIface)
        .withArguments(std::vector<sdbus::ObjectPath>{object})
        .storeResultsTo(unlocked, prompt);
    if (prompt != kNoPrompt) runPrompt(prompt, "unlock");
  }

  std::vector<sdbus::ObjectPath> Search(const sdbus::ObjectPath& collection,
                                        std::string_view service, std::string_view user) {
    std::vector<sdbus::ObjectPath> items;
    proxy(collection)
        ->callMethod("SearchItems")
        .onInterface(kCollectionIface)
        .withArguments(attributes(service, user))
        .storeResultsTo(items);
    return items;
  }

  // A session whose secrets travel unencrypted: the session bus is private to the user.
  const sdbus::ObjectPath& Session() {
    if (session_.empty()) {
      sdbus::Variant output;
      service_->callMethod("OpenSession")
          .onInterface(kServiceIface)
          .withArguments(std::string("plain"), sdbus::Variant(std::string()))
          .storeResultsTo(output, session_);
    }
    return session_;
  }

  std::string GetSecret(const sdbus::ObjectPath& item) {
    Secret secret;
    proxy(item)
        ->callMethod("GetSecret")
        .onInterface(kItemIface)
        .withArguments(Session())
        .storeResultsTo(secret);
    const std::vector<uint8_t>& bytes = secret.get<2>();
    return std::string(bytes.begin(), bytes.end());
  }

  void CreateItem(const sdbus::ObjectPath& collection, std::string_view service,
                  std::string_view user, std::string_view value) {
    std::map<std::string, sdbus::Variant> props;
    props.emplace("org.freedesktop.Secret.Item.Label",
                  sdbus::Variant(fmt::format("Password for '{}' on '{}'", user, service)));
    props.emplace("org.freedesktop.Secret.Item.Attributes",
                  sdbus::Variant(attributes(service, user)));
    Secret secret(Session(), std::vector<uint8_t>{},
                  std::vector<uint8_t>(value.begin(), value.end()), std::string(kContentType));
    sdbus::ObjectPath item, prompt;
    proxy(collection)
        ->callMethod("CreateItem")
        .onInterface(kCollectionIface)
        .withArguments(props, secret, true)
        .storeResultsTo(item, prompt);
    if (prompt != kNoPrompt) runPrompt(prompt, "create item");
  }

  void DeleteItem(const sdbus::ObjectPath& item) {
    sdbus::ObjectPath prompt;
    proxy(item)->callMethod("Delete").onInterface(kItemIface).storeResultsTo(prompt);
    if (prompt != kNoPrompt) runPrompt(prompt, "delete item");
  }

 private:
  static Attributes attributes(std::string_view service, std::string_view user) {
    return Attributes{{"service", std::string(service)}, {"username", std::string(user)}};
  }

  std::unique_ptr<sdbus::IProxy> proxy(const sdbus::ObjectPath& path) {
    return sdbus::createProxy(*conn_, kBusName, path);
  }

  // Shows the prompt and waits for its Completed signal, driving this connection's
  // messages ourselves (no event-loop thread), at most `prompt_timeout`.
  void runPrompt(const sdbus::ObjectPath& path, std::string_view what) {
    auto prompt = proxy(path);
    bool completed = false;
    bool dismissed = false;
    prompt->uponSignal("Completed")
        .onInterface(kPromptIface)
        .call([&](bool was_dismissed, sdbus::Variant) {
          completed = true;
          dismissed = was_dismissed;
        });
    prompt->finishRegistration();
    prompt->callMethod("Prompt").onInterface(kPromptIface).withArguments(std::string());

    auto deadline = std::chrono::steady_clock::now() + options_.prompt_timeout;
    while (!completed) {
      if (conn_->processPendingRequest()) continue;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        try {
          prompt->callMethod("Dismiss").onInterface(kPromptIface).dontExpectReply();
        } catch (const std::exception&) {
        }
        throw Failure{Error::New(fmt::format("{}: prompt not answered", what))};
      }
      sdbus::IConnection::PollData data = conn_->getEventLoopPollData();
      int wait_ms = static_cast<int>(left.count());
      int bus_ms = data.getPollTimeout();
      if (bus_ms >= 0 && bus_ms < wait_ms) wait_ms = bus_ms;
      pollfd fd{data.fd, data.events, 0};
      if (::poll(&fd, 1, wait_ms) < 0 && errno != EINTR)
        throw Failure{base::Wrap(base::FromErrno(errno), "waiting for the prompt")};
    }
    if (dismissed) throw Failure{Error::New(fmt::format("{}: prompt dismissed", what))};
  }

  SecretServiceOptions options_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> service_;
  sdbus::ObjectPath session_;
};

// Runs `op` and turns whatever it throws into an error value.
template <class F>
Error guarded(F&& op) {
  try {
    return op();
  } catch (const Failure& f) {
    return f.err;
  } catch (const sdbus::Error& e) {
    return Error::New(fmt::format("{}: {}", e.getName(), e.getMessage()));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

base::Result<std::string> get(const SecretServiceOptions& options, std::string_view service,
                              std::string_view user) {
  std::string value;
  Error err = guarded([&]() -> Error {
    Conversation c(options);
    sdbus::ObjectPath collection = c.Collection();
    c.Unlock(collection);
    std::vector<sdbus::ObjectPath> items = c.Search(collection, service, user);
    if (items.empty()) return kErrKeyringItemNotFound;
    c.Unlock(items.front());
    value = c.GetSecret(items.front());
    return {};
  });
  if (err) return base::Fail(err);
  return value;
}

Error set(const SecretServiceOptions& options, std::string_view service, std::string_view user,
          std::string_view value) {
  return guarded([&]() -> Error {
    Conversation c(options);
    sdbus::ObjectPath collection = c.Collection();
    c.Unlock(collection);
    c.CreateItem(collection, service, user, value);
    return {};
  });
}

Error remove(const SecretServiceOptions& options, std::string_view service, std::string_view user) {
  return guarded([&]() -> Error {
    Conversation c(options);
    sdbus::ObjectPath collection = c.Collection();
    c.Unlock(collection);
    std::vector<sdbus::ObjectPath> items = c.Search(collection, service, user);
    if (items.empty()) return kErrKeyringItemNotFound;
    c.DeleteItem(items.front());
    return {};
  });
}

const KeyringModuleApi kApi = {
    .abi = KeyringModuleApi::kAbi, .get = get, .set = set, .remove = remove};

}  // namespace
}  // namespace qov::secrets

extern "C" __attribute__((visibility("default"))) const void* qov_keyring_module() {
  return &qov::secrets::kApi;
}
