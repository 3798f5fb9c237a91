/*
 * Keeps the in-memory map of server records behind a read-write lock and writes registry.json
 * through an injected writer, one write at a time under writing_. Saves are counted: each ask
 * bumps saves_.asked, each write notes how many asks its map copy covers, and saves_.on_disk
 * records the highest count written, so a save whose ask is already on disk returns at once.
 * save_soon folds bursts of asks into one paced save started at least a second after the previous
 * write began. commit writes a changed copy first and only then applies the change to the live
 * map. It also hands out per-server change mutexes and work journals.
 */
#include "server/registry/server_registry.hpp"

#include "core/log.hpp"
#include "core/task_handle.hpp"

#include <algorithm>
#include <utility>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

// The least time between the starts of two writes that paced saves ask for.
constexpr std::chrono::seconds kPacedWriteGap{1};
constexpr std::string_view kFileKept = "registry.json was unreadable at start and is kept";

const log::Logger& logger() { return log::get(log::kServerManager); }

core::Error file_kept() {
  logger().error("registry.json not saved: the unreadable file it would replace is kept");
  return core::Error(std::string(kFileKept));
}

}  // namespace

ServerRegistry::ServerRegistry(core::Executor executor, std::shared_ptr<core::Clock> clock, fs::path servers_dir,
                               Writer write)
    : executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : core::default_clock()),
      servers_dir_(std::move(servers_dir)),
      write_(std::move(write)) {}

// While keep_file_ is true, commit and every save fail with kFileKept instead of overwriting the
// file.
core::Task<void> ServerRegistry::adopt(Map records, bool keep_file) {
  keep_file_ = keep_file;
  auto guard = co_await map_lock_.write();
  servers_ = std::move(records);
}

void ServerRegistry::set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

core::Task<std::optional<ServerInstance>> ServerRegistry::get(ServerId id) {
  auto guard = co_await map_lock_.read();
  const auto found = servers_.find(id);
  if (found == servers_.end()) co_return std::nullopt;
  co_return found->second;
}

core::Task<std::vector<ServerInstance>> ServerRegistry::list() {
  auto guard = co_await map_lock_.read();
  std::vector<ServerInstance> copies;
  copies.reserve(servers_.size());
  for (const auto& [id, server] : servers_) copies.push_back(server);
  co_return copies;
}

core::Task<bool> ServerRegistry::read(ServerId id, core::FunctionRef<void(const ServerInstance&)> look) {
  auto guard = co_await map_lock_.read();
  const auto found = servers_.find(id);
  if (found == servers_.end()) co_return false;
  look(found->second);
  co_return true;
}

core::Task<void> ServerRegistry::read_all(core::FunctionRef<void(const Map&)> look) {
  auto guard = co_await map_lock_.read();
  look(servers_);
}

// The change runs twice, first on a copy of the record and then on the live record, so it must
// give the same result both times; only the first run's error counts.
core::Task<core::Result<std::optional<ServerInstance>>> ServerRegistry::commit(ServerId id, Change change) {
  auto turn = co_await writing_.lock();
  if (keep_file_) co_return file_kept();
  // covered is taken before the copy, so every save asked for up to now is included in what this
  // write puts on disk.
  const std::uint64_t covered = begin_write();
  Map copy;
  {
    auto guard = co_await map_lock_.read();
    copy = servers_;
  }
  std::optional<ServerInstance> record;
  if (const auto found = copy.find(id); found != copy.end()) record = found->second;
  if (auto changed = change(record); !changed) co_return changed.error();
  if (record) {
    copy.insert_or_assign(id, std::move(*record));
  } else {
    copy.erase(id);
  }
  // When the write fails, the live map is left untouched.
  if (auto written = co_await write_copy(copy, covered); !written) co_return written.error();

  // On disk: now the live record takes the same change (the live writes
  // made since the copy stay), before the next write may copy the map.
  auto guard = co_await map_lock_.write();
  // The live record may differ from the copy through live-only updates made during the write, so
  // the change is applied to it again rather than replacing it with the copy.
  std::optional<ServerInstance> live;
  const auto found = servers_.find(id);
  if (found != servers_.end()) live = std::move(found->second);
  (void)change(live);
  if (live) {
    servers_.insert_or_assign(id, *live);
  } else if (found != servers_.end()) {
    servers_.erase(found);
  }
  // The live record after the change, or nullopt when the change removed it.
  co_return live;
}

core::Task<bool> ServerRegistry::update_live(ServerId id, core::FunctionRef<void(ServerInstance&)> change) {
  auto guard = co_await map_lock_.write();
  const auto found = servers_.find(id);
  if (found == servers_.end()) co_return false;
  change(found->second);
  co_return true;
}

core::Task<void> ServerRegistry::update_all_live(core::FunctionRef<void(Map&)> change) {
  auto guard = co_await map_lock_.write();
  change(servers_);
}

core::Task<void> ServerRegistry::put_live(ServerInstance server) {
  auto guard = co_await map_lock_.write();
  const ServerId id = server.id;
  servers_.insert_or_assign(id, std::move(server));
}

core::Task<void> ServerRegistry::drop_live(ServerId id) {
  auto guard = co_await map_lock_.write();
  servers_.erase(id);
}

std::uint64_t ServerRegistry::ask_save() {
  std::lock_guard lock(saves_mutex_);
  return ++saves_.asked;
}

std::uint64_t ServerRegistry::begin_write() {
  std::lock_guard lock(saves_mutex_);
  saves_.last_write = clock_->now();
  // Every save asked for so far followed its change: the copy taken next holds them all.
  return saves_.asked;
}

