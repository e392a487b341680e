// Builds a catalogue of many apps (every tenth remote, every twentieth with a
// logo) in a throw-away data root, times ListApps in process, then starts the
// manager on it under a private X server and prints: the list shown after the
// front end loaded, a filter keystroke, the logo requests the page made (at the
// top and after scrolling to the end) and the PSS of the whole process tree,
// 2 s after the last of that and at rest.
//   build/bench/catalogue_scale_bench [apps, default 10000] [ListApps rounds, default 20]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/database.h"
#include "core/catalogue/remote_apps.h"
#include "tests/support/http_test_client.h"
#include "window_bench.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::bench;

namespace {




// A 1x1 PNG.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The reference for the catalogue's query: the apps with each one's remote
// address looked up by a join, every column read as text as the real one does.
std::size_t joinedListing(Database& db) {
  std::size_t n = 0;
  (void)db.withConnection([&](sqlite3* conn) -> Status {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT a.id, a.name, a.description, a.created_at, a.updated_at, COALESCE(c.valor, '') FROM apps a "
        "LEFT JOIN config c ON c.category = 'remote_app.' || a.id AND c.item = 'url'";
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    std::vector<std::string> row(6);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) row[c] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      ++n;
    }
    sqlite3_finalize(st);
    return ok();
  });
  return n;
}

Status buildCatalogue(Database& db, int apps) {
  if (auto s = db.init(); !s) return s;
  const std::string logo(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
  for (int i = 0; i < apps; i += 20) {
    auto dir = ensureAppDir(fmt::format("app-{:05}", i));
    if (!dir) return fail(dir.error());
    if (auto w = writeFile(*dir / "logo.png", logo); !w) return w;
  }
  return db.withConnection([&](sqlite3* conn) -> Status {
    auto exec = [&](const std::string& sql) -> Status {
      char* err = nullptr;
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return ok();
      Error e(err ? err : "sqlite");
      sqlite3_free(err);
      return fail(e);
    };
    std::string sql = "BEGIN;";
    for (int i = 0; i < apps; ++i) {
      sql += fmt::format(
          "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES "
          "('app-{0:05}', 'App {0:05}', 'Controle de estoque, pedidos e clientes da loja número {0}.', "
          "'2026-01-01 10:00:00', '2026-01-01 10:00:00');",
          i);
      if (i % 10 == 5)
        sql += fmt::format(
            "INSERT INTO config (category, item, valor) VALUES ('remote_app.app-{0:05}', 'url', "
            "'https://apps.example/{0}/');",
            i);
    }
    sql += "COMMIT;";
    return exec(sql);
  });
}

// Every process below the given ones, themselves included.
std::set<pid_t> treeOf(const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo(roots);
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (!out.insert(p).second) continue;
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) todo.push_back(it->second);
  }
  return out;
}

// The PSS of each process (by name) and of all, in MiB.
double pssMiB(const std::set<pid_t>& pids, std::string* each = nullptr) {
  double kib = 0;
  for (pid_t p : pids) {
    const double before = kib;
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", p));
    std::string key;
    double value;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:") {
        in >> value >> unit;
        kib += value;
        break;
      }
      in.ignore(1 << 20, '\n');
    }
    std::ifstream comm(fmt::format("/proc/{}/comm", p));
    std::string name;
    std::getline(comm, name);
    if (each) *each += fmt::format(" {} {:.0f},", name, (kib - before) / 1024);
  }
  return kib / 1024;
}


}  // namespace

