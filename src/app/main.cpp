#include <cstdio>

int main() {
    std::puts("tarnwick 0.7.1");
    return 0;
}
