#include "app/insights.hpp"

namespace ambrel::insights {

// ---- The current price card --------------------------------------------------

// ---- Local time and the filter check -------------------------------------------

}  // namespace ambrel::insights
