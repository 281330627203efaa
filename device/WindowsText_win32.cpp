// UTF-8/UTF-16 conversion and system error messages for the Windows code paths.
#include "WindowsText.h"

#include <windows.h>

// Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages. Both
// converters call the API twice, first for the size and then to fill a string of that size, and
// return an empty string if the sizing call fails. SystemMessage passes its UTF-16 text through
// the first of them.
std::string Utf8FromWide(const std::wstring &wide) {
    if (wide.empty())
        return {};
    int size = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring WideFromUtf8(const std::string &utf8) {
    if (utf8.empty())
        return {};
    int size = static_cast<int>(utf8.size());
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string SystemMessage(unsigned long code) {
    wchar_t *buffer = nullptr;
    // The system allocates the text and stores its address in buffer, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    // Freed only after the copy into text; LocalFree accepts null.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return Utf8FromWide(text);
}
