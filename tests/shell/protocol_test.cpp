/*
 * Holds the message protocol between window process and host to its rules without any process or
 * socket. Bytes fed to a MessageReader come out of next() as an error, as nothing yet, or as a
 * whole message, and encoded messages go back through the same reader, so both directions are held
 * to each other. The checks of field shapes, the carrying of errors, the forgiving field readers,
 * the gate on page messages and the mapping of front-end addresses to files run mostly from tables
 * of input and outcome. Many error texts are compared word for word, so rewording one in the shell
 * means changing it here.
 */
#include "shell/protocol.h"

#include <gtest/gtest.h>

#include "shell/front_end_scheme.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

TEST(MessageReader, HandsOutWholeLinesAcrossChunks) {
  MessageReader r;
  r.feed(R"({"type":"a","n":1})" "\n" R"({"type":"b",)");
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["n"], 1);
  // The answer has two layers: the outer one fails when the stream is refused, the inner one is
  // empty while a line is incomplete. Half a line is therefore no error, only a reason to feed
  // more.
  auto partial = r.next();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  // Inside the raw string \n is a backslash and an n, a JSON escape, so it does not end the line;
  // the separate "\n" literal does. Once decoded, s holds a real line break.
  r.feed(R"("s":"x\ny"})" "\n");
  auto second = r.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["s"], "x\ny");
  // The first newline found must be the last byte. One written raw inside s would cut the message
  // in two for the reader.
  EXPECT_EQ(encodeMessage(**second).find('\n'), encodeMessage(**second).size() - 1);
}

TEST(MessageReader, RefusesMalformedMessagesForGood) {
  // In turn: not JSON, not an object, no type, and a type that is not text.
  const char* cases[] = {"{nope\n", "[1,2]\n", "{\"n\":1}\n", "{\"type\":3}\n"};
  for (const char* bad : cases) {
    MessageReader r;
    r.feed(bad);
    EXPECT_FALSE(r.next()) << bad;
    // A good line after the bad one does not revive the reader, so whoever owns the connection has
    // to drop it rather than read on.
    r.feed("{\"type\":\"ok\"}\n");
    EXPECT_FALSE(r.next()) << bad;
  }
}

// A long text crosses after its message as raw bytes (newlines and quotes as they
// are), in any chunks, and the message after it is read as usual.
TEST(MessageReader, AttachesTheRawTextThatFollowsAMessage) {
  // The length announced for the text counts bytes: ç and ã take two each in UTF-8, so a count of
  // characters would stop two bytes short and leave them in front of the next message.
  const std::string text = "[{\"nome\":\"Ação\"},\n\"x\"]";
  const std::string bytes = encodeMessageHead({{"type", "result"}, {"id", 7}, {"ok", true}}, "valueText", text.size()) +
                            text + encodeMessage({{"type", "emit"}, {"event", "e"}});
  // One byte at a time splits the head line, the two-byte characters and the border between text
  // and next message. The whole size at once puts two messages into one feed, which is why next()
  // is called until it has nothing more.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, bytes.size()}) {
    MessageReader r;
    std::vector<Message> got;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      r.feed(std::string_view(bytes).substr(at, chunk));
      for (;;) {
        auto m = r.next();
        ASSERT_TRUE(m) << m.error().text();
        if (!*m) break;
        got.push_back(**m);
      }
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    // The comparison is of the whole message: the text sits under valueText, and nothing that
    // merely announced its length may be left over.
    EXPECT_EQ(got[0], (Message{{"type", "result"}, {"id", 7}, {"ok", true}, {"valueText", text}})) << chunk;
    EXPECT_TRUE(checkMessage(got[0]));
    EXPECT_EQ(got[1]["event"], "e") << chunk;
  }
}

TEST(MessageReader, RefusesAMisdescribedRawText) {
  const char* cases[] = {
      R"({"type":"result","textBytes":-1,"textKey":"valueText"})",
      R"({"type":"result","textBytes":"3","textKey":"valueText"})",
      R"({"type":"result","textBytes":3})",
      R"({"type":"result","textBytes":3,"textKey":""})",
      R"({"type":"result","textBytes":3,"textKey":7})",
      R"({"type":"result","textBytes":99999999999,"textKey":"valueText"})",
  };
  for (const char* bad : cases) {
    MessageReader r;
    // Three bytes follow, so the heads that say 3 have their text complete and can fail only for
    // their key. The huge length must fail at once: if it were accepted, next() would report an
    // unfinished message and the reader would go on collecting.
    r.feed(std::string(bad) + "\nabc");
    EXPECT_FALSE(r.next()) << bad;
  }
}

TEST(CheckHello, AcceptsOnlyTheSameProtocolVersion) {
  EXPECT_TRUE(checkHello({{"type", "hello"}, {"v", kProtocolVersion}}));
  // The text names the version that was offered. The literal 2 holds while kProtocolVersion is 1,
  // so raising the constant means editing this string.
  EXPECT_EQ(checkHello({{"type", "hello"}, {"v", kProtocolVersion + 1}}).error().text(),
            "versão de protocolo incompatível: 2");
  EXPECT_FALSE(checkHello({{"type", "request"}, {"v", kProtocolVersion}}));
  EXPECT_FALSE(checkHello({{"type", "hello"}}));
}

