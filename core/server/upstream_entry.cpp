#include "core/server/upstream_entry.h"

#include <memory>
#include <utility>

namespace quorvel {

AppEntry upstreamAppEntry(UpstreamEntryDeps deps) {
  auto d = std::make_shared<const UpstreamEntryDeps>(std::move(deps));
  return {d->file, [d](HttpExchange& ex, const AppEntryRequest& request) {
            if (d->prepare)
              if (auto prepared = d->prepare(request.file); !prepared)
                return answerText(ex.res, 500, d->texts.prepareFailed + prepared.error().text());
            if (!d->baseURL) return answerText(ex.res, 502, d->texts.unavailable);
            auto base = d->baseURL(request.appID);
            if (!base) return answerText(ex.res, 502, d->texts.startFailed + base.error().text());
            proxyToUpstream(ex, *base, request.rest, d->texts.relay);
          },
          d->plainFile};
}

}  // namespace quorvel
