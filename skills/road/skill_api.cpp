/*
 * Turns HTTP requests for skills into background jobs and answers the polls that follow.
 * SkillApi::handle decides whether a request is answered at once or offered to a worker, then
 * packs what it needs into a context for handleSkillAPI. That function judges the page's origin,
 * sets the cross-origin headers and passes the request on as a poll or a submission. A submission
 * goes through its checks, gets an entry in the job table and leaves a task with the runner; the
 * task later writes its outcome to the same table, where polls find it.
 */
#include "skills/road/skill_api.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/executor.h"
#include "base/identifier.h"
#include "core/server/acting_app.h"
#include "core/server/local_app_server.h"
#include "core/server/server_addresses.h"
#include "core/catalogue/skill_catalogue.h"

namespace quorvel {
namespace {

// skillJobAcceptedJson spells out the same path for poll_url, so the two must change together.
constexpr std::string_view kPrefix = "/__quorvel__/api/skills/";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbiddenOrigin = "origem não permitida";
constexpr std::string_view kStopping = "o Quorvel está sendo encerrado";

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a//submit" gives three parts, the middle one empty, and an empty text
// gives one empty part. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Set before the path is looked at, so that a later 404 or 405 also carries the headers; without
// them the browser would hide the answer from the page.
void setCrossOriginHeaders(HttpAnswer& res, const PageOriginVerdict& v) {
  echoPageOrigin(res, v);
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

constexpr std::string_view kUnidentified = "não foi possível identificar o app desta habilidade";
constexpr std::string_view kJobNotFound = "processamento não encontrado";

// A job is read only by the app it works for: another app's job is as absent
// as one never made.
void serveSkillJobStatus(HttpExchange& ex, const SkillApiContext& ctx, const PageOriginVerdict& verdict) {
  if (ex.req.method != "GET") return answerText(ex.res, 405, "método não permitido");
  std::string_view id = std::string_view(ex.req.path).substr(kPrefix.size() + std::string_view("jobs/").size());
  id = trimSpace(id);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // Only the last segment counts. This also absorbs a doubled slash: for "//jobs/abc" at the end
  // of the prefix the cut above lands one character early and leaves "/abc", which becomes "abc"
  // here.
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  // Looked up without counting as a poll, so a request refused below does not shorten the time a
  // finished job is kept.
  const auto job = ctx.jobs->get(id);
  // Stays empty when a bound page asks for a job outside its own apps; the comparison below then
  // gives the same 404 as for a missing job.
  std::string owner;
  if (verdict.bound() && !carriesAppSecret(ex.req)) {
    // A bound site's page polls without naming its app: the job's app must be one of its own.
    if (job && verdict.mayActFor(job->appID)) owner = job->appID;
  } else {
    const ActingApp acting = actingApp(ex.req, verdict, ctx.secrets, "", kUnidentified);
    if (!acting.admitted()) return answerText(ex.res, acting.status, acting.refusal);
    owner = acting.appID;
  }
  if (!job || job->appID != owner) return answerText(ex.res, 404, kJobNotFound);
  // Read again as the poll that counts: it may have finished meanwhile.
  const auto seen = ctx.jobs->read(id);
  // The job may have expired or been pushed out since the first lookup.
  if (!seen) return answerText(ex.res, 404, kJobNotFound);
  writeSkillJobResponse(ex.res, 200, *seen);
}

// Every check that can refuse the request comes before the job is created, so a refused submission
// leaves nothing in the table. The body is read only after the method, the precheck and the
// skill's permission have passed.
void submitSkillJob(HttpExchange& ex, const SkillApiContext& ctx, const SkillRoute& route,
                    const SkillDefinition& skill, const std::string& appID) {
  auto& res = ex.res;
  if (ex.req.method != "POST")
    return answerText(res, 405, route.unaccented ? "metodo nao permitido" : "método não permitido");
  if (route.precheck)
    if (auto refusal = route.precheck(appID)) return answerText(res, refusal->status, refusal->text);
  if (!skill.alwaysOn)
    if (auto enabled = ensureSkillEnabled(ctx.deps, appID, skill.key, skill.name); !enabled)
      return answerText(res, 403, enabled.error().text());
  const std::string_view invalid = route.unaccented ? "json invalido: " : "json inválido: ";
  auto body = ex.body(route.bodyLimit);
  if (!body) return answerText(res, 400, std::string(invalid) + body.error().text());
  auto decoded = LenientObject::parse(*body);
  if (!decoded) return answerText(res, 400, std::string(invalid) + decoded.error().text());
  // Yields the callable that does the work, with the decoded request inside; a refusal here brings
  // its own HTTP status.
  auto run = route.prepare(*decoded, appID);
  if (!run) return answerText(res, run.error().status, run.error().text);

  auto created = ctx.jobs->create(appID, route.route, route.received);
  if (!created) return answerText(res, 500, created.error().text());
  const SkillJob job = std::move(*created);
  // The task owns its copies: the request inside the run, the services, the table.
  SkillServices services = ctx.deps.services;
  if (!services.executor) services.executor = ctx.executor;
  // The shared pointer to the table keeps it alive for a task that is still running after the
  // SkillApi is gone.
  auto task = [jobs = ctx.jobs, services, run = std::move(*run), appID, id = job.id] {
    SkillContext sc{appID, id, services};
    try {
      // A failed outcome may carry a result as well, so both branches hand one over along with
      // their message.
      SkillResult outcome = run(sc);
      if (outcome) jobs->finish(id, "success", outcome->message, std::move(outcome->result));
      else jobs->finish(id, "error", outcome.error().error.text(), std::move(outcome.error().result));
    } catch (const std::exception& e) {
      // A library's exception ends this job, not the program.
      jobs->finish(id, "error", e.what(), nullptr);
    }
  };
  // The job is already in the table at this point, so a failed start has to finish it, or polls
  // would see "pending" until it was pushed out. The answer below still reports "pending" from the
  // copy taken at creation; the error shows at the first poll.
  if (!ctx.runner || !ctx.runner->start(route.route, route.maxRunning, job.id, std::move(task)))
    ctx.jobs->finish(job.id, "error", kStopping, nullptr);
  writeSkillJobAccepted(res, job, ctx.baseURL);
}

}  // namespace

// Accepts "app/route/submit" and "route/submit" after the prefix; any other shape leaves
// submission false. The path must be at least as long as the prefix, since substr throws beyond
// the end.
SkillSubmissionTarget resolveSkillSubmissionTarget(const HttpRequest& req) {
  SkillSubmissionTarget target;
  const std::string_view rest = trimSlashes(std::string_view(req.path).substr(kPrefix.size()));
  // Without this, "jobs/submit" would be taken for a submission to a route called "jobs".
  if (rest.starts_with("jobs/")) return target;
  auto parts = split(rest, '/');
  if (parts.size() == 3 && parts[2] == "submit") {
    target.submission = true;
    target.route = std::string(trimSpace(parts[1]));
    std::string_view app = trimSpace(parts[0]);
    if (lowerASCII(app) != "current") {
      std::string id = normalizeIdentifier(app);
      // An invalid app leaves appID empty, just as "current" does, and the request still counts as
      // a submission.
      if (validateAppID(id)) target.appID = id;
    }
  } else if (parts.size() == 2 && parts[1] == "submit") {
    target.submission = true;
    target.route = std::string(trimSpace(parts[0]));
  }
  return target;
}

Status ensureSkillEnabled(const SkillApiDeps& deps, std::string_view appID, std::string_view key,
                          std::string_view name) {
  // With no lookup to ask, the answer is a failure rather than a permission. A submission turns
  // this, a failed lookup and a plain "no" alike into a 403.
  if (!deps.appHasSkill) return fail("runtime do Quorvel indisponível");
  auto has = deps.appHasSkill(appID, key);
  if (!has) return fail(has.error());
  if (*has) return ok();
  return fail(fmt::format("este app não tem a habilidade {} habilitada", name));
}

void handleSkillAPI(HttpExchange& ex, const SkillApiContext& ctx) {
  const PageOriginVerdict verdict = judgePageOrigin(ex.req, ctx.port, ctx.origins);
  // A page of another site gets nothing: no job, no answer it may read.
  if (!verdict.allowed) return answerText(ex.res, 403, kForbiddenOrigin);
  setCrossOriginHeaders(ex.res, verdict);
  // A browser's preflight does not carry the app's secret, so it must be answered before the
  // acting app is worked out.
  if (ex.req.method == "OPTIONS") {
    ex.res.status = 204;
    return;
  }
  const std::string_view rest = trimSlashes(std::string_view(ex.req.path).substr(kPrefix.size()));
  if (rest.empty()) return answerText(ex.res, 404, kNotFound);
  if (rest.size() > 4 && rest.starts_with("jobs/")) return serveSkillJobStatus(ex, ctx, verdict);

  const SkillSubmissionTarget target = resolveSkillSubmissionTarget(ex.req);
  if (!target.submission) return answerText(ex.res, 404, kNotFound);
  // The app is the one whose secret the request carries, whatever it names.
  const ActingApp acting = actingApp(ex.req, verdict, ctx.secrets, target.appID, kUnidentified);
  // Comes before the route is looked up, so a request without a valid app gets this refusal
  // whether or not the route exists.
  if (!acting.admitted()) return answerText(ex.res, acting.status, acting.refusal);

  const SkillDefinition* skill = findSkillByRoute(target.route);
  if (!skill) return answerText(ex.res, 404, kNotFound);
  // The catalogue may know a skill that the given routes do not serve; that case falls through to
  // the 404 below.
  for (const auto& route : ctx.routes)
    if (route.key == skill->key) return submitSkillJob(ex, ctx, route, *skill, acting.appID);
  answerText(ex.res, 404, kNotFound);
}

namespace {

// Enough for every route's jobs at their bound with the lookups they wait on.
constexpr size_t kOwnExecutorThreads = 128;

}  // namespace

// Members are initialised in the order the class declares them: deps_ takes over the argument
// first, so the others read deps_, and runner_ needs executor_ to be set already.
SkillApi::SkillApi(SkillApiDeps deps)
    : deps_(std::move(deps)),
      jobs_(std::make_shared<SkillJobTable>(deps_.jobLimits)),
      executor_(deps_.executor ? deps_.executor : std::make_shared<Executor>("skill-jobs", kOwnExecutorThreads)),
      runner_(std::make_shared<SkillJobRunner>(executor_)),
      origins_(std::make_shared<AllowedOrigins>(OriginSources{.remoteApps = deps_.remoteApps,
                                                              .dataServerOrigins = deps_.dataServerOrigins,
                                                              .version = deps_.originsVersion})) {
  // A job pushed out of the table before it started is never run.
  jobs_->onDrop([weak = std::weak_ptr<SkillJobRunner>(runner_)](const std::string& id) {
    // The tasks hold the table and the runner holds the waiting tasks, so a strong pointer here
    // could close a cycle. Once the runner is gone, a drop has nothing left to cancel.
    if (auto r = weak.lock()) r->forget(id);
  });
}

PageOriginVerdict SkillApi::judgeOrigin(const HttpRequest& req) const {
  return judgePageOrigin(req, deps_.port ? deps_.port() : 0, origins_.get());
}

void SkillApi::handle(HttpExchange& ex, std::span<const SkillRoute> routes) const {
  const int port = deps_.port ? deps_.port() : 0;
  // A poll (or a preflight) whose origin needs no lookup waits on nothing but
  // the table's lock and the app's secret file: it is answered where it came
  // in. A submission asks the App whether the skill is on; a bound site's
  // origin, the catalogue.
  const std::string_view rest = std::string_view(ex.req.path).substr(std::min(ex.req.path.size(), kPrefix.size()));
  // The rest is not trimmed here, unlike in handleSkillAPI: a poll with a doubled slash is merely
  // not quick, and is still answered as a poll.
  const bool quick = (ex.req.method == "OPTIONS" || (ex.req.method == "GET" && rest.starts_with("jobs/"))) &&
                     judgedWithoutTable(ex.req, port);
  // When the request has moved, this call must leave the exchange alone; otherwise it is handled
  // here on the calling thread.
  if (!quick && ex.movedToWorker()) return;
  // Apart from the table, the context mostly borrows from this object and is meant for one
  // request. The table is shared because a task copies that pointer and outlasts the request.
  const SkillApiContext ctx{deps_,
                            routes,
                            jobs_,
                            port,
                            deps_.baseURL ? deps_.baseURL() : std::string(),
                            origins_.get(),
                            deps_.secrets.get(),
                            runner_.get(),
                            executor_.get()};
  handleSkillAPI(ex, ctx);
}

// Registered under the same prefix that the handlers cut off the path without checking its length.
ServerRoute skillServerRoute(std::shared_ptr<const SkillApi> api) {
  return {std::string(kPrefix), [api = std::move(api)](HttpExchange& ex) { api->handle(ex); }, true};
}

ServerRoute skillServerRoute(std::shared_ptr<const SkillApi> api, std::span<const SkillRoute> routes) {
  return {std::string(kPrefix), [api = std::move(api), routes](HttpExchange& ex) { api->handle(ex, routes); }, true};
}

}  // namespace quorvel
