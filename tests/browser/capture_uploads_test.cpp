/*
 * Exercises the store that gathers the source, html and text of a capture under its request id,
 * whole or in numbered pieces, until mergeInto() moves them into the capture message. Besides the
 * values, the tests watch heldBytes(), which must fall when an entry leaves, and the message's
 * error, which carries a refused or unfinished upload on to whoever reads the capture. No store is
 * shared between tests.
 */
#include "browser/capture_uploads.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

InternalBrowserMessage captureMessage(std::string id) {
  InternalBrowserMessage m;
  m.kind = "capture";
  m.requestId = std::move(id);
  return m;
}

TEST(CaptureUploads, RefusesAnUploadWithoutIdOrOfAnotherField) {
  struct Case {
    const char* id;
    const char* field;
    const char* error;  // null: stored
  };
  // Ids and field names are accepted with spaces around them, and field names in either case, so "
  // SOURCE " is stored. An id of spaces alone counts as missing.
  const Case cases[] = {
      {"", "source", "request_id obrigatorio"}, {"  ", "html", "request_id obrigatorio"},
      {"r1", "title", "campo de captura invalido"}, {"r1", "", "campo de captura invalido"},
      {"r1", " SOURCE ", nullptr}, {" r1 ", "Html", nullptr}, {"r1", "text", nullptr},
  };
  for (const auto& c : cases) {
    CaptureUploads uploads;
    auto s = uploads.store(c.id, c.field, "v");
    if (c.error) {
      ASSERT_FALSE(s) << c.id << "/" << c.field;
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(uploads.heldBytes(), 0u);
    } else {
      EXPECT_TRUE(s) << c.field;
      EXPECT_TRUE(uploads.holds("r1"));
    }
  }
}

TEST(CaptureUploads, MergeFillsOnlyEmptyFieldsAndTakesTheEntry) {
  CaptureUploads uploads;
  ASSERT_TRUE(uploads.store("r1", "source", "first source"));
  ASSERT_TRUE(uploads.store("r1", "source", "<p>src</p>"));  // a later upload of the field wins
  ASSERT_TRUE(uploads.store("r1", "html", "<html></html>"));
  ASSERT_TRUE(uploads.store("r1", "text", "uploaded text"));
  ASSERT_TRUE(uploads.store("r2", "html", "other capture"));
  // The sizes of the four values still held: 10 for the second source, then 13 each. The first
  // source was replaced and no longer counts.
  EXPECT_EQ(uploads.heldBytes(), 10u + 13u + 13u + 13u);
  InternalBrowserMessage m = captureMessage(" r1 ");
  // The message already has a text, so the uploaded one is not used; it is still discarded with
  // the rest of the entry.
  m.text = "inline text";
  uploads.mergeInto(m);
  EXPECT_EQ(m.source, "<p>src</p>");
  EXPECT_EQ(m.html, "<html></html>");
  EXPECT_EQ(m.text, "inline text");
  EXPECT_TRUE(m.error.empty());
  EXPECT_FALSE(uploads.holds("r1"));
  EXPECT_TRUE(uploads.holds("r2"));
  // Of 49 bytes, the 36 of r1 are gone and the 13 of r2 remain.
  EXPECT_EQ(uploads.heldBytes(), 13u);
  // An id with no uploads is not an error: the message stays as it was.
  InternalBrowserMessage none = captureMessage("r9");
  uploads.mergeInto(none);
  EXPECT_TRUE(none.source.empty());
  EXPECT_TRUE(none.error.empty());
}

TEST(CaptureUploads, PiecesInAnyOrderMakeTheWholeField) {
  // The last order sends piece 1 twice. A repeat must neither count towards completion nor appear
  // twice in the joined field.
  const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 1, 2, 0}};
  for (const auto& order : orders) {
    CaptureUploads uploads;
    const char* pieces[] = {"<html>", "<body>x", "</body></html>"};
    std::set<std::size_t> came;
    for (std::size_t i : order) {
      ASSERT_TRUE(uploads.storePiece("r", "html", i, 3, pieces[i]));
      came.insert(i);
      // Completion depends on distinct pieces. For 1, 1, 2, 0 it is false three times and true
      // only after the 0.
      EXPECT_EQ(uploads.complete("r"), came.size() == 3) << i;
    }
    EXPECT_TRUE(uploads.complete("r"));
    InternalBrowserMessage m = captureMessage("r");
    uploads.mergeInto(m);
    EXPECT_EQ(m.html, "<html><body>x</body></html>");
    EXPECT_EQ(uploads.heldBytes(), 0u);
  }
}

