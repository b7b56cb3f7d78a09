// The test API's records (common/api_records.h) as the client reads them.
// Unknown members are ignored and missing ones stay at their defaults.
#pragma once

#include <optional>
#include <string_view>

#include "common/api_records.h"

namespace zandrel::load {

using records::Event;
using records::LimitedBy;
using records::LimitShares;
using records::LinkRecord;
using records::Snapshot;
using SessionInfo = records::Session;

// nullopt when the text is not a JSON object of the expected shape.
std::optional<SessionInfo> parseSession(std::string_view json);
std::optional<Snapshot> parseSnapshot(std::string_view json);
// The link endpoint's answer; nullopt without a client address.
std::optional<LinkRecord> parseLink(std::string_view json);

}  // namespace zandrel::load
