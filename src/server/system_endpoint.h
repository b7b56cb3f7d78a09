// The handler of "/api/system": this host's CPU and memory shares.
#pragma once

#include "http/http_types.h"
#include "sysres/sampler.h"

namespace zandrel::server {

// GET only (HEAD is refused too): 405 "method not allowed" otherwise. Each
// answer is one reading, measured against the previous reading of any caller.
http::Response handleSystem(sysres::Sampler& sampler, const http::Request& req);

}  // namespace zandrel::server
