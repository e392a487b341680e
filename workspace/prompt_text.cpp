/*
 * Turns a PromptSubject into the plain text an assistant receives. assemblePrompt writes the
 * sections in a fixed order, from the user's guidelines to the program's own, and gives a section
 * without data a sentence saying so. The program's guidelines come from an embedded text that is
 * filtered by paragraph when the data server skill is enabled. That same skill decides which entry
 * file name is expected, so the two parts agree. Nothing is kept between calls.
 */
#include "workspace/prompt_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/identifier.h"
#include "base/resources.h"
#include "core/catalogue/skill_definitions.h"

namespace quorvel {

namespace {

constexpr std::string_view kInternalPromptFile = "prompts/internal_prompt.txt";

// Comes first for a data-server app: the PHP architecture outranks every
// paragraph about a lone, offline index.html.
constexpr std::string_view kDataServerParagraph =
    "Para apps com a habilidade \"Servidor de dados\", a arquitetura exigida tem precedencia real sobre as "
    "diretrizes genericas de PWA: gere um arquivo index.php em vez de index.html, com um comentario PHP no topo do "
    "arquivo (logo depois de \"<?php\", um bloco /* ... */ com as linhas #name, #id_app, #description e #date); use "
    "PHP, PDO e SQLite como fonte principal dos dados compartilhados; nao trate IndexedDB nem localStorage como "
    "banco principal; e nao prometa funcionamento offline como arquivo HTML isolado quando a solucao depender do "
    "servidor PHP.";

// Paragraphs of the embedded guidelines that only hold for a lone index.html.
constexpr std::array<std::string_view, 3> kHTMLOnlyOpenings = {
    "O aplicativo gerado deve ser um PWA em um único arquivo HTML chamado index.html.",
    "No topo do arquivo, antes do restante do código, inclua um bloco de comentário HTML",
    "Armazene dados do aplicativo com IndexedDB.",
};
// Looked for anywhere in a paragraph, while the openings above must stand at its start. Both lists
// are compared byte by byte, accents and case included, so a paragraph reworded in the embedded
// text stays in the prompt unless its entry here changes too.
constexpr std::array<std::string_view, 3> kHTMLOnlyPhrases = {
    "funcionar offline depois de salvo como index.html",
    "retorne apenas o arquivo index.html",
    "Em caso de conflito entre diretrizes gerais de PWA/index.html",
};

// Drops a CR only when an LF follows, so "a\r\nb\rc" becomes "a\nb\rc". The paragraph split below
// depends on this: it searches for two LFs in a row, which CR LF text does not contain.
std::string withoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// A single match is enough to drop the whole paragraph, including any other sentences in it.
bool onlyForLoneHTML(std::string_view paragraph) {
  return std::ranges::any_of(kHTMLOnlyOpenings, [&](auto o) { return paragraph.starts_with(o); }) ||
         std::ranges::any_of(kHTMLOnlyPhrases, [&](auto p) { return paragraph.find(p) != std::string_view::npos; });
}

bool hasDataServer(const std::vector<SkillInfo>& skills) {
  return std::ranges::any_of(skills, [](const SkillInfo& s) { return s.key == kDataServerSkill.key; });
}

// Numbering starts at 1 on each call, so the enabled and the internal skills are counted
// separately and told apart by head. An empty list adds nothing; the caller writes the sentence
// for that case.
void appendSkills(std::string& out, const std::vector<SkillInfo>& skills, std::string_view head) {
  int number = 0;
  for (const auto& skill : skills) {
    out += fmt::format("\n{} {}: {}\nChave: {}\nArquivo de documentação: {}\n", head, ++number, skill.name, skill.key,
                       skill.prompt_file);
    const std::string_view doc = trimSpace(skill.prompt_text);
    // A skill without documentation is still listed, with a note in place of the text.
    out += doc.empty() ? std::string("Documentação específica não encontrada.\n") : std::string(doc) + "\n";
  }
}

}  // namespace

std::string promptFileText(std::string_view path) {
  auto text = embeddedResource(path);
  if (!text) return {};
  // trimSpace gives a view into the temporary from withoutCR, so the copy into a string must
  // happen in this same expression.
  return std::string(trimSpace(withoutCR(*text)));
}

// Without the data server the text is returned unfiltered. With it, even a missing embedded file
// still yields the data server paragraph.
std::string internalPromptTextForSkills(const std::vector<SkillInfo>& enabledSkills) {
  std::string text = promptFileText(kInternalPromptFile);
  if (!hasDataServer(enabledSkills)) return text;
  std::string out(kDataServerParagraph);
  std::size_t start = 0;
  // Walks the paragraphs between blank lines. For "A\n\nB", of size 4, the first ends at 1 and the
  // next starts at 3; no further break is found, so it ends at 4, and start becomes 6 and stops
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view paragraph = trimSpace(std::string_view(text).substr(start, end - start));
    // Longer runs of line breaks produce empty pieces, which are skipped so that exactly one blank
    // line separates the paragraphs kept.
    if (!paragraph.empty() && !onlyForLoneHTML(paragraph)) {
      out += "\n\n";
      out += paragraph;
    }
    start = end + 2;
  }
  return std::string(trimSpace(out));
}

