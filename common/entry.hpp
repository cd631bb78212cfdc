// The program entry shared by the executables: each defines program_main, which
// receives its command line as UTF-8 on every platform.
#pragma once

namespace quiltarium {
int program_main(int argc, char** argv);
}
