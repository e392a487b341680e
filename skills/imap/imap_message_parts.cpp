/*
 * Parses one raw message into plain text, HTML, attachments and inline parts with GMime. The two
 * entry points, one for bytes in memory and one for a file, check the size, scan the message with
 * shapeOf to refuse costly shapes, and then hand a stream to parseStream. That builds the GMime
 * tree and sorts its leaves by type and disposition. Listed parts keep references to their GMime
 * objects and decode only when size(), write() or bytes() is called, so they outlive the parse.
 * Where a message has HTML but no text, htmlToPlainText supplies the text.
 */
#include "skills/imap/imap_message_parts.h"

#include "skills/imap/imap_client.h"

#include <gmime/gmime.h>

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

namespace quorvel {
namespace {

constexpr std::string_view kUnreadable = "a mensagem IMAP não pôde ser interpretada";
constexpr std::string_view kTooLarge = "a mensagem IMAP é grande demais para ser interpretada";
constexpr std::string_view kTooManyParts = "a mensagem IMAP tem partes ou cabeçalhos demais";
constexpr std::string_view kTooNested = "a mensagem IMAP tem partes aninhadas demais";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference, so it fits objects that GMime's constructors hand over. Objects got from a
// parent, such as a part's stream or content type, are borrowed and stay raw pointers.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for the negative values that bytes above
           // 127 have where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the argument and is valid only as long as its bytes are.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// GMime builds an object for every header and part of the whole tree, and its
// parser recurses once per multipart or embedded message, so a message's shape
// is counted before it runs. Base64 holds neither ':' nor '-', so only plain
// text that looks like headers or delimiters can be counted too many.
struct MessageShape {
  size_t containers = 0;      // content types that are multipart or message
  size_t delimiterLines = 0;  // lines that may start a part
  size_t headerLines = 0;     // lines of header blocks
};

// "Name:" with a field name of printable characters other than ':' (RFC 5322).
bool looksLikeHeaderField(std::string_view line) {
  // "Subject: x" passes, while "see you at 10:30" fails on the spaces before its colon.
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c < 127; });
}

// A state machine fed with the lines in order, then finished once. It is either in a header block
// or in a body; body lines are ignored until one starts with "--".
class ShapeCounter {
 public:
  void line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Declared boundaries are not tracked, so a signature line counts as well: the count may be
    // too high, but a real delimiter is not missed. endHeader comes first because it may set
    // embedsMessage_, which must not carry over into the next part.
    if (line.starts_with("--")) {
      endHeader();
      embedsMessage_ = false;
      ++shape_.delimiterLines;
      inHeaders_ = true;
      return;
    }
    if (!inHeaders_) return;
    if (line.empty()) {
      endHeader();
      // A blank line normally leads into a body. After a message type it leads into the inner
      // message's headers, so counting goes on; the flag is cleared so that this happens once per
      // embedded message.
      inHeaders_ = embedsMessage_;
      embedsMessage_ = false;
      return;
    }
    bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded && !looksLikeHeaderField(line)) {
      // Text after a "--" line, such as a signature: a body, not headers.
      endHeader();
      inHeaders_ = false;
      return;
    }
    ++shape_.headerLines;
    // The type itself may stand on a folded line, as in "Content-Type:" followed by "
    // multipart/mixed", so folded lines join the value. Once it reaches 4096 bytes no more are
    // added, which bounds the memory a long header can take.
    if (folded) {
      if (containerHeader_ && value_.size() < 4096) value_ += lower(line);
      return;
    }
    // A new field closes the one before it, whose value is complete only now.
    endHeader();
    // 13 is the length of "content-type:".
    if (line.size() >= 13 && equalsNoCase(line.substr(0, 13), "content-type:")) {
      containerHeader_ = true;
      value_ = lower(line.substr(13));
    }
  }
  // Closes a Content-Type header that the input ended in, which would otherwise go uncounted.
  MessageShape finish() {
    endHeader();
    return shape_;
  }

 private:
  // Searches the whole value, parameters included, so it may count a container too many. Calling
  // it again with no header open adds nothing; the "or" keeps a found message type through the
  // later fields of the same block.
  void endHeader() {
    bool message = containerHeader_ && value_.find("message/") != std::string::npos;
    if (message || (containerHeader_ && value_.find("multipart") != std::string::npos)) ++shape_.containers;
    embedsMessage_ = embedsMessage_ || message;
    containerHeader_ = false;
    value_.clear();
  }

  MessageShape shape_;
  // A message begins with its own headers, with no delimiter before them.
  bool inHeaders_ = true;
  bool containerHeader_ = false;  // folded lines of a Content-Type header
  bool embedsMessage_ = false;    // the block's body is a message with headers of its own
  std::string value_;
};

