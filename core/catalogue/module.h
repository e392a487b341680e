#pragma once
// The catalogue's operations as the window calls them: apps, requirement
// notes, sources, app windows, remote apps, links, shell actions and skills.
#include <functional>

#include "core/catalogue/catalogue_ops.h"
#include "core/module.h"

namespace quorvel {

// `context` gives the catalogue, distribution, window and hooks of each call.
Module catalogueModule(std::function<CatalogueContext()> context);

}  // namespace quorvel
