// The end of standard input on Windows: the desktop host closes its end of the pipe
// and ReadFile on the standard input handle fails with a broken pipe (or reads 0).
#include "host/host.hpp"

#include <windows.h>

namespace quiltarium {

void wait_for_end_of_input() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return;
    }
}

}  // namespace quiltarium
