// The web get fetch against loopback servers of the test's own: statuses,
// limits, gzip, redirects and what travels with them, and time limits.
#include <zlib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/url.h"
#include "skills/web_get/web_get_fetch.h"
#include "skills/web_get/web_get_guard.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scripted_tcp_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Compresses in one call: the output buffer is sized up front, so a single deflate with Z_FINISH
// must reach Z_STREAM_END. Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer
// instead of its own format.
std::string gzipOf(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, as the bound depends on its settings. The buffer is
  // cut to total_out afterwards, or the answer would carry trailing zero bytes.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What the server received, as the answer's body: method, the header lines
// it names, and the body.
void echo(const TestRequest& req, HttpAnswer& res) {
  Json seen;
  seen["method"] = req.method;
  seen["body"] = req.body;
  seen["path"] = req.path;
  Json headers = Json::object();
  // Names are lowered so that tests can look them up however the client spelled them; of a
  // repeated header the last value stays.
  for (const auto& [name, value] : req.headers) headers[lowerASCII(name)] = value;
  seen["headers"] = headers;
  res.setContent(seen.dump(), "application/json");
}

class WebGetFetch : public ::testing::Test {
 protected:
  // Routes are registered before each server starts. Handlers that need an address ask for it when
  // a request comes in, by which time the port is known.
  void SetUp() override {
    server_.get("/missing", [](const TestRequest&, HttpAnswer& res) { res.setContent("nada", "text/plain"); res.status = 404; });
    server_.get("/size/([0-9]+)", [](const TestRequest& req, HttpAnswer& res) {
      // "/size/" has 6 characters, so "/size/4194304" leaves "4194304" and the body is that many
      // bytes long.
      res.setContent(std::string(std::stoul(req.path.substr(6)), 'a'), "application/octet-stream");
    });
    // "/r/3" redirects to "/r/2", ... "/r/0" answers.
    server_.get("/r/([0-9]+)", [this](const TestRequest& req, HttpAnswer& res) {
      int n = std::stoi(req.path.substr(3));
      if (n == 0) return res.setContent("fim", "text/plain");
      res.status = 302;
      res.setHeader("Location", "/r/" + std::to_string(n - 1));
    });
    server_.get("/cookies", [](const TestRequest&, HttpAnswer& res) {
      res.addHeader("Set-Cookie", "a=1");
      // A blank cookie between two real ones, and a different spelling of the name on the last:
      // the flattened header must skip the first and merge the second.
      res.addHeader("Set-Cookie", " ");
      res.addHeader("set-cookie", "b=2 ");
      res.addHeader("x-lower-case-name", "v");
      res.setContent("ok", "text/html; charset=utf-8");
    });
    server_.get("/gzip", [](const TestRequest& req, HttpAnswer& res) {
      std::string text(100000, 'z');
      // A client that did not ask for gzip gets the plain text, so both ways of asking end in
      // 100000 characters unless the caller wants the raw bytes.
      if (req.header("Accept-Encoding").find("gzip") == std::string::npos) return res.setContent(text, "text/plain");
      res.setContent(gzipOf(text), "text/plain");
      res.setHeader("Content-Encoding", "gzip");
    });
    server_.get("/bomb", [](const TestRequest&, HttpAnswer& res) {
      // Zeros shrink to a few kilobytes, so what is sent stays far below the limit and only the
      // decoded size, 4096 bytes over it, can trip it. Static, so it is compressed once.
      static const std::string bomb = gzipOf(std::string(kWebGetBodyLimit + 4096, '\0'));
      res.setContent(bomb, "application/octet-stream");
      res.setHeader("Content-Encoding", "gzip");
    });
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) server_.on(m, "/echo", echo);
    // "/move/302/echo": that status towards "/echo", whatever the method.
    for (const char* m : {"GET", "POST", "PUT", "DELETE"})
      server_.on(m, "/move/([0-9]+)/(.*)", [](const TestRequest& req, HttpAnswer& res) {
        // "/move/" has 6 characters and the status takes 3: from "/move/302/echo" this reads 302,
        // and position 10 starts "echo". A status of another length would shift both.
        res.status = std::stoi(req.path.substr(6, 3));
        res.setHeader("Location", "/" + req.path.substr(10));
      });
    server_.get("/drip", [](const TestRequest& req, HttpAnswer& res) {
      res.setHeader("Content-Type", "text/plain");
      // The loop stops when no stream was opened or when a write fails, so a client that hangs up
      // ends it early.
      HttpAnswerStream* out = req.channel->beginStream(res);
      // A byte a second for two minutes: never idle long enough for the read limit.
      for (int i = 0; out && i < 120 && out->write("x"); ++i) std::this_thread::sleep_for(1s);
    });
    server_.get("/hold", [this](const TestRequest&, HttpAnswer& res) {
      // Nothing is sent before the release, not even a status, so the client's own limit has to
      // end the request.
      server_.holdUntilReleased();
      res.setContent("tarde", "text/plain");
    });
    server_.get("/slow", [this](const TestRequest&, HttpAnswer& res) {
      server_.holdUntilReleased();
      res.setContent("tarde", "text/plain");
    });
    server_.start();
    other_.get("/echo", echo);
    other_.get("/away", [this](const TestRequest&, HttpAnswer& res) {
      // Sends the client to the other server, which differs from this one in its port.
      res.status = 302;
      res.setHeader("Location", server_.url("/echo"));
    });
    other_.start();
  }

  // Needs the started server_, whose port goes into the address. It sets no deadline and no guard;
  // tests add what they are about.
  WebGetFetchRequest request(std::string path, std::string method = "GET") {
    return WebGetFetchRequest{.url = server_.url(path), .method = std::move(method), .headers = {}, .body = {},
                              .timeout = 10s};
  }
  // Works for answers of echo(), whose body is JSON; other bodies would fail to parse.
  static Json seen(const WebGetFetchResult& r) { return Json::parse(r.source); }

  LoopbackHttpServer server_;
  LoopbackHttpServer other_;
};

