// A downstream server's current MCP client session, and the writers that publish it.
//
// Every alias has one session provider for the life of the process. Consumers acquire
// the session through it (waiting while a start is under way); each start of the
// server writes through a writer of its own, issued by the provider. Writers are
// numbered in issue order, and once a writer has written, every writer issued before
// it is superseded: its later writes are ignored, so a slow, older start can never
// overwrite the session or the stop of a newer one.
//
// A caller that finds the alias stopped for a passing reason makes the provider ask for
// a restart and waits for the next publish; a stop that a restart cannot cure (see
// IsStructuralReason) fails callers at once. A caller whose context carries
// kAcquireStartedOnlyKey never asks for a restart: it waits only while a start is under
// way and fails at once when the last start has already failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/health.h"

namespace qov::mcp {
class ClientSession;
}

namespace qov::lifecycle {

// What acquirers get when no session can be had; compare by identity.
extern const base::Error kErrServerUnavailable;  // "server unavailable"
extern const base::Error kErrServerDisabled;     // "server disabled"

using ClientSessionPtr = std::shared_ptr<mcp::ClientSession>;

// Context value: when true, AcquireClientSession does not file a restart for a stopped
// alias. Start-up discovery sets it, so that a server whose process has already exited
// (or whose handshake failed) is reported unavailable at once instead of being restarted
// and waited for through the whole session budget; the refresh service picks it up later.
inline const base::ContextKey<bool> kAcquireStartedOnlyKey{"acquire started only"};

struct SessionSample {
  ClientSessionPtr session;  // null when none is published
  uint64_t generation = 0;   // the alias's publish count when sampled
  std::string description;   // the server's description for the publishing start
};

// The consumer view.
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The published session, waiting as long as a start is under way. Fails with
  // kErrServerUnavailable (structural stop, shutdown, the context ended while waiting,
  // or, under kAcquireStartedOnlyKey, a stop with no newer start under way) or
  // kErrServerDisabled.
  virtual base::Result<SessionSample> AcquireClientSession(const base::Context& ctx) = 0;
  // The current sample (session null when none), without locking or waiting.
  virtual SessionSample PeekClientSession() const = 0;
};

// What a start writes through.
class SessionWriter {
 public:
  virtual ~SessionWriter() = default;
  // Publishes `session` (not null); the new generation, or 0 when nothing was published
  // (a later writer has written, or the alias is disabled).
  virtual uint64_t Publish(ClientSessionPtr session) = 0;
  // Records that this writer's start stopped with the termination reason.
  virtual void Invalidate(std::string_view reason) = 0;
  // Act on the whole provider, whichever writer calls them.
  virtual void Disable() = 0;
  virtual void Reenable() = 0;
  // True between a successful Publish of this writer and its next Invalidate (even an
  // ignored one). Read without a lock on every outgoing call.
  virtual bool Published() const = 0;
};

// Stands in where no provider exists.
class NopSessionWriter final : public SessionWriter {
 public:
  uint64_t Publish(ClientSessionPtr) override { return 0; }
  void Invalidate(std::string_view) override {}
  void Disable() override {}
  void Reenable() override {}
  bool Published() const override { return false; }
};

// The factory's view.
class SessionWriterIssuer {
 public:
  virtual ~SessionWriterIssuer() = default;
  virtual std::shared_ptr<SessionWriter> IssueWriter(std::string description) = 0;
  // True while the alias is disabled.
  virtual bool Disabled() const = 0;
};

// Receives restart requests. Called with the provider's mutex held: it must not call
// back into the provider (it records the alias and wakes the reconciler, nothing more).
class RestartRequester {
 public:
  virtual ~RestartRequester() = default;
  virtual void RestartServer(std::string_view alias) = 0;
};

// One provider object under its two views.
struct SessionProviderViews {
  std::shared_ptr<SessionProvider> provider;
  std::shared_ptr<SessionWriterIssuer> issuer;
};

// Starts `waiting` at generation 0. The restarter must outlive the provider's use.
SessionProviderViews NewSessionProvider(std::string alias,
                                        std::shared_ptr<RestartRequester> restarter,
                                        ShutdownSignal shutdown);

}  // namespace qov::lifecycle
