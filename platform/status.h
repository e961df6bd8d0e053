// Kernel status codes used by the drivers and the user-mode kernel, made
// from the one list in statuslist.h.
#pragma once

#include "basetypes.h"

#define QUORVEL_STATUS(name, value) constexpr NTSTATUS name = (NTSTATUS)value##UL;
#include "statuslist.h"
#undef QUORVEL_STATUS
