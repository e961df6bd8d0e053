// Registry value types (REG_NONE .. REG_QWORD), made from the one list in
// valuetypelist.h. Plain constants with no other include, so that host code
// that sees nothing else of the boundary can use them too.
#pragma once

#define QUORVEL_VALUE_TYPE(name, value) constexpr unsigned int name = value;
#include "valuetypelist.h"
#undef QUORVEL_VALUE_TYPE
