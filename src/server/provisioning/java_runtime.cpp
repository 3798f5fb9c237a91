/*
 * Installs and locates one managed Java runtime per major version inside the data folder.
 * JavaRuntimes::ensure_java_runtime holds a per-major lock, probes the current launcher with
 * "-version", and only when that fails runs install. The install asks Adoptium for the package,
 * empties the staging folder, downloads the archive, checks its SHA-256, unpacks it, probes the
 * new launcher and renames it into place with swap_in. Runtime folders are numbered generations
 * ("jre-<major>", "jre-<major>-2", ...), and the highest one present is current, so a runtime
 * still in use by a process is left alone and the new one goes beside it.
 */
#include "server/provisioning/java_runtime.hpp"

#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"
#include "server/provisioning/archive_extract.hpp"
#include "platform/process_files.hpp"
#include "platform/tree_removal.hpp"
#include "server/provisioning/child_run.hpp"
#include "server/provisioning/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// Chosen at compile time; an unknown architecture stops the build, so adoptium_architecture never
// returns anything else.
constexpr std::string_view kArchitecture = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
#error "no Temurin build is known for this architecture"
#endif

// Compares two hex digests ignoring letter case, so a published checksum in upper case still
// matches the lower-case digest computed locally; different lengths never match.
bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The folders of one major version's runtime: "jre-<major>", and after an
// install that had to leave a runtime in use in place, "jre-<major>-2",
// "jre-<major>-3", ... The highest one present is the one new starts use.
std::optional<unsigned> generation_of(const std::string& name, std::uint32_t major) {
  // Names are matched exactly: "jre-17" is generation 1 and "jre-17-3" is generation 3, while the
  // staging ".jre-17.install" and ".jre-17.old" folders never match because they start with a dot.
  const std::string base = fmt::format("jre-{}", major);
  if (name == base) return 1;
  if (!name.starts_with(base + "-")) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(base.size() + 1);
  // Leading zeros, empty suffixes and more than six digits are refused, so "jre-17-03" is not a
  // generation and the number always fits when stoul parses it.
  if (digits.empty() || digits.size() > 6 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const unsigned number = static_cast<unsigned>(std::stoul(std::string(digits)));
  // "jre-17-1" is refused, so generation 1 has exactly one spelling.
  return number >= 2 ? std::optional<unsigned>(number) : std::nullopt;
}

fs::path generation_dir(const fs::path& data_dir, std::uint32_t major, unsigned generation) {
  return data_dir / (generation == 1 ? fmt::format("jre-{}", major) : fmt::format("jre-{}-{}", major, generation));
}

// Every runtime folder of `major`, by generation.
std::map<unsigned, fs::path> generations(const fs::path& data_dir, std::uint32_t major) {
  std::map<unsigned, fs::path> found;
  std::error_code error;
  // A folder that cannot be listed, or an error partway through, just ends the scan with what was
  // found so far, possibly nothing.
  for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    if (auto generation = generation_of(it->path().filename().string(), major)) found[*generation] = it->path();
  }
  return found;
}

fs::path current_runtime_dir(const fs::path& data_dir, std::uint32_t major) {
  const auto found = generations(data_dir, major);
  // With no runtime folder present, the generation 1 path is returned even though it does not
  // exist yet; that is where a first install lands.
  return found.empty() ? generation_dir(data_dir, major, 1) : found.rbegin()->second;
}

// The places of one install, all inside the data folder so that the final
// renames stay on one file system.
struct InstallPaths {
  fs::path data_dir;
  std::uint32_t version;  // the major version
  fs::path staging;  // .jre-<major>.install: the archive and the unpacked runtime
  fs::path old;      // .jre-<major>.old: the replaced runtime until it is removed

  // Staging and old sit directly in the data folder, next to the generation folders, so the
  // renames in swap_in never cross file systems.
  InstallPaths(const fs::path& data, std::uint32_t major_version)
      : data_dir(data),
        version(major_version),
        staging(data / fmt::format(".jre-{}.install", major_version)),
        old(data / fmt::format(".jre-{}.old", major_version)) {}

