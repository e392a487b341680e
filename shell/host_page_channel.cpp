// The page channel of a browser window: a message handler every page and
// frame of the window has, whatever its origin, that carries the page's
// text, with the window's secret, to the window's process as one event.
// Nothing else crosses: no bound operation, no window call, no answer.
#include <glib.h>

#include <fmt/format.h>

#include <bit>
#include <memory>
#include <optional>

#include "shell/host_windows.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// A text property of the page's message and its size in bytes; none when
// the property is no text.
struct PageText {
  std::string text;
  std::size_t bytes = 0;
};

std::optional<PageText> textProperty(JSCValue* object, const char* name, std::size_t largest) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<PageText> out;
  if (v && jsc_value_is_string(v)) {
    // Every UTF-16 unit is at least one byte of UTF-8: a text longer than
    // the limit in units is not even copied.
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    out.emplace();
    if (units > static_cast<double>(largest)) {
      out->bytes = largest + 1;
    } else if (gchar* text = jsc_value_to_string(v)) {
      out->text = text;
      out->bytes = out->text.size();
      g_free(text);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean onPageChannelMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("page channel message", TRUE, [&]() -> gboolean {
    // The page learns nothing from the answer, not even whether it counted.
    JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (w->gone || !w->conn || !w->pageChannel.open() || !jsc_value_is_object(value)) return TRUE;
    auto secret = textProperty(value, "token", 256);
    auto text = textProperty(value, "text", w->pageChannel.largestMessage());
    if (!secret || !text) return TRUE;
    auto verdict = w->pageChannel.admit(secret->text, text->bytes, PageChannelGate::Clock::now());
    if (verdict != PageChannelGate::Verdict::pass) {
      // A flood is noted, not every message of it.
      if (std::has_single_bit(w->pageChannel.dropped()))
        logLine(fmt::format("{} page messages dropped, the last ({} bytes) {}", w->pageChannel.dropped(), text->bytes,
                            verdictText(verdict)));
      return TRUE;
    }
    sendToWithText(w->conn, {{"type", "event"}, {"event", w->pageChannel.event()}}, "text", text->text);
    return TRUE;
  });
}

// One script of the window's process run as a global script of the page, in
// the page's own world, answered here with what it gave and where it ran.
struct PageEvaluation {
  Host* host = nullptr;
  std::uint64_t connSerial = 0, winSerial = 0;
  std::int64_t id = 0;
  guint timer = 0;
  bool answered = false;
};
using EvaluationRef = std::shared_ptr<PageEvaluation>;

// Only syntax and the page's own globals: what the page did to its
// prototypes changes nothing here, and every answer crosses as plain text.
constexpr const char* kEvaluateBody = R"JS(
let value;
try {
  value = await (0, eval)(script);
} catch (error) {
  let text = '';
  try { text = error && typeof error.message === 'string' && error.message ? error.message : String(error); } catch (e) {}
  return { error: String(text).trim() ? String(text) : 'erro sem mensagem' };
}
const type = value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
let json = '';
try { const j = JSON.stringify(value); if (typeof j === 'string') json = j; } catch (e) {}
let text = '';
try { text = typeof value === 'string' ? value : json !== '' ? json : String(value); } catch (e) {}
return { type: type, text: String(text), json: json };
)JS";

void answerEvaluation(PageEvaluation& e, const Result<Json>& r) {
  if (e.answered) return;
  e.answered = true;
  if (e.timer) g_source_remove(e.timer);
  e.timer = 0;
  replyLater(e.host, e.connSerial, e.id, r);
}

