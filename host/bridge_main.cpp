// quiltarium-bridge [--port N] [--profile FOLDER]: the standalone entry.
#include <cstdio>
#include <cstdlib>

#include "host/host.hpp"

int main(int argc, char** argv) {
    const int status = quiltarium::standalone_bridge(argc, argv);
    // Request threads may still run: leave without static destructors.
    std::fflush(nullptr);
    std::quick_exit(status);
}
