#include "cli.hpp"

namespace ambrel::cli {

int cmd_reset_sent(const Args&) { return fail("not built yet"); }

}  // namespace ambrel::cli