  fs::path archive() const { return staging / "jre.tar.gz"; }
  fs::path unpacked() const { return staging / "unpacked"; }
};

// Failures are ignored: leftovers that cannot be removed are tried again by the next prepare or
// remove_unused_generations.
void remove_quietly(const fs::path& path) { (void)platform::remove_within_its_mount(path); }

// Older runtimes of `major` that no process runs from any more go.
void remove_unused_generations(const fs::path& data_dir, std::uint32_t major, const fs::path& keep) {
  for (const auto& [generation, dir] : generations(data_dir, major)) {
    // A folder is removed only if it is not the one just made current and no process runs from it;
    // a busy one stays until a later install finds it idle.
    if (dir != keep && !platform::any_process_runs_from(dir)) remove_quietly(dir);
  }
}

// Leftovers of an interrupted install go; the staging folder starts empty.
core::Status prepare(const InstallPaths& paths) {
  // Both leftovers are cleared before anything new is written, so an install interrupted earlier
  // cannot mix its files with this one.
  remove_quietly(paths.staging);
  remove_quietly(paths.old);
  std::error_code error;
  fs::create_directories(paths.staging, error);
  if (error) return core::os_error(error);
  return core::success();
}

// The runtime's own folder inside the unpacked archive: its single top
// folder when everything lies under one, else the unpacked folder itself.
core::Result<fs::path> runtime_root(const fs::path& unpacked) {
  std::error_code error;
  std::optional<fs::path> only;
  std::size_t count = 0;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error)) {
    ++count;
    only = it->path();
  }
  if (error) return core::os_error(error);
  // symlink_status keeps a lone top-level symbolic link from counting as the root; in that case,
  // or with zero or several entries, the unpacked folder itself is used. An empty archive
  // therefore falls through to the bin/java check below and fails there.
  if (count == 1 && fs::is_directory(fs::symlink_status(*only))) return *only;
  return unpacked;
}

// Checks and unpacks the downloaded archive; the runtime's own folder inside
// the staging folder.
core::Result<fs::path> unpack_runtime(const InstallPaths& paths, const std::string& checksum,
                                      std::uint64_t expanded_limit) {
  // The digest is checked before extraction, so an archive that does not match is never unpacked.
  auto digest = core::file_digest_hex(core::DigestAlgorithm::sha256, paths.archive());
  if (!digest) return std::move(digest).error();
  if (!same_hex(*digest, checksum)) {
    return core::Error("the Java runtime downloaded from Adoptium does not match its published checksum");
  }
  ExtractOptions options;
  options.apply_unix_modes = true;
  options.expanded_limit = expanded_limit;
  options.shown_as = fmt::format("the Java {} runtime from Adoptium", paths.version);
  if (auto extracted = extract_tar_gz(paths.archive(), paths.unpacked(), options); !extracted) {
    return std::move(extracted).error();
  }
  auto root = runtime_root(paths.unpacked());
  if (!root) return std::move(root).error();
  // symlink_status means a bin/java that is a link rather than a regular file is refused.
  if (!fs::is_regular_file(fs::symlink_status(*root / "bin" / "java"))) {
    return core::Error("the Java runtime downloaded from Adoptium has no bin/java");
  }
  return *root;
}

// Whether a runtime of the major version is in place, working or not.
bool has_runtime(const fs::path& data_dir, std::uint32_t major) {
  std::error_code error;
  // Any error reading the status counts as no runtime; this only shapes the failure message in
  // install.
  return fs::exists(fs::symlink_status(current_runtime_dir(data_dir, major), error));
}

