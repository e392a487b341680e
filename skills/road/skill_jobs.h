#pragma once
// The job table of the skill interface: every accepted submission becomes a
// job that its task finishes and the page polls.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/executor.h"
#include "base/http_message.h"
#include "base/json.h"

namespace quorvel {

// A finished job's result as the job answer writes it: its JSON text, in
// which every large text the result holds more than once (a web page's body
// at two keys) is kept once and written again where it appears.
class HeldJobResult {
 public:
  static std::shared_ptr<const HeldJobResult> hold(OrderedJson result);
  // The result's JSON text, as dumpJson writes it.
  std::string text() const;
  // What the result keeps in memory.
  std::size_t bytes() const { return bytes_; }

 private:
  std::string skeleton_;              // the text with a mark where each piece goes
  std::vector<std::string> pieces_;   // JSON texts of the large values, each once
  std::size_t bytes_ = 0;
};

struct SkillJob {
  std::string id;
  std::string appID;
  std::string skill;    // the route word
  std::string status;   // "pending", then "success" or "error"
  std::string message;
  std::shared_ptr<const HeldJobResult> result;  // null until finished, or when the run gives none
  std::string createdAt;
  std::string finishedAt;
};

// 20 lower-case hex digits from the system's random source; an error when
// that source fails, since a guessable id would let another page read the job.
Result<std::string> newSkillJobID();

struct SkillJobLimits {
  // A page that never polls must not make the table grow without end: past
  // either bound the oldest finished job goes first (by count, the oldest of
  // all when none has finished).
  std::size_t count = 10000;
  std::size_t resultBytes = std::size_t{64} << 20;
  // A finished job stays this long, and once a poll has seen it finished
  // only a short while more, for a page that asks again.
  std::chrono::seconds keptAfterFinish{600};
  std::chrono::seconds keptAfterRead{60};
};

class SkillJobTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SkillJobTable(SkillJobLimits limits = {}, std::function<Clock::time_point()> now = Clock::now);

  // Fails only when no id can be drawn.
  Result<SkillJob> create(std::string_view appID, std::string_view skill, std::string_view message);
  // An id the table lacks changes nothing; the last call wins.
  void finish(std::string_view id, std::string_view status, std::string_view message, OrderedJson result);
  // The job as a poll sees it; a finished job seen so expires soon after.
  std::optional<SkillJob> read(std::string_view id);
  // The job, as it is, without counting as a poll.
  std::optional<SkillJob> get(std::string_view id) const;
  std::size_t size() const;
  // The bytes the finished jobs' results hold.
  std::size_t resultBytes() const;
  // Told the id of every job the bounds push out (outside the table's lock).
  void onDrop(std::function<void(const std::string& id)> listener);

 private:
  struct Entry {
    SkillJob job;
    std::list<std::string>::iterator order;
    std::optional<std::list<std::string>::iterator> finished;  // in finished_
    std::optional<std::multimap<Clock::time_point, std::string>::iterator> expiry;
    bool seenFinished = false;
  };
  using Jobs = std::unordered_map<std::string, Entry>;
  // The caller holds mu_; each returns the ids it dropped.
  void drop(Jobs::iterator it, std::vector<std::string>& dropped);
  void dropExpired(std::vector<std::string>& dropped);
  void expireAt(Entry& e, const std::string& id, Clock::time_point when);
  void notify(std::vector<std::string> dropped);

  const SkillJobLimits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  Jobs jobs_;
  std::list<std::string> order_;     // every job, oldest first
  std::list<std::string> finished_;  // finished jobs, in the order they finished
  std::multimap<Clock::time_point, std::string> expiries_;
  std::size_t resultBytes_ = 0;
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