TEST(WebGetHeaders, CanonicalNamesAndFlattening) {
  // The first letter and each letter after a hyphen go up, the rest go down: "X-API-KEY" becomes
  // "X-Api-Key". A name with a space is no valid header name and is left as it is.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"}, {"bad name", "bad name"}, {"-x-", "-X-"},
  };
  for (auto [in, want] : names) EXPECT_EQ(canonicalHeaderKey(in), want) << in;

  // Spellings of one name are merged, values are trimmed and joined with "; ", and blank ones are
  // skipped. A header with nothing but a blank value keeps its name, with an empty text.
  auto flat = flattenHTTPHeaders({{"set-cookie", " a=1 "}, {"Set-Cookie", "  "}, {"SET-COOKIE", "b=2"}, {"x-empty", " "}});
  EXPECT_EQ(flat, (std::map<std::string, std::string>{{"Set-Cookie", "a=1; b=2"}, {"X-Empty", ""}}));
  EXPECT_TRUE(flattenHTTPHeaders({}).empty());

  for (std::string_view bad : {"", "a b", "x:y", "é", "a\r\nb"}) EXPECT_FALSE(validHeaderName(bad)) << bad;
  EXPECT_TRUE(validHeaderName("X-Custom_1.v"));
  // The length is given for the last one: without it the view would end at the zero byte and hold
  // just "a", which is valid.
  for (std::string_view bad : {std::string_view("a\r\nX-Injected: 1"), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(validHeaderValue(bad));
  EXPECT_TRUE(validHeaderValue("texto com\tabas e acentuação"));
}

TEST_F(WebGetFetch, AnswersLimitsAndRedirects) {
  struct Case {
    std::string path;
    int status;            // 0: fails
    // With status 0 this is the start of the expected error, otherwise the path where the
    // redirects end.
    std::string finalPath;  // or the error text it starts with
    std::size_t bytes = 0;
  };
  // Pairs sit on each side of a limit: 4194304 bytes pass and one more fails; "/r/10" makes ten
  // redirects and passes, "/r/11" needs an eleventh and fails. For "/gzip" and "/bomb" the decoded
  // size is what counts.
  const Case cases[] = {
      {"/missing", 404, "/missing", 4},
      {"/size/4194304", 200, "/size/4194304", 4194304},
      {"/size/4194305", 0, "a resposta excedeu o limite de 4194304 bytes"},
      {"/r/1", 200, "/r/0", 3},
      {"/r/10", 200, "/r/0", 3},
      {"/r/11", 0, "falha ao acessar a URL: GET "},
      {"/gzip", 200, "/gzip", 100000},
      {"/bomb", 0, "a resposta excedeu o limite de 4194304 bytes"},
  };
  for (const auto& c : cases) {
    auto r = executeWebGetFetch(request(c.path));
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().text().starts_with(c.finalPath)) << c.path << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->statusCode, c.status) << c.path;
    EXPECT_EQ(r->requestURL, server_.url(c.path));
    EXPECT_EQ(r->finalURL, server_.url(c.finalPath));
    EXPECT_EQ(r->contentBytes, c.bytes) << c.path;
    EXPECT_EQ(r->source.size(), c.bytes) << c.path;
  }
  auto missing = executeWebGetFetch(request("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "404 Not Found");
  EXPECT_EQ(missing->source, "nada");
  auto tooMany = executeWebGetFetch(request("/r/11"));
  ASSERT_FALSE(tooMany);
  // The table checks only how this error starts; the end tells the redirect limit from other
  // failures to reach the address.
  EXPECT_TRUE(tooMany.error().text().ends_with(": interrompido após 10 redirecionamentos")) << tooMany.error().text();
}

TEST_F(WebGetFetch, ReportsHeadersFlattenedAndCanonical) {
  auto r = executeWebGetFetch(request("/cookies"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers.at("Set-Cookie"), "a=1; b=2");
  EXPECT_EQ(r->headers.at("X-Lower-Case-Name"), "v");
  EXPECT_EQ(r->contentType, "text/html; charset=utf-8");
  // toJson() is called on the moved result, so what is read from r itself has to be checked before
  // this line.
  auto j = std::move(*r).toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order counts too, not just the set of names: "request_url" comes first and "source" last,
  // which is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_url", "final_url", "method", "status_code", "status", "headers",
                                            "content_type", "content_bytes", "source"}));
  EXPECT_EQ(j["status"], "200 OK");
}

