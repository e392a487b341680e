/*
 * Checks how IndexedDB names are recovered from an app's source text, working from fixed snippets
 * up to files on disk. The first test runs the whole detector on JavaScript fragments, and the
 * next two pin down the literal, splitting and identifier helpers on their own. The last one
 * registers apps in a database, writes their entry files under a temporary directory and compares
 * the listed names, so there the setup has to come before the queries.
 */
#include "workspace/indexeddb_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

TEST(DetectIndexedDBNames, TheNamesAnAppSourceOpens) {
  const struct {
    std::string_view source;
    // Compared element by element, so names are written sorted and without repeats: opening zeta,
    // alfa, zeta gives alfa, zeta. An empty list means no name could be resolved, as with an
    // undeclared variable or a function call.
    Names want;
  } cases[] = {
      {R"(const req = indexedDB.open("notas-db", 1);)", {"notas-db"}},
      {"const DB_NAME = 'estoque';\nconst r = indexedDB.open(DB_NAME, 2);", {"estoque"}},
      {"const PREFIX = \"loja\";\nconst FULL = PREFIX + \"_pedidos\";\nwindow.indexedDB.open(FULL);", {"loja_pedidos"}},
      {"const BASE = 'vendas';\nindexedDB.open(`${BASE}-cache`, 1);", {"vendas-cache"}},
      {"indexedDB.open(`${NAO_DECLARADO}-cache`, 1);", {}},
      {"indexedDB.open(nomeDoBanco(), 1);", {}},
      {"indexedDB.open('agenda-geral', 1);", {"agenda-geral"}},
      {"const A = \" minha \" + \" base \";\nindexedDB.open(A);", {"minhabase"}},
      {"indexedDB.open(\"minha \" + 'base');", {"minha", "minhabase"}},
      {"const nomeÇ = 'x';\nindexedDB.open(nomeÇ);", {}},
      {"indexedDB . open(\n  \"espacos\" , 1)", {"espacos"}},
      {"const A = 'a', B = A + 'b';\nindexedDB.open(B);\nindexedDB.open(A);", {"a", "ab"}},
      // Names that refer to each other in a circle resolve to nothing, and end.
      {"const X = Y + 'a';\nconst Y = X + 'b';\nindexedDB.open(X);", {}},
      {"indexedDB.open(\"esc\\u00e3o\\tfim\");", {"escão\tfim"}},
      {"indexedDB.open('zeta'); indexedDB.open('alfa'); indexedDB.open('zeta');", {"alfa", "zeta"}},
      {"const lista = ['a', 'b'];\nconsole.log('sem open');", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detectIndexedDBNamesFromSource(c.source), c.want) << c.source;
}

TEST(DetectIndexedDBNames, QuotedLiterals) {
  // Blanks are trimmed after escapes are decoded: \x41 and octal \101 both become A, and the
  // decoded \n then drops off the end, leaving AA.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"notas\"", "notas"},
      {"'ab'", "ab"},  // several characters in single quotes: the text between them
      {"'a'", "a"},
      {"\"  com brancos  \"", "com brancos"},
      {"\"\\x41\\101\\n\"", "AA"},
      {"\"quebra\nno meio\"", "quebra\nno meio"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(parseQuotedJSString(in), want) << in;
}

TEST(DetectIndexedDBNames, SplittersKeepQuotedRunsAndBrackets) {
  // A trailing plus yields an empty last piece instead of being dropped.
  EXPECT_EQ(splitJSConcatExpression("A + 'x+y' + `c+d` +"), (Names{"A", "'x+y'", "`c+d`", ""}));
  EXPECT_EQ(splitJSTopLevel("'a', f(1, 2), [3, 4], {k: 5}, \"b,c\"", ','),
            (Names{"'a'", "f(1, 2)", "[3, 4]", "{k: 5}", "\"b,c\""}));
  // Unmatched closing brackets must not push the nesting depth below zero, or the comma after them
  // would no longer count as top level.
  EXPECT_EQ(splitJSTopLevel(")) a, b", ','), (Names{")) a", "b"}));
  EXPECT_TRUE(isJSIdentifier(" $db_2 "));
  EXPECT_FALSE(isJSIdentifier("2db"));
  EXPECT_FALSE(isJSIdentifier("nomé"));
}

TEST(DetectIndexedDBNames, TheAppsListAddsItsMainName) {
  TempDir root;
  // Locals are destroyed in reverse order, so the database goes first, then the environment
  // override, and the directory last.
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  for (auto id : {"demo", "vazio", "sem-entrada"})
    ASSERT_TRUE(db.createApp(ManagedApp{.id = id, .name = id, .description = "", .created_at = "", .updated_at = "", .is_remote = false}));
  ASSERT_TRUE(writeFile(*ensureAppDir("demo") / "index.html", "<script>indexedDB.open('agenda', 1)</script>"));
  ASSERT_TRUE(writeFile(*ensureAppDir("vazio") / "index.php", "<?php echo 1; ?>"));
  // This app gets a folder but no index file.
  ASSERT_TRUE(ensureAppDir("sem-entrada"));

  EXPECT_EQ(*ListAppIndexedDBNames(db, "demo"), (Names{"agenda", "demo__main"}));
  // The lookup ignores case, and the main name is built from the stored id, not from the spelling
  // passed in.
  EXPECT_EQ(*ListAppIndexedDBNames(db, "Vazio"), (Names{"vazio__main"}));
  // Without an entry file the call still succeeds, but even the main name is left out; an unknown
  // id is an error instead.
  EXPECT_EQ(*ListAppIndexedDBNames(db, "sem-entrada"), Names{});
  auto missing = ListAppIndexedDBNames(db, "nao-existe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoRowsText);
}

}  // namespace
}  // namespace quorvel
