// The test API's records as the host writes them (the records themselves
// are in common/api_records.h), the instants on the wire, and session ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/api_records.h"
#include "common/api_records_json.h"
#include "common/clock.h"
#include "common/json_writer.h"

namespace zandrel::duplex {

using records::Event;
using records::LimitedBy;
using records::LimitShares;
using records::Session;
using records::Snapshot;
using records::writeJson;  // each record as the host answers it

// RFC 3339 in the local zone (TZ honoured): fraction only when not zero,
// trailing zeros dropped; Z for a zero offset, else +hh:mm / -hh:mm.
std::string formatTime(const Instant& t);

// Fills the buffer with cryptographically strong random bytes; false when
// the source fails.
using RandomFill = bool (*)(unsigned char* buf, std::size_t len);
bool systemRandom(unsigned char* buf, std::size_t len);  // getrandom(2)

// 24 lowercase hex digits from 12 random bytes; when fill fails, the id of
// timeOfDayID(now).
std::string randomID(const Instant& now, RandomFill fill = systemRandom);
// The same, with the system clock and random source.
std::string randomID();
// The hex of the local time of day "HHMMSS.uuuuuu" (26 digits).
std::string timeOfDayID(const Instant& now);

}  // namespace zandrel::duplex
