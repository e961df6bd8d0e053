// UTF-16 (the kernel's strings) to UTF-8 (what people read and logs hold)
// and back, with the handling of ill-formed input named at every call.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

enum class UtfPolicy {
    Strict,  // stop at the first ill-formed unit or byte
    Lossy,   // put U+FFFD in its place and go on
};

// Unpaired surrogates are ill-formed; NUL units are kept as U+0000. True when
// the input was well-formed. Strict: *out holds what came before the fault.
// Lossy: one U+FFFD for each unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view text, UtfPolicy policy, std::string* out);

// Overlong forms, encoded surrogates, code points past U+10FFFF, stray
// continuation bytes and cut sequences are ill-formed. True when the input
// was well-formed. Strict: *out holds what came before the fault. Lossy: one
// U+FFFD for each byte that starts no well-formed sequence, so a damaged
// name keeps a length close to the original.
bool Utf8ToUtf16(std::string_view text, UtfPolicy policy, std::u16string* out);

// The lossy conversions, for callers that only show or pass on the text.
std::string Utf16ToUtf8Lossy(std::u16string_view text);
std::u16string Utf8ToUtf16Lossy(std::string_view text);

// True when every surrogate is paired.
bool IsWellFormedUtf16(std::u16string_view text);

}  // namespace quorvel::base