// Only the start of a line tells what it is; the rest of a longer one is skipped.
constexpr size_t kScannedLineBytes = 8192;

// `read` fills a buffer from the message and gives the bytes it put there, 0 at its end.
template <class Read>
Result<MessageShape> shapeOf(Read read) {
  ShapeCounter counter;
  std::string pending;  // the start of a line that goes on in the next piece
  bool skipping = false;
  std::string chunk(65536, '\0');
  for (;;) {
    auto n = read(chunk.data(), chunk.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view piece(chunk.data(), *n);
    while (!piece.empty()) {
      size_t lf = piece.find('\n');
      std::string_view part = piece.substr(0, lf);
      // Adds only what still fits: with 8000 bytes pending, at most 192 more are taken.
      if (!skipping) pending.append(part.substr(0, kScannedLineBytes - std::min(pending.size(), kScannedLineBytes)));
      if (lf == std::string_view::npos) {
        // The line goes on in the next chunk; when its start is already full, the rest is passed
        // over until a line feed.
        skipping = pending.size() >= kScannedLineBytes;
        break;
      }
      counter.line(pending);
      pending.clear();
      skipping = false;
      piece.remove_prefix(lf + 1);
    }
  }
  // The last line may have no line feed.
  if (!pending.empty()) counter.line(pending);
  return counter.finish();
}

std::string mediaType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return {};
  GString_ type(g_mime_content_type_get_mime_type(ct));
  return type ? std::string(trim(type.get())) : std::string();
}

bool isType(GMimeObject* obj, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// Lower-cased so that callers can compare with "attachment" and "inline"; a part without the
// header gives an empty string, which equals neither.
std::string disposition(GMimeObject* obj) {
  const char* d = g_mime_object_get_disposition(obj);
  return d ? lower(trim(d)) : std::string();
}

using Sink = std::function<Status(std::string_view)>;

// Undoes the transfer encoding while reading, piece by piece.
Status decodeTo(GMimePart* part, const Sink& sink) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  // A part without content counts as an empty one, not as an error.
  if (!wrapper) return {};
  GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
  if (!source) return {};
  // The stream belongs to the part and stays where the last read left it. Without the reset, a
  // write() after size() would find nothing to read.
  g_mime_stream_reset(source);
  // A new filter stream and decoder for each call, so no half-decoded state carries over from a
  // read that stopped early.
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(source));
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
  // The other encodings, such as 7bit, 8bit and binary, leave the bytes as they are and need no
  // decoder.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  }
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = g_mime_stream_read(filtered.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(std::string(kUnreadable), ErrorKind::Invalid);
    if (n == 0) break;
    // A failing sink ends the read at once, and its own error reaches the caller.
    if (auto s = sink(std::string_view(buffer.data(), static_cast<size_t>(n))); !s) return s;
  }
  return {};
}

