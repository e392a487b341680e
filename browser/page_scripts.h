#pragma once
// The one-line steps of navigation the host runs in the window's page,
// every outside value written as a JSON literal. The bridge and the
// request scripts live in bridge_scripts.h.
#include <string>
#include <string_view>

namespace quorvel {

std::string replaceLocationJS(std::string_view url);
// A step that stays in the history.
std::string assignLocationJS(std::string_view url);

}  // namespace quorvel
