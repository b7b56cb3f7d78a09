// Line-by-line reading of small kernel text files with a hard line limit.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::sysres {

// Longest line accepted, counted with its line feed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Yields the lines of a stream: a line ends at a line feed, a carriage return
// right before it is dropped, and a last line without a line feed counts.
// A line that would take more than kMaxLineBytes with its line feed, or a
// read error, ends the reading quietly; the lines before it have been given.
// The stream must outlive the reader.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // Sets line to the next line (valid until the next call); false at the end.
  bool next(std::string_view& line);

 private:
  std::istream& in_;
  std::string line_;
  bool done_ = false;
};

// Splits at runs of white space (space, tab, line feed, carriage return,
// vertical tab, form feed); no empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace zandrel::sysres
