// The built-in tag definitions and the rule that picks the tag list in force.
#pragma once

#include "config/config.hpp"

#include <vector>

namespace tarnwick {

// A fresh list of the 21 built-in tag definitions, in their fixed order.
std::vector<TagDef> default_tags();

// The tag definitions in force for these settings: the configured `tags` when
// `override_tags` is true or `tags` is non-empty (so an override with no tags gives
// none), else default_tags().
std::vector<TagDef> effective_tags(const TaggingConfig& tagging);

}  // namespace tarnwick
