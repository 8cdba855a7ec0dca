#pragma once

// Internal side of ryzeftestcontrol.h, read by the framework itself.

#include "ryzeftestcontrol.h"

namespace RyZefTestControl {

bool forcedInitResult(int& result);
Fault faultFor(Op op, const std::string& name);
void countInit();
void countFini();
int deactivationTimeoutMs();

} // namespace RyZefTestControl