// A read error is not reported: the text decoded before it is returned.
std::string decodedContent(GMimePart* part) {
  std::string out;
  (void)decodeTo(part, [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

// A text body in UTF-8. Text that its declared charset does not explain (no
// charset, an unknown one, bytes that do not fit it) is read as Windows-1252,
// the usual charset of such mail, so that nothing of it is lost.
std::string textOf(GMimeObject* obj) {
  if (!GMIME_IS_PART(obj)) return {};
  auto isUtf8 = [](std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); };
  // The charset is asked for first so that text without one goes to the fallback below. The result
  // is validated too, since a conversion alone does not prove the label right.
  if (GMIME_IS_TEXT_PART(obj) && g_mime_text_part_get_charset(GMIME_TEXT_PART(obj))) {
    GString_ text(g_mime_text_part_get_text(GMIME_TEXT_PART(obj)));
    if (text && isUtf8(text.get())) return text.get();
  }
  return utf8FromUnlabelled(decodedContent(GMIME_PART(obj)));
}

// An attached message is written out again by GMime, in memory: unlike a
// leaf part it has no stream of its own to read piece by piece.
std::string serializedMessage(GMimeMessagePart* mp) {
  GMimeMessage* inner = g_mime_message_part_get_message(mp);
  if (!inner) return {};
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // Copied here because the byte array goes with its stream when this function returns.
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// The part itself, kept alive with what its stream reads from.
class GMimeContent final : public ImapPartContent {
 public:
  // Takes a reference of its own: parseStream releases the message tree when it returns, and the
  // listed parts must survive that.
  GMimeContent(GMimeObject* obj, std::shared_ptr<const void> backing) : obj_(obj), backing_(std::move(backing)) {
    g_object_ref(obj_);
  }
  ~GMimeContent() override { g_object_unref(obj_); }
  // A copy would release the same reference twice.
  GMimeContent(const GMimeContent&) = delete;
  GMimeContent& operator=(const GMimeContent&) = delete;

  // Counted on first use: a job that only saves the part decodes it once.
  size_t size() const override {
    if (!size_) {
      // Decodes the whole part and keeps only the count, so "SGk=" in base64 has size 2, not 4.
      size_t n = 0;
      (void)write([&n](std::string_view piece) -> Status {
        n += piece.size();
        return {};
      });
      size_ = n;
    }
    return *size_;
  }
  // An ordinary part reaches the sink in pieces, an embedded message in a single one. Other
  // objects write nothing and succeed.
  Status write(const Sink& sink) const override {
    if (GMIME_IS_PART(obj_)) return decodeTo(GMIME_PART(obj_), sink);
    if (GMIME_IS_MESSAGE_PART(obj_)) return sink(serializedMessage(GMIME_MESSAGE_PART(obj_)));
    return {};
  }

 private:
  GMimeObject* obj_;
  // Released after the part (members go after the destructor's body), so the
  // bytes under a memory stream outlive every stream that reads them.
  std::shared_ptr<const void> backing_;
  // Empty until size() runs. It is filled from a const method without a lock, and reading moves
  // the part's stream, so a part should be used by one thread at a time.
  mutable std::optional<size_t> size_;
};

ImapMessagePart describe(GMimeObject* obj, const std::shared_ptr<const void>& backing) {
  ImapMessagePart part;
  part.contentType = mediaType(obj);
  // Angle brackets stay; trimContentID removes them where the ID is used.
  if (const char* id = g_mime_object_get_header(obj, "Content-ID")) part.contentId = trim(id);
  if (GMIME_IS_PART(obj)) {
    if (const char* name = g_mime_part_get_filename(GMIME_PART(obj))) part.fileName = name;
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    // What g_mime_part_get_filename reads, for a part that is no GMimePart.
    const char* name = nullptr;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj))
      name = g_mime_content_disposition_get_parameter(d, "filename");
    // The disposition's "filename" wins over the content type's "name".
    if (!name) name = g_mime_content_type_get_parameter(g_mime_object_get_content_type(obj), "name");
    if (name) part.fileName = name;
  }
  part.content = std::make_shared<const GMimeContent>(obj, backing);
  return part;
}

// The tree below a multipart top, cut at the depth and part limits. The leaves
// are listed level by level; the whole tree also in document order for bodies.
struct PartTree {
  // Borrowed pointers, valid only while the parsed message lives; describe takes a reference for
  // those that are kept.
  std::vector<GMimeObject*> leavesByLevel;
  std::vector<GMimeObject*> leavesInOrder;
};

// `seen` is shared by the whole recursion and counts multiparts as well as leaves, so empty nested
// containers use up the part limit too.
void collectInOrder(GMimeObject* obj, size_t depth, const ImapMimeLimits& limits, size_t& seen,
                    std::vector<GMimeObject*>& out) {
  if (seen >= limits.maxParts) return;
  ++seen;
  if (!GMIME_IS_MULTIPART(obj)) {
    out.push_back(obj);
    return;
  }
  // A multipart at the depth limit is counted, but its children are left out. The top's direct
  // children have depth 1.
  if (depth >= limits.maxDepth) return;
  GMimeMultipart* mp = GMIME_MULTIPART(obj);
  for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
    collectInOrder(g_mime_multipart_get_part(mp, i), depth + 1, limits, seen, out);
}

// The queue gives the level order, the recursion the document order. For a top holding A, a
// multipart of B and C, then D, the first list is A, D, B, C and the second A, B, C, D.
PartTree walk(GMimeMultipart* top, const ImapMimeLimits& limits) {
  PartTree tree;
  size_t seen = 0;
  std::deque<std::pair<GMimeObject*, size_t>> queue;
  for (int i = 0, n = g_mime_multipart_get_count(top); i < n; ++i) queue.emplace_back(g_mime_multipart_get_part(top, i), 1);
  while (!queue.empty() && seen < limits.maxParts) {
    auto [obj, depth] = queue.front();
    queue.pop_front();
    ++seen;
    if (!GMIME_IS_MULTIPART(obj)) {
      tree.leavesByLevel.push_back(obj);
      continue;
    }
    if (depth >= limits.maxDepth) continue;
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
      queue.emplace_back(g_mime_multipart_get_part(mp, i), depth + 1);
  }
  // The second walk has a part limit of its own. When the limit cuts a tree short, the two lists
  // may hold different leaves.
  seen = 0;
  for (int i = 0, n = g_mime_multipart_get_count(top); i < n; ++i)
    collectInOrder(g_mime_multipart_get_part(top, i), 1, limits, seen, tree.leavesInOrder);
  return tree;
}

// An inline text still counts as a body, so splitMultipart may both show it and list it among the
// inline parts.
bool isBody(GMimeObject* obj, const char* subtype) {
  return GMIME_IS_PART(obj) && isType(obj, "text", subtype) && disposition(obj) != "attachment";
}

void splitMultipart(GMimeMultipart* top, const ImapMimeLimits& limits, const std::shared_ptr<const void>& backing,
                    ImapParsedMessage& message) {
  PartTree tree = walk(top, limits);
  // The parts of an alternative are versions of one text, so joining them would repeat it. Level
  // order prefers the plain text nearest the top over one nested deeper.
  if (isType(GMIME_OBJECT(top), "multipart", "alternative")) {
    auto plain = std::find_if(tree.leavesByLevel.begin(), tree.leavesByLevel.end(),
                              [](GMimeObject* o) { return isBody(o, "plain"); });
    if (plain != tree.leavesByLevel.end()) message.text = textOf(*plain);
  } else {
    // A flag rather than a test for empty text: an empty first body still gets a separator after
    // it. Bodies "a" and "b" give "a", a line with "--", then "b".
    bool first = true;
    for (GMimeObject* o : tree.leavesInOrder) {
      if (!isBody(o, "plain")) continue;
      if (!first) message.text += "\n--\n";
      message.text += textOf(o);
      first = false;
    }
  }
  auto html = std::find_if(tree.leavesInOrder.begin(), tree.leavesInOrder.end(),
                           [](GMimeObject* o) { return isBody(o, "html"); });
  if (html != tree.leavesInOrder.end()) message.html = textOf(*html);

  for (GMimeObject* o : tree.leavesByLevel) {
    std::string disp = disposition(o);
    // application/octet-stream is an attachment even with no disposition. Other leaves need a
    // disposition of "attachment" or "inline" to be listed.
    bool attachment = disp == "attachment" || isType(o, "application", "octet-stream");
    bool isInline = disp == "inline";
    if (!attachment && !isInline) continue;
    ImapMessagePart part = describe(o, backing);
    // Inline octet-stream data goes into both lists. It is copied before the next line moves it
    // away, and both copies share one content object.
    if (attachment && isInline) message.inlineParts.push_back(part);
    if (attachment) message.attachments.push_back(std::move(part));
    else message.inlineParts.push_back(std::move(part));
  }
}

void splitSinglePart(GMimeObject* body, const std::shared_ptr<const void>& backing, ImapParsedMessage& message) {
  std::string disp = disposition(body);
  // Internet mail without a Content-Type is plain text by default, so the header's absence is
  // tested rather than the type GMime reports.
  bool untyped = g_mime_object_get_header(body, "Content-Type") == nullptr;
  bool plain = untyped || isType(body, "text", "plain");
  if (GMIME_IS_PART(body) && disp != "attachment" && (plain || isType(body, "text", "html"))) {
    (plain ? message.text : message.html) = textOf(body);
    return;
  }
  // What is neither a leaf nor an embedded message has no content to offer. Any other body is
  // listed even without a disposition, so a message that is just a PDF shows one attachment.
  if (!GMIME_IS_PART(body) && !GMIME_IS_MESSAGE_PART(body)) return;
  (disp == "inline" ? message.inlineParts : message.attachments).push_back(describe(body, backing));
}


// The limits are inclusive: a count equal to its limit passes.
Status checkShape(const MessageShape& shape, const ImapMimeLimits& limits) {
  if (shape.containers > limits.maxContainers) return fail(std::string(kTooNested), ErrorKind::Invalid);
  if (shape.delimiterLines > limits.maxDelimiterLines || shape.headerLines > limits.maxHeaderLines)
    return fail(std::string(kTooManyParts), ErrorKind::Invalid);
  return {};
}

Status checkSize(uint64_t size, const ImapMimeLimits& limits) {
  if (size == 0) return fail(std::string(kImapNoBody), ErrorKind::NotFound);
  // G_MAXUINT applies whatever the configured limit, because a GByteArray holds its length in a
  // guint.
  if (size > limits.maxMessageBytes || size > G_MAXUINT) return fail(std::string(kTooLarge), ErrorKind::Invalid);
  return {};
}

// The parser keeps offsets into the stream rather than copies of the parts,
// so a part's content is read from the stream whenever it is asked for.
Result<ImapParsedMessage> parseStream(GMimeStream* stream, const std::shared_ptr<const void>& backing,
                                      const ImapMimeLimits& limits) {
  initGMimeOnce();
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed) return fail(std::string(kUnreadable), ErrorKind::Invalid);

  ImapParsedMessage message;
  GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
  if (body && GMIME_IS_MULTIPART(body)) {
    // Without a boundary the body cannot be divided, so the result has no text and no parts.
    if (g_mime_multipart_get_boundary(GMIME_MULTIPART(body)))
      splitMultipart(GMIME_MULTIPART(body), limits, backing, message);
  } else if (body) {
    splitSinglePart(body, backing, message);
  }
  if (message.text.empty() && !message.html.empty()) message.text = htmlToPlainText(message.html);
  return message;
}