TEST_F(WebGetFetch, AsksForGzipOnlyWhenTheCallerLeftItOpen) {
  auto decoded = executeWebGetFetch(request("/gzip"));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->source, std::string(100000, 'z'));
  // Both headers describe the compressed bytes. Left beside the decoded text they would contradict
  // it, so they are dropped.
  EXPECT_FALSE(decoded->headers.contains("Content-Encoding"));
  EXPECT_FALSE(decoded->headers.contains("Content-Length"));

  auto own = request("/gzip");
  // A caller who names the encoding, in any case of letters, gets the bytes as sent: still
  // compressed, well under 1000 for the 100000 characters, with the header that says so.
  own.headers = {{"accept-encoding", "gzip"}};
  auto raw = executeWebGetFetch(own);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->headers.at("Content-Encoding"), "gzip");
  EXPECT_LT(raw->contentBytes, 1000u);

  auto ranged = request("/echo");
  // A range counts bytes of the representation sent, and a slice of a gzip stream could not be
  // decoded on its own, so nothing is asked for.
  ranged.headers = {{"Range", "bytes=0-10"}};
  auto sent = executeWebGetFetch(ranged);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(seen(*sent)["headers"].contains("accept-encoding"));
  auto plain = executeWebGetFetch(request("/echo"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(seen(*plain)["headers"]["accept-encoding"], "gzip");

  // A HEAD answer has headers and no body; it must count as 0 bytes rather than as a failed read
  // or a broken gzip stream.
  auto head = executeWebGetFetch(request("/gzip", "HEAD"));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->statusCode, 200);
  EXPECT_EQ(head->contentBytes, 0u);
}

