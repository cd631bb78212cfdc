/*
 * Loads the saved job store file into the bridge's jobs, leaving them untouched when no file
 * exists.
 */
#include "labeling/labeling.hpp"

#include <filesystem>

namespace quiltarium {

void labeling::open_job_store(Bridge& bridge) {
    if (!std::filesystem::exists(bridge.jobs_path))
        return;
    const json::value stored = parse_json(read_file(bridge.jobs_path));
    // as_object refuses a stored value that is not a JSON object.
    bridge.jobs = as_object(stored, "job store");
}

void add_labeling_routes(RouteTable&) {}

}  // namespace quiltarium
