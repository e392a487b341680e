/*
 * Builds one JavaScript statement per navigation; dumpJson escapes the address, so a quote inside
 * it cannot end the literal.
 */
#include "browser/page_scripts.h"

#include "base/json.h"

namespace quorvel {

std::string replaceLocationJS(std::string_view url) {
  return "window.location.replace(" + dumpJson(Json(std::string(url))) + ");";
}

std::string assignLocationJS(std::string_view url) {
  return "window.location.assign(" + dumpJson(Json(std::string(url))) + ");";
}

}  // namespace quorvel