// A text of the answer, half a surrogate pair read as the replacement
// character (as UTF-8 has no form for it). The value is this process's copy
// of the page's: its context is nobody's page, so nothing the page did to
// its prototypes reaches this.
std::string textOf(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    JSCContext* context = jsc_value_get_context(v);
    JSCValue* mend = jsc_context_evaluate(context, "(function (s) { return s.toWellFormed(); })", -1);
    JSCValue* whole = mend && jsc_value_is_function(mend) ? jsc_value_function_call(mend, JSC_TYPE_VALUE, v, G_TYPE_NONE)
                                                          : nullptr;
    if (JSCException* e = jsc_context_get_exception(context)) {
      (void)e;
      jsc_context_clear_exception(context);
    }
    JSCValue* text = whole && jsc_value_is_string(whole) ? whole : v;
    if (gchar* t = jsc_value_to_string(text)) {
      out = t;
      g_free(t);
    }
    if (whole) g_object_unref(whole);
    if (mend) g_object_unref(mend);
  }
  if (v) g_object_unref(v);
  return out;
}

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluationRef> ref(static_cast<EvaluationRef*>(data));
  boundary("page evaluation", [&] {
    PageEvaluation& e = **ref;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      // A promise that can never settle is dropped by the engine: the
      // script has still not answered, and the time limit says so.
      const bool unreachable = error && error->message && std::string_view(error->message).contains("no longer reachable");
      if (!unreachable) answerEvaluation(e, fail(error ? error->message : "falha ao executar o script"));
      if (error) g_error_free(error);
      return;
    }
    Json out = Json::object();
    if (jsc_value_is_object(value)) {
      if (std::string failed = textOf(value, "error"); !failed.empty()) {
        out["error"] = failed;
      } else {
        out["type"] = textOf(value, "type");
        out["text"] = textOf(value, "text");
        out["json"] = textOf(value, "json");
      }
    }
    g_object_unref(value);
    // Where it ran, as the window knows it: no page can say otherwise.
    Win* w = winBySerial(e.host, e.winSerial);
    const char* uri = w && !w->gone ? webkit_web_view_get_uri(w->view) : nullptr;
    const char* title = w && !w->gone ? webkit_web_view_get_title(w->view) : nullptr;
    out["url"] = uri ? uri : "";
    out["title"] = title ? title : "";
    answerEvaluation(e, out);
  });
}

gboolean onEvaluationLimit(gpointer data) {
  auto* ref = static_cast<EvaluationRef*>(data);
  return boundary("page evaluation limit", G_SOURCE_REMOVE, [&]() -> gboolean {
    (*ref)->timer = 0;
    answerEvaluation(**ref, fail("tempo esgotado"));
    return G_SOURCE_REMOVE;
  });
}

Answer evaluatePage(const Call& call) {
  Win* w = call.window;
  if (!showsOutsidePage(w)) return fail(std::string(kNotOutsidePage));
  auto e = std::make_shared<PageEvaluation>();
  e->host = call.host;
  e->connSerial = call.conn->serial;
  e->winSerial = w->serial;
  e->id = call.id;
  const int limit = std::max(1, intField(call.args, "limitMs", 20000));
  e->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit), onEvaluationLimit, new EvaluationRef(e),
                                [](gpointer d) { delete static_cast<EvaluationRef*>(d); });
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  const std::string script = textField(call.args, "script");
  g_variant_dict_insert(&args, "script", "s", script.c_str());
  webkit_web_view_call_async_javascript_function(w->view, kEvaluateBody, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, onEvaluated, new EvaluationRef(e));
  return kRepliesLater;
}

std::string escapedHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The cause in the program's words, the engine's own after it.
std::string failureCause(const GError* error) {
  const std::string engine = error && error->message ? error->message : "";
  const std::string lower = [&] {
    std::string t = engine;
    for (char& c : t) c = static_cast<char>(g_ascii_tolower(c));
    return t;
  }();
  const char* said = "erro de rede";
  if ((error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) || lower.contains("refused"))
    said = "conexão recusada";
  else if ((error && error->domain == G_RESOLVER_ERROR) || lower.contains("resolve") || lower.contains("not known"))
    said = "endereço não encontrado";
  else if ((error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) || lower.contains("timed out") ||
           lower.contains("timeout"))
    said = "tempo de conexão esgotado";
  else if ((error && error->domain == G_TLS_ERROR) || lower.contains("tls") || lower.contains("certificate") ||
           lower.contains("ssl"))
    said = "falha na conexão segura (TLS)";
  else if (lower.contains("unreachable"))
    said = "rede inacessível";
  return engine.empty() ? std::string(said) : std::string(said) + " (" + engine + ")";
}

