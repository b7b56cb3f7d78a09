#include "server/stream_threads.h"

#include "common/usable_cpus.h"

namespace zandrel::server {

unsigned streamThreadCount() { return usableCpus(); }

}  // namespace zandrel::server