// The message's bytes under a memory stream that does not own them.
struct MemoryBacking {
  // `array` points into this string's buffer, so the string must not be changed or moved once the
  // array exists.
  std::string raw;
  GByteArray* array = nullptr;
  ~MemoryBacking() {
    // FALSE frees only GLib's wrapper; the bytes belong to `raw` and go with it.
    if (array) g_byte_array_free(array, FALSE);
  }
};

}  // namespace

std::string ImapPartContent::bytes() const {
  std::string out;
  // On a part not measured yet this decodes it once to count and once more to fill, in exchange
  // for a single allocation.
  out.reserve(size());
  (void)write([&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

Result<ImapParsedMessage> parseImapMessage(std::string raw, const ImapMimeLimits& limits) {
  if (auto s = checkSize(raw.size(), limits); !s) return fail(s.error());
  size_t offset = 0;
  auto shape = shapeOf([&](char* buffer, size_t size) -> Result<size_t> {
    // At the end n is 0, which is how shapeOf learns that the message is over.
    size_t n = std::min(size, raw.size() - offset);
    std::memcpy(buffer, raw.data() + offset, n);
    offset += n;
    return n;
  });
  if (!shape) return fail(shape.error());
  if (auto s = checkShape(*shape, limits); !s) return fail(s.error());

  // The move comes before the pointer is taken: a short string keeps its bytes inside the object,
  // so an address taken earlier would point into the old one.
  auto backing = std::make_shared<MemoryBacking>();
  backing->raw = std::move(raw);
  backing->array = g_byte_array_new_take(reinterpret_cast<guint8*>(backing->raw.data()), backing->raw.size());
  initGMimeOnce();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(backing->array));
  // The backing frees the array; a stream that owned it would free it a second time.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  return parseStream(stream.get(), backing, limits);
}

Result<ImapParsedMessage> parseImapMessageFile(UniqueFd file, uint64_t size, const ImapMimeLimits& limits) {
  if (auto s = checkSize(size, limits); !s) return fail(s.error());
  uint64_t offset = 0;
  auto shape = shapeOf([&](char* buffer, size_t want) -> Result<size_t> {
    // Bytes of the file beyond `size` are not part of the message and are not read.
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, size - offset));
    if (n == 0) return size_t{0};
    ssize_t got = ::pread(file.get(), buffer, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR) got = ::pread(file.get(), buffer, n, static_cast<off_t>(offset));
    if (got < 0) return fail(fmt::format("leitura da mensagem IMAP: {}", std::strerror(errno)));
    // pread may return less than was asked for; the offset advances by what came, and shapeOf asks
    // for the rest.
    offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  });
  if (!shape) return fail(shape.error());
  // pread gave 0 before `size` was reached. The stream below is bounded by `size`, so a shorter
  // file must stop here.
  if (offset < size) return fail("leitura da mensagem IMAP: arquivo menor que a mensagem", ErrorKind::Invalid);
  if (auto s = checkShape(*shape, limits); !s) return fail(s.error());
  initGMimeOnce();
  // The stream owns the descriptor from here on, and every part's stream holds the stream.
  GPtr<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(file.release(), 0, static_cast<gint64>(size)));
  return parseStream(stream.get(), nullptr, limits);
}

