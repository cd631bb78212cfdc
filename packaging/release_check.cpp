// quiltarium-release-check CONFIG_FILE: the release check that the service runs at
// every start, applied to a configuration file before it is packaged. Exits with
// status 0 when the service of this build would accept the file; otherwise
// reports the service's own reason on standard error and exits with status 1.
#include <cstdio>
#include <exception>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/entry.hpp"
#include "host/host.hpp"

int quiltarium::program_main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: quiltarium-release-check CONFIG_FILE\n", stderr);
        return 2;
    }
    try {
        // The same reading, parsing and validation as the service's start-up.
        release_config::validate(parse_json(read_file(utf8_path(argv[1]))));
    } catch (const std::exception& e) {
        const std::string line = "quiltarium-release-check: " + std::string(e.what()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    return 0;
}