std::string expectedEntryName(const std::vector<SkillInfo>& enabledSkills) {
  return hasDataServer(enabledSkills) ? "index.php" : "index.html";
}

// Reads nothing from the catalogue or the app's folder: the caller must have filled the subject.
// The headings and fallback sentences are part of what the assistant reads.
std::string assemblePrompt(const PromptSubject& s) {
  std::string out = "Diretrizes gerais do usuário:\n";
  const std::string_view guidelines = trimSpace(s.guidelines);
  out += guidelines.empty() ? std::string("Nenhuma diretriz geral definida.\n") : std::string(guidelines) + "\n";

  out += "\nAplicativo alvo:\n";
  out += fmt::format("Nome: {}\nIdentificador: {}\nDescrição: {}\n", s.app.name, s.app.id, s.app.description);

  out += "\nHabilidades extras habilitadas para este app:\n";
  if (s.enabledSkills.empty()) out += "Nenhuma habilidade extra habilitada.\n";
  appendSkills(out, s.enabledSkills, "Habilidade");

  out += "\nHabilidades internas sempre disponíveis para qualquer app:\n";
  if (s.alwaysOnSkills.empty()) out += "Nenhuma habilidade interna sempre disponível cadastrada.\n";
  appendSkills(out, s.alwaysOnSkills, "Habilidade interna");

  out += "\nRequisitos do usuário:\n";
  if (s.requirements.empty()) out += "Nenhum requisito específico foi cadastrado ainda.\n";
  // Counts the requirements supplied, not those stored, so a prompt holding only the newest one
  // calls it number 1.
  int number = 0;
  for (const auto& r : s.requirements)
    out += fmt::format("\nRequisito {} ({}):\n{}\n", ++number, r.created_at, trimSpace(r.content));

  out += "\nVersão salva atual do app:\n";
  // The saved name comes from what is on disk, the expected name from the skills. An app saved as
  // index.html that later gains the data server is still described here by its existing file.
  if (!s.savedEntryName.empty()) {
    out += fmt::format(
        "Este app já possui um {0} salvo. O código-fonte atual não deve ser incluído automaticamente neste prompt. "
        "Se a IA precisar analisar o arquivo atual, o usuário poderá anexar ou arrastar manualmente o {0} de "
        "referência.\n",
        s.savedEntryName);
  } else {
    out += fmt::format("Este app ainda não possui um {} salvo.\n", expectedEntryName(s.enabledSkills));
  }

  out += "\nDiretrizes internas do Quorvel:\n";
  out += internalPromptTextForSkills(s.enabledSkills);
  out += "\n";
  return out;
}

}  // namespace quorvel
