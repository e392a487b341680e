/*
 * Keeps skill jobs in memory from "pending" until they expire or are pushed out, starts their
 * tasks, and writes them as JSON. One mutex guards the job map and the lists that index it by age,
 * by finishing order and by expiry; each entry holds its iterators into them, so they change
 * together. Ids dropped under the lock are collected and reported after it is released, which lets
 * the runner cancel tasks still waiting. Results are held as compact text with large strings
 * stored apart, and put together again when an answer is written.
 */
#include "skills/road/skill_jobs.h"

#include "base/identifier.h"
#include "base/random_text.h"
#include "base/time_stamp.h"
#include "core/server/http_exchange.h"

namespace quorvel {

namespace {

// Texts from this size on are held apart, once however often the result has them.
constexpr std::size_t kPieceFrom = 64 * 1024;

// Where a piece goes in the held text: a mark of this process's own, which
// no text of a result holds unless it was made to stand for a piece. Empty
// when the random source failed: then nothing is set aside.
const std::string& pieceMark() {
  // Drawn once per process, because text() must search for the very mark that hold() wrote. It
  // consists of letters, digits and hyphens, which JSON writes unescaped, so it appears unchanged
  // in the dump.
  static const std::string mark = [] {
    auto random = randomHex(16);
    return random ? "quorvel-piece-" + *random + "-" : std::string();
  }();
  return mark;
}

// Walks the values recursively and leaves object keys as they are. A large text is set aside even
// if it appears only once; equal ones share an index, so a 100 KiB body at two keys becomes one
// piece and two identical marks.
void setAside(OrderedJson& value, std::vector<std::string>& pieces) {
  if (pieceMark().empty()) return;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() < kPieceFrom) return;
    std::size_t index = 0;
    while (index < pieces.size() && pieces[index] != text) ++index;
    // The text is moved out only after the search, and before the next line overwrites the value
    // it belongs to.
    if (index == pieces.size()) pieces.push_back(std::move(text));
    value = pieceMark() + std::to_string(index);
    return;
  }
  if (value.is_object() || value.is_array())
    for (auto& child : value) setAside(child, pieces);
}

}  // namespace

// A null result gives a null pointer, which skillJobJson writes as null.
std::shared_ptr<const HeldJobResult> HeldJobResult::hold(OrderedJson result) {
  if (result.is_null()) return nullptr;
  auto held = std::make_shared<HeldJobResult>();
  std::vector<std::string> raw;
  setAside(result, raw);
  // Each text kept at its own size: a dump grows its buffer as it goes.
  held->skeleton_ = dumpJson(result);
  held->skeleton_.shrink_to_fit();
  // Each piece is counted once, however often it appears: the 100 KiB body at two keys adds about
  // 100 KiB, not 200. This is the number the table's byte bound works with.
  held->bytes_ = held->skeleton_.size();
  held->pieces_.reserve(raw.size());
  for (auto& text : raw) {
    // Stored already quoted and escaped, so text() can paste it in without another dump.
    held->pieces_.push_back(dumpJson(OrderedJson(std::move(text))));
    held->pieces_.back().shrink_to_fit();
    held->bytes_ += held->pieces_.back().size();
  }
  return held;
}

std::string HeldJobResult::text() const {
  if (pieces_.empty()) return skeleton_;
  // The opening quote belongs to the search, and the closing one is skipped below, because each
  // piece brings its own quotes.
  const std::string mark = '"' + pieceMark();
  // The marks are not subtracted, so the estimate is slightly high: a skeleton of 200 bytes with a
  // 70,000-byte piece used twice reserves 140,200.
  std::size_t size = skeleton_.size();
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass only measures, so the answer is allocated once.
    if (pass == 1) out.reserve(size);
    std::size_t from = 0;
    for (std::size_t at = skeleton_.find(mark); at != std::string::npos; at = skeleton_.find(mark, from)) {
      const std::size_t digits = at + mark.size();
      const std::size_t close = skeleton_.find('"', digits);
      // The index is all that stands between the mark and the closing quote, so a mark ending in
      // -12" gives 12.
      const std::size_t index = std::stoul(skeleton_.substr(digits, close - digits));
      if (pass == 0) {
        size += pieces_[index].size();
      } else {
        out.append(skeleton_, from, at - from);
        out += pieces_[index];
      }
      from = close + 1;
    }
    if (pass == 1) out.append(skeleton_, from, std::string::npos);
  }
  return out;
}

