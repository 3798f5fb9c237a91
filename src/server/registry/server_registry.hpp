#pragma once
// The registry of servers: each server's record (server id to
// ServerInstance) as the program sees it and as registry.json keeps it, and
// the two ways a record changes.
//
// - A commit (`commit`) is a change that must be on disk before anyone sees
//   it: a settings change, a LAN switch, a creation, a deletion. Within the
//   write turn the live map is copied, the change is applied to that
//   server's record in the copy and the copy is written to registry.json;
//   only once it is on disk is the same change applied to the live record,
//   still within the turn. A commit whose write fails was never seen: the
//   copy is dropped and nothing is put back, because nothing changed.
// - A live write (`update_live`) is what the running program learns and
//   shows at once: status, players, resource use, join requests, restart
//   advice, the Java version a start found. It reaches registry.json with
//   the next write of any kind; `save_soon` asks for such a write within
//   about a second, `save` waits for one. The live map therefore holds only
//   committed changes and live writes.
//
// Every write (a save's or a commit's) copies the whole live map when it
// begins, so a write holds every save asked before it began and never puts
// back an older copy than the one before it.
//
// Changes of one server that must not interleave (a settings change and its
// server.properties rewrite, a LAN switch) run one at a time in that
// server's change turn (`change_turn`). Lock order: a server's change turn,
// then server.properties' turn (properties_file.hpp), then the write turn,
// then the map's lock; the map's lock is held only while records are read
// or changed in memory, never across an await of anything else.
//
// The registry also keeps each server's journal of unfinished work.

#include "core/clock.hpp"
#include "core/function_ref.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "server/backup/work_journal.hpp"
#include "server/model/server_instance.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hq::server {

class ServerRegistry {
 public:
  using Map = std::unordered_map<ServerId, ServerInstance>;
  // Writes the whole map to registry.json, blocking (it runs on the blocking
  // pool); a failure names the system's cause.
  using Writer = std::function<core::Status(const Map&)>;
  // A commit's change of one server's record: given the record (none when
  // the id is not registered; a creation sets it, a deletion resets it), it
  // changes it or refuses with a sentence. It is called twice, on the copy
  // that is written and then on the live record, and must make the same
  // change both times: it sets values decided before the commit.
  using Change = core::FunctionRef<core::Status(std::optional<ServerInstance>&)>;

  ServerRegistry(core::Executor executor, std::shared_ptr<core::Clock> clock, std::filesystem::path servers_dir,
                 Writer write);
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // The records read at start-up, as registry.json holds them. With
  // `keep_file` (an unreadable registry.json that could not be moved aside)
  // no write replaces the file: saves and commits are refused.
  core::Task<void> adopt(Map records, bool keep_file);
  // The object whose life a paced save holds while it writes (the manager
  // that owns this registry, and with it the servers folder's lock); a paced
  // save whose owner has gone is dropped. Set once, right after the owner is
  // made; until then no paced save runs.
  void set_owner(std::weak_ptr<const void> owner);

  // --- reads: copies, or a look under the map's read lock ------------------
  core::Task<std::optional<ServerInstance>> get(ServerId id);
  core::Task<std::vector<ServerInstance>> list();
  // Calls `look` with the server's live record; false when it is not registered.
  core::Task<bool> read(ServerId id, core::FunctionRef<void(const ServerInstance&)> look);
  core::Task<void> read_all(core::FunctionRef<void(const Map&)> look);

  // --- commits -------------------------------------------------------------
  // Applies `change` as described above. The record as it was published
  // (none once it is deleted), or the change's own refusal, or, when the
  // write fails, "registry.json could not be written (...)" (or "registry.json
  // was unreadable at start and is kept"), logged.
  core::Task<core::Result<std::optional<ServerInstance>>> commit(ServerId id, Change change);

  // --- live writes ---------------------------------------------------------
  // Changes the server's live record under the map's write lock; false when
  // it is not registered. Nothing is written to disk.
  core::Task<bool> update_live(ServerId id, core::FunctionRef<void(ServerInstance&)> change);
  // The same for every record at once (the status poller's pass).
  core::Task<void> update_all_live(core::FunctionRef<void(Map&)> change);
  // Puts a record into the live map, replacing one of its id (tests).
  core::Task<void> put_live(ServerInstance server);
  // Takes a record out of the live map (a deletion whose commit failed
  // after the server's folder was moved aside: the server is gone, while
  // registry.json still lists it until the next start finishes the deletion).
  core::Task<void> drop_live(ServerId id);

  // Writes the live map to registry.json and returns once a write that holds
  // every change made before the call is on disk (another write counts when
  // it began after the call). A failure is logged and names its cause as
  // commit does.
  core::Task<core::Status> save();
  // Asks for that write without waiting for it: while changes keep coming,
  // at most one such write begins per second, and each change is on disk
  // within about a second.
  void save_soon();

  // The turn of the server's changes that must not interleave; held by
  // whoever holds the guard.
  core::Task<core::MutexGuard> change_turn(ServerId id);

  // The journal of the server's unfinished work, kept in the servers folder;
  // made on first use (see work_journal.hpp).
  std::shared_ptr<backup::WorkJournal> journal(const ServerInstance& server);
  // Forgets the server's journal object (the server is deleted); the one
  // there was, if any, so that its file can be removed.
  std::shared_ptr<backup::WorkJournal> forget_journal(ServerId id);

 private:
  // One save's write, by the holder of `writing_`: none when the saves up
  // to `ask` are on disk already, else the live map as it is now.
  core::Task<core::Status> write_turn_held(std::uint64_t ask);
  // Writes `copy`, which holds every save asked up to `covered`, by the
  // holder of `writing_`; the refusal of a kept file, or the failure's sentence.
  core::Task<core::Status> write_copy(const Map& copy, std::uint64_t covered);
  // A new save asked for; its number.
  std::uint64_t ask_save();
  // The number of the latest save asked, and when this write began.
  std::uint64_t begin_write();
  core::Clock::TimePoint next_paced_write();
  static core::Task<void> paced_save(ServerRegistry* self, std::weak_ptr<const void> owner);

  core::Executor executor_;
  std::shared_ptr<core::Clock> clock_;
  std::filesystem::path servers_dir_;
  Writer write_;
  std::weak_ptr<const void> owner_;

  core::RwLock map_lock_;
  Map servers_;

  // Set when an unreadable registry could not be moved aside: writes would
  // overwrite it, so they are refused.
  std::atomic<bool> keep_file_{false};
  // Writes of registry.json, one at a time (the write turn).
  core::Mutex writing_;
  std::mutex saves_mutex_;
  struct Saves {
    std::uint64_t asked = 0;    // saves asked for so far, numbered from 1 (commits count)
    std::uint64_t on_disk = 0;  // every save asked for up to this one is on disk
    std::optional<core::Clock::TimePoint> last_write;  // when the latest write began
    bool paced = false;  // a paced save waits and has not taken its copy yet
  } saves_;

  std::mutex turns_mutex_;
  std::unordered_map<ServerId, std::shared_ptr<core::Mutex>> change_turns_;

  std::mutex journals_mutex_;
  std::unordered_map<ServerId, std::shared_ptr<backup::WorkJournal>> journals_;
};

// The refusal of a change that registry.json could not keep: "the change was
// not saved: " followed by the cause save_registry gave.
core::Error change_not_saved(const core::Error& cause);
// The cause inside save_registry's "registry.json could not be written (...)".
std::string save_failure_text(const core::Error& error);

}  // namespace hq::server
