/*
 * Declares the virtualization check, which takes no arguments and returns nothing.
 */
#pragma once

void CheckVirtualization();
