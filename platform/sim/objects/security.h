// Object security: the tokens clients open with, the generic access mapping
// and the access check against an object's DACL. It builds on the object
// manager (objects/internal.h), which asks it only through KernelOpenAccess.
#pragma once

#include <vector>

#include "platform/sim/objects/internal.h"

namespace sim::detail {

// MAXIMUM_ALLOWED and the rights of the file objects' generic mapping.
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;

// Generic rights of a request turned into the kind's specific rights
// (MAXIMUM_ALLOWED is kept for the access check to resolve).
ACCESS_MASK MapGenericAccess(ObjectKind kind, ACCESS_MASK desired);
// Every right an object of that kind has.
ACCESS_MASK AllAccess(ObjectKind kind);

// The SIDs a token carries, user first, in binary form.
std::vector<std::vector<uint8_t>> TokenSids(Token token);

// Whether the token may open the object with the (mapped) desired access; on
// success *granted is what the handle gets. An object without a DACL grants
// everything asked for.
bool AccessCheck(ObjectHeader* object, Token token, ACCESS_MASK desired, ACCESS_MASK* granted);

}  // namespace sim::detail
