/*
 * Serves the IMAP skill: a JSON body becomes a request, the request one mail session, and the
 * session a JSON answer with a message. decodeIMAPRequest reads the fields, normalize checks them
 * and fills defaults, and runIMAPSkill dials, logs in, finds the mailbox and branches on the
 * action. The route runs that session on an executor and waits for it a limited time, so the work
 * can outlive its caller and owns copies of what it uses. Listings page by sequence number, from
 * the newest message down.
 */
#include "skills/imap/imap_skill.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <glib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/executor.h"
#include "base/identifier.h"
#include "core/catalogue/skill_definitions.h"
#include "skills/imap/imap_message_actions.h"
#include "skills/imap/imap_save_folder.h"

namespace quorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// normalize refuses an action that is not here, and runIMAPSkill needs a branch for each name; one
// added only here ends in its final else.
constexpr std::string_view kActions[] = {"list_folders",     "list_messages",   "get_message",      "delete_messages",
                                         "list_attachments", "list_cid_images", "save_attachments", "save_cid_images"};

// A listing asks no bodies: no string it needs comes near this.
constexpr size_t kListingLiteralLimit = 1 << 20;
// The ceiling that fetchIMAPMessagesBySequenceRange puts back after lowering it for one page.
constexpr size_t kDefaultMaxUntagged = 200000;

// An absent or null key succeeds and leaves `out` as it was, so the request's default stands.
// Fractions, negatives and values above UINT32_MAX fail.
Status readUint32(const LenientObject& body, std::string_view key, uint32_t& out) {
  const OrderedJson* v = body.find(key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return {};
  }
  // Takes numbers stored as signed. An unsigned one too large for the test above also gets here
  // and fails again, since 4294967296 is past UINT32_MAX.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v->get<int64_t>());
    return {};
  }
  return fail(wrongJsonType(key, "número inteiro não negativo", v->dump()));
}

// A present array replaces the old content; an absent or null key keeps it. One bad item fails the
// whole list, with `out` then partly filled.
Status readUint32List(const LenientObject& body, std::string_view key, std::vector<uint32_t>& out) {
  const OrderedJson* v = body.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(wrongJsonType(key, "lista de números inteiros", v->dump()));
  out.clear();
  for (const auto& item : *v) {
    bool fits = (item.is_number_unsigned() && item.get<uint64_t>() <= UINT32_MAX) ||
                (item.is_number_integer() && item.get<int64_t>() >= 0 && item.get<int64_t>() <= UINT32_MAX);
    if (!fits) return fail(wrongJsonType(key, "lista de números inteiros não negativos", "lista com " + item.dump()));
    // Reading as uint64_t loses nothing: `fits` has already ruled out negative values.
    out.push_back(static_cast<uint32_t>(item.get<uint64_t>()));
  }
  return {};
}

// Drops zeros, which stand for "no uid" in a request, and repeats, then sorts: {0, 7, 3, 7}
// becomes {3, 7}.
std::vector<uint32_t> uniqueUint32s(std::vector<uint32_t> values) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (uint32_t v : values)
    if (v != 0 && seen.insert(v).second) out.push_back(v);
  std::sort(out.begin(), out.end());
  return out;
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// getaddrinfo cannot be bounded: it runs apart, and a caller past its limit
// leaves it behind.
struct LookupState {
  // Guards `finished` and `addresses`, which the lookup writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::string> addresses;
};

// Gives the addresses of `host` as text, or an empty list when the resolver fails or `limit`
// passes. Empty is not an error to the caller: orderImapDialAddresses then offers the host name
// itself.
std::vector<std::string> lookupAddresses(const std::string& host, std::chrono::milliseconds limit, Executor* lookups) {
  auto state = std::make_shared<LookupState>();
  // Holds the state and the host by value, because the lookup may still run after this function
  // has returned.
  auto work = [state, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> found;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
      for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
          found.emplace_back(text);
      }
      freeaddrinfo(list);
    }
    // Taken only once the resolver has answered; holding it during getaddrinfo would keep the
    // waiter from waking at its limit.
    std::lock_guard lock(state->mu);
    state->addresses = std::move(found);
    state->finished = true;
    state->done.notify_all();
  };
  // Without an executor the lookup runs here, bounded only by the resolver.
  if (!lookups || !lookups->post(work)) work();
  std::unique_lock lock(state->mu);
  // A lookup that ran on this thread has already set `finished`, so the wait ends at once.
  if (!state->done.wait_for(lock, limit, [&] { return state->finished; })) return {};
  return state->addresses;
}

