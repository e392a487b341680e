#pragma once
// The job table of the skill interface: every accepted submission becomes a
// job that its task finishes and the page polls.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <httplib.h>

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

 private:
  struct Entry {
    SkillJob job;
    std::list<std::string>::iterator order;
  };
  void dropOne();

  const size_t bound_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> jobs_;
  std::list<std::string> order_;  // oldest first
};

// The accepted answer: id, job_id, message, ok, poll_url, status.
void writeSkillJobAccepted(httplib::Response& res, const SkillJob& job, std::string_view baseURL);
// The job answer: app_id, created_at, finished_at, id, job_id, message, result, skill, status.
void writeSkillJobResponse(httplib::Response& res, int status, const SkillJob& job);
std::string skillJobAcceptedJson(const SkillJob& job, std::string_view baseURL);
std::string skillJobJson(const SkillJob& job);

}  // namespace quorvel