core::Task<core::Status> ServerRegistry::save() {
  // The ask is counted before waiting for the turn, so a write that begins while this one waits
  // can satisfy it.
  const std::uint64_t ask = ask_save();
  auto turn = co_await writing_.lock();
  co_return co_await write_turn_held(ask);
}

// Must be called with writing_ held. Example: ask 5 with on_disk already 6 returns success without
// writing.
core::Task<core::Status> ServerRegistry::write_turn_held(std::uint64_t ask) {
  if (keep_file_) co_return file_kept();
  {
    std::lock_guard lock(saves_mutex_);
    // A write that began after the ask has put its change on disk.
    if (saves_.on_disk >= ask) co_return core::success();
  }
  const std::uint64_t covered = begin_write();
  Map copy;
  {
    auto guard = co_await map_lock_.read();
    copy = servers_;
  }
  co_return co_await write_copy(copy, covered);
}

core::Task<core::Status> ServerRegistry::write_copy(const Map& copy, std::uint64_t covered) {
  const Writer& write = write_;
  auto work = [&write, &copy] { return write(copy); };
  const core::Status written = co_await core::spawn_blocking(work);
  if (!written) {
    logger().warn("registry.json could not be written", {{"error", written.error().message}});
    co_return core::Error("registry.json could not be written (" + written.error().message + ")");
  }
  std::lock_guard lock(saves_mutex_);
  // max keeps on_disk from going backwards.
  saves_.on_disk = std::max(saves_.on_disk, covered);
  co_return core::success();
}

// Only one paced save is pending at a time; asks made meanwhile only bump the counter and are
// picked up by that save.
void ServerRegistry::save_soon() {
  {
    std::lock_guard lock(saves_mutex_);
    ++saves_.asked;
    if (saves_.paced) return;  // the waiting save will take this change too
    saves_.paced = true;
  }
  // The task gets the raw pointer together with a weak owner, so it can stop once the owner is
  // gone.
  auto save = [self = this, owner = owner_] { return paced_save(self, owner); };
  core::spawn(executor_, save);
}

core::Clock::TimePoint ServerRegistry::next_paced_write() {
  std::lock_guard lock(saves_mutex_);
  // With no write yet, the earliest time point lets the first paced save run at once.
  if (!saves_.last_write) return core::Clock::TimePoint::min();
  return *saves_.last_write + kPacedWriteGap;
}

core::Task<void> ServerRegistry::paced_save(ServerRegistry* self, std::weak_ptr<const void> owner) {
  for (;;) {
    // `self` lives as long as its owner; it is touched only while the owner is held.
    auto held = owner.lock();
    if (!held) co_return;
    std::shared_ptr<core::Clock> clock = self->clock_;
    {
      std::lock_guard lock(self->saves_mutex_);
      if (self->saves_.on_disk >= self->saves_.asked) {
        self->saves_.paced = false;  // another write took it all meanwhile
        co_return;
      }
    }
    // Example: a write that began at 10.0 s and an ask at 10.3 s make this save sleep until 11.0
    // s, then check again.
    const auto due = self->next_paced_write();
    if (clock->now() < due) {
      held.reset();  // an owner going away does not wait for this save
      co_await clock->sleep_until(due);
      continue;
    }
    auto turn = co_await self->writing_.lock();
    // A write that began while this one waited for its turn sets the next time.
    if (clock->now() < self->next_paced_write()) continue;
    std::uint64_t ask = 0;
    {
      // From here on a change asks for a save of its own: this copy may miss it.
      std::lock_guard lock(self->saves_mutex_);
      // paced is cleared before the copy, so a change made from here spawns its own paced save.
      self->saves_.paced = false;
      ask = self->saves_.asked;
    }
    (void)co_await self->write_turn_held(ask);
    co_return;
  }
}

core::Task<core::MutexGuard> ServerRegistry::change_turn(ServerId id) {
  std::shared_ptr<core::Mutex> turn;
  {
    std::lock_guard lock(turns_mutex_);
    // One mutex per id, created on first use and never removed.
    auto& entry = change_turns_[id];
    if (!entry) entry = std::make_shared<core::Mutex>();
    turn = entry;  // kept in the table for the life of the registry, so it outlives the guard
  }
  co_return co_await turn->lock();
}

std::shared_ptr<backup::WorkJournal> ServerRegistry::journal(const ServerInstance& server) {
  std::lock_guard lock(journals_mutex_);
  // Created once per id from the first server passed in; later calls return the same journal
  // whatever server.dir holds.
  auto& journal = journals_[server.id];
  if (!journal) {
    journal = std::make_shared<backup::WorkJournal>(backup::journal_path(servers_dir_, server.id.to_string()), server.dir);
  }
  return journal;
}

std::shared_ptr<backup::WorkJournal> ServerRegistry::forget_journal(ServerId id) {
  std::lock_guard lock(journals_mutex_);
  const auto found = journals_.find(id);
  // nullptr when no journal was made for the id.
  if (found == journals_.end()) return nullptr;
  auto journal = std::move(found->second);
  journals_.erase(found);
  return journal;
}

core::Error change_not_saved(const core::Error& cause) { return core::wrap("the change was not saved", cause); }

std::string save_failure_text(const core::Error& error) {
  constexpr std::string_view kPrefix = "registry.json could not be written (";
  const std::string& text = error.message;
  // Recovers the cause from write_copy's message, so "registry.json could not be written (disk
  // full)" gives "disk full"; other texts pass through unchanged.
  if (text.starts_with(kPrefix) && text.ends_with(')')) return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  return text;
}

}  // namespace hq::server