// Tries the addresses in order and returns the first stream that opens. Each attempt gets the full
// `limit`, so three dead addresses can take three times as long. When none opens, the error lists
// each failure.
Result<std::unique_ptr<NetStream>> dialIMAPAny(const std::vector<ImapDialAddress>& attempts, int port,
                                               std::chrono::milliseconds limit) {
  std::vector<std::string> failures;
  for (const auto& a : attempts) {
    if (a.addr.empty()) continue;
    std::string network = a.network.empty() ? "tcp" : a.network;
    // The address text without its port, for a dial of that one address.
    std::string host = a.addr.substr(0, a.addr.rfind(':'));
    // Undoes the brackets of an IPv6 address: "[::1]:993" loses its port at the last colon, giving
    // "[::1]", then "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto stream = NetStream::dial(host, port, SteadyClock::now() + limit);
    if (stream) return stream;
    failures.push_back(fmt::format("{}://{} -> {}", network, a.addr, stream.error().text()));
  }
  return fail(fmt::format("não foi possível conectar ao servidor IMAP ({})", join(failures, "; ")));
}

// Opens a logged-in client for one port: 993 starts TLS before the greeting is read, while other
// ports read the greeting first and upgrade with STARTTLS when it is offered. Once a client is
// open, a failed step logs out before its error is returned.
Result<std::unique_ptr<ImapClient>> dialIMAPClientForPort(int port, const NormalizedImapRequest& r,
                                                          const ImapConnectOptions& o) {
  // connectHost and the port map change only where the socket goes. TLS still gets r.host as its
  // name, and the choice of TLS style below goes by the asked port, not the mapped one.
  std::string host = o.connectHost.empty() ? r.host : o.connectHost;
  auto mapped = o.ports.find(port);
  int dialPort = mapped == o.ports.end() ? port : mapped->second;
  auto addresses = orderImapDialAddresses(host, dialPort, lookupAddresses(host, o.resolveTimeout, o.lookups));
  auto stream = dialIMAPAny(addresses, dialPort, o.connectTimeout);
  if (!stream) return fail(stream.error());

  if (port == 993) {
    // The handshake and the greeting share the greeting's limit.
    auto deadline = SteadyClock::now() + o.greetingTimeout;
    if (auto tls = (*stream)->startTls(r.host, deadline); !tls) return fail(tls.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The handshake may have used up the whole limit, so what is left is raised to at least 1 ms
    // rather than passed on as zero or negative.
    auto client = ImapClient::open(std::move(*stream), std::max(left, std::chrono::milliseconds(1)));
    if (!client) return fail(client.error());
    (*client)->setCommandTimeout(o.commandTimeout);
    if (auto s = (*client)->login(r.user, r.password); !s) {
      (void)(*client)->logout();
      return fail(s.error());
    }
    return client;
  }

  auto client = ImapClient::open(std::move(*stream), o.greetingTimeout);
  if (!client) return fail(client.error());
  ImapClient& c = **client;
  c.setCommandTimeout(o.commandTimeout);
  // Two results to tell apart: an error means the question itself failed, while a false value
  // means the server answered without STARTTLS.
  auto offered = c.supports("STARTTLS");
  if (!offered) {
    (void)c.logout();
    return fail(offered.error());
  }
  if (*offered) {
    if (auto s = c.startTls(r.host); !s) {
      (void)c.logout();
      return fail(s.error());
    }
  } else if (port == 143) {
    (void)c.logout();
    // Port 143 gives up here, which lets dialIMAPClient go on to 993. Other ports without STARTTLS
    // continue to the encryption test below.
    return fail("o servidor IMAP não suporta STARTTLS na porta 143");
  }
  // The password crosses a plain link only to this very computer, named as such.
  if (!c.encrypted() && !isLoopbackName(r.host)) {
    (void)c.logout();
    return fail("a senha só é enviada por conexão criptografada", ErrorKind::Refused);
  }
  // The login comes after the encryption test, so a refused plain link has not carried the
  // password.
  if (auto s = c.login(r.user, r.password); !s) {
    (void)c.logout();
    return fail(s.error());
  }
  return client;
}

// Fetches messages `first` to `last` by sequence number, both included. Numbers start at 1, so a
// zero or a reversed range yields an empty list without asking the server.
Result<std::vector<ImapFetchedMessage>> fetchIMAPMessagesBySequenceRange(ImapClient& client, uint32_t first,
                                                                         uint32_t last, bool withBody) {
  if (first == 0 || last == 0 || last < first) return std::vector<ImapFetchedMessage>{};
  // One answer per message asked, and some room for unsolicited updates: a
  // server cannot make a page hold more than that.
  client.setMaxUntagged(2 * size_t{last - first + 1} + 100);
  auto fetched = fetchIMAPMessages(client, fmt::format("{}:{}", first, last), false, withBody);
  // Put back before the result is looked at, so a failed fetch does not leave later commands with
  // the small cap, which is 200 for the range 1:50.
  client.setMaxUntagged(kDefaultMaxUntagged);
  return fetched;
}

// Picks the page by arithmetic alone, as no message has to be tested. With count 120, limit 20 and
// offset 10, `last` is 110 and `first` is 91. An offset at or past the count gives an empty page.
Result<std::vector<ImapFetchedMessage>> fetchRecentIMAPMessages(ImapClient& client, uint32_t count, int limit,
                                                                int64_t offset) {
  int64_t last = int64_t{count} - offset;
  if (last <= 0) return std::vector<ImapFetchedMessage>{};
  // The min stops the page at message 1: with 5 messages and limit 20, `first` is 5 - 5 + 1 = 1.
  int64_t first = last - std::min<int64_t>(limit, last) + 1;
  auto page = fetchIMAPMessagesBySequenceRange(client, static_cast<uint32_t>(first), static_cast<uint32_t>(last), false);
  if (page) sortIMAPFetchedMessagesNewestFirst(*page);
  return page;
}

// A filter made only of blanks counts as absent, as it does in imapMessageMatchesFilters.
bool hasIMAPMessageFilters(const NormalizedImapRequest& r) {
  return !trimSpace(r.subjectContains).empty() || !trimSpace(r.fromContains).empty();
}

// Both filters must hold, each as a substring in any letter case. A message without an envelope
// has nothing to compare, so it passes only when neither filter is set.
bool imapMessageMatchesFilters(const ImapFetchedMessage& m, const NormalizedImapRequest& r) {
  bool subject = !trimSpace(r.subjectContains).empty();
  bool from = !trimSpace(r.fromContains).empty();
  if (!m.envelope) return !subject && !from;
  if (subject && lowerUnicode(trimmed(m.envelope->subject)).find(lowerUnicode(r.subjectContains)) == std::string::npos)
    return false;
  // The senders are joined as "Name <box@host>" texts, so the filter can match a name, an address
  // or a part of either.
  if (from && lowerUnicode(join(formatIMAPAddresses(m.envelope->from), " ")).find(lowerUnicode(r.fromContains)) ==
                  std::string::npos)
    return false;
  return true;
}

// Walks the mailbox from its newest message in blocks of 50, testing each message, until the page
// is full, the mailbox ends or `cap` messages were examined. It is the path for filters and uid
// bounds, where positions cannot be computed beforehand.
Result<std::vector<ImapFetchedMessage>> fetchMatchingIMAPMessages(ImapClient& client, uint32_t count,
                                                                  const NormalizedImapRequest& r) {
  const size_t limit = static_cast<size_t>(r.limit);
  // Bounds the work when matches are rare, so a page may come back short of its limit. Limit 20
  // with offset 0 gives 400, raised to 500; limit 100 with offset 100 gives 4000.
  const int64_t cap = std::clamp<int64_t>(20 * (int64_t{r.limit} + r.offset), 500, 20000);
  std::vector<ImapFetchedMessage> page;
  int64_t skipped = 0, examined = 0;
  int64_t top = count;
  while (top > 0 && page.size() < limit && examined < cap) {
    // With 120 messages the blocks are 71:120, 21:70 and 1:20.
    int64_t first = std::max<int64_t>(1, top - 49);
    auto block = fetchIMAPMessagesBySequenceRange(client, static_cast<uint32_t>(first), static_cast<uint32_t>(top), false);
    if (!block) return fail(block.error());
    // The order within a block matters: the offset skips the newest matches first, the page fills
    // newest first, and the last element is the oldest for the uid test below.
    sortIMAPFetchedMessagesNewestFirst(*block);
    for (auto& m : *block) {
      if (page.size() >= limit) break;
      if (!imapMessageMatchesListRequest(m, r)) continue;
      // The offset counts matching messages, not examined ones.
      if (skipped < r.offset) {
        ++skipped;
        continue;
      }
      page.push_back(std::move(m));
    }
    examined += static_cast<int64_t>(block->size());
    if (r.uidGreaterThan != 0 && !block->empty()) {
      // Uids grow with sequence numbers inside a mailbox, so once the oldest of a block is at or
      // below the lower bound, no earlier block can hold a match. A uid of 0 proves nothing and
      // does not stop the walk.
      uint32_t oldest = block->back().uid;
      if (oldest != 0 && oldest <= r.uidGreaterThan) break;
    }
    // Moves on even when the server answered with nothing, so the loop ends although `examined`
    // did not grow.
    top = first - 1;
  }
  if (page.size() > limit) page.resize(limit);
  return page;
}

// Builds one JSON object per message, newest first. Subject, address lists, date and message id
// are left out when empty; the flags and the size are written for each message.
OrderedJson buildIMAPMessageSummaries(std::vector<ImapFetchedMessage> messages, const std::string& mailbox,
                                      const NormalizedImapRequest& r) {
  sortIMAPFetchedMessagesNewestFirst(messages);
  const std::string folderID = stableIMAPFolderUUID(r.host, r.user, mailbox);
  OrderedJson out = OrderedJson::array();
  for (const auto& m : messages) {
    OrderedJson s;
    s["uid"] = m.uid;
    s["mailbox"] = mailbox;
    s["folder_uuid"] = folderID;
    if (m.envelope) {
      if (auto subject = trimmed(m.envelope->subject); !subject.empty()) s["subject"] = subject;
      for (auto [key, list] : {std::pair{"from", &m.envelope->from}, std::pair{"reply_to", &m.envelope->replyTo},
                               std::pair{"to", &m.envelope->to}})
        if (auto texts = formatIMAPAddresses(*list); !texts.empty()) s[key] = imapStringList(texts);
    }
    // The date in the message's envelope wins; the internal date stands in when there is no
    // envelope or its date is not set.
    const ImapDate& date = m.envelope && m.envelope->date.set ? m.envelope->date : m.internalDate;
    if (auto text = formatRfc3339(date); !text.empty()) s["date"] = text;
    if (m.envelope)
      if (auto id = trimmed(m.envelope->messageID); !id.empty()) s["message_id"] = id;
    s["seen"] = hasIMAPFlag(m, "\\Seen");
    s["answered"] = hasIMAPFlag(m, "\\Answered");
    s["flagged"] = hasIMAPFlag(m, "\\Flagged");
    s["deleted"] = hasIMAPFlag(m, "\\Deleted");
    s["size_bytes"] = m.size;
    out.push_back(std::move(s));
  }
  return out;
}

// Map-shaped results keep their keys in ascending order.
OrderedJson sortedObject(std::map<std::string, OrderedJson> fields) {
  OrderedJson out = OrderedJson::object();
  // std::map walks its keys in order and OrderedJson keeps the order of insertion; together they
  // give the sorted object.
  for (auto& [k, v] : fields) out[k] = std::move(v);
  return out;
}

}  // namespace

