// Text at the Windows API boundary: UTF-8 inside the program, UTF-16 in the API, and the system's
// own message for an error code. Windows only (WindowsText_win32.cpp).
#pragma once

#include <string>

std::string Utf8FromWide(const std::wstring &wide);
std::wstring WideFromUtf8(const std::string &utf8);

// The system's message for a GetLastError code, in UTF-8, without the trailing line end; the
// number itself when the system has no text for it.
std::string SystemMessage(unsigned long code);