Result<std::string> newSkillJobID() {
  auto id = randomHex(10);
  if (!id) return fail(Error::withCause("não foi possível gerar o id do processamento", id.error()));
  return id;
}

SkillJobTable::SkillJobTable(SkillJobLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

// Takes the job out of every index and returns its bytes to the total. The map entry goes last,
// since e and the id are read from it until then. Ids in the lists are always in the map, so
// callers can pass on the result of find unchecked.
void SkillJobTable::drop(Jobs::iterator it, std::vector<std::string>& dropped) {
  Entry& e = it->second;
  order_.erase(e.order);
  if (e.finished) finished_.erase(*e.finished);
  if (e.expiry) expiries_.erase(*e.expiry);
  if (e.job.result) resultBytes_ -= e.job.result->bytes();
  dropped.push_back(it->first);
  jobs_.erase(it);
}

// The expiries are sorted by time, so the loop can stop at the first one still ahead.
void SkillJobTable::dropExpired(std::vector<std::string>& dropped) {
  const auto now = now_();
  while (!expiries_.empty() && expiries_.begin()->first <= now) drop(jobs_.find(expiries_.begin()->second), dropped);
}

// A job has at most one expiry; a leftover older one would later name a job already removed.
void SkillJobTable::expireAt(Entry& e, const std::string& id, Clock::time_point when) {
  if (e.expiry) expiries_.erase(*e.expiry);
  e.expiry = expiries_.emplace(when, id);
}

// The listener is copied under the lock and called outside it: one that called back into the table
// would otherwise deadlock. Expired ids are reported as well as those pushed out by the bounds.
void SkillJobTable::notify(std::vector<std::string> dropped) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    listener = onDrop_;
  }
  if (listener)
    for (const auto& id : dropped) listener(id);
}

Result<SkillJob> SkillJobTable::create(std::string_view appID, std::string_view skill, std::string_view message) {
  auto id = newSkillJobID();
  if (!id) return fail(id.error());
  SkillJob job;
  job.id = std::move(*id);
  job.appID = std::string(appID);
  job.skill = std::string(skill);
  job.status = "pending";
  job.message = std::string(message);
  job.createdAt = nowStamp();
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    // Expired jobs go first, so that they do not push out live ones through the count bound.
    dropExpired(dropped);
    // Should an id repeat, the old job has to go, since emplace would keep it and order_ would
    // list the id twice. The drop is reported before create returns, so it cannot cancel the new
    // job's task.
    if (auto old = jobs_.find(job.id); old != jobs_.end()) drop(old, dropped);
    order_.push_back(job.id);
    // With a count bound of 2 and two pending jobs, a third pushes out the oldest; had either
    // finished, that one would go instead.
    jobs_.emplace(job.id, Entry{job, std::prev(order_.end()), std::nullopt, std::nullopt, false});
    while (jobs_.size() > limits_.count)
      drop(jobs_.find(finished_.empty() ? order_.front() : finished_.front()), dropped);
  }
  notify(std::move(dropped));
  return job;
}

void SkillJobTable::onDrop(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(mu_);
  onDrop_ = std::move(listener);
}

void SkillJobTable::finish(std::string_view id, std::string_view status, std::string_view message,
                           OrderedJson result) {
  // Set out of the lock: a large result takes a moment.
  auto held = HeldJobResult::hold(std::move(result));
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    dropExpired(dropped);
    auto it = jobs_.find(std::string(id));
    if (it != jobs_.end()) {
      Entry& e = it->second;
      // A second finish replaces the result, so the old bytes are taken off before the new ones
      // are added.
      if (e.job.result) resultBytes_ -= e.job.result->bytes();
      e.job.status = std::string(status);
      e.job.message = std::string(trimSpace(message));
      e.job.result = std::move(held);
      e.job.finishedAt = nowStamp();
      // Counted before the trimming below. With a bound of 64 MiB, a held 40 and a new 30 make 70,
      // so the 40 is dropped; a new result of 70 drops all the others and stays.
      if (e.job.result) resultBytes_ += e.job.result->bytes();
      if (e.finished) finished_.erase(*e.finished);
      e.finished = finished_.insert(finished_.end(), it->first);
      // A job finished again counts as unseen, so its next read may shorten the new expiry.
      e.seenFinished = false;
      expireAt(e, it->first, now_() + limits_.keptAfterFinish);
      // The newest result stays even when it alone is past the bound.
      while (resultBytes_ > limits_.resultBytes && finished_.front() != it->first)
        drop(jobs_.find(finished_.front()), dropped);
    }
  }
  notify(std::move(dropped));
}

