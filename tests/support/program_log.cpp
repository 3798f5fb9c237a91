/*
 * Finds the first line saying the program listens on all interfaces and returns the port number
 * that line names.
 */
#include "support/program_log.hpp"

#include <regex>
#include <string>

namespace hq::test {

std::optional<std::uint16_t> listening_port(std::string_view log) {
  static const std::regex listening("listening on http://0\\.0\\.0\\.0:([0-9]+)");
  const std::string text(log);
  std::smatch match;
  if (!std::regex_search(text, match, listening)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

}  // namespace hq::test