// Lowers the letters of valid UTF-8 and falls back to ASCII letters for other bytes, since
// g_utf8_strdown needs valid input. A NUL inside the text fails the validation too, so the C
// string copied below is not cut short.
std::string lowerUnicode(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return lowerASCII(text);
  char* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  // GLib allocated the text, so GLib's own function frees it, after the copy is made.
  g_free(lowered);
  return out;
}

// Trims the items, drops empty ones and those that repeat in any letter case, and keeps the first
// spelling in the given order: {" A.pdf", "a.pdf", "b"} becomes {"A.pdf", "b"}.
std::vector<std::string> normalizeStringList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t = trimmed(item);
    if (t.empty() || !seen.insert(lowerUnicode(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Checks the raw request and returns a copy with trimmed texts and defaults filled in; the first
// broken rule ends it with that rule's message. The functions that run the actions take this form.
Result<NormalizedImapRequest> ImapSkillRequest::normalize() const {
  NormalizedImapRequest n;
  n.host = trimmed(host);
  if (n.host.empty()) return fail("host IMAP obrigatório");
  n.user = trimmed(user);
  if (n.user.empty()) n.user = trimmed(email);
  if (n.user.empty()) return fail("user ou email da conta IMAP é obrigatório");
  n.password = trimmed(password);
  if (n.password.empty()) return fail("password IMAP obrigatória");
  // Zero means no port was given and becomes 993. The range is checked on the 64-bit value, before
  // it is narrowed to int.
  int64_t p = port == 0 ? 993 : port;
  if (p < 1 || p > 65535) return fail("porta IMAP inválida");
  n.port = static_cast<int>(p);
  n.action = normalizeSkillAction(action);
  if (std::find(std::begin(kActions), std::end(kActions), n.action) == std::end(kActions))
    return fail("ação IMAP inválida");
  if (offset < 0) return fail("offset IMAP inválido");
  n.offset = offset;
  // Zero means no bound. Both bounds are exclusive, so 10 and 10 could match nothing and are
  // refused.
  if (uidGt != 0 && uidLt != 0 && uidGt >= uidLt) return fail("uid_gt deve ser menor que uid_lt");
  n.uidGreaterThan = uidGt;
  n.uidLessThan = uidLt;
  n.uid = uid;
  // The single uid joins the list, so an action on several messages reads only `uids`: uid 7 with
  // uids {3, 7} gives {3, 7}, and a uid of 0 drops out.
  std::vector<uint32_t> all{uid};
  all.insert(all.end(), uids.begin(), uids.end());
  n.uids = uniqueUint32s(std::move(all));
  n.attachmentNames = normalizeStringList(attachmentNames);
  n.cidValues = normalizeStringList(cidValues);
  if ((n.action == "get_message" || n.action == "list_attachments" || n.action == "list_cid_images") && uid == 0)
    return fail("uid obrigatório para a ação solicitada");
  if (n.action == "save_attachments" && uid == 0) return fail("uid obrigatório para salvar anexos");
  if (n.action == "save_cid_images" && uid == 0) return fail("uid obrigatório para salvar imagens CID");
  // Only the saving actions look at target_dir; for the others a bad folder is not an error and
  // the normalized one stays unset.
  if (n.action == "save_attachments" || n.action == "save_cid_images") {
    auto folder = resolveSaveFolder(targetDir, systemSaveFolderPlaces());
    if (!folder) return fail(folder.error());
    n.targetDir = folder->string();
  }
  // Tests the merged list, so a lone uid is enough and a list of zeros is not.
  if (n.action == "delete_messages" && n.uids.empty()) return fail("informe pelo menos um uid para apagar mensagens");
  n.mailbox = trimmed(mailbox);
  if (n.mailbox.empty()) n.mailbox = "INBOX";
  // stableIMAPFolderUUID writes lower-case hex and resolveIMAPMailbox compares exactly, so an id
  // typed in capitals would not be found without this.
  n.folderUUID = lowerASCII(trimmed(folderUUID));
  // Zero or less becomes 20 and 250 becomes 100, so the value fits an int and a page holds at most
  // 100 messages.
  n.limit = limit <= 0 ? 20 : limit > 100 ? 100 : static_cast<int>(limit);
  n.subjectContains = trimmed(subject);
  n.fromContains = trimmed(from);
  return n;
}

// Copies the body's fields into a raw request and stops at the first one with a wrong type. Only
// types and number ranges are judged here; required fields and defaults are left to normalize.
Result<ImapSkillRequest> decodeIMAPRequest(const LenientObject& body) {
  ImapSkillRequest r;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"host", &r.host},       {"user", &r.user},     {"email", &r.email},     {"password", &r.password},
      {"mailbox", &r.mailbox}, {"folder_uuid", &r.folderUUID}, {"action", &r.action}, {"subject", &r.subject},
      {"from", &r.from},       {"target_dir", &r.targetDir},
  };
  for (auto [key, field] : texts)
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  for (auto [key, field] : {std::pair{"port", &r.port}, std::pair{"limit", &r.limit}, std::pair{"offset", &r.offset}})
    if (auto s = body.readFlexibleInt(key, *field); !s) return fail(s.error());
  // Uids go through readUint32 because they must fit 32 bits, unlike the port, limit and offset,
  // whose ranges normalize handles.
  for (auto [key, field] : {std::pair{"uid", &r.uid}, std::pair{"uid_gt", &r.uidGt}, std::pair{"uid_lt", &r.uidLt}})
    if (auto s = readUint32(body, key, *field); !s) return fail(s.error());
  if (auto s = readUint32List(body, "uids", r.uids); !s) return fail(s.error());
  if (auto s = body.readStringList("attachment_names", r.attachmentNames); !s) return fail(s.error());
  if (auto s = body.readStringList("cid_values", r.cidValues); !s) return fail(s.error());
  return r;
}

std::vector<ImapDialAddress> orderImapDialAddresses(std::string_view host, int port,
                                                    const std::vector<std::string>& addresses) {
  struct Entry {
    bool v4;
    std::string text;
  };
  std::vector<Entry> entries;
  for (const auto& a : addresses) {
    std::string t = trimmed(a);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
      entries.push_back({true, t});
    } else if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char text[INET_ADDRSTRLEN] = {};
        // An IPv4-mapped address carries the IPv4 one in its last four bytes; written out as such,
        // it sorts with the others and is recognised as a repeat.
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        entries.push_back({true, text});
      } else {
        entries.push_back({false, t});
      }
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.v4 != b.v4) return a.v4;
    return a.text < b.text;
  });
  std::vector<ImapDialAddress> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (e.text.empty() || !seen.insert(e.text).second) continue;
    out.push_back({e.v4 ? "tcp4" : "tcp6", joinHostPort(e.text, port)});
  }
  // With no usable address the host name is dialled as given, so the result holds at least one
  // entry.
  if (out.empty()) out.push_back({"tcp", joinHostPort(host, port)});
  return out;
}