TEST_F(WebGetFetch, BodyAndContentType) {
  struct Case {
    std::string method, body;
    std::map<std::string, std::string> headers;
    std::string wantType;  // "" : none sent
    std::string wantBody;
  };
  // A body gets a plain text type only when it holds more than blanks and the caller gave no type,
  // whose name may be in lower case. The blank body is still sent unchanged, just without a type.
  const Case cases[] = {
      {"POST", "oi", {}, "text/plain; charset=utf-8", "oi"},
      {"POST", "  ", {}, "", "  "},
      {"PUT", "{}", {{"content-type", "application/json"}}, "application/json", "{}"},
      {"GET", "", {}, "", ""},
      {"DELETE", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto req = request("/echo", c.method);
    req.body = c.body;
    req.headers = c.headers;
    auto r = executeWebGetFetch(req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().text();
    Json got = seen(*r);
    EXPECT_EQ(got["method"], c.method);
    EXPECT_EQ(got["body"], c.wantBody) << c.method;
    // A missing header reads as "", so an empty wantType demands that none was sent.
    EXPECT_EQ(got["headers"].value("content-type", ""), c.wantType) << c.method << " " << c.body;
  }
}

TEST_F(WebGetFetch, RedirectsChangeMethodAsBrowsersDo) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod, wantBody;
  };
  // 303 turns PUT into GET, while 301 and 302 do so here for POST and leave PUT alone. 307 and 308
  // repeat method and body. A change to GET drops the body.
  const Case cases[] = {
      {"POST", 302, "GET", ""},  {"POST", 301, "GET", ""},  {"PUT", 302, "PUT", "dados"},
      {"PUT", 303, "GET", ""},   {"POST", 307, "POST", "dados"}, {"DELETE", 308, "DELETE", "dados"},
  };
  for (const auto& c : cases) {
    auto req = request("/move/" + std::to_string(c.status) + "/echo", c.method);
    req.body = "dados";
    auto r = executeWebGetFetch(req);
    ASSERT_TRUE(r) << c.method << " " << c.status << ": " << r.error().text();
    Json got = seen(*r);
    EXPECT_EQ(got["method"], c.wantMethod) << c.method << " " << c.status;
    EXPECT_EQ(got["body"], c.wantBody) << c.method << " " << c.status;
    // The type describes the body, so it has to go when the body goes.
    EXPECT_EQ(got["headers"].contains("content-type"), !c.wantBody.empty()) << c.method << " " << c.status;
    // The result names the method the caller asked for, even where the last hop was made with GET.
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->finalURL, server_.url("/echo"));
  }
}

TEST_F(WebGetFetch, CredentialsStayWithTheirHost) {
  const std::map<std::string, std::string> secrets{
      {"Authorization", "Bearer s3"}, {"Cookie", "sid=1"}, {"Proxy-Authorization", "Basic x"}, {"X-Other", "kept"}};
  // Starts at one server and ends at the other. Both are on the loopback address, so a different
  // port is enough to count as another place. X-Other shows that ordinary headers still travel.
  auto away = WebGetFetchRequest{.url = other_.url("/away"), .method = "GET", .headers = secrets, .body = {}, .timeout = 10s};
  auto r = executeWebGetFetch(away);
  ASSERT_TRUE(r) << r.error().text();
  Json got = seen(*r);
  EXPECT_EQ(r->finalURL, server_.url("/echo"));
  for (const char* name : {"authorization", "cookie", "proxy-authorization"}) EXPECT_FALSE(got["headers"].contains(name)) << name;
  EXPECT_EQ(got["headers"]["x-other"], "kept");

  // A redirect within one server keeps the credentials; otherwise pages behind a login would break
  // at their first redirect.
  auto same = request("/move/302/echo");
  same.headers = secrets;
  auto kept = executeWebGetFetch(same);
  ASSERT_TRUE(kept);
  EXPECT_EQ(seen(*kept)["headers"]["authorization"], "Bearer s3");
}

