// Process settings of the service on Windows: sockets raise no signal when the
// peer is gone, and socket handles have no per-process soft limit to raise.
#include "host/host.hpp"

namespace quiltarium {

const std::string_view LINE_END = "\r\n";

void ignore_broken_pipes() {}

void raise_open_file_limit() {}

}  // namespace quiltarium
