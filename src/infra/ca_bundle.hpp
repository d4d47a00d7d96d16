// The root certificates built into the program: the PEM text of the CA
// bundle the build was configured with (Debian's ca-certificates). The
// source is generated at configure time (cmake/ca_bundle.cmake).
#pragma once

#include <string>

namespace ambrel::api {

std::string built_in_roots();

}  // namespace ambrel::api
