// Indented JSON text rendered for the terminal, colored or plain.
#pragma once

#include <string>
#include <string_view>

namespace ferrulink {

std::string ColorJSON(std::string_view text, std::string_view keyColor, int width);
std::string PlainJSON(std::string_view text, int width);
std::string multiLines(std::string_view text, int keyWidth, int width, std::string_view suffix);
std::string decodeEscapeText(std::string_view text);

}  // namespace ferrulink
