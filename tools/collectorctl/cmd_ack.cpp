#include "cli.hpp"

namespace ambrel::cli {

int cmd_ack(const Args&) { return fail("not built yet"); }

}  // namespace ambrel::cli
