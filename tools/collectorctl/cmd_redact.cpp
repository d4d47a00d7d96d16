#include "cli.hpp"

namespace ambrel::cli {

int cmd_redact(const Args&) { return fail("not built yet"); }

}  // namespace ambrel::cli
