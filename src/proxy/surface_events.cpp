#include "proxy/surface_events.h"

#include <utility>

#include "base/check.h"

namespace qov::proxy {

SurfaceEventBroker::SurfaceEventBroker(
    std::shared_ptr<SurfaceEventChannel> source,
    std::vector<std::shared_ptr<SurfaceEventChannel>> subscribers)
    : source_(std::move(source)), subscribers_(std::move(subscribers)) {
  if (!source_) base::Fatal("proxy: SurfaceEventBroker built without a source channel");
}

base::Error SurfaceEventBroker::Serve(const base::Context& ctx) {
  for (;;) {
    auto event = source_->Receive(ctx);
    if (!event) return {};
    for (const auto& subscriber : subscribers_) {
      if (subscriber) (void)subscriber->TryOffer(*event);
    }
  }
}

}  // namespace qov::proxy
