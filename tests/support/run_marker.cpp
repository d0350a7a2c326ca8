// An offered build that leaves the file "offer-ran" in its working directory whenever it is started, so that
// a test can tell that a refused offer never ran, not even for -version. It answers -version like a newer
// build and ends at once otherwise.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (std::FILE* mark = std::fopen("offer-ran", "a")) {
        std::fputs("started\n", mark);
        std::fclose(mark);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-version") == 0) {
            std::puts("Varnex packet capture version: 99.99.99.3");
            return 0;
        }
    }
    return 1;
}
