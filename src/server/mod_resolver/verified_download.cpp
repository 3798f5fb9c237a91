/*
 * Downloads one Modrinth version file into a content folder. It refuses a file with no digest,
 * creates the temporary file on a blocking thread, streams the download into that file's
 * descriptor while keeping the disk floors, and returns the unplaced pending file to the caller.
 */
#include "server/mod_resolver/verified_download.hpp"

#include "modrinth/verified_file.hpp"
#include "platform/name_rule.hpp"

#include <utility>

namespace hq::server::mod_resolver {

core::disk::FloorSentences download_floor_sentences(std::string_view filename) {
  const std::string shown = platform::shown_name(filename);
  return core::disk::FloorSentences{"not enough free disk space to download " + shown + " from Modrinth",
                                    "too few free file entries (inodes) left on the disk to download " + shown +
                                        " from Modrinth"};
}

core::Task<core::Result<PendingFile>> download_verified(const modrinth::ModrinthClient& client,
                                                        const ContentFolder& folder, modrinth::VersionFile file,
                                                        backup::WorkJournal& journal) {
  // With no digest to check against, the refusal comes from verify_download on empty bytes, so no
  // request is made.
  if (!modrinth::has_digest(file)) co_return modrinth::verify_download(file, {}).error();
  const core::disk::FloorSentences floors = download_floor_sentences(file.filename);
  auto create = [&folder, &floors, &journal] { return PendingFile::create(folder, floors, journal); };
  // Creating the temporary file is disk work, so it runs on a blocking thread rather than the
  // event loop.
  auto created = co_await core::spawn_blocking(create);
  if (!created) co_return std::move(created).error();
  PendingFile pending = std::move(created).value();
  // The same floors apply during streaming; on failure the pending file is returned nowhere and
  // goes with this frame.
  if (auto downloaded = co_await client.download_into(std::move(file), pending.fd(), floors); !downloaded) {
    co_return std::move(downloaded).error();
  }
  co_return std::move(pending);
}

}  // namespace hq::server::mod_resolver