// Lines of the right frame whose fields are of the wrong kind: each would
// have thrown inside a GTK callback when read as it stood.
TEST(CheckMessage, RefusesFieldsOfTheWrongKind) {
  // 1e300 is no integer, and 18446744073709551615 is one above what a signed 64-bit id can hold by
  // far, so both are refused. A type the check does not know passes whatever its fields are.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"request","id":1,"op":"getSize","args":{}})", true},
      {R"({"type":"request","id":"1","op":"getSize"})", false},
      {R"({"type":"request","id":1,"op":7})", false},
      {R"({"type":"request","id":1,"op":"x","args":[1]})", false},
      {R"({"type":"request","op":"x"})", false},
      {R"({"type":"request","id":1e300,"op":"x"})", false},
      {R"({"type":"request","id":18446744073709551615,"op":"x"})", false},
      {R"({"type":"result","id":3,"ok":"yes"})", false},
      {R"({"type":"result","id":3,"ok":true,"value":{"any":[1]}})", true},
      {R"({"type":"emit","event":"e","data":{}})", false},
      {R"({"type":"hello","v":1,"pid":"12"})", false},
      {R"({"type":"menu","item":null})", false},
      {R"({"type":"somethingNew","x":1})", true},
  };
  for (auto [line, passes] : cases) {
    auto m = parseOrderedJson(line);
    ASSERT_TRUE(m) << line;
    EXPECT_EQ(checkMessage(*m).has_value(), passes) << line;
  }
}

