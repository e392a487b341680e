/*
 * Compile-time records, one per skill, made from string literals, so their views stay valid for
 * the whole run. Being inline, each constant is one object shared by every source file that
 * includes the header, and its address can be kept or compared. The records are filled by
 * position, so the field order of the struct fixes the order of the values in each of them. Ten
 * skills are chosen per app; the last one is on everywhere.
 */
#pragma once
// Each skill's one definition: its key, route word, display texts and
// documentation file. The catalogue lists them in its own order; the module
// offering a skill's route, the catalogue operations and the front end's list
// (through ListSkills) all read them from here.
#include <string_view>

namespace quorvel {

struct SkillDefinition {
  // Renaming a key leaves rows stored under the old text without a matching definition.
  std::string_view key;         // stored per app and named in prompts
  // Written out, not derived from the key: smtp_email has the route smtp, while web_get has
  // web-get.
  std::string_view route;       // segment under "/__quorvel__/api/skills/"
  std::string_view name;        // display name
  std::string_view description;
  std::string_view promptFile;  // inside the embedded "prompts/" folder
  // A key with false here is dropped when an app's keys are cleaned, before they are stored.
  bool selectable = false;      // the user enables it per app
  bool alwaysOn = false;        // every app has it
};

// By position: key smtp_email, route smtp, display name, description, file skill_smtp.txt, then
// selectable true and alwaysOn false. Swapping two neighbouring texts or the two flags would still
// compile.
inline constexpr SkillDefinition kSmtpEmailSkill{
    "smtp_email", "smtp", "Enviar e-mails via SMTP",
    "Esta habilidade permite que os aplicativos que você criar enviem mensagens de e-mail usando suas contas SMTP.",
    "skill_smtp.txt", true, false};
// The compiler joins neighbouring literals and adds nothing between them, so the space ending the
// first piece is what keeps "e" and "apagar" apart.
inline constexpr SkillDefinition kImapEmailSkill{
    "imap_email", "imap", "Checagem de e-mails via IMAP",
    "Esta habilidade permite listar pastas, consultar mensagens, anexos e imagens CID, além de salvar arquivos e "
    "apagar e-mails via IMAP.",
    "skill_imap.txt", true, false};
inline constexpr SkillDefinition kInteractionBotSkill{
    "interaction_bot", "interaction-bot", "Bot de interação",
    "Esta habilidade permite controlar mouse, teclado, clipboard e leitura de cor da tela na área de trabalho X11 pela "
    "API interna do Quorvel.",
    "skill_interaction_bot.txt", true, false};
inline constexpr SkillDefinition kAdvancedCommandsSkill{
    "advanced_commands", "advanced-commands", "Comandos avançados",
    "Esta habilidade permite executar programas e scripts locais com timeout, além de receber stdout, stderr e código "
    "de saída pela API interna do Quorvel.",
    "skill_advanced_commands.txt", true, false};
inline constexpr SkillDefinition kWebGetSkill{
    "web_get", "web-get", "Web get",
    "Esta habilidade permite acessar URLs por HTTP e também carregar páginas em um navegador oculto para obter HTML "
    "renderizado e texto visível do DOM.",
    "skill_web_get.txt", true, false};
inline constexpr SkillDefinition kInternalBrowserSkill{
    "internal_browser", "internal-browser", "Navegador Interno",
    "Esta habilidade abre um navegador interno visivel em janela separada, com barra de navegacao, captura da pagina "
    "e execucao de JavaScript.",
    "skill_internal_browser.txt", true, false};
inline constexpr SkillDefinition kDataServerSkill{
    "data_server", "data-server", "Servidor de dados",
    "Esta habilidade transforma o app em um aplicativo PHP com SQLite, servido pela rede para outros computadores "
    "abrirem pelo endereço completo do app.",
    "skill_data_server.txt", true, false};
inline constexpr SkillDefinition kGlobalHotkeysSkill{
    "global_hotkeys", "global-hotkeys", "Teclas de atalho",
    "Esta habilidade permite que o executável distribuído do app registre combinações globais de teclado na área de "
    "trabalho X11 para trazer o app para frente e acionar funções mesmo quando a janela não está em foco.",
    "skill_global_hotkeys.txt", true, false};
inline constexpr SkillDefinition kTaskSchedulerSkill{
    "task_scheduler", "task-scheduler", "Tarefas agendadas",
    "Esta habilidade permite criar, editar, executar, consultar e apagar tarefas agendadas no crontab do usuário pelo "
    "app.",
    "skill_task_scheduler.txt", true, false};
inline constexpr SkillDefinition kStartupWindowsSkill{
    "startup_windows", "startup-windows", "Iniciar com o sistema",
    "Esta habilidade permite que o executável distribuído ofereça a opção de iniciar automaticamente junto com o "
    "sistema, quando o usuário entra na sessão.",
    "skill_startup_windows.txt", true, false};
// The flags are the reverse of the others: there is no per-app choice, and an always-on skill
// needs no stored row to count as present.
inline constexpr SkillDefinition kSchemeLinksSkill{
    "scheme_links", "scheme-links", "Abertura nativa de links com esquema",
    "Capacidade interna sempre disponível para delegar ao Quorvel a abertura de links com esquemas como mailto:, "
    "tel: e whatsapp://.",
    "skill_scheme_links.txt", false, true};

}  // namespace quorvel
