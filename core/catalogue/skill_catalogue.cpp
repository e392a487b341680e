#include "core/catalogue/skill_catalogue.h"

#include <algorithm>
#include <set>

#include "base/identifier.h"
#include "base/paths.h"
#include "base/resources.h"

namespace quorvel {
namespace {

constexpr SkillDefinition kCatalogue[] = {
    {"smtp_email", "smtp", "Enviar e-mails via SMTP",
     "Esta habilidade permite que os aplicativos que você criar enviem mensagens de e-mail usando suas contas SMTP.",
     "skill_smtp.txt", true, false},
    {"imap_email", "imap", "Checagem de e-mails via IMAP",
     "Esta habilidade permite listar pastas, consultar mensagens, anexos e imagens CID, além de salvar arquivos e "
     "apagar e-mails via IMAP.",
     "skill_imap.txt", true, false},
    {"interaction_bot", "interaction-bot", "Bot de interação",
     "Esta habilidade permite controlar mouse, teclado, clipboard e leitura de cor da tela no Windows pela API interna "
     "do Quorvel.",
     "skill_interaction_bot.txt", true, false},
    {"advanced_commands", "advanced-commands", "Comandos avançados",
     "Esta habilidade permite executar comandos locais e scripts PowerShell com timeout, além de receber stdout, "
     "stderr e código de saída pela API interna do Quorvel.",
     "skill_advanced_commands.txt", true, false},
    {"web_get", "web-get", "Web get",
     "Esta habilidade permite acessar URLs por HTTP e, no Windows, também carregar páginas em um WebView2 interno para "
     "obter HTML renderizado e texto visível do DOM.",
     "skill_web_get.txt", true, false},
    {"internal_browser", "internal-browser", "Navegador Interno",
     "Esta habilidade abre um WebView2 visivel em janela separada no Windows, com barra de navegacao, captura da "
     "pagina e execucao de JavaScript.",
     "skill_internal_browser.txt", true, false},
    {"data_server", "data-server", "Servidor de dados",
     "Esta habilidade transforma o app em um aplicativo PHP com SQLite, servido pela rede para outros computadores "
     "abrirem pelo endereço completo do app.",
     "skill_data_server.txt", true, false},
    {"global_hotkeys", "global-hotkeys", "Teclas de atalho",
     "Esta habilidade permite que o executável distribuído do app registre combinações globais de teclado no Windows "
     "para trazer o app para frente e acionar funções mesmo quando a janela não está em foco.",
     "skill_global_hotkeys.txt", true, false},
    {"task_scheduler", "task-scheduler", "Agendador de tarefas",
     "Esta habilidade permite criar, editar, executar, consultar e apagar tarefas no Agendador de Tarefas do Windows "
     "pelo app.",
     "skill_task_scheduler.txt", true, false},
    {"startup_windows", "startup-windows", "Inicializar com o Windows",
     "Esta habilidade permite que o executável distribuído ofereça a opção de iniciar automaticamente junto com o "
     "Windows.",
     "skill_startup_windows.txt", true, false},
    {"scheme_links", "scheme-links", "Abertura nativa de links com esquema",
     "Capacidade interna sempre disponível para delegar ao Quorvel a abertura de links com esquemas como mailto:, "
     "tel: e whatsapp://.",
     "skill_scheme_links.txt", false, true},
};

SkillInfo infoOf(const SkillDefinition& def, bool enabled) {
  return SkillInfo{.key = std::string(def.key),
                   .name = std::string(def.name),
                   .description = std::string(def.description),
                   .prompt_file = std::string(def.promptFile),
                   .prompt_text = skillPromptText(def.promptFile),
                   .enabled = enabled};
}

}  // namespace

std::span<const SkillDefinition> skillCatalogue() { return kCatalogue; }

const SkillDefinition* findSkillByKey(std::string_view key) {
  for (const auto& def : kCatalogue)
    if (def.key == key) return &def;
  return nullptr;
}

const SkillDefinition* findSkillByRoute(std::string_view route) {
  for (const auto& def : kCatalogue)
    if (def.route == route) return &def;
  return nullptr;
}

std::vector<std::string> normalizeSkillKeys(const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> wanted;
  for (const auto& key : keys) wanted.insert(std::string(trimSpace(key)));
  std::vector<std::string> out;
  for (const auto& def : kCatalogue)
    if (def.selectable && wanted.contains(def.key)) out.emplace_back(def.key);
  return out;
}

std::string skillPromptText(std::string_view fileName) {
  std::string name = safeFileName(trimSpace(fileName));
  if (name.empty()) return {};
  auto text = embeddedResource("prompts/" + name);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

OrderedJson toJson(const SkillInfo& info) {
  return OrderedJson{{"key", info.key},
                     {"name", info.name},
                     {"description", info.description},
                     {"prompt_file", info.prompt_file},
                     {"prompt_text", info.prompt_text},
                     {"enabled", info.enabled}};
}

Result<std::vector<SkillInfo>> ListSkills(Database& db, std::string_view appID) {
  std::vector<std::string> stored;
  if (!trimSpace(appID).empty()) {
    auto keys = db.listAppSkills(normalizeIdentifier(appID));
    if (!keys) return fail(keys.error());
    stored = std::move(*keys);
  }
  std::vector<SkillInfo> list;
  for (const auto& def : kCatalogue) {
    if (!def.selectable) continue;
    bool enabled = std::find(stored.begin(), stored.end(), def.key) != stored.end();
    list.push_back(infoOf(def, enabled));
  }
  return list;
}

std::vector<SkillInfo> alwaysOnSkillInfos() {
  std::vector<SkillInfo> list;
  for (const auto& def : kCatalogue)
    if (def.alwaysOn) list.push_back(infoOf(def, true));
  return list;
}

Status SetAppSkills(Database& db, const CatalogueHooks& hooks, std::string_view appID, const std::vector<std::string>& keys) {
  const std::string id = normalizeIdentifier(appID);
  auto exists = db.appExists(id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(std::string(kNoRowsText));

  const auto clean = normalizeSkillKeys(keys);
  if (auto s = db.replaceAppSkills(id, clean); !s) return s;

  for (const auto& sw : hooks.skillSwitches) {
    if (std::find(clean.begin(), clean.end(), sw.key) != clean.end()) {
      if (sw.on)
        if (auto s = sw.on(id); !s) return s;
    } else if (sw.off) {
      sw.off(id);
    }
  }
  return ok();
}

Result<bool> AppHasSkill(Database& db, const DistributionRuntime* runtime, std::string_view appID,
                         std::string_view key) {
  const std::string id = normalizeIdentifier(appID);
  const SkillDefinition* def = findSkillByKey(trimSpace(key));
  if (!def) return false;
  if (def->alwaysOn) return true;
  if (runtime && normalizeIdentifier(runtime->manifest.app_id) == id) {
    auto listed = normalizeSkillKeys(runtime->manifest.skills);
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) return true;
  }
  return db.appSkillEnabled(id, key);
}

}  // namespace quorvel
