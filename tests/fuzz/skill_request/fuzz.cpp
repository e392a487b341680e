// The lenient reader of skill request bodies: any body, every reader on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/skill/skill_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto object = LenientObject::parse(body);
  // What does not parse ends here, so normalizeSkillAction below too sees only bodies that parsed.
  if (!object) return 0;
  for (std::string_view key : {"to", "TO", "subject", "html", "port", "Timeout", "attachments", "options", ""}) {
    // New outputs for each key, so nothing one key left behind reaches the reads of the next.
    std::string text;
    bool flag = false;
    std::vector<std::string> list;
    OrderedJson inner;
    std::int64_t n = 0;
    std::optional<std::int64_t> maybe;
    (void)object->readString(key, text);
    (void)object->readBool(key, flag);
    (void)object->readStringList(key, list);
    (void)object->readObject(key, inner);
    (void)object->readFlexibleInt(key, n);
    (void)object->readOptionalFlexibleInt(key, maybe);
    // The value goes to flexibleInt as it is, whatever its JSON type; find gives null for an
    // absent key.
    if (const OrderedJson* v = object->find(key)) (void)flexibleInt(*v);
  }
  (void)normalizeSkillAction(body);
  return 0;
}