namespace {

void appendCodePoint(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past U+10FFFF become the replacement character, so "&#0;" cannot
  // put a NUL in the text.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  // g_unichar_to_utf8 asks for room for six bytes.
  char buf[6];
  gint n = g_unichar_to_utf8(cp, buf);
  out.append(buf, static_cast<size_t>(n));
}

// Decodes one entity at html[i] ('&'); returns the characters consumed, 0 when
// it is not one this reader knows.
size_t decodeEntity(std::string_view html, size_t i, std::string& out) {
  size_t semi = html.find(';', i);
  // At most nine characters fit between '&' and ';', so a bare ampersand in running text does not
  // reach for a distant semicolon.
  if (semi == std::string_view::npos || semi - i > 10) return 0;
  std::string_view name = html.substr(i + 1, semi - i - 1);
  static constexpr std::pair<std::string_view, uint32_t> kNamed[] = {
      {"amp", '&'},       {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", ' '},      {"copy", 0xA9},     {"reg", 0xAE},     {"hellip", 0x2026}, {"mdash", 0x2014},
      {"ndash", 0x2013},  {"euro", 0x20AC},   {"ordf", 0xAA},    {"ordm", 0xBA},    {"deg", 0xB0},
      {"laquo", 0xAB},    {"raquo", 0xBB},    {"middot", 0xB7},  {"bull", 0x2022},  {"lsquo", 0x2018},
      {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"trade", 0x2122}, {"iexcl", 0xA1},
      {"iquest", 0xBF},   {"szlig", 0xDF},    {"aelig", 0xE6},   {"AElig", 0xC6},   {"oslash", 0xF8},
      {"Oslash", 0xD8},   {"sect", 0xA7},     {"times", 0xD7},   {"shy", 0xAD}};
  for (auto [n, cp] : kNamed) {
    if (name == n) {
      appendCodePoint(out, cp);
      // Counts both ends: for "&lt;" the semicolon is 3 further on, so 4 characters are consumed.
      return semi - i + 1;
    }
  }
  // Accented letters, the bulk of the named references in Portuguese mail:
  // "oacute" is "o" with the combining acute accent, composed. HTML names
  // only the Latin-1 ones this way.
  static constexpr std::pair<std::string_view, gunichar> kAccents[] = {
      {"acute", 0x301}, {"grave", 0x300}, {"circ", 0x302}, {"tilde", 0x303},
      {"uml", 0x308},   {"cedil", 0x327}, {"ring", 0x30A}};
  for (auto [suffix, mark] : kAccents) {
    gunichar composed = 0;
    // "oacute" composes to U+00F3 and is accepted; "cacute" composes to U+0107, above Latin-1, and
    // is left as written.
    if (name.size() == suffix.size() + 1 && name.ends_with(suffix) && std::isalpha(static_cast<unsigned char>(name[0])) &&
        g_unichar_compose(static_cast<gunichar>(name[0]), mark, &composed) && composed <= 0xFF) {
      appendCodePoint(out, composed);
      return semi - i + 1;
    }
  }
  if (name.size() >= 2 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Seven digits at most keep the sum below inside 32 bits: even "FFFFFFF" is 268435455.
    if (digits.empty() || digits.size() > 7) return 0;
    uint32_t cp = 0;
    for (char c : digits) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : hex && std::isxdigit(static_cast<unsigned char>(c))
                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                  : -1;
      if (v < 0) return 0;
      // For "&#xE9;" this gives 14, then 14 * 16 + 9 = 233.
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    appendCodePoint(out, cp);
    return semi - i + 1;
  }
  return 0;
}

// `from` must not exceed the text's length, since it is added to the begin iterator unchecked.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from) {
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(), needle.end(),
                        [](char x, char y) {
                          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
                        });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

bool isBlockTag(std::string_view tag) {
  static constexpr std::string_view kBlocks[] = {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                                 "table", "ul", "ol", "blockquote", "pre", "hr", "section", "article",
                                                 "header", "footer"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks);
}

}  // namespace

