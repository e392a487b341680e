#pragma once
// What a skill's prompt promises, read from its own text: the errors it lists
// and the result fields with their JSON types. The assistant writes apps from
// these lines, so the tests hold each skill to them.
//
// The lines read, by section:
//   RESULTADO...           "Em <ação>, <ação> e <ação>:" or "Em todas as ações:", then
//                          "- key (tipo[; só ...])" and, under a list or object,
//                          "  - key (tipo)"
//   ERROS IMEDIATOS...     - 400 "texto": quando
//   ERROS DO PROCESSAMENTO - "texto": quando
// In an error's text "..." stands for the part that varies.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quorvel::test {

struct PromptField {
  std::string key;
  std::string type;                // "texto", "número ou null", "lista de objetos", ...
  bool optional = false;           // a note starting with "só": present only sometimes
  std::vector<PromptField> items;  // the fields of the object, or of each object of the list
};

struct PromptResultGroup {
  bool everyAction = false;
  std::vector<std::string> actions;
  std::vector<PromptField> fields;
};

struct PromptContract {
  std::vector<std::pair<int, std::string>> immediate;
  std::vector<std::string> processing;
  std::vector<PromptResultGroup> groups;

  // The fields a result of the action has: every group naming it or all actions.
  std::vector<PromptField> fieldsOf(std::string_view action) const {
    std::vector<PromptField> out;
    for (const auto& g : groups) {
      bool named = g.everyAction;
      for (const auto& a : g.actions) named = named || a == action;
      if (named) out.insert(out.end(), g.fields.begin(), g.fields.end());
    }
    return out;
  }
  // The actions some group names by name.
  std::vector<std::string> namedActions() const {
    std::vector<std::string> out;
    for (const auto& g : groups)
      for (const auto& a : g.actions)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
  }
};

namespace prompt_detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string> split(std::string_view text, std::string_view by) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text.find(by);
    out.emplace_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + by.size());
  }
}

// "- key (tipo; nota)..." after the indent: the field, or false.
inline bool readField(std::string_view line, PromptField& out) {
  if (!line.starts_with("- ")) return false;
  line.remove_prefix(2);
  size_t open = line.find(" (");
  if (open == std::string_view::npos || open == 0) return false;
  std::string_view key = line.substr(0, open);
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  size_t close = line.find(')', open);
  if (close == std::string_view::npos) return false;
  std::string_view inside = line.substr(open + 2, close - open - 2);
  size_t semi = inside.find(';');
  out.key = std::string(key);
  out.type = std::string(trim(inside.substr(0, semi)));
  out.optional = semi != std::string_view::npos && trim(inside.substr(semi + 1)).starts_with("só");
  return true;
}

// The quoted text that starts `line` up to the quote before ": " or the end.
inline bool readQuoted(std::string_view line, std::string& out) {
  if (!line.starts_with("\"")) return false;
  line.remove_prefix(1);
  size_t end = line.find("\": ");
  if (end == std::string_view::npos) end = line.ends_with("\"") ? line.size() - 1 : std::string_view::npos;
  if (end == std::string_view::npos) return false;
  out = std::string(line.substr(0, end));
  return true;
}

}  // namespace prompt_detail

