/*
 * Builds the script that adds an app's secret to requests the app's own page sends to the local
 * server, and the address pattern of the pages it is meant for. The script stops at once unless
 * its window sits directly under a top window of the front end's origin and shows the app's path
 * on the server. It then wraps fetch, where a matching address gets the header, and
 * XMLHttpRequest, where open() notes in a WeakMap whether the address matches and send() adds the
 * header. It therefore has to run in subframes, at document start.
 */
#include "shell/app_secret_script.h"

#include "base/json.h"

namespace quorvel::webhost {
namespace {

// Everything the script calls later is taken at document start, before any
// page code runs, so a page that replaces a built-in (URL, Headers,
// Object.create, Function.prototype.call) can neither read the secret nor
// steer it to another address. The secret lives only in this closure; the
// wrappers' own text names it without holding it.
constexpr std::string_view kScript = R"js((function () {
  "use strict";
  var secret = {{SECRET}}, server = {{SERVER}}, appPath = {{APP_PATH}}, frontEnd = {{FRONT_END}};
  try {
    if (window.top === window || window.parent !== window.top) return;
    var ancestors = window.location.ancestorOrigins;
    if (!ancestors || ancestors.length !== 1 || ancestors[0] !== frontEnd) return;
    if (window.location.origin !== server || window.location.pathname.indexOf(appPath) !== 0) return;
  } catch (e) {
    return;
  }
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var apply = uncurry(Function.prototype.apply);
  var getter = function (proto, name) { return uncurry(Object.getOwnPropertyDescriptor(proto, name).get); };
  var URLCtor = URL, HeadersCtor = Headers, StringCtor = String, WeakMapCtor = WeakMap;
  var create = Object.create;
  var urlOrigin = getter(URL.prototype, "origin"), urlPath = getter(URL.prototype, "pathname");
  var urlHref = getter(URL.prototype, "href"), requestURL = getter(Request.prototype, "url");
  var requestHeaders = getter(Request.prototype, "headers"), requestMode = getter(Request.prototype, "mode");
  var baseURI = getter(Node.prototype, "baseURI");
  var indexOf = uncurry(String.prototype.indexOf), headersEach = uncurry(Headers.prototype.forEach);
  var mapGet = uncurry(WeakMap.prototype.get), mapSet = uncurry(WeakMap.prototype.set);
  var realFetch = window.fetch, xhr = XMLHttpRequest.prototype;
  var xhrOpen = xhr.open, xhrSend = xhr.send, xhrSetHeader = uncurry(xhr.setRequestHeader);
  var initKeys = ["method", "body", "mode", "credentials", "cache", "redirect", "referrer", "referrerPolicy",
                  "integrity", "keepalive", "signal", "priority", "duplex", "window"];
  var secretHeader = "x-quorvel-app-secret";

  // The address as the request will use it, or null; only the local
  // server's "/__quorvel__/" routes get the secret.
  function resolve(text) {
    try {
      return new URLCtor(StringCtor(text), baseURI(document));
    } catch (e) {
      return null;
    }
  }
  function ours(url) { return url !== null && urlOrigin(url) === server && indexOf(urlPath(url), "/__quorvel__/") === 0; }

  function withSecret(source) {
    var record = create(null);
    if (source !== undefined && source !== null)
      headersEach(new HeadersCtor(source), function (value, name) { record[name] = value; });
    record[secretHeader] = secret;
    return record;
  }

  window.fetch = function fetch(input, init) {
    var request = true, target = input, url;
    try {
      url = resolve(requestURL(input));
    } catch (e) {
      request = false;
      url = resolve(input);
    }
    if (!ours(url)) return apply(realFetch, window, arguments);
    // The very address checked is the one fetched.
    if (!request) target = urlHref(url);
    var given = init === undefined || init === null ? create(null) : init, sent = create(null);
    for (var i = 0; i < initKeys.length; i++) {
      var value = given[initKeys[i]];
      if (value !== undefined) sent[initKeys[i]] = value;
    }
    var headers = given.headers;
    sent.headers = withSecret(headers !== undefined ? headers : request ? requestHeaders(input) : undefined);
    // A "no-cors" request would drop the header; to the page's own server it
    // is a same-origin request either way.
    if ((sent.mode !== undefined ? sent.mode : request ? requestMode(input) : undefined) === "no-cors")
      sent.mode = "same-origin";
    return apply(realFetch, window, [target, sent]);
  };

  var marked = new WeakMapCtor();
  xhr.open = function open(method, url) {
    var args = [];
    for (var i = 0; i < arguments.length; i++) args[i] = arguments[i];
    var resolved = resolve(url);
    if (resolved !== null) args[1] = urlHref(resolved);
    mapSet(marked, this, ours(resolved));
    return apply(xhrOpen, this, args);
  };
  xhr.send = function send(body) {
    if (mapGet(marked, this) === true) xhrSetHeader(this, secretHeader, secret);
    return apply(xhrSend, this, arguments);
  };
})();
)js";

void replaceAll(std::string& text, std::string_view mark, const std::string& with) {
  // The search resumes after the inserted text, so a value that contains its own mark cannot loop
  // forever: in "a{{X}}b" with a three-character value put in at 1, it goes on from 4.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
    text.replace(at, mark.size(), with);
}

// The closing slash matters to the prefix test in the script: "/apps/note/" does not match a page
// below "/apps/notes/". The pattern and the script both use this path, so they agree on which app
// is meant.
std::string appPathOf(const AppSecretPage& page) { return "/apps/" + page.appID + "/"; }

}  // namespace

std::string appSecretPagePattern(const AppSecretPage& page) {
  // The content manager's patterns name no port; the script checks the whole origin.
  std::string host = page.serverOrigin;
  if (auto scheme = host.find("://"); scheme != std::string::npos)
    if (auto port = host.find(':', scheme + 3); port != std::string::npos) host.resize(port);
  return host + appPathOf(page) + "*";
}

// Both origins are compared for exact equality in the script, so they must be written as the
// browser reports them, with no slash at the end. The returned text contains the secret in the
// clear.
std::string appSecretScript(const AppSecretPage& page, std::string_view frontEndOrigin) {
  std::string script(kScript);
  // dumpJson() supplies the quotes and escapes, which is why the marks stand unquoted in the
  // template; a quote or backslash in a value then cannot end the string early.
  replaceAll(script, "{{SECRET}}", dumpJson(Json(page.secret)));
  replaceAll(script, "{{SERVER}}", dumpJson(Json(page.serverOrigin)));
  replaceAll(script, "{{APP_PATH}}", dumpJson(Json(appPathOf(page))));
  replaceAll(script, "{{FRONT_END}}", dumpJson(Json(std::string(frontEndOrigin))));
  return script;
}

}  // namespace quorvel::webhost
