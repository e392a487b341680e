/*
 * Checks the two clipboard texts made from one list of paths: the URI list ends each entry with
 * CRLF, while the copied-files text opens with a copy line and puts no newline after its last
 * entry.
 */
#include "platform/desktop_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(DesktopInputClipboard, OffersFilesAsUriListAndCopiedFiles) {
  struct Case {
    std::vector<std::string> paths;
    std::string uriList, copied;
  };
  // A newline inside a path has to become %0A, or one file would read as two entries.
  const Case cases[] = {
      {{"/home/ana/nota.txt"}, "file:///home/ana/nota.txt\r\n", "copy\nfile:///home/ana/nota.txt"},
      {{"/tmp/meu relatório #1.pdf"},
       "file:///tmp/meu%20relat%C3%B3rio%20%231.pdf\r\n",
       "copy\nfile:///tmp/meu%20relat%C3%B3rio%20%231.pdf"},
      {{"/a\nb", "/c"}, "file:///a%0Ab\r\nfile:///c\r\n", "copy\nfile:///a%0Ab\nfile:///c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uriListClipboardText(c.paths), c.uriList) << c.paths[0];
    EXPECT_EQ(copiedFilesClipboardText(c.paths), c.copied) << c.paths[0];
  }
}

}  // namespace
}  // namespace quorvel
