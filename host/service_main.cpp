// quiltarium-service DATA_FOLDER [PORT]: the service process of the desktop host.
#include <cstdio>
#include <chrono>
#include <cstdlib>

#include "common/entry.hpp"
#include "common/report.hpp"
#include "host/host.hpp"
#include "transform/memory.hpp"

int quiltarium::program_main(int argc, char** argv) {
    // Keep the memory of one large rotation for the next instead of faulting it in anew.
    quiltarium::rotation_service048::retain_freed_memory();
    const int status = quiltarium::container_server(argc, argv);
    // Request threads may still run: leave without static destructors, which
    // would tear down what those threads use.
    // Reports still queued get a moment: a failure's report in full, a normal
    // stop only briefly, whatever state standard error is in.
    quiltarium::flush_reports(std::chrono::milliseconds(status == 0 ? 200 : 2000));
    std::fflush(stdout);
    std::_Exit(status);
}
