/*
 * Reads a request's JSON object leniently and builds the values of its members on demand.
 * LenientObject::parse first has Checker accept the text, then lets Skipper note where each
 * member's value begins and ends; find later runs LinearBuilder over one such range and keeps the
 * result in built_. Skipper does no syntax checks of its own, so the check has to come first. Keys
 * match in any ASCII letter case, and the typed readers all go through find, leaving the caller's
 * value alone when the key is missing. Errors carry Portuguese text that names the field and the
 * type found.
 */
#include "core/skill/skill_request.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {
namespace {


bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view jsonTypeName(const OrderedJson& v) {
  if (v.is_string()) return "texto";
  if (v.is_number()) return "número";
  if (v.is_boolean()) return "booleano";
  if (v.is_array()) return "lista";
  if (v.is_object()) return "objeto";
  return "null";
}

// Takes the found type as text, so a caller can describe more than a plain type: readStringList
// passes "lista com número" for a list holding a number.
Error wrongJsonType(std::string_view key, std::string_view want, std::string_view given) {
  return Error(fmt::format("o campo {} deve ser {}, não {}", key, want, given));
}

namespace {

Error wrongType(const OrderedJson& v, std::string_view key, std::string_view want) {
  return wrongJsonType(key, want, jsonTypeName(v));
}

// Nesting of 10000 levels passes; the 10001st opening bracket is refused.
constexpr size_t kMaxDepth = 10000;

// Checks the body's first value with the library's own parser (and its error
// texts), building nothing.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(OrderedJson::number_integer_t) { return true; }
  bool number_unsigned(OrderedJson::number_unsigned_t) { return true; }
  bool number_float(OrderedJson::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(OrderedJson::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(size_t) { return deeper(); }
  bool start_array(size_t) { return deeper(); }
  // Leaving a level gives it back, so the count is of nesting and not of containers: "[[],[]]"
  // reaches 2, not 3.
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    // The library's texts open with a tag such as "[json.exception.parse_error.101] "; what
    // follows it is kept for the caller.
    if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos)
      error_.erase(0, pos + 2);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // As the common decoders do: past this a body is refused, not followed down.
  bool deeper() {
    // A false here stops the parse without a call to parse_error, so the text has to be set on
    // this path too.
    if (++depth_ <= kMaxDepth) return true;
    error_ = "exceeded max depth";
    return false;
  }
  size_t depth_ = 0;
  std::string error_;
};

// Builds one value. The library's own builder looks every member up in its
// ordered object before adding it, which makes an object of many keys cost
// quadratic time; here an object is searched only while small and gets an
// index of its keys once it grows.
class LinearBuilder {
 public:
  using Members = OrderedJson::object_t::Container;

