// Every limit that protects the host from a hostile or unlucky LAN, in one
// place, each with its reason. A router with 64-256 MB of RAM can afford
// them; no real LAN comes near them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zandrel::limits {

using namespace std::chrono_literals;

// --- HTTP front end -------------------------------------------------------------



// --- streams and the session ------------------------------------------------------



// --- stream sockets ----------------------------------------------------------------



}  // namespace zandrel::limits
