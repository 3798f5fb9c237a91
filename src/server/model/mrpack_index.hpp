/*
 * Record types of a modpack index, each with a codec description. MrpackIndex holds one MrpackFile
 * per listed file, each with its two digests, its environment and its download list. The describe
 * functions, not the member names, decide the written keys, and they rename snake_case members to
 * the format's camelCase.
 */
#pragma once
// The index of a modpack export, written as modrinth.index.json. Its keys are
// the modpack format's own (camelCase).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/codec/describe.hpp"

namespace hq::server {

struct MrpackHashes {
  std::string sha1;
  std::string sha512;

  friend bool operator==(const MrpackHashes&, const MrpackHashes&) = default;
};

struct MrpackEnv {
  std::string client;
  std::string server;

  friend bool operator==(const MrpackEnv&, const MrpackEnv&) = default;
};

// One listed file: the path it is given under, its digests and environment, the places it can be
// downloaded from, and its size in bytes.
struct MrpackFile {
  std::string path;
  MrpackHashes hashes;
  MrpackEnv env;
  std::vector<std::string> downloads;
  std::uint64_t file_size = 0;

  friend bool operator==(const MrpackFile&, const MrpackFile&) = default;
};

struct MrpackIndex {
  // Defaults to 1, so an index built without setting it still writes formatVersion 1.
  std::uint32_t format_version = 1;
  std::string game;
  std::string version_id;
  std::string name;
  std::vector<MrpackFile> files;
  std::map<std::string, std::string> dependencies;  // e.g. "minecraft" -> "1.21.1"

  // Defaulted equality compares every member: files in order and dependencies entry by entry.
  friend bool operator==(const MrpackIndex&, const MrpackIndex&) = default;
};

inline auto describe(codec::tag_t<MrpackHashes>) {
  using R = MrpackHashes;
  return codec::record<R>("MrpackHashes", codec::field("sha1", &R::sha1), codec::field("sha512", &R::sha512));
}
inline auto describe(codec::tag_t<MrpackEnv>) {
  using R = MrpackEnv;
  return codec::record<R>("MrpackEnv", codec::field("client", &R::client), codec::field("server", &R::server));
}
inline auto describe(codec::tag_t<MrpackFile>) {
  using R = MrpackFile;
  using codec::field;
  // fileSize is the only key here that differs from its member's name.
  return codec::record<R>("MrpackFile", field("path", &R::path), field("hashes", &R::hashes), field("env", &R::env),
                          field("downloads", &R::downloads), field("fileSize", &R::file_size));
}
inline auto describe(codec::tag_t<MrpackIndex>) {
  using R = MrpackIndex;
  using codec::field;
  // formatVersion and versionId are the renamed keys here; the other four keep their member names.
  return codec::record<R>("MrpackIndex", field("formatVersion", &R::format_version), field("game", &R::game),
                          field("versionId", &R::version_id), field("name", &R::name), field("files", &R::files),
                          field("dependencies", &R::dependencies));
}

}  // namespace hq::server
