#include "tools/replay/ValueData.h"

#include "base/Utf.h"
#include "base/ValueBytes.h"
#include "platform/regcallback.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

// "0x00000001" exactly: the form Sysmon prints inside DWORD (...) and QWORD (...).
bool ParsePrefixedHex(std::string_view text, uint64_t* value) {
    return text.starts_with("0x") && ParseHex(text.substr(2), value);
}

// A signed or unsigned decimal (or 0x hex) number of at most `bits` bits;
// negative numbers are taken in two's complement.
bool ParseNumber(std::string_view text, unsigned bits, uint64_t* value) {
    text = Trim(text);
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    uint64_t magnitude = 0;
    if (!ParseUnsigned(text, &magnitude)) return false;
    const uint64_t mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    if (negative) {
        if (magnitude > (mask >> 1) + 1) return false;
        *value = (~magnitude + 1) & mask;
    } else {
        if (magnitude > mask) return false;
        *value = magnitude;
    }
    return true;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* data) {
    data->clear();
    text = Trim(text);
    while (!text.empty()) {
        const size_t end = text.find(' ');
        const std::string_view byte = text.substr(0, end);
        uint64_t value = 0;
        if (byte.size() != 2 || !ParseHex(byte, &value)) return false;
        data->push_back(static_cast<uint8_t>(value));
        text = end == std::string_view::npos ? std::string_view{} : Trim(text.substr(end));
    }
    return true;
}

}  // namespace

void ParseSysmonDetails(std::string_view details, uint32_t* type, std::vector<uint8_t>* data) {
    data->clear();
    if (details == "Binary Data") {
        *type = REG_BINARY;
        return;
    }
    if (details == "(Empty)") {
        *type = REG_SZ;
        return;
    }
    uint64_t value = 0;
    if (details.starts_with("DWORD (") && details.ends_with(")")) {
        const std::string_view inner = details.substr(7, details.size() - 8);
        if (ParsePrefixedHex(inner, &value) && value <= 0xFFFFFFFFULL) {
            *type = REG_DWORD;
            *data = base::DwordBytes(static_cast<uint32_t>(value));
            return;
        }
    }
    if (details.starts_with("QWORD (") && details.ends_with(")")) {
        const std::string_view inner = details.substr(7, details.size() - 8);
        const size_t dash = inner.find('-');
        uint64_t high = 0, low = 0;
        if (dash != std::string_view::npos && ParsePrefixedHex(inner.substr(0, dash), &high) &&
            ParsePrefixedHex(inner.substr(dash + 1), &low) && high <= 0xFFFFFFFFULL &&
            low <= 0xFFFFFFFFULL) {
            *type = REG_QWORD;
            *data = base::QwordBytes((high << 32) | low);
            return;
        }
    }
    // Text that merely looks like a number rendering is still text.
    *type = REG_SZ;
    *data = base::StringBytes(base::Utf8ToUtf16Lossy(details));
}

bool ParseProcmonData(uint32_t type, std::string_view text, std::vector<uint8_t>* data) {
    uint64_t value = 0;
    switch (type) {
        case REG_DWORD:
            if (!ParseNumber(text, 32, &value)) return false;
            *data = base::DwordBytes(static_cast<uint32_t>(value));
            return true;
        case REG_DWORD_BIG_ENDIAN:
            if (!ParseNumber(text, 32, &value)) return false;
            *data = base::DwordBigEndianBytes(static_cast<uint32_t>(value));
            return true;
        case REG_QWORD:
            if (!ParseNumber(text, 64, &value)) return false;
            *data = base::QwordBytes(value);
            return true;
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_LINK:
        case REG_MULTI_SZ:
            *data = base::StringBytes(base::Utf8ToUtf16Lossy(text));
            return true;
        default:
            return ParseHexBytes(text, data);
    }
}

}  // namespace quorvel::replay
