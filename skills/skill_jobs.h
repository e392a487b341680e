#pragma once
// The job table of the skill interface: every accepted submission becomes a
// job that its task finishes and the page polls.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/executor.h"
#include "base/http_message.h"
#include "base/json.h"

namespace quorvel {

struct SkillJob {
  std::string id;
  std::string appID;
  std::string skill;    // the route word
  std::string status;   // "pending", then "success" or "error"
  std::string message;
  OrderedJson result;   // null until finished, or when the run gives none
  std::string createdAt;
  std::string finishedAt;
};

// 20 lower-case hex digits from the system's random source; "job-" and the
// Unix time in nanoseconds when that source fails.
std::string newSkillJobID();

class SkillJobTable {
 public:
  // A page that never polls must not make the table grow without end: past
  // the bound the oldest finished job goes first (the oldest of all when none
  // has finished).
  explicit SkillJobTable(size_t bound = 10000) : bound_(bound) {}

  SkillJob create(std::string_view appID, std::string_view skill, std::string_view message);
  // An id the table lacks changes nothing; the last call wins.
  void finish(std::string_view id, std::string_view status, std::string_view message, OrderedJson result);
  std::optional<SkillJob> get(std::string_view id) const;
  size_t size() const;
  // Told the id of every job the bound pushes out (outside the table's lock).
  void onDrop(std::function<void(const std::string& id)> listener);

 private:
  struct Entry {
    SkillJob job;
    std::list<std::string>::iterator order;
  };
  std::string dropOne();

  const size_t bound_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> jobs_;
  std::list<std::string> order_;  // oldest first
  std::function<void(const std::string&)> onDrop_;
};

// How many jobs of one skill route run at once unless the route asks for fewer.
inline constexpr size_t kSkillJobsAtOnce = 32;

// Starts the jobs on the program's executor: per route at most its bound at
// once, the others wait ("pending") and start in the order they came.
class SkillJobRunner {
 public:
  explicit SkillJobRunner(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  // False when the executor has stopped: the job never runs.
  bool start(std::string_view route, size_t limit, const std::string& jobID, std::function<void()> run);
  // A waiting job that the table no longer holds never starts.
  void forget(const std::string& jobID);
  size_t running(std::string_view route) const;
  size_t waiting(std::string_view route) const;

 private:
  const ExecutorLane* lane(std::string_view route) const;

  const std::shared_ptr<Executor> executor_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<ExecutorLane>> lanes_;
};

// The accepted answer: id, job_id, message, ok, poll_url, status.
void writeSkillJobAccepted(HttpAnswer& res, const SkillJob& job, std::string_view baseURL);
// The job answer: app_id, created_at, finished_at, id, job_id, message, result, skill, status.
void writeSkillJobResponse(HttpAnswer& res, int status, const SkillJob& job);
std::string skillJobAcceptedJson(const SkillJob& job, std::string_view baseURL);
std::string skillJobJson(const SkillJob& job);

}  // namespace quorvel
