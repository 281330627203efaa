// How late a timed wait on a condition variable wakes, chained the way the stand-in paces its
// frames (each deadline one frame after the previous one, or from now when the caller is later
// than a frame): 2000 frames of 11264 points at 4 410 000 Hz. Built and run by
// bench/windows_programs.py for Linux and for each Windows build under wine, so that wine's own
// share of the duty there can be told from the program's. Prints one line of JSON.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

int main() {
    using Clock = std::chrono::steady_clock;
    constexpr int Frames = 2000;
    constexpr double FrameS = 11264.0 / 4410000.0;
    const auto frame = std::chrono::nanoseconds(static_cast<long long>(FrameS * 1e9));
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    std::vector<double> late;
    int breaks = 0;
    const auto start = Clock::now();
    auto deadline = start;
    for (int i = 0; i < Frames; ++i) {
        if (deadline + frame < Clock::now()) {
            deadline = Clock::now();
            ++breaks;
        }
        deadline += frame;
        cv.wait_until(lock, deadline, [] { return false; });
        late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - deadline).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(late.begin(), late.end());
    std::printf("{\"frames\": %d, \"breaks\": %d, \"late_median_ms\": %.3f, \"late_p99_ms\": %.3f, "
                "\"late_max_ms\": %.3f, \"duty\": %.4f}\n",
                Frames, breaks, late[late.size() / 2], late[late.size() * 99 / 100], late.back(),
                Frames * FrameS / wall);
}
