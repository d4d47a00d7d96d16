#include "cli.hpp"

namespace ambrel::cli {

int cmd_watch_roots(const Args&) { return fail("not built yet"); }

}  // namespace ambrel::cli