  explicit LinearBuilder(OrderedJson& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return put(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return put(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return put(v); }
  // The parser lets its handler move the string out, which saves a copy.
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(OrderedJson::binary_t& v) { return put(OrderedJson::binary(std::move(v))); }
  bool start_object(size_t) { return open(OrderedJson::object()); }
  bool start_array(size_t) { return open(OrderedJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    // The ordered object derives from a plain vector of pairs. Going through that base makes
    // emplace_back append without the object's own search for the key.
    auto& members = static_cast<Members&>(f.value->get_ref<OrderedJson::object_t&>());
    // A repeated key keeps its first place and takes the last value, as the library does.
    if (auto at = findMember(f, members, k)) {
      f.slot = &members[*at].second;
      return true;
    }
    // The null holds the place until the value's own callback writes through slot.
    members.emplace_back(std::move(k), nullptr);
    if (f.index) f.index->add(members, members.size() - 1);
    // Taken after the append, which may have moved the members. It stays right until this object
    // gets its next key, since a nested value grows inside the slot and not beside it.
    f.slot = &members.back().second;
    return true;
  }

 private:
  // With 15 members or fewer a key is looked for by scanning; the lookup that meets 16 builds the
  // index.
  static constexpr size_t kScanLimit = 16;

  // Open addressing over member places: one allocation for the whole object,
  // and the places stay right however often the members move.
  class KeyIndex {
   public:
    // Ends because add keeps at least half of the slots empty. It needs a table that has been
    // filled at least once: with no slots the mask would wrap round, so findMember adds the
    // existing members before asking.
    std::optional<size_t> find(const Members& members, std::string_view key) const {
      for (size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
        if (slots_[i] == 0) return std::nullopt;
        if (members[slots_[i] - 1].first == key) return slots_[i] - 1;
      }
    }
    void add(const Members& members, size_t at) {
      // Grows before the table is more than half full: 64 slots take 32 keys, and the 33rd doubles
      // them to 128.
      if ((count_ + 1) * 2 > slots_.size()) grow(members);
      place(members, at);
      ++count_;
    }

   private:
    static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
    size_t mask() const { return slots_.size() - 1; }
    void place(const Members& members, size_t at) {
      size_t i = hash(members[at].first) & mask();
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = at + 1;
    }
    void grow(const Members& members) {
      std::vector<size_t> old = std::move(slots_);
      // Sizes stay powers of two, so that hash & mask() reaches every slot. The places are then
      // put in anew, as a key's slot depends on the size.
      slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
      for (size_t s : old)
        if (s != 0) place(members, s - 1);
    }
    std::vector<size_t> slots_;  // member place + 1; 0 is empty
    size_t count_ = 0;
  };

  // One open object or array. The pointer into the parent holds because the parent gets no new
  // member or item until this frame is closed.
  struct Frame {
    OrderedJson* value;
    OrderedJson* slot = nullptr;  // the member named by the last key
    std::unique_ptr<KeyIndex> index = nullptr;
  };

  static std::optional<size_t> findMember(Frame& f, const Members& members, const std::string& k) {
    if (!f.index && members.size() < kScanLimit) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == k) return i;
      return std::nullopt;
    }
    if (!f.index) {
      f.index = std::make_unique<KeyIndex>();
      for (size_t i = 0; i < members.size(); ++i) f.index->add(members, i);
    }
    return f.index->find(members, k);
  }

  // Where the next value goes: the root, the member just named, or the array's end.
  OrderedJson* target() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<OrderedJson::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    // JSON puts a key before every value in an object, so slot was set by key().
    return f.slot;
  }
  template <class V>
  bool put(V&& v) {
    *target() = std::forward<V>(v);
    return true;
  }
  bool open(OrderedJson empty) {
    OrderedJson* at = target();
    *at = std::move(empty);
    // The empty container is already in the tree, so what follows is written straight into its
    // final place and close() has nothing to hand over.
    frames_.push_back(Frame{at});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  OrderedJson& root_;
  std::vector<Frame> frames_;
};

// Steps over the parts of a text the checker has already accepted.
class Skipper {
 public:
  explicit Skipper(std::string_view text) : t_(text) {}
  size_t at() const { return i_; }
  // Also moves past blanks, so after it at() is the start of the next token; parse calls it for
  // that alone in places. Gives '\0' at the end of the text.
  char peek() {
    blanks();
    return i_ < t_.size() ? t_[i_] : '\0';
  }
  void take() { ++i_; }
  // A string's text, quotes included.
  std::string_view string() {
    blanks();
    // Starts on the opening quote. A backslash takes the next character with it, so the inner
    // quote of "a\"b" does not end the string; the closing quote is certain in accepted text,
    // hence no bounds test.
    const size_t start = i_++;
    while (t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
    return t_.substr(start, i_ - start);
  }
  // One whole value.
  void value() {
    blanks();
    if (t_[i_] == '"') {
      string();
      return;
    }
    if (t_[i_] == '{' || t_[i_] == '[') {
      // One count serves both kinds of bracket, as the checker has already matched them. Strings
      // are stepped over whole, so the quoted bracket in ["]"] is not counted.
      size_t depth = 0;
      do {
        const char c = t_[i_];
        if (c == '"') {
          string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        ++i_;
      } while (depth > 0);
      return;
    }
    while (i_ < t_.size() && !isBlank(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
  }

 private:
  void blanks() {
    while (i_ < t_.size() && isBlank(t_[i_])) ++i_;
  }
  std::string_view t_;
  size_t i_ = 0;
};

// Bytes outside A to Z stay as they are, so accented letters in UTF-8 match in their own case
// alone.
char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Has to fold just as equalFolded does: keys that are equal there must start from the same slot,
// or a lookup would miss them.
size_t foldedHash(std::string_view key) {
  size_t h = 1469598103934665603ull;  // FNV-1a over the lower-cased bytes
  for (char c : key) {
    h ^= static_cast<unsigned char>(foldASCII(c));
    h *= 1099511628211ull;
  }
  return h;
}

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  return true;
}

// parse deals with '{' and 'n' before asking, so neither has a case here.
std::string_view typeOfText(char first) {
  switch (first) {
    case '[': return "lista";
    case '"': return "texto";
    case 't':
    case 'f': return "booleano";
    default: return "número";
  }
}

}  // namespace

Result<LenientObject> LenientObject::parse(std::string_view body) {
  bool empty = true;
  for (char c : body)
    if (!isBlank(c)) {
      empty = false;
      break;
    }
  // Blank bodies get a text of their own instead of the parser's message.
  if (empty) return fail("corpo vazio");
  Checker checker;
  // Not strict: the first value counts and what follows it is left alone.
  if (!OrderedJson::sax_parse(body.begin(), body.end(), &checker, nlohmann::json::input_format_t::json, false))
    return fail(checker.error());

  LenientObject obj;
  Skipper skip(body);
  const char first = skip.peek();
  // In accepted text this can be the start of null alone, which counts as an object without
  // members.
  if (first == 'n') return obj;
  if (first != '{') return fail(fmt::format("o corpo do pedido deve ser um objeto JSON, não {}", typeOfText(first)));
  skip.take();
  while (skip.peek() != '}') {
    const std::string_view quoted = skip.string();
    Member m;
    if (quoted.find('\\') == std::string_view::npos) m.key = std::string(quoted.substr(1, quoted.size() - 2));
    else m.key = nlohmann::json::parse(quoted).get<std::string>();
    skip.peek();
    skip.take();  // ':'
    skip.peek();
    // In {"a" : 12} the value begins at 7 and ends at 9, one past its last digit; the peek before
    // has skipped the blank.
    m.begin = skip.at();
    skip.value();
    m.end = skip.at();
    obj.members_.push_back(std::move(m));
    if (skip.peek() == ',') skip.take();
  }
  // Copies through the closing brace, leaving out what follows the object. The copy starts where
  // the body does, so the noted offsets fit it, and the caller's text may go away afterwards.
  obj.body_.assign(body.data(), skip.at() + 1);

  // In any letter case the member given last wins.
  size_t size = 16;
  while (size < obj.members_.size() * 2) size *= 2;
  // A power of two at least twice the member count: 8 members get 16 slots, 9 get 32. There is
  // thus an empty slot to end each probe.
  obj.slots_.assign(size, 0);
  for (size_t m = 0; m < obj.members_.size(); ++m) {
    size_t i = foldedHash(obj.members_[m].key) & (size - 1);
    while (obj.slots_[i] != 0 && !equalFolded(obj.members_[obj.slots_[i] - 1].key, obj.members_[m].key))
      i = (i + 1) & (size - 1);
    // Overwrites an earlier member of the same folded key: for {"Nome":1,"nome":2} the shared slot
    // ends as 2, the second member's place plus one.
    obj.slots_[i] = m + 1;
  }
  return obj;
}

std::optional<size_t> LenientObject::memberOf(std::string_view key) const {
  // An object made from null has no table, and the mask below needs one.
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = foldedHash(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return std::nullopt;
    if (equalFolded(members_[slots_[i] - 1].key, key)) return slots_[i] - 1;
  }
}

const OrderedJson* LenientObject::find(std::string_view key) const {
  auto m = memberOf(key);
  if (!m) return nullptr;
  // Built at the first request and reused after that, keyed by the member's place, so "Nome" and
  // "nome" share one value. The pointer returned leads into built_ and must not outlive this
  // object.
  auto [it, added] = built_.try_emplace(*m);
  if (added) {
    LinearBuilder builder(it->second);
    const auto& member = members_[*m];
    OrderedJson::sax_parse(body_.begin() + static_cast<std::ptrdiff_t>(member.begin),
                           body_.begin() + static_cast<std::ptrdiff_t>(member.end), &builder);
  }
  return &it->second;
}

// A missing key or a null leaves out as the caller set it, so a default put there beforehand
// survives; a wrong type fails and leaves it alone too.
Status LenientObject::readString(std::string_view key, std::string& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(wrongType(*v, key, "texto"));
  out = v->get<std::string>();
  return ok();
}

Status LenientObject::readBool(std::string_view key, bool& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_boolean()) return fail(wrongType(*v, key, "booleano"));
  out = v->get<bool>();
  return ok();
}

Status LenientObject::readStringList(std::string_view key, std::vector<std::string>& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_array()) return fail(wrongType(*v, key, "lista de textos"));
  // Collected apart, so a bad item late in the list leaves out untouched. A null item becomes an
  // empty text: ["a",null] gives "a" and "".
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string())
      return fail(wrongJsonType(key, "lista de textos", fmt::format("lista com {}", jsonTypeName(item))));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

Status LenientObject::readObject(std::string_view key, OrderedJson& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_object()) return fail(wrongType(*v, key, "objeto"));
  out = *v;
  return ok();
}

Status LenientObject::readFlexibleInt(std::string_view key, int64_t& out) const {
  const OrderedJson* v = find(key);
  if (!v) return ok();
  // Unlike the text and boolean readers, this one does not pass over a null: flexibleInt turns it
  // into 0, which replaces the caller's value.
  auto n = flexibleInt(*v);
  if (!n) return fail(n.error().wrap(fmt::format("campo {}", key)));
  out = *n;
  return ok();
}

Status LenientObject::readOptionalFlexibleInt(std::string_view key, std::optional<int64_t>& out) const {
  const OrderedJson* v = find(key);
  if (!v) return ok();
  auto n = optionalFlexibleInt(*v);
  if (!n) return fail(n.error().wrap(fmt::format("campo {}", key)));
  // A null empties the optional, while a missing key leaves what was in it; callers can tell the
  // two apart by a value set beforehand.
  out = *n;
  return ok();
}

Result<int64_t> flexibleInt(const OrderedJson& value) {
  if (value.is_null()) return int64_t{0};
  if (value.is_number_integer()) {
    // Unsigned values count as integers too, and one above INT64_MAX would turn negative when read
    // as signed.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail(fmt::format("número inteiro fora do intervalo: {}", value.dump()));
    return value.get<int64_t>();
  }
  // Numbers with a fraction part end here as well, even 3.0.
  if (!value.is_string()) return fail(fmt::format("número inteiro inválido: {}", value.dump()));
  std::string digits;
  // Blanks go wherever they stand, so "1 000" reads as 1000. Text with nothing else in it counts
  // as 0, like null.
  for (char c : value.get<std::string>())
    if (!isBlank(c)) digits += c;
  if (digits.empty()) return int64_t{0};
  std::string_view text = digits;
  // from_chars takes a '-' but no '+', so the plus is removed by hand; the test below then refuses
  // a second sign, as in "+-5".
  const bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Tested before the range: on overflow from_chars still moves end past all the digits, so twenty
  // nines are out of range, but twenty nines and an "x" are invalid.
  if (text.empty() || (plus && (text.front() == '-' || text.front() == '+')) || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return fail(fmt::format("número inteiro inválido: \"{}\"", digits));
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("número inteiro fora do intervalo: \"{}\"", digits));
  return n;
}

// Differs from flexibleInt for null alone, which gives no value instead of 0; blank text still
// gives 0.
Result<std::optional<int64_t>> optionalFlexibleInt(const OrderedJson& value) {
  if (value.is_null()) return std::optional<int64_t>();
  auto n = flexibleInt(value);
  if (!n) return fail(n.error());
  return std::optional<int64_t>(*n);
}

// Brings spellings of an action to one form: " Abrir - App " is trimmed and lowered, becomes
// "abrir___app", then "abrir_app". A dash at either end stays as one underscore, since trimming
// comes first.
std::string normalizeSkillAction(std::string_view text) {
  std::string out = lowerASCII(trimSpace(text));
  for (auto& c : out)
    if (c == '-' || c == ' ') c = '_';
  std::string collapsed;
  for (char c : out)
    if (!(c == '_' && !collapsed.empty() && collapsed.back() == '_')) collapsed += c;
  return collapsed;
}

}  // namespace quorvel