TEST(CheckFields, NamesTheFirstFieldThatDoesNotFit) {
  Message args{{"width", 10}, {"height", "20"}};
  // Fields are tried in the order of this list. The title, marked as required by its third value,
  // is missing too, but height comes first and is the one named.
  auto s = checkFields(args, {{"width", Shape::integer}, {"height", Shape::integer}, {"title", Shape::string, true}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mensagem inválida: height deve ser inteiro");
  EXPECT_EQ(checkFields(Message{{"width", 1}}, {{"title", Shape::string, true}}).error().text(),
            "mensagem inválida: falta title");
  EXPECT_FALSE(checkFields(Message::array(), {}));
}

// Code on the far side of the socket branches on the kind, as it would here.
TEST(ErrorOverTheSocket, KeepsItsTextAndKind) {
  for (ErrorKind kind : {ErrorKind::Other, ErrorKind::Timeout, ErrorKind::NotFound, ErrorKind::Closed,
                         ErrorKind::Refused, ErrorKind::Invalid, ErrorKind::InUse, ErrorKind::Denied,
                         ErrorKind::NotInstalled}) {
    Message m{{"type", "reply"}, {"id", 1}, {"ok", false}};
    // wrap() puts its words and a colon in front of the text and must leave the kind alone.
    putError(m, Error("a janela fechou", kind).wrap("abrir arquivo"));
    MessageReader reader;
    reader.feed(encodeMessage(m));
    auto read = reader.next();
    ASSERT_TRUE(read && *read);
    ASSERT_TRUE(checkMessage(**read));
    const Error e = errorOf(**read, "falha");
    EXPECT_EQ(e.text(), "abrir arquivo: a janela fechou");
    EXPECT_EQ(e.kind(), kind) << static_cast<int>(kind);
  }
  // A kind name this side does not know reads as Other, and "falha" stands in for the missing
  // text. A kind that is not text at all is refused earlier, by checkMessage.
  const Message unknown{{"type", "reply"}, {"id", 1}, {"ok", false}, {"errorKind", "cosmic_ray"}};
  EXPECT_EQ(errorOf(unknown, "falha").text(), "falha");
  EXPECT_EQ(errorOf(unknown, "falha").kind(), ErrorKind::Other);
  EXPECT_FALSE(checkMessage(Message{{"type", "reply"}, {"id", 1}, {"ok", false}, {"errorKind", 3}}));
}

TEST(FieldReaders, FallBackOnAnotherKindAndClampIntegers) {
  Message m{{"t", 5}, {"n", 1e9}, {"big", std::int64_t{1} << 40}, {"neg", -5}, {"flag", "true"}};
  EXPECT_EQ(textField(m, "t", "dflt"), "dflt");
  // 1e9 is a floating-point value although it is whole, so the fallback 7 is used instead of a
  // conversion.
  EXPECT_EQ(intField(m, "n", 7), 7);
  // The last two arguments are the range. 2^40 comes down to 100 and -5 goes up to 1; the fallback
  // 0 plays no part, as both are integers.
  EXPECT_EQ(intField(m, "big", 0, 0, 100), 100);
  EXPECT_EQ(intField(m, "neg", 0, 1, 100), 1);
  EXPECT_TRUE(boolField(m, "flag", true));
  EXPECT_EQ(textField(Message::array(), "t"), "");
}

TEST(ReadBridgeMessage, OnlyTheSecretHolderWithWellFormedFieldsPasses) {
  const std::string secret = "s3cr3t";
  // The secret is judged first: {"secret":0} also lacks a kind and 42 is not even an object, yet
  // both get the plain denial. Errors about fields appear only once the secret is right.
  const std::pair<const char*, const char*> cases[] = {  // message, error ("" passes)
      {R"({"secret":"s3cr3t","kind":"call","name":"Add","args":[1,2]})", ""},
      {R"({"secret":"s3cr3t","kind":"emit","event":"e"})", ""},
      {R"({"secret":"s3cr3t","kind":"runtime","op":"setTitle","args":{"title":"x"}})", ""},
      {R"({"secret":0})", "acesso negado"},
      {R"({"secret":{"a":1},"kind":"call"})", "acesso negado"},
      {R"({"secret":["s3cr3t"],"kind":"call"})", "acesso negado"},
      {R"({"secret":"s3cr3u","kind":"call","name":"Add"})", "acesso negado"},
      {R"({"secret":"","kind":"call","name":"Add"})", "acesso negado"},
      {R"({"kind":"call","name":"Add"})", "acesso negado"},
      {R"(["s3cr3t"])", "acesso negado"},
      {R"(42)", "acesso negado"},
      {R"({"secret":"s3cr3t"})", "mensagem desconhecida"},
      {R"({"secret":"s3cr3t","kind":5})", "mensagem desconhecida"},
      {R"({"secret":"s3cr3t","kind":"call"})", "mensagem inválida: falta name"},
      {R"({"secret":"s3cr3t","kind":"call","name":"Add","args":{"0":1}})", "mensagem inválida: args deve ser lista"},
      {R"({"secret":"s3cr3t","kind":"emit","event":["e"]})", "mensagem inválida: event deve ser texto"},
      {R"({"secret":"s3cr3t","kind":"runtime","op":"setTitle","args":{"title":7}})", "mensagem inválida: title deve ser texto"},
      {R"({"secret":"s3cr3t","kind":"runtime","op":"setTitle","args":"x"})", "mensagem inválida: args deve ser objeto"},
  };
  for (auto [text, error] : cases) {
    auto m = parseOrderedJson(text);
    ASSERT_TRUE(m) << text;
    auto read = readBridgeMessage(*m, secret);
    if (*error == '\0')
      EXPECT_TRUE(read) << text << ": " << read.error().text();
    else
      EXPECT_EQ(read ? std::string("passed") : read.error().text(), error) << text;
    // Only a denial goes unlogged: a malformed message from the front end is worth a line.
    if (!read) {
      EXPECT_EQ(read.error().kind() == ErrorKind::Denied, std::string_view(error) == kBridgeDenied) << text;
    }
  }
  auto call = readBridgeMessage(*parseOrderedJson(R"({"secret":"s3cr3t","kind":"call","name":"Add"})"), secret);
  ASSERT_TRUE(call);
  // A call without args gets an empty list, so the code behind it need not tell absent from empty.
  EXPECT_EQ(call->args, Message::array());
}

// Records cross in the order their keys were built in, not sorted.
TEST(MessageReader, KeepsTheOrderOfKeys) {
  MessageReader r;
  r.feed(R"({"type":"result","value":{"zeta":1,"alpha":2,"mid":3}})" "\n");
  auto m = r.next();
  ASSERT_TRUE(m && *m);
  // Sorted keys would come out as alpha, mid, zeta and fail this comparison of text.
  EXPECT_EQ(encodeMessage(**m), R"({"type":"result","value":{"zeta":1,"alpha":2,"mid":3}})" "\n");
}

TEST(FrontEndScheme, ServesOnlyFilesInsideTheFrontEnd) {
  // The refused addresses leave the folder by plain dots, by dots written as %2e, by an absolute
  // path after a double slash or by backslashes, or they name another host or scheme. The last one
  // is well formed but has no file.
  const std::pair<const char*, bool> cases[] = {
      {"quorvel://app/", true},                  // index (or the placeholder)
      {"quorvel://app/index.html?x=1#top", true},
      {"quorvel://app/../core/main.cpp", false},
      {"quorvel://app/assets/%2e%2e/%2e%2e/x", false},
      {"quorvel://app//etc/passwd", false},
      {"quorvel://app/assets\\..\\x", false},
      {"quorvel://other/index.html", false},
      {"http://127.0.0.1:49219/index.html", false},
      {"quorvel://app/missing.js", false},
  };
  for (auto [uri, served] : cases) EXPECT_EQ(frontEndFileFor(uri).has_value(), served) << uri;
  auto index = frontEndFileFor("quorvel://app/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mimeType, "text/html");
}

}  // namespace
}  // namespace quorvel::webhost
