// Boost.JSON compiled into the Windows build from its source header (Debian
// ships the compiled library for Linux only).
#include <boost/json/src.hpp>
