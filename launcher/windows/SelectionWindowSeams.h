#pragma once
// Stand-in for the selection window's members that other code uses until the window exists:
// its caption is a value kept here. The selection window replaces SelectionWindowSeams.cpp.
#include <string>

void SetSelectionWindowCaption(const std::string& caption);
