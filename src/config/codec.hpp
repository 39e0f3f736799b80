// The model's JSON form: decoding by the configuration's key rules, and the
// project's own encoder (no library writes exactly this form).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"

namespace ferrulink {

// Well-formed JSON is required as a whole before any field is filled. Keys
// match exactly, then ignoring ASCII case; unknown keys are skipped (and
// listed in unused, when given, in document order); null leaves scalars
// alone and makes lists absent; the first type or range error is returned
// after the rest has been filled.
Err DecodeConfig(std::string_view json, Config& into, std::vector<UnusedKey>* unused = nullptr);
Err DecodeDisplayConfig(std::string_view json, _Config& into);

// Every field in field order; an empty indent gives the compact form,
// otherwise one member per line indented by indent per level.
std::string EncodeConfig(const Config& config, std::string_view indent);
std::string EncodeDisplayConfig(const _Config& config, std::string_view indent);

// A JSON string literal with the model's escapes (<, >, & as \u003c ...,
// U+2028/U+2029, invalid UTF-8 as \ufffd).
std::string EncodeJsonString(std::string_view text);

}  // namespace ferrulink
