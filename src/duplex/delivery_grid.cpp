/*
 * Stretches the report period as the writers grow and rounds an instant up to a multiple of it.
 */
#include "duplex/delivery_grid.h"

namespace zandrel::duplex {

GridClock::duration deliveryReportPeriod(GridClock::duration base, int writers) {
  if (writers <= 16) return base;
  if (writers <= 32) return base * 5 / 2;
  return base * 5;
}

GridClock::time_point nextGridPoint(GridClock::time_point now, GridClock::duration period) {
  const GridClock::duration since = now.time_since_epoch();
  // Strictly after now: 20 ms with a 10 ms period gives 30 ms.
  return GridClock::time_point((since / period + 1) * period);
}

}  // namespace zandrel::duplex
