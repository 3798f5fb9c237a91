// Writes the dashboard's table of confusable characters from ICU's spoof
// checker: for each code point that normalisation form D leaves as it is,
// the skeleton ICU gives that code point alone, wherever it differs from the
// code point itself. The dashboard takes the skeleton of a name from it (NFD,
// Default_Ignorable code points removed, each code point replaced by its
// entry, NFD again), which is ICU's skeleton of the name with the removal
// that ICU 72 does not make yet.
//
//   hq_confusables <file>           writes the table (left as it is when unchanged)
//   hq_confusables --check <file>   fails, saying so, when <file> is not the table
//
// The table is JSON: {"source": "...", "prototypes": {"<hex code point>":
// "<its skeleton>", ...}}, one entry a line, every character outside
// printable ASCII written as \uXXXX so that its changes read in a diff.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(std::string_view what, UErrorCode status) {
  std::cerr << "hq_confusables: " << what << ": " << u_errorName(status) << '\n';
  std::exit(2);
}

std::string hex(unsigned value, int digits) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%0*X", digits, value);
  return text.data();
}

std::string json_string(const UChar* units, int32_t length) {
  std::string out = "\"";
  for (int32_t at = 0; at < length; ++at) {
    const UChar unit = units[at];
    if (unit == u'"' || unit == u'\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      out += "\\u" + hex(unit, 4);
    }
  }
  return out + '"';
}

std::string version_text(const UVersionInfo version) {
  std::array<char, U_MAX_VERSION_STRING_LENGTH> text{};
  u_versionToString(version, text.data());
  return text.data();
}

std::string table() {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  if (U_FAILURE(status)) fail("the spoof checker does not open", status);
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) fail("NFD is not available", status);

  UVersionInfo icu;
  UVersionInfo unicode;
  u_getVersion(icu);
  u_getUnicodeVersion(unicode);
  std::string out = "{\n  \"source\": \"ICU " + version_text(icu) + " (Unicode " + version_text(unicode) +
                    "), uspoof_getSkeleton of each code point that NFD leaves as it is\",\n  \"prototypes\": {";
  const char* separator = "\n";
  for (UChar32 code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;  // no code point of its own
    std::array<UChar, 2> alone{};
    int32_t length = 0;
    U16_APPEND_UNSAFE(alone.data(), length, code);
    if (!unorm2_isNormalized(nfd, alone.data(), length, &status)) continue;
    std::array<UChar, 64> skeleton{};
    const int32_t written = uspoof_getSkeleton(checker, 0, alone.data(), length, skeleton.data(),
                                               static_cast<int32_t>(skeleton.size()), &status);
    if (U_FAILURE(status)) fail("no skeleton for U+" + hex(static_cast<unsigned>(code), 4), status);
    if (std::u16string_view(skeleton.data(), static_cast<size_t>(written)) ==
        std::u16string_view(alone.data(), static_cast<size_t>(length)))
      continue;
    out += separator;
    out += "    \"" + hex(static_cast<unsigned>(code), 4) + "\": " + json_string(skeleton.data(), written);
    separator = ",\n";
  }
  uspoof_close(checker);
  return out + "\n  }\n}\n";
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (argc != 2 && mode != "--check") {
    std::cerr << "usage: hq_confusables [--check] <file>\n";
    return 2;
  }
  const std::string path = argv[argc - 1];
  const std::string made = table();
  if (contents(path) == made) return 0;
  if (mode == "--check") {
    std::cerr << "hq_confusables: " << path << " is not the table the installed ICU gives; "
              << "build the target dashboard_confusables to write it anew\n";
    return 1;
  }
  // Written beside it and renamed over it, so that a stopped run leaves the
  // old table whole.
  const std::string next = path + ".next";
  std::ofstream out(next, std::ios::binary | std::ios::trunc);
  out << made;
  out.close();
  std::error_code error;
  if (out) std::filesystem::rename(next, path, error);
  if (!out || error) {
    std::cerr << "hq_confusables: cannot write " << path << '\n';
    return 2;
  }
  return 0;
}