// Dials the asked port. A failure on 143 of any kind, a refused login included, leads to a second
// full attempt on 993; other ports get a single attempt. When both fail, the error joins the two
// texts.
Result<std::unique_ptr<ImapClient>> dialIMAPClient(const NormalizedImapRequest& r, const ImapConnectOptions& o) {
  auto first = dialIMAPClientForPort(r.port, r, o);
  if (first || r.port != 143) return first;
  auto second = dialIMAPClientForPort(993, r, o);
  if (second) return second;
  return fail(fmt::format("{}; fallback automático para IMAPS 993 também falhou: {}", first.error().text(),
                          second.error().text()));
}

// Derives a folder id from host, login and folder name, so nothing has to be stored: the same
// three give the same id in each session. Host and login ignore letter case; of folder names only
// INBOX does, as IMAP requires. Changing how the text is built would invalidate ids that callers
// already hold.
std::string stableIMAPFolderUUID(std::string_view host, std::string_view login, std::string_view folder) {
  std::string name = trimmed(folder);
  if (lowerASCII(name) == "inbox") name = "INBOX";
  std::string text = lowerUnicode(trimmed(host)) + "|" + lowerUnicode(trimmed(login)) + "|" + name;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Stamps the version and variant bits of a UUID: byte 6 keeps its low half under a 5, so 0xAB
  // becomes 0x5B, and byte 8 keeps its low six bits under binary 10, so 0xFF becomes 0xBF.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  // Uses the first 16 of the 20 digest bytes; the dashes give the usual 8-4-4-4-12 grouping.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

// Ignores letter case and surrounding blanks on both sides, as servers differ in how they write
// attributes.
bool hasIMAPMailboxAttribute(const std::vector<std::string>& attributes, std::string_view attribute) {
  std::string want = lowerASCII(trimSpace(attribute));
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const std::string& a) { return lowerASCII(trimSpace(a)) == want; });
}