std::string htmlToPlainText(std::string_view html) {
  std::string out;
  // Blanks are remembered, not written, and come out as one space before the next visible
  // character. A run that spans tags therefore still gives one space, and one before a line break
  // gives none.
  bool pendingSpace = false;
  // A block starts a new line; only repeated <br> makes an empty one.
  auto newline = [&](size_t most) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // With a limit of 1, a closing p followed by an opening p gives one line break, not two. With
    // 2, a second br adds an empty line and a third adds nothing.
    size_t trailing = 0;
    for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++trailing;
    if (!out.empty() && trailing < most) out += '\n';
    pendingSpace = false;
  };
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      // Tested before ordinary tags because a comment may contain '>'. One that is not closed
      // takes the rest of the input with it.
      if (html.substr(i, 4) == "<!--") {
        size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      size_t close = html.find('>', i);
      // A '<' with no '>' after it ends the conversion; what was gathered so far is the result.
      if (close == std::string_view::npos) break;
      std::string_view inside = html.substr(i + 1, close - i - 1);
      bool closing = !inside.empty() && inside.front() == '/';
      if (closing) inside.remove_prefix(1);
      size_t nameEnd = 0;
      while (nameEnd < inside.size() && std::isalnum(static_cast<unsigned char>(inside[nameEnd]))) ++nameEnd;
      std::string tag = lower(inside.substr(0, nameEnd));
      i = close + 1;
      // The content of these elements is not shown as text, and a script may hold '<' of its own,
      // so everything up to the matching end tag is skipped at once.
      if (!closing && (tag == "script" || tag == "style" || tag == "head" || tag == "title")) {
        size_t end = findNoCase(html, "</" + tag, i);
        if (end == std::string_view::npos) break;
        size_t gt = html.find('>', end);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      if (tag == "br") newline(2);
      else if (isBlockTag(tag)) newline(1);
      else if (tag == "td" || tag == "th") pendingSpace = !out.empty() && out.back() != '\n';
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Blanks at the start of the text or of a line are dropped, so the indentation of the HTML
      // source does not show.
      pendingSpace = !out.empty() && out.back() != '\n';
      ++i;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    if (c == '&') {
      // An unknown reference gives 0 and falls through, so its '&' is copied as it stands and the
      // rest follows as ordinary text.
      if (size_t used = decodeEntity(html, i, out)) {
        i += used;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return std::string(trim(out));
}

}  // namespace quorvel
