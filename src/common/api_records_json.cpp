/*
 * Writes each record as one complete JSON object into the caller's writer, so it can follow a key,
 * as the nested shares do here.
 */
#include "common/api_records_json.h"

namespace zandrel::records {

void writeJson(JsonWriter& w, const LimitShares& l) {
  w.beginObject();
  w.key("verdict").string(l.verdict);
  w.key("link").number(l.link);
  w.key("client").number(l.client);
  w.key("host").number(l.host);
  w.endObject();
}

void writeJson(JsonWriter& w, const LimitedBy& l) {
  w.beginObject();
  if (l.download) {
    w.key("download");
    writeJson(w, *l.download);
  }
  if (l.upload) {
    w.key("upload");
    writeJson(w, *l.upload);
  }
  w.endObject();
}

}  // namespace zandrel::records
