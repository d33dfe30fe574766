#pragma once
// The pack's text-to-number conversion: actions include this header; the engine shares the
// implementation (host/api/ParseNumber.h) so that its sort checks and the actions agree.

#include "host/api/ParseNumber.h"
