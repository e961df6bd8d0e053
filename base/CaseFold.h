// Case folding. Registry and object names compare as the configuration
// manager compares them: each UTF-16 unit folded to upper case by one table
// (ASCII, Latin-1, Greek, Cyrillic). Words that are not names (keywords,
// options, file suffixes) compare ASCII-only.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

// The upper-case form of one unit of a registry or object name.
char16_t FoldCase(char16_t unit);
std::u16string FoldCase(std::u16string_view name);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);

// ASCII letters only; every other byte compares as it is.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix);

}  // namespace quorvel::base