std::optional<SkillJob> SkillJobTable::read(std::string_view id) {
  std::vector<std::string> dropped;
  std::optional<SkillJob> out;
  {
    std::lock_guard lock(mu_);
    dropExpired(dropped);
    auto it = jobs_.find(std::string(id));
    if (it != jobs_.end()) {
      Entry& e = it->second;
      if (e.finished && !e.seenFinished) {
        e.seenFinished = true;
        const auto soon = now_() + limits_.keptAfterRead;
        // A read can only bring the expiry forward. With the default limits, a job finished at 0 s
        // expires at 600 s; a first read at 100 s makes that 160 s, while one at 570 s leaves it
        // at 600 s.
        if (!e.expiry || soon < (*e.expiry)->first) expireAt(e, it->first, soon);
      }
      // The copy shares the held result, so the lock is not kept for copying a large text, and the
      // result survives a later drop.
      out = e.job;
    }
  }
  notify(std::move(dropped));
  return out;
}

std::optional<SkillJob> SkillJobTable::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(std::string(id));
  // An expired job is gone, whether or not it was taken out yet.
  if (it == jobs_.end() || (it->second.expiry && (*it->second.expiry)->first <= now_())) return std::nullopt;
  return it->second.job;
}

size_t SkillJobTable::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

size_t SkillJobTable::resultBytes() const {
  std::lock_guard lock(mu_);
  return resultBytes_;
}

bool SkillJobRunner::start(std::string_view route, size_t limit, const std::string& jobID, std::function<void()> run) {
  ExecutorLane* target = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = lanes_[std::string(route)];
    // The limit is fixed when the route's lane is first made; later calls with another limit do
    // not change it. Zero means kSkillJobsAtOnce.
    if (!slot) slot = std::make_unique<ExecutorLane>(executor_, limit > 0 ? limit : kSkillJobsAtOnce);
    // Usable after unlocking, because lanes are not removed while the runner lives and a rehash
    // moves only the unique_ptr, not the lane.
    target = slot.get();
  }
  return target->post(jobID, std::move(run));
}

// The id does not tell its route, so every lane is asked.
void SkillJobRunner::forget(const std::string& jobID) {
  std::lock_guard lock(mu_);
  for (auto& [route, lane] : lanes_) lane->cancel(jobID);
}

// Null for a route that has not started a job yet; running and waiting then report 0.
const ExecutorLane* SkillJobRunner::lane(std::string_view route) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(std::string(route));
  return it == lanes_.end() ? nullptr : it->second.get();
}

size_t SkillJobRunner::running(std::string_view route) const {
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
  // With an empty baseURL this is a path relative to the server's root.
  answer["poll_url"] = std::string(baseURL) + "/__quorvel__/api/skills/jobs/" + job.id;
  answer["status"] = job.status;
  return dumpJson(answer);
}

std::string skillJobJson(const SkillJob& job) {
  OrderedJson head;
  head["app_id"] = job.appID;
  head["created_at"] = job.createdAt;
  // An empty string while the job is pending.
  head["finished_at"] = job.finishedAt;
  head["id"] = job.id;
  head["job_id"] = job.id;
  head["message"] = job.message;
  OrderedJson tail;
  tail["skill"] = job.skill;
  tail["status"] = job.status;
  // The result is written from its held text, between the keys around it.
  std::string text = dumpJson(head);
  // Joins two objects around the result by cutting the closing brace of the first and the opening
  // brace of the second: {"a":1} and {"b":2} become {"a":1,"result":null,"b":2}. Neither part may
  // be empty, or a stray comma would be left.
  text.pop_back();
  text += ",\"result\":";
  text += job.result ? job.result->text() : std::string("null");
  text += ',';
  text.append(dumpJson(tail), 1, std::string::npos);
  return text;
}

void writeSkillJobAccepted(HttpAnswer& res, const SkillJob& job, std::string_view baseURL) {
  answerJsonText(res, 200, skillJobAcceptedJson(job, baseURL));
}

void writeSkillJobResponse(HttpAnswer& res, int status, const SkillJob& job) {
  answerJsonText(res, status, skillJobJson(job));
}

}  // namespace quorvel
