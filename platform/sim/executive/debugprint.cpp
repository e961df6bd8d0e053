// DbgPrint: printf-style formatting with the kernel's own conversions (%wZ
// for a counted string, %ws for a wide string), cut to the 512 bytes one
// call sends, captured line by line.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// Bumped by every reset: a line a thread left unfinished before it (a cut
// line has no line feed) does not run into the first line after it.
std::atomic<uint64_t> g_generation{0};

// One call of DbgPrint sends at most 512 bytes of its output; the rest, line
// feed included, is lost, and the next call's output continues the line.
constexpr size_t kDbgPrintBytes = 512;

// The output of one call, counted as the kernel's buffer counts it. The
// kernel formats into bytes: narrow text as it is, and a wide argument
// converted to the ANSI code page, taken here to be a single-byte one (one
// byte a UTF-16 unit). The capture keeps wide text as UTF-8, so a
// character that is one byte in the kernel's buffer may be two or three here;
// the cut follows the kernel's count, never splits the UTF-8 of a unit it
// keeps, and a surrogate pair cut in two keeps its first half as U+FFFD.
class Output {
public:
    void Narrow(const char* text, size_t bytes) {
        if (bytes > room_) bytes = room_;
        text_.append(text, bytes);
        room_ -= bytes;
    }
    void Narrow(const char* text) { Narrow(text, std::strlen(text)); }
    void Narrow(char c) { Narrow(&c, 1); }
    void Wide(const WCHAR* units, size_t count) {
        if (count > room_) count = room_;
        text_ += quorvel::base::Utf16ToUtf8Lossy(std::u16string_view(units, count));
        room_ -= count;
    }
    bool Full() const { return room_ == 0; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    size_t room_ = kDbgPrintBytes;
};

// The kernel's Unicode conversions are documented for PASSIVE_LEVEL only.
void UnicodeConversion() { RequireDocumentedIrql("DbgPrint (Unicode conversion)"); }

// Formats one DbgPrint call. Integer conversions take the width of their
// length modifier (none: 32 bits, l: 32 bits as on the platform, ll/I64: 64).
std::string Format(const char* format, va_list args) {
    Output out;
    for (const char* p = format; *p != '\0' && !out.Full(); ++p) {
        if (*p != '%') {
            out.Narrow(*p);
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
                out.Narrow('%');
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
                out.Narrow(buffer);
                break;
            }
            case 'p': {
                std::snprintf(buffer, sizeof buffer, "%p", va_arg(args, void*));
                out.Narrow(buffer);
                break;
            }
            case 'c': {
                const int c = va_arg(args, int);
                if (wide || length == 2) {
                    UnicodeConversion();
                    const WCHAR unit = static_cast<WCHAR>(c);
                    out.Wide(&unit, 1);
                } else {
                    out.Narrow(static_cast<char>(c));
                }
                break;
            }
            case 's':
            case 'S': {
                if (wide || length == 2 || *p == 'S') {
                    UnicodeConversion();
                    const WCHAR* s = va_arg(args, const WCHAR*);
                    if (s == nullptr) {
                        out.Narrow("(null)");
                    } else {
                        size_t n = 0;
                        while (s[n] != 0) ++n;
                        out.Wide(s, n);
                    }
                } else {
                    const char* s = va_arg(args, const char*);
                    out.Narrow(s == nullptr ? "(null)" : s);
                }
                break;
            }
            case 'Z': {
                const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
                if (wide) UnicodeConversion();
                if (s == nullptr || s->Buffer == nullptr) {
                    out.Narrow("(null)");
                } else if (wide) {
                    out.Wide(s->Buffer, s->Length / sizeof(WCHAR));
                } else {
                    // %Z: a counted ANSI string.
                    out.Narrow(reinterpret_cast<const char*>(s->Buffer), s->Length);
                }
                break;
            }
            default:
                // Unknown conversion: print it as written.
                out.Narrow(start, static_cast<size_t>(p + 1 - start));
                break;
        }
        if (*p == '\0') break;
    }
    return out.Text();
}

void Emit(const std::string& text) {
    thread_local std::string partial;
    thread_local uint64_t generation = 0;
    const uint64_t current = g_generation.load(std::memory_order_acquire);
    if (generation != current) {
        partial.clear();
        generation = current;
    }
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
    g_generation.fetch_add(1, std::memory_order_acq_rel);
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