inline PromptContract readPromptContract(std::string_view text) {
  using namespace prompt_detail;
  enum class Section { Other, Result, Immediate, Processing } section = Section::Other;
  PromptContract out;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (auto [head, s] : {std::pair{"RESULTADO", Section::Result}, {"ERROS IMEDIATOS", Section::Immediate},
                           {"ERROS DO PROCESSAMENTO", Section::Processing}, {"CAMPOS DO PEDIDO", Section::Other},
                           {"BOAS PRÁTICAS", Section::Other}, {"QUANDO O ATALHO DISPARA", Section::Other},
                           {"COMO CHAMAR", Section::Other}})
      if (line.starts_with(head)) section = s;
    if (section == Section::Result) {
      if (line.starts_with("Em ") && line.ends_with(":")) {
        PromptResultGroup g;
        std::string_view names = line.substr(3, line.size() - 4);
        g.everyAction = names.starts_with("todas") || names.starts_with("todos");
        if (!g.everyAction) {
          std::string joined(names);
          for (size_t at; (at = joined.find(" e ")) != std::string::npos;) joined.replace(at, 3, ", ");
          g.actions = split(joined, ", ");
        }
        out.groups.push_back(std::move(g));
        continue;
      }
      PromptField f;
      if (out.groups.empty()) continue;
      if (line.starts_with("  ") && readField(line.substr(2), f)) {
        if (!out.groups.back().fields.empty()) out.groups.back().fields.back().items.push_back(std::move(f));
      } else if (readField(line, f)) {
        out.groups.back().fields.push_back(std::move(f));
      }
    } else if (section == Section::Immediate) {
      if (line.size() > 6 && line.starts_with("- ") && line[5] == ' ') {
        std::string quoted;
        if (readQuoted(line.substr(6), quoted)) out.immediate.emplace_back(std::stoi(std::string(line.substr(2, 3))), quoted);
      }
    } else if (section == Section::Processing) {
      std::string quoted;
      if (line.starts_with("- ") && readQuoted(line.substr(2), quoted)) out.processing.push_back(quoted);
    }
  }
  return out;
}

// The pattern's fixed pieces in order, the first at the start and the last at
// the end, "..." standing for any text in between (none included).
inline bool matchesPromptText(std::string_view pattern, std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string_view rest = pattern;;) {
    size_t at = rest.find("...");
    pieces.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 3);
  }
  if (pieces.size() == 1) return text == pattern;
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back())) return false;
  if (pieces.front().size() + pieces.back().size() > text.size()) return false;
  size_t at = pieces.front().size();
  const size_t end = text.size() - pieces.back().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t found = text.find(pieces[i], at);
    if (found == std::string_view::npos || found + pieces[i].size() > end) return false;
    at = found + pieces[i].size();
  }
  return true;
}

inline bool hasPromptType(const Json& v, std::string_view type) {
  auto every = [&](auto&& test) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
      if (!test(item)) return false;
    return true;
  };
  for (const std::string& t : prompt_detail::split(type, " ou ")) {
    if (t == "texto" && v.is_string()) return true;
    if (t == "número" && v.is_number()) return true;
    if (t == "booleano" && v.is_boolean()) return true;
    if (t == "objeto" && v.is_object()) return true;
    if (t == "null" && v.is_null()) return true;
    if (t == "lista de textos" && every([](const Json& i) { return i.is_string(); })) return true;
    if (t == "lista de números" && every([](const Json& i) { return i.is_number(); })) return true;
    if (t == "lista de objetos" && every([](const Json& i) { return i.is_object(); })) return true;
  }
  return false;
}

// Where the value departs from the fields: a field missing or of another type,
// a key the prompt does not name. Empty when it holds.
inline std::vector<std::string> promptShapeProblems(const Json& value, const std::vector<PromptField>& fields,
                                                    const std::string& where = "result") {
  std::vector<std::string> out;
  if (!value.is_object()) return {where + " is not an object: " + value.dump()};
  for (const auto& f : fields) {
    const std::string at = where + "." + f.key;
    if (!value.contains(f.key)) {
      if (!f.optional) out.push_back(at + " is missing");
      continue;
    }
    const Json& v = value[f.key];
    if (!hasPromptType(v, f.type)) out.push_back(at + " is not " + f.type + ": " + v.dump());
    if (f.items.empty()) continue;
    if (v.is_object()) {
      auto inner = promptShapeProblems(v, f.items, at);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        auto inner = promptShapeProblems(v[i], f.items, at + "[" + std::to_string(i) + "]");
        out.insert(out.end(), inner.begin(), inner.end());
      }
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool listed = false;
    for (const auto& f : fields) listed = listed || f.key == it.key();
    if (!listed) out.push_back(where + "." + it.key() + " is not in the prompt");
  }
  return out;
}

}  // namespace quorvel::test
