#include <cstdio>

int main() {
    std::puts("pellomarix: the application shell is not assembled yet");
    return 0;
}
