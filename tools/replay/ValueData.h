// Registry value data as the kernel sees it (base/ValueBytes.h), built from
// what logs print.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::replay {

// Sysmon's rendering of set-value data ("Details"):
//   "DWORD (0x00000001)"          -> REG_DWORD, 4 bytes
//   "QWORD (0x01d6a68b-0x48722ab7)" -> REG_QWORD, high part first, 8 bytes
//   "Binary Data"                 -> REG_BINARY with no bytes (Sysmon never logs them)
//   "(Empty)"                     -> REG_SZ with no bytes
//   anything else                 -> REG_SZ holding that text
void ParseSysmonDetails(std::string_view details, uint32_t* type, std::vector<uint8_t>* data);

// Process Monitor's rendering of value data of a given type: numbers in
// decimal (or 0x hex), strings as text, every other type as hex bytes
// ("3A 24 42"). False when the text does not fit the type.
bool ParseProcmonData(uint32_t type, std::string_view text, std::vector<uint8_t>* data);

}  // namespace quorvel::replay
