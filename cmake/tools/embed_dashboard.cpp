// Build tool: packs the dashboard's built files into the program.
//
//   embed_dashboard <front-end build folder> <out.cpp> <out.bin>
//
// Each file is compressed with Brotli; out.bin holds the streams one after
// the other and out.cpp the table of paths, offsets, sizes and, for scripts,
// the SHA-256 content-security source ("'sha256-<Base64>'"), with out.bin
// assembled in by .incbin. The first line of out.cpp carries a digest of the
// input, so a run over unchanged files leaves both outputs untouched (and the
// compiler cache sees every content change in the source text). A missing
// folder gives an empty table.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/" + path below the folder
  std::string bytes;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t length = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &length,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(length);
  return out;
}

bool write_if_changed(const fs::path& file, const std::string& text) {
  if (fs::exists(file) && read_file(file) == text) return false;
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, file);
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::cerr << "usage: embed_dashboard <build folder> <out.cpp> <out.bin>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_bin = fs::absolute(argv[3]);

  std::vector<Entry> entries;
  std::error_code ec;
  if (fs::is_regular_file(root / "index.html", ec)) {
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      entries.push_back({"/" + fs::relative(item.path(), root).generic_string(), read_file(item.path())});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::string input;
  for (const auto& entry : entries) input += entry.key + '\0' + std::to_string(entry.bytes.size()) + '\0' + entry.bytes;
  const std::string digest_line = "// digest: " + hex(sha256(input)) + " " + out_bin.generic_string() + "\n";
  {
    std::ifstream existing(out_cpp);
    std::string first;
    if (existing && std::getline(existing, first) && first + "\n" == digest_line && fs::exists(out_bin)) return 0;
  }

  std::string blob;
  std::ostringstream table;
  for (const auto& entry : entries) {
    const std::string packed = compress(entry.bytes);
    const bool script = entry.key.ends_with(".js") || entry.key.ends_with(".mjs");
    const std::string hash = script ? "'sha256-" + base64(sha256(entry.bytes)) + "'" : "";
    table << "      {" << literal(entry.key) << ", {hq_dashboard_blob + " << blob.size() << ", " << packed.size()
          << "}, " << entry.bytes.size() << ", " << literal(hash) << "},\n";
    blob += packed;
  }

  std::ostringstream source;
  source << digest_line << "// The dashboard's built files, packed by embed_dashboard; do not edit.\n"
         << "#include \"app/dashboard_files.hpp\"\n\n#include <array>\n\n";
  if (!entries.empty()) {
    const std::string quoted = literal(out_bin.generic_string());
    const std::string path = quoted.substr(1, quoted.size() - 2);
    source << "asm(\".section .rodata\\n\"\n"
           << "    \".balign 16\\n\"\n"
           << "    \".global hq_dashboard_blob\\n\"\n"
           << "    \".hidden hq_dashboard_blob\\n\"\n"
           << "    \"hq_dashboard_blob:\\n\"\n"
           << "    \".incbin \\\"" << path << "\\\"\\n\"\n"
           << "    \".previous\\n\");\n"
           << "extern \"C\" const char hq_dashboard_blob[];\n\n";
  }
  source << "namespace hq::app {\n\nstd::span<const web::EmbeddedFile> embedded_dashboard() {\n";
  if (entries.empty()) {
    source << "  return {};\n";
  } else {
    source << "  static const std::array<web::EmbeddedFile, " << entries.size() << "> files{{\n"
           << table.str() << "  }};\n  return files;\n";
  }
  source << "}\n\n}  // namespace hq::app\n";

  write_if_changed(out_bin, blob);
  write_if_changed(out_cpp, source.str());
  return 0;
} catch (const std::exception& error) {
  std::cerr << "embed_dashboard: " << error.what() << "\n";
  return 1;
}
