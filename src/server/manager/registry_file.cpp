#include "server/manager/registry_file.hpp"

#include "core/codec/codec.hpp"
#include "core/reserved_names.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// Moves an unreadable registry aside under a name that is not taken yet.
std::optional<fs::path> move_aside(const fs::path& file) {
  const std::string base = file.string() + ".unreadable-" + utc_stamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = attempt == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, attempt));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    fs::rename(file, candidate, ec);
    if (!ec) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::Error(system_text(errno));
    }
    if (written == 0) return core::Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

}  // namespace

std::optional<fs::path> legacy_folder(const fs::path& servers_dir, std::string_view name) {
  std::string folder(name);
  std::replace(folder.begin(), folder.end(), ' ', '_');
  if (folder.empty() || folder == ".") return std::nullopt;
  const fs::path relative(folder);
  if (relative.has_root_path()) return std::nullopt;
  // A drive letter ("C:...") names another volume where the registry came from.
  if (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0])) != 0) {
    return std::nullopt;
  }
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  // Only "." components would leave the servers folder itself.
  if (relative.lexically_normal() == "." || relative.lexically_normal().empty()) return std::nullopt;
  return servers_dir / relative;
}

void settle_loaded_entries(const fs::path& servers_dir, Entries& entries) {
  for (auto& [key, server] : entries) {
    const fs::path id_folder = servers_dir / server.id.to_string();
    if (auto legacy = legacy_folder(servers_dir, server.config.name)) {
      if (!exists_following_links(id_folder) && exists_following_links(*legacy) &&
          id_folder.lexically_normal() != legacy->lexically_normal()) {
        std::error_code ignored;
        fs::rename(*legacy, id_folder, ignored);
      }
    }
    server.dir = id_folder;
    server.status = ServerStatus::offline;
    server.player_count = 0;
    server.online_players.clear();
    server.cpu_percent = 0.0F;
    server.ram_used_mb = 0;
  }
}

LoadOutcome load(const fs::path& servers_dir) {
  LoadOutcome outcome;
  const fs::path file = servers_dir / kFileName;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return outcome;  // missing, or not a file: nothing to protect

  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    outcome.reason = "the file could not be read";
  } else {
    auto parsed = codec::read<Entries>(text);
    if (parsed) {
      outcome.entries = std::move(parsed).value();
      settle_loaded_entries(servers_dir, outcome.entries);
      return outcome;
    }
    outcome.reason = parsed.error().message;
  }
  outcome.unreadable = true;
  outcome.set_aside = move_aside(file);
  return outcome;
}

core::Result<StagedFile> StagedFile::write(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path staged = folder / core::reserved::make(core::reserved::kind::kWrite);
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return core::Error(system_text(errno));
  StagedFile file(target, std::move(staged));
  core::Status written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = core::Error(system_text(errno));
  if (::close(fd) != 0 && written) written = core::Error(system_text(errno));
  if (!written) return written.error();  // the object removes what was staged
  return file;
}

StagedFile::StagedFile(fs::path target, fs::path staged) : target_(std::move(target)), staged_(std::move(staged)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), staged_(std::exchange(other.staged_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    staged_ = std::exchange(other.staged_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (staged_.empty()) return;
  std::error_code ignored;
  fs::remove(staged_, ignored);
  staged_.clear();
}

core::Status StagedFile::put_in_place() {
  if (staged_.empty()) return core::Error("nothing is staged");
  if (::rename(staged_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return core::Error(system_text(error));
  }
  staged_.clear();
  const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return core::success();
}

core::Status replace_file(const fs::path& target, std::string_view bytes,
                          const std::function<core::Status(const fs::path&)>& before_rename) {
  auto staged = StagedFile::write(target, bytes);
  if (!staged) return staged.error();
  if (before_rename) {
    if (auto held = before_rename(staged->path()); !held) return held;  // removed with the object
  }
  return staged->put_in_place();
}

}  // namespace hq::server::registry
