// The POSIX entry: the command line arrives as bytes and is passed on unchanged.
#include "common/entry.hpp"

int main(int argc, char** argv) { return quiltarium::program_main(argc, argv); }
