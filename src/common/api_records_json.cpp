/*
 * Turns each answer record into JSON through writeRecord, always with its default, by-rule
 * treatment of blanks.
 */
#include "common/api_records_json.h"

namespace zandrel::records {

void writeJson(JsonWriter& w, const Session& s) { writeRecord(w, s); }
void writeJson(JsonWriter& w, const Event& e) { writeRecord(w, e); }
void writeJson(JsonWriter& w, const LimitShares& l) { writeRecord(w, l); }
void writeJson(JsonWriter& w, const LimitedBy& l) { writeRecord(w, l); }
void writeJson(JsonWriter& w, const Snapshot& s) { writeRecord(w, s); }
// No "points" key appears: two points with download_bytes 5 and 7 give "download_bytes":[5,7]
// beside "id".
void writeJson(JsonWriter& w, const SeriesRecord& r) { writeRecord(w, r); }
void writeJson(JsonWriter& w, const LinkRecord& l) { writeRecord(w, l); }

}  // namespace zandrel::records
