// quiltarium-service DATA_FOLDER [PORT]: the service process of the desktop host.
#include <cstdio>
#include <cstdlib>

#include "common/entry.hpp"
#include "host/host.hpp"
#include "transform/memory.hpp"

int quiltarium::program_main(int argc, char** argv) {
    // Keep the memory of one large rotation for the next instead of faulting it in anew.
    quiltarium::rotation_service048::retain_freed_memory();
    const int status = quiltarium::container_server(argc, argv);
    // Request threads may still run: leave without static destructors, which
    // would tear down what those threads use.
    std::fflush(nullptr);
    std::_Exit(status);
}