TEST_F(WebGetFetch, RefusesHeaderInjection) {
  auto req = request("/echo");
  // The line break inside the value would start a header of its own. The request is refused while
  // it is being prepared, so the server counts no request at all.
  req.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto r = executeWebGetFetch(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("não foi possível preparar a requisição web: ")) << r.error().text();
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(WebGetFetch, TimeLimitsEndSlowServers) {
  struct Case {
    std::string path;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds deadlineIn;
    std::string wantPrefix;
  };
  // "/drip" sends its headers, so it fails while reading the body; the other two never answer and
  // fail as unreachable. The first two run into timeout, the last into deadline, each with the
  // other limit set to 60 s and out of the way.
  const Case cases[] = {
      {"/drip", 1500ms, 60s, "falha ao ler a resposta HTTP: "},
      {"/hold", 1500ms, 60s, "falha ao acessar a URL: GET "},
      {"/slow", 60s, 1500ms, "falha ao acessar a URL: GET "},
  };
  for (const auto& c : cases) {
    auto req = request(c.path);
    req.timeout = c.timeout;
    req.deadline = std::chrono::steady_clock::now() + c.deadlineIn;
    auto start = std::chrono::steady_clock::now();
    auto r = executeWebGetFetch(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
    // Without its limit each would take a minute or more.
    EXPECT_LT(took, 30s) << c.path;
  }
}


// Redirects as servers send them: "/x/y/<status>/<body|bare>/<abs|root|up>"
// answers that status towards "/final/abs" (absolute), "/final/root" or
// "../final/up"; "/c/<n>/k" is a chain of three ending at "/final/chain".
struct RedirectPlan {
  // Stays 0 for the final answer, where the servers send 200 and do not read it.
  int status = 0;
  bool body = false;
  std::string location;  // empty: the final answer, whose body is the path
};

// Both servers take their answers from here, so they differ only in how the answer is written. The
// base is passed in because an absolute Location needs the port of the server that answers.
RedirectPlan planFor(const std::string& path, const std::string& base) {
  std::smatch m;
  if (std::regex_match(path, m, std::regex("/x/y/([0-9]+)/(body|bare)/(abs|root|up)"))) {
    // "up" is resolved against the folder of the request: from "/x/y/302/body/up", "../final/up"
    // leads to "/x/y/302/final/up".
    const std::string form = m[3];
    return {std::stoi(m[1]), m[2] == "body",
            form == "abs" ? base + "/final/abs" : form == "root" ? "/final/root" : "../final/up"};
  }
  // The three hops use a different kind of Location each: absolute, relative to the folder
  // ("../1/k" from "/c/2/k" gives "/c/1/k"), and from the root.
  if (path == "/c/3/k") return {302, true, base + "/c/2/k"};
  if (path == "/c/2/k") return {307, true, "../1/k"};
  if (path == "/c/1/k") return {301, true, "/final/chain"};
  // An empty location marks the end of the way, for "/final/..." and for paths not named above.
  return {};
}

// The body of a redirect, which must not turn up in the source of the final page.
constexpr std::string_view kMovedPage = "<html><body><a href=\"x\">Moved</a></body></html>";

// The same answers with Content-Length ahead of Location, as some servers
// write them (the engine always writes its own Content-Length last).
class LengthFirstServer {
 public:
  // Handles one request per connection. The handler calls base() while server_ is a member being
  // built, which works because a client needs the port from base() before it can connect.
  LengthFirstServer()
      : server_([this](test::ScriptedPeer& peer) {
          const std::string line = peer.readLine();
          // Reads the headers up to the blank line and drops them. A request body would stay
          // unread; the test sends only GET.
          while (!peer.readLine().empty()) {
          }
          // The path lies between the first and the last space: in "GET /c/3/k HTTP/1.1" these are
          // at 3 and 10, so 6 characters are taken from position 4.
          const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
          const RedirectPlan plan = planFor(path, base());
          std::string answer;
          if (plan.location.empty()) {
            // Connection: close fits a server that answers once per connection: the client opens a
            // new one for the next hop.
            answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                     "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + path;
          } else {
            // A bare redirect still states its length, 0, so the client does not wait for a body.
            const std::string_view body = plan.body ? kMovedPage : "";
            answer = "HTTP/1.1 " + std::to_string(plan.status) + " Moved\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nContent-Type: text/html\r\nLocation: " + plan.location +
                     "\r\nConnection: close\r\n\r\n" + std::string(body);
          }
          peer.send(answer);
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  test::ScriptedTcpServer server_;
};

TEST(WebGetRedirects, EndAtTheRightAddressWhateverTheirBodyOrderAndLocation) {
  LoopbackHttpServer engine;
  // Takes the engine by reference, as its port is asked for while answering and is not known yet
  // here.
  engine.get("/.*", [&engine](const TestRequest& req, HttpAnswer& res) {
    const RedirectPlan plan = planFor(req.path, engine.base());
    if (plan.location.empty()) return res.setContent(req.path, "text/plain");
    res.status = plan.status;
    res.setHeader("Location", plan.location);
    if (plan.body) res.setContent(std::string(kMovedPage), "text/html");
  });
  engine.start();
  LengthFirstServer lengthFirst;

  for (const std::string& base : {engine.base(), lengthFirst.base()}) {
    struct Case {
      std::string path, finalPath;
    };
    // Five statuses, two kinds of body and three kinds of Location make 30 cases, and the chain
    // one more, run against both servers.
    std::vector<Case> cases;
    for (int status : {301, 302, 303, 307, 308})
      for (const char* body : {"body", "bare"}) {
        const std::string at = "/x/y/" + std::to_string(status) + "/" + body;
        cases.push_back({at + "/abs", "/final/abs"});
        cases.push_back({at + "/root", "/final/root"});
        cases.push_back({at + "/up", "/x/y/" + std::to_string(status) + "/final/up"});
      }
    cases.push_back({"/c/3/k", "/final/chain"});
    for (const auto& c : cases) {
      auto r = executeWebGetFetch({.url = base + c.path, .method = "GET", .headers = {}, .body = {}, .timeout = 10s});
      ASSERT_TRUE(r) << base << c.path << ": " << r.error().text();
      EXPECT_EQ(r->finalURL, base + c.finalPath) << base << c.path;
      EXPECT_EQ(r->statusCode, 200) << base << c.path;
      // The final body is the path the server was asked for, so this shows that the right address
      // was really requested and that no redirect body was mixed in.
      EXPECT_EQ(r->source, c.finalPath) << base << c.path;
      EXPECT_EQ(r->requestURL, base + c.path);
    }
  }
}

TEST(WebGetRedirects, RefuseAddressesThatAreNotWebPages) {
  LoopbackHttpServer server;
  server.get("/to", [](const TestRequest& req, HttpAnswer& res) {
    res.status = 302;
    // The query is decoded once, so the table can hold any address without it being read as part
    // of the request: "%25zz" goes out as "%zz".
    res.setHeader("Location", percentDecode(req.rawQuery()).value_or(""));
  });
  server.start();
  // The first two are well formed but not web addresses. The third is one, but "%zz" is no valid
  // escape, so it is refused as invalid and not as unsupported.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp%3A%2F%2Fx.test%2Fa", "redirecionamento para endereço não suportado: ftp://x.test/a"},
      {"mailto%3Aa%40x.test", "redirecionamento para endereço não suportado: mailto:a@x.test"},
      {"http%3A%2F%2Fx.test%2F%25zz", "redirecionamento para endereço inválido: http://x.test/%zz"},
  };
  for (const auto& [query, want] : cases) {
    auto r = executeWebGetFetch({.url = server.url("/to?" + query), .method = "GET", .headers = {}, .body = {}, .timeout = 10s});
    ASSERT_FALSE(r) << query;
    EXPECT_TRUE(r.error().text().ends_with(want)) << r.error().text();
  }
}

// The program's own servers are never reached, whatever form the address
// takes and whichever hop names it; other servers of this computer are.
TEST(WebGetOwnServers, NoHopReachesThem) {
  LoopbackHttpServer own;
  // Answers any GET path, so a request that did get through would succeed and be noticed.
  own.get("/.*", [](const TestRequest&, HttpAnswer& res) { res.setContent("segredo", "text/plain"); });
  own.start();
  LoopbackHttpServer developer;
  developer.get("/ok", [](const TestRequest&, HttpAnswer& res) { res.setContent("livre", "text/plain"); });
  developer.post("/to-own", [&own](const TestRequest&, HttpAnswer& res) {
    // 307 repeats the POST with its body, so this hop would deliver the command itself to the
    // program's server.
    res.status = 307;
    res.setHeader("Location", own.url("/__quorvel__/api/skills/outro/advanced-commands/submit"));
  });
  developer.post("/to-own-by-name", [&own](const TestRequest&, HttpAnswer& res) {
    // 302 turns the POST into a GET, carries a body of its own and names the host instead of its
    // number, three differences from the route above.
    res.status = 302;
    res.setContent("<p>movido</p>", "text/html");
    res.setHeader("Location", "http://localhost:" + std::to_string(own.port()) + "/");
  });
  developer.start();
  // The ports come from a function, here the one of own, so developer on its other port stays
  // reachable.
  const WebGetAddressGuard guard([&own] { return std::vector<int>{own.port()}; });

  const std::string port = std::to_string(own.port());
  const std::string refusal = "acesso recusado: 127.0.0.1:" + port + " é um servidor do próprio Quorvel";
  const std::pair<std::string, std::string> refused[] = {
      {own.url("/"), refusal},
      {"http://localhost:" + port + "/", ""},  // 127.0.0.1 or ::1, whichever comes first
      {"http://[::1]:" + port + "/", "acesso recusado: [::1]:" + port + " é um servidor do próprio Quorvel"},
      {"http://127.0.0.2:" + port + "/", "acesso recusado: 127.0.0.2:" + port + " é um servidor do próprio Quorvel"},
      {"http://0.0.0.0:" + port + "/", "acesso recusado: 0.0.0.0:" + port + " é um servidor do próprio Quorvel"},
      {"http://2130706433:" + port + "/", refusal},
      {"http://0x7f000001:" + port + "/", refusal},
      {"http://0177.0.0.1:" + port + "/", refusal},
      {"http://127.1:" + port + "/", refusal},
      {"http://[::ffff:127.0.0.1]:" + port + "/", ""},
      {developer.url("/to-own"), refusal},
      {developer.url("/to-own-by-name"), ""},
  };
  for (const auto& [url, want] : refused) {
    // POST with a body throughout: the two developer routes are registered for POST, and the
    // direct addresses must be refused for it as well.
    auto r = executeWebGetFetch(
        {.url = url, .method = "POST", .headers = {}, .body = R"({"command":"touch"})", .timeout = 10s, .guard = &guard});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text().starts_with("falha ao acessar a URL: ")) << url << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(want.empty() ? " é um servidor do próprio Quorvel" : ": " + want))
        << url << ": " << r.error().text();
  }
  // A refusal after connecting and sending would give the same error text; the count shows that it
  // came before any request.
  EXPECT_EQ(own.requests(), 0) << "nothing reached the program's own server";

  // The same guard lets another server on this computer answer, so it does not simply block
  // loopback.
  auto free = executeWebGetFetch(
      {.url = developer.url("/ok"), .method = "GET", .headers = {}, .body = {}, .timeout = 10s, .guard = &guard});
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(free->source, "livre");
}

// Through a proxy the transport connects only to the proxy; the page's host
// is checked before, and a proxy still carries every other request.
TEST(WebGetOwnServers, AProxyIsNoWayAround) {
  LoopbackHttpServer own;
  own.get("/.*", [](const TestRequest&, HttpAnswer& res) { res.setContent("segredo", "text/plain"); });
  own.start();
  // Counted on the proxy's thread and read on the test's, hence atomic.
  std::atomic<int> proxied{0};
  test::ScriptedTcpServer proxy([&proxied](test::ScriptedPeer& peer) {
    // Reads the request up to its blank line before answering; the content does not matter, as
    // this proxy fetches nothing.
    while (!peer.readLine().empty()) {
    }
    ++proxied;
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nvia proxy.");
  });
  // The proxy is set through the environment for the length of the test. ALL_PROXY is cleared so
  // that a setting of the machine cannot interfere.
  ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv all("ALL_PROXY", std::nullopt);
  const WebGetAddressGuard guard([&own] { return std::vector<int>{own.port()}; });

  // With a proxy the connection itself would go to the proxy's port, which is not on the guard's
  // list. Only a check of the address in the URL can refuse this, and the proxy must see nothing.
  auto refused = executeWebGetFetch({.url = "http://127.0.0.2:" + std::to_string(own.port()) + "/",
                                     .method = "GET", .headers = {}, .body = {}, .timeout = 10s, .guard = &guard});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with(" é um servidor do próprio Quorvel")) << refused.error().text();
  EXPECT_EQ(proxied, 0);

  // The answer can only have come from the proxy: "via proxy." is its fixed text, 10 bytes as its
  // Content-Length says. A loopback address is accepted here, since its port is not one of the
  // program's own.
  auto carried = executeWebGetFetch(
      {.url = "http://127.0.0.3:9/", .method = "GET", .headers = {}, .body = {}, .timeout = 10s, .guard = &guard});
  ASSERT_TRUE(carried) << carried.error().text();
  EXPECT_EQ(carried->source, "via proxy.");
  EXPECT_EQ(proxied, 1);
  EXPECT_EQ(own.requests(), 0);
}

}  // namespace
}  // namespace quorvel