// Makes the unpacked runtime at `root` the current one.
core::Status swap_in(const InstallPaths& paths, const fs::path& root) {
  // A runtime that servers still run from stays where it is: the new one
  // goes beside it, and new starts take the newest.
  std::error_code error;
  const fs::path current = current_runtime_dir(paths.data_dir, paths.version);
  const bool had_runtime = fs::exists(fs::symlink_status(current));
  // If no generation folder was found, current is the generation 1 path and had_runtime is false,
  // so this branch needs an existing current folder.
  if (had_runtime && platform::any_process_runs_from(current)) {
    const auto found = generations(paths.data_dir, paths.version);
    // The new folder's number is one past the highest present, e.g. with jre-17 and jre-17-2
    // present it becomes jre-17-3.
    const fs::path beside = generation_dir(paths.data_dir, paths.version, found.rbegin()->first + 1);
    fs::rename(root, beside, error);
    if (error) return core::os_error(error);
    remove_unused_generations(paths.data_dir, paths.version, beside);
    return core::success();
  }
  if (had_runtime) {
    // The current runtime is moved aside first so the new one can take its exact name.
    fs::rename(current, paths.old, error);
    if (error) return core::os_error(error);
  }
  fs::rename(root, current, error);
  if (error) {
    std::error_code ignored;
    // If the new runtime cannot be moved in, the old one is moved back so the current path still
    // holds a runtime.
    if (had_runtime) fs::rename(paths.old, current, ignored);
    return core::os_error(error);
  }
  remove_quietly(paths.old);
  remove_unused_generations(paths.data_dir, paths.version, current);
  return core::success();
}

// Why a launcher did not answer "-version", or nothing when it did.
std::optional<std::string> probe_failure(const core::Result<RunOutcome>& outcome,
                                         std::chrono::milliseconds limit) {
  if (!outcome) return "its bin/java could not be started: " + outcome.error().message;
  if (outcome->success()) return std::nullopt;
  if (outcome->timed_out()) {
    const auto ms = limit.count();
    return fmt::format("its bin/java gave no answer to \"-version\" within {}",
                       ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms));
  }
  // With no exit code the process was ended by a signal, which the last line reports.
  if (outcome->exit->code) {
    return fmt::format("its bin/java ended \"-version\" with exit code {}", *outcome->exit->code);
  }
  return fmt::format("its bin/java was ended by signal {} while answering \"-version\"", outcome->exit->signal);
}

}  // namespace

std::string_view adoptium_os() { return "linux"; }
std::string_view adoptium_architecture() { return kArchitecture; }

std::string temurin_unavailable(std::uint32_t major) {
  return fmt::format("no Adoptium Temurin {} build available for {}/{}", major, adoptium_os(),
                     adoptium_architecture());
}

JavaRuntimes::JavaRuntimes(std::optional<std::filesystem::path> data_dir, Settings settings)
    : data_dir_(std::move(data_dir)), settings_(std::move(settings)) {}

// Reads the folder on each call, so a generation added by another install is picked up at once.
std::optional<std::filesystem::path> JavaRuntimes::runtime_dir(std::uint32_t major) const {
  if (!data_dir_) return std::nullopt;
  return current_runtime_dir(*data_dir_, major);
}

std::optional<std::filesystem::path> JavaRuntimes::managed_java_binary(std::uint32_t major) const {
  auto dir = runtime_dir(major);
  if (!dir) return std::nullopt;
  return *dir / "bin" / "java";
}

std::filesystem::path JavaRuntimes::resolve_java_binary(std::uint32_t major) const {
  auto java = managed_java_binary(major);
  std::error_code error;
  // An error while checking counts as missing, and the bare "java" is then left for the system to
  // find on its search path.
  if (java && fs::exists(*java, error)) return *java;
  return "java";
}

// Each major version gets its own mutex, created on first use under locks_mutex_; the map holds it
// through a pointer, so the reference stays valid while other entries are added.
core::Mutex& JavaRuntimes::lock_for(std::uint32_t major) {
  std::lock_guard guard(locks_mutex_);
  auto& lock = locks_[major];
  if (!lock) lock = std::make_unique<core::Mutex>();
  return *lock;
}

core::Task<std::optional<std::string>> JavaRuntimes::probe(const std::filesystem::path& java) const {
  platform::Command probe;
  probe.program = java;
  probe.args = {"-version"};
  auto outcome = co_await run_to_end(std::move(probe), settings_.java_probe_timeout);
  co_return probe_failure(outcome, settings_.java_probe_timeout);
}

