// Holds wine's desktop up for a test run. wine starts a prefix's desktop process (explorer.exe)
// when a program first needs a window, and gives it about ten seconds; on a busy machine, with
// many tests starting at once, it can take longer, and every window of that program then fails
// ("CreateWindow() for QEventDispatcherWin32 internal window failed"), timers and all. Started by
// scripts/build-windows.sh before CTest and ended after it, this program makes a window until one
// is made, says "desktop ready", and waits: the desktop process stays while a program uses it.
//
// Exits 2 when no window could be made within three minutes.
#include <cstdio>
#include <windows.h>

int main() {
    const DWORD start = GetTickCount();
    for (int tries = 1;; ++tries) {
        const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                            GetModuleHandleW(nullptr), nullptr);
        if (window) {
            std::printf("desktop ready after %d tries\n", tries);
            std::fflush(stdout);
            break;
        }
        if (GetTickCount() - start > 180000) {
            std::printf("no window within three minutes (%d tries)\n", tries);
            return 2;
        }
        Sleep(1000);
    }
    Sleep(INFINITE);
}
