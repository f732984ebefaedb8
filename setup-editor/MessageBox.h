#pragma once
// The class library's message box: the platform's message box, reached through a function
// object so that tests can answer it. Every box of the program has the program's name as its
// title.
#include <functional>
#include <string>

// Style flags and results with the values of the Win32 message box.
inline constexpr unsigned MB_OK = 0x00000000;
inline constexpr unsigned MB_ICONERROR = 0x00000010;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Shows one box and returns the button that closed it.
using MessageBoxFunction =
    std::function<int(const std::string& title, const std::string& text, unsigned type)>;

// Replaces the box (an empty function brings back the real one). Returns the previous one.
MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function);

// The program's name: its file name without extension.
std::string ProgramName();

// Shows a box with the program's name as title; "\n" in the text breaks the line.
int AfxMessageBox(const std::string& text, unsigned type = MB_OK);