core::Task<bool> JavaRuntimes::is_installed(std::uint32_t major) const {
  const auto java = managed_java_binary(major);
  std::error_code error;
  if (!java || !fs::exists(*java, error)) co_return false;
  const auto failure = co_await probe(*java);
  co_return !failure;
}

core::Task<core::Status> JavaRuntimes::ensure_java_runtime(std::uint32_t major) {
  // The check below runs under the lock, so a caller that waited on a concurrent install finds the
  // runtime already working and returns without downloading.
  auto guard = co_await lock_for(major).lock();
  if (co_await is_installed(major)) co_return core::success();
  if (!data_dir_) co_return core::Error("could not resolve app data directory");
  co_return co_await install(major, *data_dir_);
}

core::Task<core::Result<AdoptiumPackage>> JavaRuntimes::find_package(std::uint32_t major) const {
  const std::string url =
      fmt::format("{}/v3/assets/latest/{}/hotspot?architecture={}&image_type=jre&os={}&vendor=eclipse",
                  settings_.endpoints.adoptium, major, adoptium_architecture(), adoptium_os());
  const auto client = document_client(settings_);
  core::http::RequestOptions options;
  options.error_for_status = true;
  auto assets = co_await fetch_document<std::vector<AdoptiumAsset>>(client, url, std::move(options));
  if (!assets) co_return std::move(assets).error();
  for (auto& asset : *assets) {
    const auto& binary = asset.binary;
    // The answer is filtered again on the client side, and the first entry that matches image
    // type, operating system and architecture is taken.
    if (binary.image_type == "jre" && binary.os == adoptium_os() && binary.architecture == adoptium_architecture()) {
      co_return std::move(asset.binary.package);
    }
  }
  co_return core::Error("no matching build listed");
}

core::Task<core::Status> JavaRuntimes::install(std::uint32_t major, std::filesystem::path data_dir) {
  const InstallPaths paths(data_dir, major);
  auto package = co_await find_package(major);
  // Any lookup failure, network or parse, is reported as the build being unavailable.
  if (!package) co_return core::Error(temurin_unavailable(major));

  if (auto prepared = co_await core::spawn_blocking([&] { return prepare(paths); }); !prepared) co_return prepared;
  // A download ended by its own bounds (size, disk space, rate) says so; any
  // other failure means the build cannot be had.
  FileDownload archive{.url = package->link,
                       .destination = paths.archive(),
                       .kind = DownloadKind::archive,
                       .what = fmt::format("the Java {} runtime", major),
                       .published_size = std::nullopt,  // checked against its checksum once it is in
                       .digest = std::nullopt};
  bool ended_by_bound = false;
  // download_file sets ended_by_bound when its own size, space or rate bounds stopped it; that
  // error is kept as it is.
  core::Status finished = co_await download_file(settings_, std::move(archive), &ended_by_bound);
  if (finished) {
    const std::uint64_t limit = settings_.archive_expanded_limit;
    auto root = co_await core::spawn_blocking([&] { return unpack_runtime(paths, package->checksum, limit); });
    if (!root) {
      finished = std::move(root).error();
    } else {
      // A runtime that cannot run never becomes the current one.
      const fs::path unpacked = *root;
      const auto failure = co_await probe(unpacked / "bin" / "java");
      if (failure) {
        // Only chooses the wording: whether an earlier runtime still stays in place after the
        // refused install.
        const bool earlier = co_await core::spawn_blocking([&] { return has_runtime(data_dir, major); });
        finished = core::Error(fmt::format(
            "the Java {} runtime downloaded from Adoptium does not run on this machine: {}. It was not installed{}",
            major, *failure, earlier ? "; the runtime installed before stays" : ""));
      } else {
        finished = co_await core::spawn_blocking([&] { return swap_in(paths, unpacked); });
      }
    }
  } else if (!ended_by_bound) {
    // Any other download failure is replaced by the plain unavailable message.
    finished = core::Error(temurin_unavailable(major));
  }
  // The staging folder is removed on every path, success or failure; after a successful swap the
  // runtime no longer lies inside it.
  co_await core::spawn_blocking([&] { remove_quietly(paths.staging); });
  co_return finished;
}

}  // namespace hq::server::download
