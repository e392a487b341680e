/*
 * Keeps the state of submitted jobs and starts their work, in two classes that meet only through
 * the job id. SkillJobTable::create records a pending job, SkillJobRunner::start queues its task
 * on the lane of its route, and finish stores the outcome that get hands to a poll. Each class
 * guards its maps with its own mutex. A job can be dropped at the table's bound before its task
 * ends, so the other calls accept ids that are gone.
 */
#include "skills/skill_jobs.h"

#include <sys/random.h>

#include <chrono>

#include <fmt/core.h>

#include "core/server/http_exchange.h"
#include "base/identifier.h"
#include "base/time_stamp.h"

namespace quorvel {

std::string newSkillJobID() {
  unsigned char bytes[10];
  size_t got = 0;
  // getrandom may give fewer bytes than asked, so the loop fills the rest. Any failure gives up
  // the bytes read so far and takes the clock instead.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      return fmt::format("job-{}", ns);
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

SkillJob SkillJobTable::create(std::string_view appID, std::string_view skill, std::string_view message) {
  SkillJob job;
  job.id = newSkillJobID();
  job.appID = std::string(appID);
  job.skill = std::string(skill);
  job.status = "pending";
  job.message = std::string(message);
  job.createdAt = nowStamp();
  std::vector<std::string> dropped;
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    // Clock-based ids can repeat. The old entry goes with its place in order_, since emplace would
    // keep the old job and order_ would list the id twice.
    if (auto old = jobs_.find(job.id); old != jobs_.end()) {
      order_.erase(old->second.order);
      jobs_.erase(old);
    }
    order_.push_back(job.id);
    jobs_.emplace(job.id, Entry{job, std::prev(order_.end())});
    while (jobs_.size() > bound_) dropped.push_back(dropOne());
    if (!dropped.empty()) listener = onDrop_;
  }
  // Called on a copy after the lock is released, so a listener may call back into the table
  // without deadlock.
  if (listener)
    for (const auto& id : dropped) listener(id);
  return job;
}

void SkillJobTable::onDrop(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(mu_);
  onDrop_ = std::move(listener);
}

// The caller holds mu_ and the table is not empty. With A pending, B finished and C pending, B
// goes; with all three pending, A goes. The id is copied first because erasing the list node
// destroys it.
std::string SkillJobTable::dropOne() {
  auto victim = order_.begin();
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (jobs_.at(*it).job.status != "pending") {
      victim = it;
      break;
    }
  }
  std::string id = *victim;
  jobs_.erase(id);
  order_.erase(victim);
  return id;
}

void SkillJobTable::finish(std::string_view id, std::string_view status, std::string_view message,
                           OrderedJson result) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) return;
  auto& job = it->second.job;
  job.status = std::string(status);
  job.message = std::string(trimSpace(message));
  job.result = std::move(result);
  job.finishedAt = nowStamp();
}

std::optional<SkillJob> SkillJobTable::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

size_t SkillJobTable::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

// The first start of a route makes its lane and fixes the limit; later limits are ignored, and 0
// means kSkillJobsAtOnce. Lanes are never removed, so the pointer stays good after the lock is
// released.
bool SkillJobRunner::start(std::string_view route, size_t limit, const std::string& jobID, std::function<void()> run) {
  ExecutorLane* target = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = lanes_[std::string(route)];
    if (!slot) slot = std::make_unique<ExecutorLane>(executor_, limit > 0 ? limit : kSkillJobsAtOnce);
    target = slot.get();
  }
  return target->post(jobID, std::move(run));
}

void SkillJobRunner::forget(const std::string& jobID) {
  std::lock_guard lock(mu_);
  // The id does not tell its route, so every lane is asked.
  for (auto& [route, lane] : lanes_) lane->cancel(jobID);
}

const ExecutorLane* SkillJobRunner::lane(std::string_view route) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(std::string(route));
  return it == lanes_.end() ? nullptr : it->second.get();
}

size_t SkillJobRunner::running(std::string_view route) const {
  // lane() takes mu_ itself, so it must not be held here. A route that has started nothing counts
  // as 0.
  const auto* l = lane(route);
  return l ? l->running() : 0;
}

size_t SkillJobRunner::waiting(std::string_view route) const {
  const auto* l = lane(route);
  return l ? l->waiting() : 0;
}

std::string skillJobAcceptedJson(const SkillJob& job, std::string_view baseURL) {
  OrderedJson answer;
  answer["id"] = job.id;
  answer["job_id"] = job.id;
  answer["message"] = job.message;
  answer["ok"] = true;
  // The path brings its own leading slash, so baseURL must end without one.
  answer["poll_url"] = std::string(baseURL) + "/__quorvel__/api/skills/jobs/" + job.id;
  answer["status"] = job.status;
  return dumpJson(answer);
}

std::string skillJobJson(const SkillJob& job) {
  OrderedJson answer;
  answer["app_id"] = job.appID;
  answer["created_at"] = job.createdAt;
  answer["finished_at"] = job.finishedAt;
  answer["id"] = job.id;
  answer["job_id"] = job.id;
  answer["message"] = job.message;
  answer["result"] = job.result;
  answer["skill"] = job.skill;
  answer["status"] = job.status;
  return dumpJson(answer);
}

void writeSkillJobAccepted(HttpAnswer& res, const SkillJob& job, std::string_view baseURL) {
  answerJsonText(res, 200, skillJobAcceptedJson(job, baseURL));
}

void writeSkillJobResponse(HttpAnswer& res, int status, const SkillJob& job) {
  answerJsonText(res, status, skillJobJson(job));
}

}  // namespace quorvel
