/*
 * Takes raw page messages, matches answers to the requests waiting for them and turns the rest
 * into outcomes for the host. A request is registered with await before its script runs,
 * waitAnswer then blocks for the result and forget clears up; an answer arriving before await is
 * dropped. handle parses on the delivering thread and wakes the waiter through one condition
 * variable. A capture whose uploaded fields are incomplete is parked until its last piece comes.
 * One mutex guards the entries, the uploads and the closed flag.
 */
#include "browser/bridge_inbox.h"

#include "base/identifier.h"
#include "base/json.h"

namespace quorvel {
namespace {

constexpr std::string_view kBadMessage = "mensagem da pagina invalida";

std::string trimmedCopy(std::string_view text) { return std::string(trimSpace(text)); }

BridgeOutcome outcome(BridgeOutcome::Kind kind, std::string url = {}, std::string title = {}, std::string notice = {}) {
  BridgeOutcome out;
  out.kind = kind;
  out.url = std::move(url);
  out.title = std::move(title);
  out.notice = std::move(notice);
  return out;
}

}  // namespace

PageMessageKind pageMessageKind(std::string_view kind) {
  if (kind == "pageinfo") return PageMessageKind::PageInfo;
  if (kind == "scriptResult") return PageMessageKind::ScriptResult;
  if (kind == "capture") return PageMessageKind::Capture;
  if (kind == "toolbarNavigate") return PageMessageKind::ToolbarNavigate;
  if (kind == "capturePiece") return PageMessageKind::CapturePiece;
  if (kind == "loadFailed") return PageMessageKind::LoadFailed;
  return PageMessageKind::Other;
}

Result<InternalBrowserMessage> readPageMessage(std::string_view raw) {
  // The size first: nothing of an oversized text is read.
  if (raw.size() > kBridgeMessageLimit) return fail(std::string(kBadMessage), ErrorKind::Invalid);
  raw = trimSpace(raw);
  // Turns away arrays and bare values before the JSON decoder runs.
  if (raw.empty() || raw.front() != '{') return fail(std::string(kBadMessage), ErrorKind::Invalid);
  auto m = decodePageMessage(raw);
  if (!m) return fail(m.error());
  return m;
}

Result<CapturePiece> readCapturePiece(InternalBrowserMessage m) {
  // Tests presence, not value: index 0 passes, while a message without the key is refused. Whether
  // the index fits the count is not checked here.
  if (!m.index || !m.count) return fail(std::string(kBadMessage), ErrorKind::Invalid);
  return CapturePiece{.requestId = std::move(m.requestId), .field = std::move(m.field), .index = *m.index,
                      .count = *m.count, .data = std::move(m.data)};
}

Result<CapturePiece> readCapturePiece(std::string_view raw) {
  auto m = readPageMessage(raw);
  if (!m) return fail(m.error());
  return readCapturePiece(std::move(*m));
}

void BridgeInbox::await(const std::string& id) {
  std::lock_guard lock(mu_);
  // Replaces any earlier entry under the same id, so a reused id starts with no answer, nothing
  // parked and taken unset.
  waiting_[id] = Waiting{};
}

void BridgeInbox::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) waiting_.erase(it);
  uploads_.drop(id);
}

void BridgeInbox::close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a waiter cannot test the flag, miss the change and then sleep
    // through the notification.
    closed_ = true;
  }
  answered_.notify_all();
}

bool BridgeInbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<InternalBrowserMessage> BridgeInbox::waitAnswer(std::string_view id, Clock::time_point until) {
  std::unique_lock lock(mu_);
  std::optional<InternalBrowserMessage> out;
  // The predicate runs with the lock held, before the first sleep, at each wake-up and once more
  // at the time limit, so an answer that is already in returns at once. Closing is tested first,
  // so a closed inbox yields none even when an answer is there.
  answered_.wait_until(lock, until, [&] {
    if (closed_) return true;
    auto it = waiting_.find(id);
    if (it == waiting_.end() || !it->second.answer) return it == waiting_.end();
    out = std::move(it->second.answer);
    it->second.answer.reset();
    // The entry stays until forget, marked so that a repeated answer is dropped instead of stored.
    it->second.taken = true;
    return true;
  });
  return out;
}

bool BridgeInbox::releaseParked(const std::string& id) {
  auto it = waiting_.find(id);
  // Both halves are needed and either may come last: deliver calls this after parking the capture,
  // handle after storing a piece.
  if (it == waiting_.end() || !it->second.parked || !uploads_.complete(id)) return false;
  InternalBrowserMessage m = std::move(*it->second.parked);
  it->second.parked.reset();
  uploads_.mergeInto(m);
  it->second.answer = std::move(m);
  return true;
}

