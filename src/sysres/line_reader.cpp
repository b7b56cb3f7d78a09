/*
 * Cuts a stream into lines and a line into fields, without copying the fields. LineReader gathers
 * each line in one reused buffer, and splitFields returns views into the text it is given, so
 * fields of a line die with the next call of next(). Once done_ is set, the reader stays at its
 * end.
 */
#include "sysres/line_reader.h"

namespace zandrel::sysres {

bool LineReader::next(std::string_view& line) {
  if (done_) return false;
  line_.clear();
  std::streambuf* buf = in_.rdbuf();
  if (buf == nullptr || !in_.good()) {
    done_ = true;
    return false;
  }
  for (;;) {
    int c;
    try {
      c = buf->sbumpc();
    } catch (...) {  // a stream buffer that reports errors by throwing
      done_ = true;
      return false;
    }
    // c is an int so that a 0xFF byte stays distinct from end of file. A last line without a line
    // feed is still returned; the following call then stops at done_.
    if (c == std::char_traits<char>::eof()) {
      done_ = true;
      if (line_.empty()) return false;
      break;
    }
    if (c == '\n') break;
    line_.push_back(static_cast<char>(c));
    // Even with only its line feed still to come, this line is too long.
    if (line_.size() + 1 > kMaxLineBytes) {
      // 65535 bytes plus a line feed still fit; the 65536th byte ends the reading, and the partial
      // line is not handed out.
      done_ = true;
      return false;
    }
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  line = line_;
  return true;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace zandrel::sysres
