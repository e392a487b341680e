// The web host's entry: one per data root, elected by its lock, owning the
// web storage and showing every window of the root's window processes.
#include "shell/web_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/build_settings.h"
#include "base/paths.h"
#include "shell/front_end_scheme.h"
#include "shell/host_executable.h"
#include "shell/host_state.h"

namespace quorvel {
namespace {

using namespace webhost;

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

// One word to the window process that started this host, which waits for it.
void tellStarter(int& fd, char word) {
  if (fd < 0) return;
  ssize_t n;
  do {
    n = ::write(fd, &word, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  fd = -1;
}

gboolean onTerm(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// ---------- automation (tests only) ----------

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  return boundary("automation view", static_cast<WebKitWebView*>(nullptr), [&]() -> WebKitWebView* {
    // A new session starts on an existing window: the program opens them itself.
    if (Win* w = winBySerial(h, h->lastWindow)) return w->view;
    for (auto& [_, w] : h->windows)
      if (!w->gone) return w->view;
    return nullptr;
  });
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* h = static_cast<Host*>(data);
  boundary("automation session", [&] {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, h->automationName.c_str());
    webkit_application_info_set_version(info, 1, 0, 135);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), h);
  });
}

}  // namespace

bool isWebHostInvocation(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kWebHostOption; }

bool isMessageBoxInvocation(int argc, char** argv) {
  return argc == 5 && std::string_view(argv[1]) == kMessageBoxOption;
}

int runMessageBoxAlone(int, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return kNoDisplayExit;
  const std::string_view kind = argv[2];
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s", argv[4]);
  gtk_window_set_title(GTK_WINDOW(box), argv[3]);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return 0;
}

int runWebHost(int argc, char** argv) {
  // The starter's fd, kept from the web and network processes this host starts.
  int starter = argc >= 4 ? std::atoi(argv[3]) : -1;
  if (starter > 2 && ::fcntl(starter, F_SETFD, FD_CLOEXEC) != 0) starter = -1;
  if (starter <= 2) starter = -1;
  if (argc >= 3 && argv[2][0] != '\0') setDataRootOverride(argv[2]);
  auto paths = hostPaths();
  if (!paths) {
    logLine(paths.error().text());
    return 1;
  }
  int lockFd = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    tellStarter(starter, kOtherHostServes);
    return 0;  // another host serves this root
  }

  Host host;
  host.paths = *paths;
  host.automation = envFlag("QUORVEL_WEB_AUTOMATION");
  host.testChannel = envFlag("QUORVEL_WEB_HOST_TEST_CHANNEL");
  // Never outside test mode: a certificate authority named by the
  // environment would let anyone who can set it see every https page.
  if (const char* ca = std::getenv("QUORVEL_WEB_HOST_TEST_CA"); ca && *ca && host.testChannel) {
    GError* error = nullptr;
    host.testAuthority = g_tls_certificate_new_from_file(ca, &error);
    if (!host.testAuthority) logLine(std::string("test authority not loaded: ") + (error ? error->message : ca));
    if (error) g_error_free(error);
  }
  if (const char* name = std::getenv("QUORVEL_WEB_AUTOMATION_NAME"); name && *name)
    host.automationName = name;
  else
    host.automationName = std::string(settings::kExecutableName);
  if (const char* linger = std::getenv("QUORVEL_WEB_HOST_LINGER_MS"); linger && *linger)
    host.lingerMs = std::max(0, std::atoi(linger));
  // The inspector server lets any local user drive the pages: tests only.
  if (!host.automation) ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::signal(SIGPIPE, SIG_IGN);

  if (!gtk_init_check(nullptr, nullptr)) {
    logLine("cannot open the display");
    return 1;
  }
  std::string data = productWebStorageDir().string();
  std::string cache = (productSysDir() / "webview" / "cache").string();
  WebKitWebsiteDataManager* dm;
  if (auto made = makeDirs(data); made) {
    dm = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
    std::string cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    // The windows still open (to say what is wrong with the data root); what
    // their pages store lasts as long as this host.
    logLine("web storage kept in memory: " + made.error().text());
    dm = webkit_website_data_manager_new_ephemeral();
  }
  host.context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  registerFrontEndScheme(host.context);
  if (host.automation) {
    webkit_web_context_set_automation_allowed(host.context, TRUE);
    g_signal_connect(host.context, "automation-started", G_CALLBACK(onAutomationStarted), &host);
  }

  if (auto s = listenOn(&host); !s) {
    logLine(s.error().text());
    return 1;
  }
  tellStarter(starter, kHostListening);
  prepareSpareView(&host);
  g_unix_signal_add(SIGTERM, onTerm, nullptr);
  g_unix_signal_add(SIGINT, onTerm, nullptr);
  // A host nobody reaches (its starter died) does not stay for ever.
  armLinger(&host, std::max(host.lingerMs, 5000));
  gtk_main();

  ::unlink(host.paths.socket.c_str());
  ::close(host.listenFd);
  return 0;
}

}  // namespace quorvel
