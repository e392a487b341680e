#pragma once
// The hidden capture views of this process, made by the web host of its
// data root over a connection of their own (started when none runs).
#include <memory>

#include "platform/hidden_views.h"

namespace quorvel {

std::unique_ptr<HiddenViews> makeHiddenViews();

}  // namespace quorvel
