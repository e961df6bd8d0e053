// UTF-16 (the kernel's strings) to UTF-8 (the client's output) and back.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::client {

// Converts unit by unit; an unpaired surrogate becomes U+FFFD and sets
// *lossy. NUL units are kept as U+0000.
std::string Utf16ToUtf8(std::u16string_view text, bool* lossy = nullptr);

// False (and *ok false) on malformed UTF-8; the result then holds what came
// before the fault.
std::u16string Utf8ToUtf16(std::string_view text, bool* ok = nullptr);

// True when every surrogate is paired.
bool IsWellFormedUtf16(std::u16string_view text);

// Folds a unit for the registry's case-insensitive comparisons: ASCII and
// Latin-1 letters to upper case.
char16_t FoldCase(char16_t unit);
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);

}  // namespace quorvel::client