TEST(CaptureUploads, RefusesPiecesThatCannotBelongToAnUpload) {
  CaptureUploads uploads(1000, 100);
  // No pieces at all, an index one past the last, an index far past it, and 101 pieces where the
  // field limit is 100.
  const std::pair<std::size_t, std::size_t> bad[] = {{0, 0}, {3, 3}, {7, 2}, {0, 101}};
  for (auto [index, count] : bad) {
    auto s = uploads.storePiece("r", "text", index, count, "x");
    ASSERT_FALSE(s) << index << "/" << count;
    EXPECT_EQ(s.error().text(), kUploadBadPiece);
  }
  EXPECT_EQ(uploads.heldBytes(), 0u);
}

// One unfinished field fails the whole capture even though its html came complete, and all 17
// bytes are released.
TEST(CaptureUploads, AMissingPieceMakesTheCaptureAFailure) {
  CaptureUploads uploads;
  ASSERT_TRUE(uploads.storePiece("r", "source", 0, 2, "half"));
  ASSERT_TRUE(uploads.store("r", "html", "<html></html>"));
  InternalBrowserMessage m = captureMessage("r");
  uploads.mergeInto(m);
  EXPECT_FALSE(m.error.empty());
  EXPECT_EQ(uploads.heldBytes(), 0u);
}

TEST(CaptureUploads, TheTotalBoundTurnsTheNewcomerAwayAndItsCaptureFails) {
  // At most 100 bytes in total and 60 in one field.
  CaptureUploads uploads(100, 60);
  ASSERT_TRUE(uploads.store("a", "source", std::string(50, 's')));
  // Replacing a field counts its new size only.
  ASSERT_TRUE(uploads.store("a", "source", std::string(60, 's')));
  auto big = uploads.store("a", "html", std::string(61, 'h'));  // over the field limit
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), kUploadTooLarge);
  // The capture turned away lets go of what it held and stays refused.
  EXPECT_EQ(uploads.heldBytes(), 0u);
  // A single byte would fit easily; it is refused because the id itself is now marked as failed.
  EXPECT_FALSE(uploads.store("a", "text", "t"));
  InternalBrowserMessage a = captureMessage("a");
  // Inline text does not rescue the capture: the refusal still has to reach the message.
  a.text = "inline";
  uploads.mergeInto(a);
  EXPECT_EQ(a.error, kUploadTooLarge);

  ASSERT_TRUE(uploads.store("b", "source", std::string(60, 's')));
  ASSERT_TRUE(uploads.storePiece("c", "html", 0, 2, std::string(30, 'h')));
  // The field would be 41 bytes, within its limit of 60, so it is the total of 60 + 30 + 11 that
  // refuses it. Capture c then gives up its 30 bytes and b keeps its 60.
  auto over = uploads.storePiece("c", "html", 1, 2, std::string(11, 'h'));  // 101 held
  ASSERT_FALSE(over);
  EXPECT_EQ(uploads.heldBytes(), 60u);
  InternalBrowserMessage b = captureMessage("b");
  uploads.mergeInto(b);
  EXPECT_EQ(b.source.size(), 60u);
  EXPECT_TRUE(b.error.empty());
}

TEST(CaptureUploads, TheDefaultBoundHoldsOneCaptureAtItsLargestLegalSize) {
  // Room for three full fields, source, html and text, which at 128 MiB each makes 384 MiB.
  EXPECT_GE(kCaptureUploadTotalLimit, 2 * kCaptureFieldLimit + kCaptureFieldLimit);
  EXPECT_EQ(kCaptureFieldLimit, std::size_t{128} << 20);
}

// An error already in the message is kept and no field is filled in, but the uploads are still
// released.
TEST(CaptureUploads, AFailedCaptureMessageKeepsItsOwnError) {
  CaptureUploads uploads;
  ASSERT_TRUE(uploads.store("r", "source", "s"));
  InternalBrowserMessage m = captureMessage("r");
  m.error = "boom";
  uploads.mergeInto(m);
  EXPECT_EQ(m.error, "boom");
  EXPECT_TRUE(m.source.empty());
  EXPECT_EQ(uploads.heldBytes(), 0u);
}

TEST(CaptureUploads, DropLetsGoOfEverythingOfTheId) {
  CaptureUploads uploads;
  ASSERT_TRUE(uploads.store("r", "source", "abc"));
  // One piece of four, so drop() has to free unfinished fields as well as whole ones.
  ASSERT_TRUE(uploads.storePiece("r", "html", 0, 4, "de"));
  uploads.drop(" r ");
  EXPECT_FALSE(uploads.holds("r"));
  EXPECT_EQ(uploads.heldBytes(), 0u);
}

}  // namespace
}  // namespace quorvel
