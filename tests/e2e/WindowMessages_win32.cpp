// Sends the window program the messages Windows sends it when the user closes it or the session
// ends, and says what the log directory held when the program answered. Run under wine by
// wine_e2e.py, in the program's wine prefix.
//
// Usage: window_messages <window title> close|session|endsession <log directory>
//   close       posts WM_CLOSE, as the window's close button does
//   session     sends WM_QUERYENDSESSION, then WM_ENDSESSION (TRUE): a log-off
//   endsession  sends WM_ENDSESSION (TRUE) alone, as a forced shutdown does
// Prints "answer <n>" for WM_QUERYENDSESSION and "final logs <n>" once it was answered (for
// endsession: once WM_ENDSESSION was answered); exits 2 when the window is not found or a message
// is not answered within a minute.
#include <cstdio>
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

// The program's final logs ("<start> to <end>.log") in the directory, counted.
int FinalLogs(const std::wstring &dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir + L"\\* to *.log").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    do
        ++count;
    while (FindNextFileW(find, &found));
    FindClose(find);
    return count;
}

bool Send(HWND window, UINT message, WPARAM w, LPARAM l, DWORD_PTR &answer) {
    return SendMessageTimeoutW(window, message, w, l, SMTO_NORMAL, 60000, &answer) != 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 4) {
        std::fputs("usage: window_messages <title> close|session|endsession <log dir>\n", stderr);
        return 2;
    }
    const HWND window = FindWindowW(nullptr, argv[1]);
    if (window == nullptr) {
        std::fputs("window not found\n", stderr);
        return 2;
    }
    const std::wstring what = argv[2];
    DWORD_PTR answer = 0;
    if (what == L"close") {
        if (!PostMessageW(window, WM_CLOSE, 0, 0))
            return 2;
    } else if (what == L"session") {
        if (!Send(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, answer))
            return 2;
        std::printf("answer %u\nfinal logs %d\n", static_cast<unsigned>(answer),
                    FinalLogs(argv[3]));
        std::fflush(stdout);
        // The window may be gone by now (the program closed it): nothing more to answer then.
        if (IsWindow(window))
            Send(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, answer);
        return 0;
    } else if (what == L"endsession") {
        if (!Send(window, WM_ENDSESSION, TRUE, 0, answer))
            return 2;
    } else {
        return 2;
    }
    std::printf("final logs %d\n", FinalLogs(argv[3]));
    return 0;
}