bool isPageChannelWindow(Win* w) { return w && !w->gone && w->pageChannel.open() && w->conn; }

// An address as loads name it, for telling whether a load is the one
// asked for: scheme and host in lower case, no default port, "/" for an
// empty path, no fragment.
std::string lowerText(const char* text) {
  gchar* low = g_ascii_strdown(text ? text : "", -1);
  std::string out = low;
  g_free(low);
  return out;
}

std::string comparableURI(std::string_view uri) {
  const std::string raw(uri.substr(0, uri.find('#')));
  GUri* u = g_uri_parse(raw.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (!u) return lowerText(raw.c_str());
  std::string out = lowerText(g_uri_get_scheme(u)) + ":";
  if (const char* host = g_uri_get_host(u)) {
    out += "//" + lowerText(host);
    if (g_uri_get_port(u) > 0) out += ":" + std::to_string(g_uri_get_port(u));
  }
  const char* path = g_uri_get_path(u);
  out += path && *path ? path : (g_uri_get_host(u) ? "/" : "");
  if (const char* query = g_uri_get_query(u)) out += std::string("?") + query;
  g_uri_unref(u);
  return out;
}

// Whether a load of `uri` may be the navigation asked for.
bool isAskedLoad(const Win* w, const char* uri) {
  return w->navigation.target.empty() || (uri && comparableURI(uri) == comparableURI(w->navigation.target));
}

// The window loads the address itself where no script was given, as its
// address bar does, and where it shows nothing and loads nothing. While its
// first document (the placeholder) still loads, the navigation waits for
// that load's end: a load sent before then may begin after the placeholder's
// commit, which would keep the placeholder in the history.
void evaluateNavigation(Win* w) {
  auto& n = w->navigation;
  if (!w->committed && !n.target.empty()) {
    if (webkit_web_view_is_loading(w->view)) {
      n.held = true;
      return;
    }
    webkit_web_view_load_uri(w->view, n.target.c_str());
    return;
  }
  if (n.js.empty() && !n.target.empty()) {
    webkit_web_view_load_uri(w->view, n.target.c_str());
    return;
  }
  webkit_web_view_evaluate_javascript(w->view, n.js.c_str(), static_cast<gssize>(n.js.size()),
                                      n.browserWorld ? kBrowserWorld : nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool showsOutsidePage(Win* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  const std::string_view u = uri ? uri : "";
  return u.starts_with("http://") || u.starts_with("https://") || u == "about:blank";
}

void setBrowserScript(Win* w, const std::string& source) {
  if (w->browserScript) webkit_user_content_manager_remove_script(w->ucm, w->browserScript);
  w->browserScript = nullptr;
  w->browserScriptSource = source;
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBrowserWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  w->browserScript = script;
}

void browserPageLoaded(Win* w) {
  // A document the engine made without running its scripts at the start
  // (about:blank) gets the bridge now; one that has it only reports.
  if (!isPageChannelWindow(w) || w->browserScriptSource.empty() || (!showsOutsidePage(w) && !isFrontEndPage(w))) return;
  webkit_web_view_evaluate_javascript(w->view, w->browserScriptSource.c_str(),
                                      static_cast<gssize>(w->browserScriptSource.size()), kBrowserWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

void runBrowserNavigation(Win* w, std::int64_t serial, std::string target, std::string js, bool browserWorld) {
  if (w->gone) return;
  w->navigation = Win::AskedNavigation{.serial = serial,
                                       .target = std::move(target),
                                       .js = std::move(js),
                                       .browserWorld = browserWorld,
                                       .awaited = true,
                                       .rerun = false};
  evaluateNavigation(w);
}

void browserLoadChanged(Win* w, WebKitLoadEvent event) {
  auto& n = w->navigation;
  if (w->gone || !n.awaited) return;
  if (n.held) {
    if (event != WEBKIT_LOAD_FINISHED || webkit_web_view_is_loading(w->view)) return;
    n.held = false;
    evaluateNavigation(w);
    return;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  if (event == WEBKIT_LOAD_STARTED && isAskedLoad(w, uri)) {
    n.awaited = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    if (isAskedLoad(w, uri) || n.rerun) {
      n.awaited = false;
      return;
    }
    // A load begun before the navigation (a late page, a failure page)
    // took the window, and with its new document the navigation started in
    // the old one went: it starts again in this one, once.
    logLine(fmt::format("a superseded load of {} took the window; navigating again", uri ? uri : ""));
    n.rerun = true;
    evaluateNavigation(w);
  }
}

bool browserPageFailed(Win* w, const char* uri, const GError* error) {
  if (!isPageChannelWindow(w) || !uri) return false;
  // A load given up for another (a new address, a stop) failed nothing.
  if (error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return false;
  // Neither does one begun before the navigation asked since: its failure
  // page would take the window from the load that is now the current one.
  if (w->navigation.awaited && !isAskedLoad(w, uri)) {
    logLine(fmt::format("a superseded load of {} failed; the window goes on to {}", uri, w->navigation.target));
    return true;
  }
  const std::string cause = failureCause(error);
  // The number of the navigation the failure answers: a process that has
  // asked for another since passes it over.
  Json report = {{"kind", "loadFailed"}, {"url", uri}, {"error", cause}, {"navigation", w->navigation.serial}};
  sendToWithText(w->conn, {{"type", "event"}, {"event", w->pageChannel.event()}}, "text",
                 report.dump(-1, ' ', false, Json::error_handler_t::replace));
  const std::string page =
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Falha ao abrir a página</title>"
      "<style>body{font-family:sans-serif;margin:120px 48px 48px;color:#223}h1{font-size:22px}"
      "p{font-size:15px;line-height:1.5;word-break:break-all}</style></head><body>"
      "<h1>Não foi possível abrir a página</h1><p>" + escapedHTML(uri) + "</p><p>Causa: " + escapedHTML(cause) +
      "</p></body></html>";
  // At the address tried, as the toolbar and the reports then say: the page
  // is the program's own text, with no script of any page in it.
  webkit_web_view_load_alternate_html(w->view, page.c_str(), uri, uri);
  return true;
}

bool openPageChannel(Win* w, const Message& request) {
  if (!checkFields(request, {{"event", S::string, true}, {"secret", S::string, true}})) return false;
  const std::string event = textField(request, "event"), secret = textField(request, "secret");
  if (event.empty() || secret.empty()) return false;
  w->pageChannel = PageChannelGate(event, secret);
  if (!w->pageChannelHandler) {
    g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kPageChannelHandler).c_str(),
                     G_CALLBACK(onPageChannelMessage), w);
    // Only the browser's own scripts see it: a page can neither watch what
    // they send nor post to it itself.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kPageChannelHandler,
                                                                           kBrowserWorld);
    w->pageChannelHandler = true;
  }
  return true;
}

const std::vector<Operation>& pageChannelOperations() {
  static const std::vector<Operation> ops = {
      {"pageChannel", Needs::window, {{"event", S::string, true}, {"secret", S::string, true}},
       [](const Call& call) -> Answer {
         if (!openPageChannel(call.window, call.args)) return fail("canal de mensagens das páginas inválido");
         return Json(true);
       }},
      {"browserScript", Needs::window, {{"js", S::string, true}},
       [](const Call& call) -> Answer {
         if (!call.window->pageChannel.open()) return fail("canal de mensagens das páginas inválido");
         setBrowserScript(call.window, textField(call.args, "js"));
         return Json(true);
       }},
      {"evaluatePage", Needs::window, {{"script", S::string, true}, {"limitMs", S::integer}}, evaluatePage},
  };
  return ops;
}

}  // namespace quorvel::webhost
