#pragma once
// The managed Java runtimes: one Eclipse Temurin JRE per Java major version,
// kept in the data folder as "jre-<major>" with its launcher at bin/java.
//
// A runtime is installed when it is missing or its launcher does not answer
// "-version" in time. The archive comes from the Adoptium API with its
// published SHA-256 checksum, is checked and unpacked into a fresh folder
// beside the runtime's (bounded in size, with its modes masked), and
// replaces the old runtime only once it is complete and its own launcher
// has answered "-version", so an interrupted or broken install is repaired
// by the next call instead of being kept, and a runtime that cannot run here
// is removed again, leaving the earlier one in place. A runtime that a running process was started from
// is never replaced or removed: the new one goes beside it as
// "jre-<major>-<n>" and new starts take the highest n. Installs of one major
// version run one at a time.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/rw_lock.hpp"
#include "server/provisioning/fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

// The Adoptium names of this machine's operating system and architecture
// ("linux"; "x64" or "aarch64").
std::string_view adoptium_os();
std::string_view adoptium_architecture();

// One entry of the Adoptium API's latest-assets answer (the keys used here).
struct AdoptiumPackage {
  std::string checksum;  // SHA-256 of the archive, hexadecimal
  std::string link;
  std::string name;
};
struct AdoptiumBinary {
  std::string architecture;
  std::string image_type;
  std::string os;
  AdoptiumPackage package;
};
struct AdoptiumAsset {
  AdoptiumBinary binary;
  std::optional<std::string> release_name;
};

inline auto describe(codec::tag_t<AdoptiumPackage>) {
  using R = AdoptiumPackage;
  return codec::record<R>("AdoptiumPackage", codec::field("checksum", &R::checksum),
                          codec::field("link", &R::link), codec::field("name", &R::name));
}
inline auto describe(codec::tag_t<AdoptiumBinary>) {
  using R = AdoptiumBinary;
  return codec::record<R>("AdoptiumBinary", codec::field("architecture", &R::architecture),
                          codec::field("image_type", &R::image_type), codec::field("os", &R::os),
                          codec::field("package", &R::package));
}
inline auto describe(codec::tag_t<AdoptiumAsset>) {
  using R = AdoptiumAsset;
  return codec::record<R>("AdoptiumAsset", codec::field("binary", &R::binary),
                          codec::field("release_name", &R::release_name));
}

class JavaRuntimes {
 public:
  // `data_dir` is the per-user data folder; none when it cannot be found.
  JavaRuntimes(std::optional<std::filesystem::path> data_dir, Settings settings);
  JavaRuntimes(const JavaRuntimes&) = delete;
  JavaRuntimes& operator=(const JavaRuntimes&) = delete;

  // <data folder>/jre-<major> (or its newest "jre-<major>-<n>"), or none
  // without a data folder.
  std::optional<std::filesystem::path> runtime_dir(std::uint32_t major) const;
  // bin/java in `runtime_dir`, or none without a data folder.
  std::optional<std::filesystem::path> managed_java_binary(std::uint32_t major) const;
  // The launcher to start: the managed one when something exists at its
  // path, else the bare command "java".
  std::filesystem::path resolve_java_binary(std::uint32_t major) const;

  // Whether the managed launcher of `major` is there and answers "-version"
  // with success, so that ensure_java_runtime would fetch nothing.
  core::Task<bool> is_installed(std::uint32_t major) const;

  // Succeeds at once when the managed runtime is installed (is_installed);
  // installs it otherwise. Failures:
  // "could not resolve app data directory"; "no Adoptium Temurin {} build
  // available for {}/{}" when the build cannot be found or downloaded; a
  // checksum mismatch; an archive past the size ceiling or the disk's
  // floors; "the Java {} runtime downloaded from Adoptium does not run on
  // this machine: ..." when the new launcher fails its probe; the file
  // system's or the archive reader's text.
  core::Task<core::Status> ensure_java_runtime(std::uint32_t major);

 private:
  core::Mutex& lock_for(std::uint32_t major);
  // Runs the launcher with "-version" within the probe's time limit: why it
  // does not work, or nothing when it answered with success.
  core::Task<std::optional<std::string>> probe(const std::filesystem::path& java) const;
  core::Task<core::Result<AdoptiumPackage>> find_package(std::uint32_t major) const;
  core::Task<core::Status> install(std::uint32_t major, std::filesystem::path data_dir);

  std::optional<std::filesystem::path> data_dir_;
  Settings settings_;
  std::mutex locks_mutex_;
  std::map<std::uint32_t, std::unique_ptr<core::Mutex>> locks_;
};

// The sentence of a Temurin build that cannot be had.
std::string temurin_unavailable(std::uint32_t major);

}  // namespace hq::server::download
