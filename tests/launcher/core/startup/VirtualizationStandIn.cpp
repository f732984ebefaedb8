// Stands in for the virtualization check in the start-up's tests: it finds nothing to hand over
// and counts that it was asked.
#include "tests/launcher/core/startup/VirtualizationStandIn.h"

#include "launcher/core/virtualization/Virtualization.h"

namespace {
int checks = 0;
}

int VirtualizationChecks() { return checks; }
void ResetVirtualizationChecks() { checks = 0; }
void CheckVirtualization() { ++checks; }
