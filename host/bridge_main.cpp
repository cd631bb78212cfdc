// quiltarium-bridge [--port N] [--profile FOLDER]: the standalone entry.
#include <cstdio>
#include <cstdlib>

#include "common/entry.hpp"
#include "host/host.hpp"
#include "transform/memory.hpp"

int quiltarium::program_main(int argc, char** argv) {
    // Keep the memory of one large rotation for the next instead of faulting it in anew.
    quiltarium::rotation_service048::retain_freed_memory();
    const int status = quiltarium::standalone_bridge(argc, argv);
    // Request threads may still run: leave without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