BridgeOutcome BridgeInbox::deliver(InternalBrowserMessage message) {
  const std::string id = trimmedCopy(message.requestId);
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    // A message for no request, or a second one while the first waits (or
    // was taken), is dropped; so are uploads of no request.
    if (it == waiting_.end() || it->second.answer || it->second.parked || it->second.taken) {
      // Uploads go only when the id is unknown; after a repeated message the parked capture may
      // still need them.
      if (it == waiting_.end()) uploads_.drop(id);
      return outcome(BridgeOutcome::Kind::Ignored);
    }
    if (pageMessageKind(message.kind) == PageMessageKind::Capture) {
      it->second.parked = std::move(message);
      if (!releaseParked(id)) return outcome(BridgeOutcome::Kind::Held);
    } else {
      it->second.answer = std::move(message);
    }
  }
  answered_.notify_all();
  return outcome(BridgeOutcome::Kind::Answered);
}

namespace {

// A piece as the page channel carries it: its head, a line break and the
// text itself, unescaped. None when the message is not one.
std::optional<InternalBrowserMessage> framedPiece(std::string_view raw) {
  if (raw.size() > kBridgeMessageLimit) return std::nullopt;
  const std::size_t head = raw.find('\n');
  if (head == std::string_view::npos) return std::nullopt;
  auto m = readPageMessage(raw.substr(0, head));
  if (!m || pageMessageKind(m->kind) != PageMessageKind::CapturePiece || !m->data.empty()) return std::nullopt;
  // Everything after the first line break is data, further breaks included: "ab", a break and "cd"
  // arrive as five characters.
  m->data.assign(raw.substr(head + 1));
  return std::move(*m);
}

}  // namespace

BridgeOutcome BridgeInbox::handle(std::string_view raw) {
  auto framed = framedPiece(raw);
  // JSON that merely contains a line break fails the framing test and is read whole here.
  auto message = framed ? Result<InternalBrowserMessage>(std::move(*framed)) : readPageMessage(raw);
  if (!message) return outcome(BridgeOutcome::Kind::Ignored);
  switch (pageMessageKind(message->kind)) {
    case PageMessageKind::PageInfo: {
      auto out = outcome(BridgeOutcome::Kind::PageInfo, trimmedCopy(message->url), trimmedCopy(message->title));
      out.document = trimmedCopy(message->document);
      out.loaded = message->loaded;
      return out;
    }
    case PageMessageKind::LoadFailed: {
      auto out = outcome(BridgeOutcome::Kind::LoadFailed, trimmedCopy(message->url), {}, trimmedCopy(message->error));
      out.navigation = message->navigation;
      return out;
    }
    case PageMessageKind::ScriptResult:
    case PageMessageKind::Capture:
      return deliver(std::move(*message));
    case PageMessageKind::ToolbarNavigate: {
      const std::string target = trimmedCopy(message->targetUrl);
      if (target.empty()) return outcome(BridgeOutcome::Kind::Ignored);
      auto address = normalizeInternalBrowserURL(target, false);
      if (!address) return outcome(BridgeOutcome::Kind::Notice, {}, {}, address.error().text());
      return outcome(BridgeOutcome::Kind::Navigate, *address);
    }
    case PageMessageKind::CapturePiece: {
      // Read once: a piece is a quarter of a MiB.
      auto piece = readCapturePiece(std::move(*message));
      if (!piece) return outcome(BridgeOutcome::Kind::Ignored);
      const std::string id = trimmedCopy(piece->requestId);
      bool answered = false;
      {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(id);
        // Unlike in deliver, a parked capture is no reason to refuse: its missing pieces are what
        // is awaited. Storing and releasing share one lock, so forget cannot come between them.
        if (it == waiting_.end() || it->second.answer || it->second.taken) return outcome(BridgeOutcome::Kind::Ignored);
        // A refused piece leaves its capture to fail when its message comes.
        (void)uploads_.storePiece(id, piece->field, piece->index, piece->count, std::move(piece->data));
        answered = releaseParked(id);
      }
      if (!answered) return outcome(BridgeOutcome::Kind::Held);
      answered_.notify_all();
      return outcome(BridgeOutcome::Kind::Answered);
    }
    case PageMessageKind::Other:
      break;
  }
  return outcome(BridgeOutcome::Kind::Ignored);
}

Status BridgeInbox::storeUpload(std::string_view requestId, std::string_view field, std::string value) {
  // The key is checked before the lookup, so a malformed one is an error even when no request
  // waits.
  auto key = captureUploadKey(requestId, field);
  if (!key) return fail(key.error());
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key->first);
  if (it == waiting_.end()) return ok();
  auto stored = uploads_.store(key->first, key->second, std::move(value));
  return stored;
}

std::size_t BridgeInbox::heldUploadBytes() const {
  std::lock_guard lock(mu_);
  return uploads_.heldBytes();
}

}  // namespace quorvel
