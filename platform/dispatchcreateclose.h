// The open and close handler that both control devices use unchanged.
#pragma once

#include "platform/kernel.h"

// Completes an open or close with success and 0 bytes; no per-handle state.
DRIVER_DISPATCH DispatchCreateClose;
