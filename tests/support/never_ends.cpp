// A program that never ends by itself, whatever its arguments: an offered build whose trial run hangs.
#include <chrono>
#include <thread>

int main() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
