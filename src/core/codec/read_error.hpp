#pragma once
// What went wrong while reading a record from JSON text, and where.

#include <cstddef>
#include <string>

namespace hq::codec {

enum class ReadErrorKind {
  syntax,        // the text is not well-formed JSON
  end_of_input,  // the text ends before the value is complete
  data,          // well-formed JSON of the wrong shape or values
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::data;
  // Member path of the value being read ("enabled", "config.port", "[2]"),
  // empty for failures of the record as a whole or when paths are not kept.
  std::string path;
  // The reason without path or position ("missing field `name`").
  std::string reason;
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // bytes read on that line

  bool is_syntax() const { return kind != ReadErrorKind::data; }

  // "path: reason at line L column C" (the path part only when kept).
  std::string message() const;
};

}  // namespace hq::codec
