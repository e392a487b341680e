#include "skills/global_hotkeys/global_hotkeys_page_script.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(GlobalHotkeysPageScript, IsOneScriptElementForTheNormalisedApp) {
  const std::string script = globalHotkeysPageScript("demo");
  EXPECT_TRUE(script.starts_with("<script>(function(){var hostAppID = \"demo\";")) << script.substr(0, 80);
  EXPECT_TRUE(script.ends_with("})();</script>"));
  EXPECT_NE(script.find("/__quorvel__/api/skills/current/global-hotkeys/submit?app_id="), std::string::npos);
  EXPECT_NE(globalHotkeysPageScript("Meu App").find("var hostAppID = \"meu-app\";"), std::string::npos);
  // A quote in an id cannot end the text it is written in.
  EXPECT_EQ(globalHotkeysPageScript("a\"b").find("\"a\"b\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel
