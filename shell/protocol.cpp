#include "shell/protocol.h"

namespace quorvel::webhost {

std::string encodeMessage(const Json& message) {
  // dump() never emits a raw newline, so one line is one message.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void MessageReader::feed(std::string_view bytes) { buffer_.append(bytes); }

Result<std::optional<Json>> MessageReader::next() {
  if (broken_) return fail("conexão inutilizada por mensagem inválida");
  auto end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxMessageBytes) {
      broken_ = true;
      return fail("mensagem grande demais");
    }
    return std::optional<Json>{};
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  if (line.size() > kMaxMessageBytes) {
    broken_ = true;
    return fail("mensagem grande demais");
  }
  auto parsed = parseJson(line);
  if (!parsed) {
    broken_ = true;
    return fail(parsed.error().wrap("mensagem inválida"));
  }
  if (!parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
    broken_ = true;
    return fail("mensagem sem tipo");
  }
  return std::optional<Json>(std::move(*parsed));
}

Status checkHello(const Json& message) {
  if (message.value("type", "") != "hello") return fail("a primeira mensagem deve ser hello");
  auto v = message.find("v");
  if (v == message.end() || !v->is_number_integer()) return fail("hello sem versão");
  if (v->get<int>() != kProtocolVersion)
    return fail("versão de protocolo incompatível: " + std::to_string(v->get<int>()));
  return ok();
}

}  // namespace quorvel::webhost
