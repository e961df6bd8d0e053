// DbgPrint: printf-style formatting with the kernel's own conversions (%wZ
// for a counted string, %ws for a wide string), captured line by line.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/Utf.h"
#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

std::mutex g_logLock;
std::vector<std::string> g_lines;
bool g_echo = false;

void AppendUtf8(std::string* out, const WCHAR* units, size_t count) {
    *out += quorvel::base::Utf16ToUtf8Lossy(std::u16string_view(units, count));
}

// The kernel's Unicode conversions are documented for PASSIVE_LEVEL only.
void UnicodeConversion() { RequireDocumentedIrql("DbgPrint (Unicode conversion)"); }

// Formats one DbgPrint call. Integer conversions take the width of their
// length modifier (none: 32 bits, l: 32 bits as on the platform, ll/I64: 64).
std::string Format(const char* format, va_list args) {
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        const char* start = p++;
        std::string conversion = "%";
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            conversion.push_back(*p++);
        while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
        if (*p == '.') {
            conversion.push_back(*p++);
            while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
        }
        int length = 0;  // 0 default, 1 h, 2 l, 3 ll
        bool wide = false;
        if (*p == 'h') {
            length = 1;
            ++p;
        } else if (*p == 'l') {
            ++p;
            if (*p == 'l') {
                length = 3;
                ++p;
            } else {
                length = 2;
            }
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = 3;
            p += 3;
        } else if (*p == 'w') {
            wide = true;
            ++p;
        }
        char buffer[128];
        switch (*p) {
            case '%':
                out.push_back('%');
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const bool isSigned = *p == 'd' || *p == 'i';
                std::string conv = conversion + "ll" + (*p == 'i' ? 'd' : *p);
                long long value;
                if (length == 3) {
                    value = isSigned ? va_arg(args, long long)
                                     : static_cast<long long>(va_arg(args, unsigned long long));
                } else {
                    const uint32_t raw = va_arg(args, uint32_t);
                    value = isSigned ? static_cast<long long>(static_cast<int32_t>(raw))
                                     : static_cast<long long>(raw);
                    if (length == 1) {
                        value = isSigned ? static_cast<int16_t>(raw) : static_cast<uint16_t>(raw);
                    }
                }
                std::snprintf(buffer, sizeof buffer, conv.c_str(), value);
                out += buffer;
                break;
            }
            case 'p': {
                std::snprintf(buffer, sizeof buffer, "%p", va_arg(args, void*));
                out += buffer;
                break;
            }
            case 'c': {
                const int c = va_arg(args, int);
                if (wide || length == 2) {
                    UnicodeConversion();
                    const WCHAR unit = static_cast<WCHAR>(c);
                    AppendUtf8(&out, &unit, 1);
                } else {
                    out.push_back(static_cast<char>(c));
                }
                break;
            }
            case 's':
            case 'S': {
                if (wide || length == 2 || *p == 'S') {
                    UnicodeConversion();
                    const WCHAR* s = va_arg(args, const WCHAR*);
                    if (s == nullptr) {
                        out += "(null)";
                    } else {
                        size_t n = 0;
                        while (s[n] != 0) ++n;
                        AppendUtf8(&out, s, n);
                    }
                } else {
                    const char* s = va_arg(args, const char*);
                    out += s == nullptr ? "(null)" : s;
                }
                break;
            }
            case 'Z': {
                const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
                if (wide) UnicodeConversion();
                if (s == nullptr || s->Buffer == nullptr) {
                    out += "(null)";
                } else if (wide) {
                    AppendUtf8(&out, s->Buffer, s->Length / sizeof(WCHAR));
                } else {
                    // %Z: a counted ANSI string.
                    out.append(reinterpret_cast<const char*>(s->Buffer), s->Length);
                }
                break;
            }
            default:
                // Unknown conversion: print it as written.
                out.append(start, p + 1);
                break;
        }
        if (*p == '\0') break;
    }
    return out;
}

void Emit(const std::string& text) {
    thread_local std::string partial;
    partial += text;
    size_t start = 0;
    for (;;) {
        const size_t end = partial.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = partial.substr(start, end - start);
        {
            std::lock_guard<std::mutex> lock(g_logLock);
            if (g_echo) std::fprintf(stderr, "%s\n", line.c_str());
            g_lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    partial.erase(0, start);
}

}  // namespace

void ResetDebugOutput() {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_lines.clear();
}

}  // namespace sim::detail

namespace sim {

std::vector<std::string> DebugLines() {
    std::lock_guard<std::mutex> lock(detail::g_logLock);
    return detail::g_lines;
}

void ClearDebugLines() { detail::ResetDebugOutput(); }

void SetDebugEcho(bool on) {
    std::lock_guard<std::mutex> lock(detail::g_logLock);
    detail::g_echo = on;
}

}  // namespace sim

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...) {
    sim::detail::RequireDocumentedIrql("DbgPrint");
    va_list args;
    va_start(args, Format);
    const std::string text = sim::detail::Format(Format, args);
    va_end(args);
    sim::detail::Emit(text);
    return STATUS_SUCCESS;
}