int main(int argc, char** argv) {
  const int apps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  TestRoot root;
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server (Xvfb)\n");
    return 1;
  }
  ::setenv("QUORVEL_WEB_HOST_LINGER_MS", "1000", 1);
  {
    Database db;
    auto t0 = Clock::now();
    if (auto built = buildCatalogue(db, apps); !built) {
      std::fprintf(stderr, "catalogue: %s\n", built.error().text().c_str());
      return 1;
    }
    std::printf("%d apps built in %.0f ms (load %s)\n", apps, millisSince(t0), loadAverage().c_str());
    const int port = quorvel::test::freeLoopbackPort();
    (void)db.setConfig("server", "preferred_port", std::to_string(port));

    CatalogueContext ctx;
    ctx.db = &db;
    CatalogueOperations ops(ctx);
    std::vector<double> changed, unchanged, query, joined, json;
    for (int i = 0; i < rounds; ++i) {
      t0 = Clock::now();
      (void)joinedListing(db);
      joined.push_back(millisSince(t0));
      // A change to the catalogue: the list is read again.
      (void)db.setConfig("bench", "round", std::to_string(i));
      t0 = Clock::now();
      {
        auto fresh = listAppsMarkingRemote(db);
        query.push_back(millisSince(t0));
      }
      (void)db.setConfig("bench", "round", std::to_string(-i - 1));
      t0 = Clock::now();
      auto first = ops.ListApps();
      changed.push_back(millisSince(t0));
      t0 = Clock::now();
      auto listed = ops.ListApps();
      unchanged.push_back(millisSince(t0));
      if (!listed || !first || static_cast<int>(listed->size()) != apps) {
        std::fprintf(stderr, "ListApps gave %s\n", listed ? std::to_string(listed->size()).c_str() : "an error");
        return 1;
      }
      t0 = Clock::now();
      OrderedJson all = OrderedJson::array();
      for (const auto& a : *listed) all.push_back(toJson(a));
      auto text = all.dump();
      json.push_back(millisSince(t0));
    }
    std::printf("ListApps in process: median %.1f ms on an unchanged catalogue, %.1f ms just after a change (the "
                "query alone %.1f ms, beside %.1f ms for the apps and their addresses in one joined statement), and "
                "%.1f ms more to JSON, of %d rounds (load %s)\n",
                median(unchanged), median(changed), median(query), median(joined), median(json), rounds,
                loadAverage().c_str());
    db.close();
  }

  pid_t pid = startProcess(QUORVEL_EXE, {}, root.dir() / "quorvel.log");
  int code = 0;
  const std::string listed = fmt::format(
      "return document.querySelector('.count-line')?.textContent.startsWith('{0} de {0}') === true", apps);
  if (!until(pid, listed, 120s)) {
    std::fprintf(stderr, "the list did not show; see %s\n", (root.dir() / "quorvel.log").c_str());
    code = 1;
  } else {
    std::this_thread::sleep_for(500ms);
    Json shown = script(pid,
                        "const nav = performance.getEntriesByType('navigation')[0];"
                        "const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? -1;"
                        "return {load: nav.loadEventEnd, shown: at('quorvel:first-screen'), asked: at('quorvel:start-asked'),"
                        " answered: at('quorvel:start-answered'), cards: document.querySelectorAll('.app-card').length};");
    std::printf("list shown %.0f ms after the front end's load event (%.0f ms after navigation start: load event at "
                "%.0f, start state asked at %.0f, answered at %.0f), %d cards drawn (load %s)\n",
                shown.value("shown", -1.0) - shown.value("load", 0.0), shown.value("shown", -1.0),
                shown.value("load", -1.0), shown.value("asked", -1.0), shown.value("answered", -1.0),
                shown.value("cards", 0), loadAverage().c_str());

    // Keystrokes as the field gets them, each just after a frame was drawn, as a key
    // pressed between frames. What the user waits for is the input event and then the
    // frame that shows its result: the rendering update (the page's own frame work,
    // style, layout and paint), from its start to the end of its task. The wait for
    // that frame to start (up to one display refresh, wherever the key fell between
    // two) is left out, and so is the layout a script would force, which the frame does
    // anyway. A timer set in the frame fires as soon as its task is over (a message
    // through a MessageChannel would cross processes and come a few ms late). The next
    // frame's start says when the compositor had that one on screen.
    // The keystrokes that change no card (the first five find every app) are told apart.
    // And what each keystroke changed in the document (a count the load does not sway).
    Json keys = script(pid,
                       "const f = document.getElementById('appFilter'); const work = [], shown = [], redrew = [];"
                       "let changes = 0, added = 0;"
                       "let cardChanges = 0; const cards = document.querySelector('.app-grid');"
                       "const watch = new MutationObserver((records) => { changes += records.length;"
                       "  cardChanges += records.filter((r) => cards.contains(r.target) && (r.target !== cards || r.type === 'childList')).length;"
                       "  for (const r of records) for (const n of r.addedNodes) added += n.nodeType === 1 ? 1 + n.getElementsByTagName('*').length : 0; });"
                       "watch.observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});"
                       "const frame = () => new Promise((r) => requestAnimationFrame(r));"
                       "const afterTask = () => new Promise((r) => setTimeout(() => r(performance.now()), 0));"
                       "const texts = ['a', 'ap', 'app', 'app ', 'app 0', 'app 01', 'app 012', 'app 0123', 'app 012', 'app 01', ''];"
                       "for (const text of texts) {"
                       "  await new Promise((r) => setTimeout(r, 30)); await frame(); await afterTask();"
                       "  const before = cardChanges; const t0 = performance.now(); f.value = text;"
                       "  f.dispatchEvent(new Event('input', {bubbles: true}));"
                       "  const handled = performance.now() - t0;"
                       "  const drawn = new Promise((r) => requestAnimationFrame((start) => afterTask().then((end) => r([start, end]))));"
                       "  const [start, end] = await drawn; const next = await frame();"
                       "  work.push(handled + end - start); shown.push(next - t0);"
                       "  if (cardChanges > before) redrew.push(handled + end - start);"
                       "}"
                       "watch.takeRecords(); watch.disconnect();"
                       "const sorted = (v) => v.slice().sort((a, b) => a - b);"
                       "const w = sorted(work), s = sorted(shown), mid = Math.floor(texts.length / 2);"
                       "const r = sorted(redrew);"
                       "return {median: w[mid], max: w[w.length - 1], shown: s[mid], shownMax: s[s.length - 1],"
                       " redrew: r.length, redrewMedian: r[Math.floor(r.length / 2)] ?? -1,"
                       " changes: changes / texts.length, added: added / texts.length};");
    std::printf("filter keystroke (its input event and the frame that draws it): median %.1f ms, slowest %.1f ms, "
                "median %.1f ms of the %d that changed the cards; that frame on screen (the next one began) %.0f ms "
                "after the key, slowest %.0f ms; per keystroke %.0f changes to the document, %.0f elements made "
                "(load %s)\n",
                keys.value("median", -1.0), keys.value("max", -1.0), keys.value("redrewMedian", -1.0),
                keys.value("redrew", 0), keys.value("shown", -1.0), keys.value("shownMax", -1.0),
                keys.value("changes", -1.0), keys.value("added", -1.0), loadAverage().c_str());

    // Logo requests the page made, against the drawn cards whose app has a logo.
    const std::string logos =
        "return [performance.getEntriesByType('resource').filter((e) => e.name.includes('/logo.png')).length,"
        " document.querySelectorAll('.app-card img.app-logo').length];";
    auto scrollTo = [&](const char* where) {
      (void)script(pid, fmt::format("window.scrollTo(0, {}); await new Promise((r) => setTimeout(r, 800)); return true;",
                                    where));
      return script(pid, logos);
    };
    Json top = script(pid, logos);
    Json middle = scrollTo("document.documentElement.scrollHeight / 2");
    Json end = scrollTo("document.documentElement.scrollHeight");
    std::printf("logo requests (one app in 20 has a logo; the filter's keystrokes drew some too): %d at the top for %d drawn logos, %d after the middle "
                "(%d drawn there), %d after the end (%d drawn there)\n",
                top[0].get<int>(), top[1].get<int>(), middle[0].get<int>(), middle[1].get<int>(), end[0].get<int>(),
                end[1].get<int>());

    std::this_thread::sleep_for(2s);
    std::vector<pid_t> roots{pid};
    if (HostChannel channel; channel.connected()) {
      auto host = channel.value("testHost");
      if (host.contains("pid")) roots.push_back(host["pid"].get<pid_t>());
    }
    auto tree = treeOf(roots);
    std::string each;
    const double total = pssMiB(tree, &each);
    std::printf("PSS of the process tree (%zu processes): %.0f MiB (MiB each:%s load %s)\n", tree.size(), total,
                each.c_str(), loadAverage().c_str());
    // The engine in the host lets go of what a long answer left there about
    // 10 s after its last call: the tree at rest is read 20 s later.
    std::this_thread::sleep_for(20s);
    each.clear();
    const double rest = pssMiB(tree, &each);
    std::printf("  at rest, 20 s later: %.0f MiB, %.0f MB (MiB each:%s load %s)\n", rest, rest * 1.048576,
                each.c_str(), loadAverage().c_str());
  }
  // QUORVEL_BENCH_HOLD=<seconds> keeps the manager open to look at it from outside.
  if (const char* hold = std::getenv("QUORVEL_BENCH_HOLD"); hold && *hold) {
    if (auto paths = webhost::hostPaths(); paths)
      std::printf("holding %s s: window process %d, host socket %s\n", hold, pid, paths->socket.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  stopProcess(pid);
  return code;
}
