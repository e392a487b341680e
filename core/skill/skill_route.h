#pragma once
// One skill submission route, whichever module offers it. A skill brings a request type with its
// decoder, a validator that gives the normalised request, and a runner; the
// shared submission handler does the method, the checks, the body limit, the
// lenient decoding, the job and the answers.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"

namespace quorvel {

class Executor;

// What the submission handler gives every run; what a skill needs beyond it
// comes through the deps its module builds the route from.
struct SkillServices {
  // For the helpers of a run that must not hold it past its deadline (name
  // lookups); null: the server's executor, the one its jobs run on.
  Executor* executor = nullptr;
};

struct SkillContext {
  std::string appID;
  std::string jobID;
  const SkillServices& services;
};

struct SkillOutcome {
  std::string message;
  OrderedJson result;  // null when the skill gives none
};
// A failed run: the error's text becomes the job's message; `result` is kept
// for the skills whose failures carry one.
struct SkillFailure {
  SkillFailure(Error e, OrderedJson r = nullptr) : error(std::move(e)), result(std::move(r)) {}  // NOLINT
  Error error;
  OrderedJson result;
};
using SkillResult = std::expected<SkillOutcome, SkillFailure>;
using SkillRun = std::function<SkillResult(SkillContext&)>;

// An answer that refuses the submission before any job exists.
struct SkillRefusal {
  int status = 400;
  std::string text;
};

struct SkillRoute {
  std::string_view key;    // the catalogue key the route belongs to
  std::string_view route;  // the route word, also the job's `skill`
  size_t bodyLimit = 1 << 20;
  std::string_view received;  // the job's first message
  bool unaccented = false;    // its texts are written without accents
  size_t maxRunning = 0;      // jobs of the route at once; 0: the shared bound
  // A check of its own that comes before the skill check (mode rules).
  std::function<std::optional<SkillRefusal>(std::string_view appID)> precheck = {};
  // Decodes and validates the body; the run owns its copy of the request.
  std::function<std::expected<SkillRun, SkillRefusal>(const LenientObject&, std::string_view appID)> prepare = {};
};

// The typed form a skill is written in.
template <class Request, class Normalized>
struct SkillDef {
  std::string_view key;
  std::string_view route;
  size_t bodyLimit = 1 << 20;
  std::string_view received;
  bool unaccented = false;
  size_t maxRunning = 0;
  std::function<std::optional<SkillRefusal>(std::string_view appID)> precheck = {};
  std::function<Result<Request>(const LenientObject&)> decode = {};
  // Unset: the request's own normalize().
  std::function<Result<Normalized>(const Request&, std::string_view appID)> validate = {};
  std::function<SkillResult(const Normalized&, SkillContext&)> run = {};
};

template <class Request, class Normalized>
SkillRoute makeSkillRoute(SkillDef<Request, Normalized> def) {
  SkillRoute route{.key = def.key,
                   .route = def.route,
                   .bodyLimit = def.bodyLimit,
                   .received = def.received,
                   .unaccented = def.unaccented,
                   .maxRunning = def.maxRunning,
                   .precheck = def.precheck};
  const bool unaccented = def.unaccented;
  if constexpr (requires(const Request& r) { r.normalize(); }) {
    if (!def.validate) def.validate = [](const Request& r, std::string_view) { return r.normalize(); };
  }
  route.prepare = [decode = def.decode, validate = def.validate, run = def.run, unaccented](
                      const LenientObject& body, std::string_view appID) -> std::expected<SkillRun, SkillRefusal> {
    auto request = decode(body);
    if (!request)
      return std::unexpected(SkillRefusal{400, (unaccented ? "json invalido: " : "json inválido: ") +
                                                   request.error().text()});
    auto normalized = validate(*request, appID);
    if (!normalized) return std::unexpected(SkillRefusal{400, normalized.error().text()});
    return SkillRun([run, n = std::move(*normalized)](SkillContext& ctx) { return run(n, ctx); });
  };
  return route;
}

}  // namespace quorvel
