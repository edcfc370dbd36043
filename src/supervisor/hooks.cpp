#include "supervisor/hooks.h"

#include <string_view>
#include <utility>

#include "base/check.h"

namespace qov::supervisor {
namespace {

std::string aliasOf(std::string_view service_name) {
  constexpr std::string_view kPrefix = "ServerService(";
  if (service_name.size() >= kPrefix.size() && service_name.starts_with(kPrefix) &&
      service_name.ends_with(')'))
    return std::string(
        service_name.substr(kPrefix.size(), service_name.size() - kPrefix.size() - 1));
  return std::string(service_name);
}

}  // namespace

EventHook SupervisorEventHook(logging::Logger logger) {
  return [logger = std::move(logger)](const Event& ev) {
    switch (ev.kind) {
      case Event::Kind::kTerminated:
        logger.Warn("service terminated", logging::String("service", ev.service_name),
                    logging::String("error", fmt::format("{}", ev.error)));
        return;
      case Event::Kind::kPanicked:
        logger.Error("service panicked", logging::String("service", ev.service_name),
                     logging::String("panic", ev.panic));
        return;
      case Event::Kind::kStopTimeout:
        logger.Warn("service stop timeout", logging::String("service", ev.service_name));
        return;
      case Event::Kind::kBackoff:
        logger.Debug("supervisor backoff");
        return;
      case Event::Kind::kResume:
        return;
    }
  };
}

EventHook ServersEventHook(PanicSink sink, logging::Logger logger) {
  if (!sink) base::Fatal("supervisor: servers hook has no panic sink");
  return
      [sink = std::move(sink), logger, log_event = SupervisorEventHook(logger)](const Event& ev) {
        if (ev.kind == Event::Kind::kPanicked) {
          ServerPanic report{aliasOf(ev.service_name), ev.panic, ev.stack, 0};
          if (const auto* instanced = dynamic_cast<const Instanced*>(ev.service.get()))
            report.instance_id = instanced->InstanceID();
          std::string alias = report.alias;
          if (!sink(std::move(report)))
            logger.Error("lifecycle channel full, dropped Panicked event",
                         logging::String("alias", alias));
        }
        log_event(ev);
      };
}

}  // namespace qov::supervisor