// Writes "Name <box@host>", or the bare address when the name is blank. The output has one text
// per address, in the same order.
std::vector<std::string> formatIMAPAddresses(const std::vector<ImapAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    std::string address = trimmed(a.mailbox + "@" + a.host);
    std::string name = trimmed(a.name);
    out.push_back(name.empty() ? address : fmt::format("{} <{}>", name, address));
  }
  return out;
}

OrderedJson imapStringList(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Compares in any letter case, because IMAP system flags such as \Seen are case-insensitive.
bool hasIMAPFlag(const ImapFetchedMessage& m, std::string_view flag) {
  std::string want = lowerASCII(flag);
  return std::any_of(m.flags.begin(), m.flags.end(), [&](const std::string& f) { return lowerASCII(f) == want; });
}

// Gathers into a vector what client.fetch hands over one message at a time. An empty set returns
// at once, since a FETCH needs a set. If the fetch fails midway, the messages already gathered are
// dropped and only the error is returned.
Result<std::vector<ImapFetchedMessage>> fetchIMAPMessages(ImapClient& client, std::string_view set, bool byUid,
                                                          bool withBody) {
  std::vector<ImapFetchedMessage> out;
  if (set.empty()) return out;
  auto s = client.fetch(set, byUid, withBody, [&out](ImapFetchedMessage&& m) -> Status {
    out.push_back(std::move(m));
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

// A higher sequence number means a newer message. The uid decides when either number is 0 or both
// are equal, and the size settles what is left.
void sortIMAPFetchedMessagesNewestFirst(std::vector<ImapFetchedMessage>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const ImapFetchedMessage& a, const ImapFetchedMessage& b) {
    if (a.seqNum != 0 && b.seqNum != 0 && a.seqNum != b.seqNum) return a.seqNum > b.seqNum;
    if (a.uid != b.uid) return a.uid > b.uid;
    return a.size > b.size;
  });
}

// Both uid bounds are exclusive and 0 turns one off: with 10 and 20, uids 11 to 19 pass on to the
// text filters.
bool imapMessageMatchesListRequest(const ImapFetchedMessage& m, const NormalizedImapRequest& r) {
  if (r.uidGreaterThan != 0 && m.uid <= r.uidGreaterThan) return false;
  if (r.uidLessThan != 0 && m.uid >= r.uidLessThan) return false;
  return imapMessageMatchesFilters(m, r);
}

// Lists the folders with their counts, sorted by name in any letter case. Each selectable folder
// costs one more STATUS round trip, so the time grows with the number of folders.
Result<OrderedJson> listIMAPFolders(ImapClient& client, const NormalizedImapRequest& r) {
  client.setMaxLiteral(kListingLiteralLimit);
  auto boxes = client.list("", "*");
  if (!boxes) return fail(boxes.error());
  // Holds the lowered name beside the JSON, so it is computed once per folder and not at each
  // comparison.
  struct Row {
    std::string lowered;
    OrderedJson json;
  };
  std::vector<Row> rows;
  for (const auto& box : *boxes) {
    // These defaults are what gets reported for a \Noselect folder, which cannot be asked, and for
    // one whose STATUS fails; neither stops the listing.
    ImapMailboxStatus counts;
    if (!hasIMAPMailboxAttribute(box.attributes, "\\Noselect"))
      if (auto s = client.status(box.name)) counts = *s;
    OrderedJson f;
    f["name"] = box.name;
    f["folder_uuid"] = stableIMAPFolderUUID(r.host, r.user, box.name);
    f["messages"] = counts.messages;
    f["unseen"] = counts.unseen;
    f["recent"] = counts.recent;
    if (!box.delimiter.empty()) f["delimiter"] = box.delimiter;
    if (!box.attributes.empty()) f["attributes"] = imapStringList(box.attributes);
    rows.push_back({lowerUnicode(box.name), std::move(f)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lowered < b.lowered; });
  OrderedJson out = OrderedJson::array();
  for (auto& row : rows) out.push_back(std::move(row.json));
  return out;
}

// A folder id takes precedence over the mailbox name. As the id is a one-way hash, each listed
// folder is hashed again until one matches, and the name is returned as the server spells it.
Result<std::string> resolveIMAPMailbox(ImapClient& client, const NormalizedImapRequest& r) {
  if (r.folderUUID.empty()) return r.mailbox.empty() ? std::string("INBOX") : r.mailbox;
  client.setMaxLiteral(kListingLiteralLimit);
  auto boxes = client.list("", "*");
  if (!boxes) return fail(boxes.error());
  for (const auto& box : *boxes)
    if (stableIMAPFolderUUID(r.host, r.user, box.name) == r.folderUUID) return box.name;
  return fail("folder_uuid IMAP não encontrado", ErrorKind::NotFound);
}

// Selects the mailbox and returns one page of summaries. Without filters or uid bounds the page is
// found by arithmetic in a single fetch; with them the messages must be scanned.
Result<OrderedJson> listIMAPMessages(ImapClient& client, const std::string& mailbox, const NormalizedImapRequest& r) {
  client.setMaxLiteral(kListingLiteralLimit);
  auto selected = client.select(mailbox, true);
  if (!selected) return fail(selected.error());
  std::vector<ImapFetchedMessage> found;
  // An empty mailbox has no sequence numbers to fetch; the answer is then an empty array, not an
  // error.
  if (selected->exists > 0) {
    bool scan = hasIMAPMessageFilters(r) || r.uidGreaterThan != 0 || r.uidLessThan != 0;
    auto fetched = scan ? fetchMatchingIMAPMessages(client, selected->exists, r)
                        : fetchRecentIMAPMessages(client, selected->exists, r.limit, r.offset);
    if (!fetched) return fail(fetched.error());
    found = std::move(*fetched);
  }
  return buildIMAPMessageSummaries(std::move(found), mailbox, r);
}

// Runs one action in one session. Each branch fills `fields` and `message`; the common fields are
// added after it, and sortedObject puts them in order.
Result<ImapRunOutcome> runIMAPSkill(const NormalizedImapRequest& r, const ImapConnectOptions& options) {
  auto client = dialIMAPClient(r, options);
  if (!client) return fail(client.error());
  ImapClient& c = **client;
  // Logs out on each return below, early failures included. It is declared after `client`, so it
  // is destroyed first, while the connection still exists.
  struct LogoutAtEnd {
    ImapClient& c;
    ~LogoutAtEnd() { (void)c.logout(); }
  } logoutAtEnd{c};

  std::map<std::string, OrderedJson> fields;
  std::string message;
  if (r.action == "list_folders") {
    auto folders = listIMAPFolders(c, r);
    if (!folders) return fail(folders.error());
    message = fmt::format("{} pasta(s) IMAP listada(s).", folders->size());
    // The count is read before the next line moves the list away; the other branches keep the same
    // order.
    fields["count"] = folders->size();
    fields["folders"] = std::move(*folders);
  } else if (r.action == "list_messages") {
    auto mailbox = resolveIMAPMailbox(c, r);
    if (!mailbox) return fail(mailbox.error());
    auto messages = listIMAPMessages(c, *mailbox, r);
    if (!messages) return fail(messages.error());
    message = fmt::format("{} mensagem(ns) listada(s) em {}.", messages->size(), *mailbox);
    fields["count"] = messages->size();
    fields["messages"] = std::move(*messages);
    fields["limit"] = r.limit;
    fields["offset"] = r.offset;
    fields["uid_gt"] = r.uidGreaterThan;
    fields["uid_lt"] = r.uidLessThan;
  } else {
    auto mailbox = resolveIMAPMailbox(c, r);
    if (!mailbox) return fail(mailbox.error());
    if (r.action == "get_message") {
      auto record = getIMAPMessage(c, *mailbox, r);
      if (!record) return fail(record.error());
      // The record's keys go straight into the top level of the answer. The common fields set at
      // the end replace those of the same name.
      for (auto& [key, value] : record->items()) fields[key] = std::move(value);
      message = fmt::format("Mensagem {} carregada com sucesso.", r.uid);
    } else if (r.action == "list_attachments" || r.action == "list_cid_images") {
      bool images = r.action == "list_cid_images";
      auto list = images ? listIMAPCIDImages(c, *mailbox, r) : listIMAPAttachments(c, *mailbox, r);
      if (!list) return fail(list.error());
      message = images ? fmt::format("{} imagem(ns) CID encontrada(s) na mensagem {}.", list->size(), r.uid)
                       : fmt::format("{} anexo(s) encontrado(s) na mensagem {}.", list->size(), r.uid);
      fields["uid"] = r.uid;
      fields["count"] = list->size();
      fields[images ? "cid_images" : "attachments"] = std::move(*list);
    } else if (r.action == "save_attachments" || r.action == "save_cid_images") {
      bool images = r.action == "save_cid_images";
      auto saved = images ? saveIMAPCIDImages(c, *mailbox, r) : saveIMAPAttachments(c, *mailbox, r);
      if (!saved) return fail(saved.error());
      message = images ? fmt::format("{} imagem(ns) CID salva(s) em {}.", saved->size(), r.targetDir)
                       : fmt::format("{} anexo(s) salvo(s) em {}.", saved->size(), r.targetDir);
      fields["uid"] = r.uid;
      fields["target_dir"] = r.targetDir;
      fields["count"] = saved->size();
      fields["saved_files"] = std::move(*saved);
    } else if (r.action == "delete_messages") {
      auto deleted = deleteIMAPMessages(c, *mailbox, r);
      if (!deleted) return fail(deleted.error());
      message = fmt::format("{} mensagem(ns) apagada(s) de {}.", *deleted, *mailbox);
      // The uids are those asked for; deleted_count is the number that deleteIMAPMessages
      // returned.
      fields["uids"] = r.uids;
      fields["deleted_count"] = *deleted;
    } else {
      return fail(fmt::format("ação IMAP não disponível nesta versão: {}", r.action));
    }
  }
  // Written after the branches, so these values win over a same-named key from a message record.
  fields["action"] = r.action;
  fields["host"] = r.host;
  fields["port"] = r.port;
  fields["mailbox"] = r.mailbox;
  fields["folder_uuid"] = r.folderUUID;
  fields["implicit_tls"] = r.port == 993;
  fields["starttls_attempted"] = r.port != 993;
  fields["message"] = message;
  return ImapRunOutcome{message, sortedObject(std::move(fields))};
}

// Posts the operation and waits at most `limit` for its outcome. The limit ends only the waiting:
// the operation itself is not stopped, so whatever it captures must stay valid after this returns.
Result<ImapRunOutcome> runIMAPSkillWithTimeout(Executor& executor, std::chrono::milliseconds limit,
                                               std::function<Result<ImapRunOutcome>()> operation) {
  struct Slot {
    std::mutex mu;
    std::condition_variable done;
    // Empty until the operation ends, then its result or its failure; `mu` guards it.
    std::optional<Result<ImapRunOutcome>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  // The operation keeps the slot alive, so a late outcome lands there and is dropped.
  bool posted = executor.post([slot, operation = std::move(operation)] {
    std::optional<Result<ImapRunOutcome>> outcome;
    // An exception becomes an ordinary failure, so the slot is still filled and the caller gets a
    // reason instead of waiting out its limit.
    try {
      outcome = operation();
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("falha interna durante a operação IMAP: {}", e.what()));
    } catch (...) {
      outcome = fail("falha interna durante a operação IMAP: exceção desconhecida");
    }
    // Locked only after the operation has ended, so the caller can wake at its limit while the
    // work still runs.
    std::lock_guard lock(slot->mu);
    slot->outcome = std::move(outcome);
    slot->done.notify_all();
  });
  if (!posted) return fail("o Quorvel está sendo encerrado", ErrorKind::Closed);
  std::unique_lock lock(slot->mu);
  // The predicate is checked before sleeping as well, so an outcome that arrived before the wait
  // is not missed.
  if (!slot->done.wait_for(lock, limit, [&] { return slot->outcome.has_value(); }))
    return fail(fmt::format("a operação IMAP excedeu o tempo limite de {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                ErrorKind::Timeout);
  return std::move(*slot->outcome);
}

SkillRoute imapRoute() {
  return makeSkillRoute(SkillDef<ImapSkillRequest, NormalizedImapRequest>{
      .key = kImapEmailSkill.key,
      .route = kImapEmailSkill.route,
      .received = "Solicitação recebida. Processando operação IMAP.",
      .decode = decodeIMAPRequest,
      .run = [](const NormalizedImapRequest& r, SkillContext& ctx) -> SkillResult {
        ImapConnectOptions options;
        options.lookups = ctx.services.executor;
        // The request and options are copied into the operation, as it may still run when this
        // call has given up after 45 seconds and its arguments are gone.
        auto outcome = runIMAPSkillWithTimeout(*ctx.services.executor, std::chrono::seconds(45),
                                               [r, options] { return runIMAPSkill(r, options); });
        if (!outcome) return std::unexpected(SkillFailure(outcome.error()));
        std::string message = outcome->message.empty() ? "Operação IMAP concluída com sucesso." : outcome->message;
        return SkillOutcome{message, std::move(outcome->result)};
      },
  });
}

}  // namespace quorvel
