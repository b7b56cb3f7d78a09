// The JSON form of the records that the host and the client both write
// (the client echoes the host's judgement in its own output).
#pragma once

#include "common/api_records.h"
#include "common/json_writer.h"

namespace zandrel::records {

void writeJson(JsonWriter& w, const LimitShares& l);  // {"verdict","link","client","host"}
void writeJson(JsonWriter& w, const LimitedBy& l);    // {"download","upload"}, each when present

}  // namespace zandrel::records
