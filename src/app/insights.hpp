// The application's side of the local statistics: the process's current
// price card, the check of a filter's range, the local-time boundaries, and
// the statistics commands as functions of (data directory, arguments).
#pragma once

namespace ambrel::insights {

// ---- The current price card --------------------------------------------------

// ---- Local time and the filter check -------------------------------------------

}  // namespace ambrel::insights
