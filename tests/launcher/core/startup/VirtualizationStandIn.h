#pragma once
// The start-up's virtualization check, recorded: the start-up's tests count its calls.
int VirtualizationChecks();
void ResetVirtualizationChecks();
