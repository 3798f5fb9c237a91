/*
 * Runs one backup of a server and keeps track of who is reading each server's world. run_backup
 * asks the game to save and hold its world (hold_world subscribes to the console, sends the
 * edition's commands and waits in wait_for for the game's reply), builds the archive unless the
 * run's reading was cancelled, lets the game save again, ends the reading, then applies the
 * retention cap and publishes the completion event. WorldReaders keeps, per server id and under
 * one mutex, the live Shared readings and a count of stops under way. begin refuses while a stop
 * is counted, and hold_for_stop takes a snapshot of the readings so the stop can cancel them and
 * await Shared::ended. Each Shared holds the write side of its own RwLock from construction until
 * Reading::end unlocks it, so ended() resumes only after the reading is over.
 */
#include "server/backup/backup_run.hpp"

#include "core/log.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/zip_writer.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace hq::server::backup {

namespace {

using namespace std::chrono;

// Takes the line by value and folds only the line to lower case, so `phrase` must already be lower
// case. For example, "Files are now ready to be copied" matches "files are now ready to be
// copied".
bool contains_lower(std::string line, std::string_view phrase) {
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return line.find(phrase) != std::string::npos;
}

// Whether the game itself says `phrase` (any case): the message after the
// log line's first "]: " (its time, thread and level), or the whole line, is
// the phrase. A player's chat line holding the same words is not the game's
// answer ("<Steve> Saved the game").
bool game_says(std::string line, std::string_view phrase) {
  // For "[12:00:00] [Server thread/INFO]: Saved the game" the message is "Saved the game". A chat
  // line leaves "<Steve> Saved the game", whose length differs from the phrase, so it does not
  // match.
  const auto begin = line.find("]: ");
  std::string message = begin == std::string::npos ? std::move(line) : line.substr(begin + 3);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  // The size check first turns the substring search into an exact, case-insensitive equality.
  // Trailing whitespace such as "\r" has already been trimmed.
  return message.size() == phrase.size() && contains_lower(std::move(message), phrase);
}

using LineTest = bool (*)(std::string line, std::string_view phrase);

// Reads lines until one says `phrase` by `says`, the deadline passes, or the
// console closes or falls behind. Every `nudge` it sends `repeat` again, when
// one is given (Bedrock answers "save query" only once the save is done).
core::Task<void> wait_for(ConsoleCommands& console, ConsoleSubscription& lines, LineTest says, std::string_view phrase,
                          milliseconds wait, std::string_view repeat = {}) {
  const auto deadline = steady_clock::now() + wait;
  constexpr milliseconds kNudge{1000};
  // The first nudge waits one period, because hold_world has already sent the command once.
  auto next_nudge = steady_clock::now() + kNudge;
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) co_return;
    auto until = deadline;
    if (!repeat.empty()) {
      if (now >= next_nudge) {
        (void)co_await console.send_command(std::string(repeat));
        next_nudge = now + kNudge;
      }
      // The read waits no longer than the next nudge, so a silent console still gets the command
      // again each second.
      until = std::min(until, next_nudge);
    }
    // Rounding up keeps a remaining 0.4 ms from becoming a zero wait that would spin the loop.
    const auto read = co_await lines.next_line(ceil<milliseconds>(until - now));
    switch (read.outcome) {
      case ConsoleRead::Outcome::line:
        if (says(read.text, phrase)) co_return;
        break;
      case ConsoleRead::Outcome::timed_out:
        break;
      // The function returns void, so a closed or lagging console, or a timeout, looks the same to
      // the caller as a confirmed save. The run goes on either way.
      case ConsoleRead::Outcome::closed:
      case ConsoleRead::Outcome::lagged:
        co_return;
    }
  }
}

}  // namespace

// Takes the write side of the new lock at once and keeps it in reading_. Any ended() call then
// blocks until end() unlocks it.
WorldReaders::Shared::Shared(Kind kind) : kind_(kind) {
  if (auto held = ended_.try_write()) reading_ = std::move(*held);  // a new lock: always free
}

core::Task<void> WorldReaders::Shared::ended() {
  // The read lock is granted only once reading_ has been unlocked; the guard is dropped as soon as
  // it is taken.
  auto ended = co_await ended_.read();
}

// The source's readers_ becomes null, so its destructor's end() does nothing.
WorldReaders::Reading::Reading(Reading&& other) noexcept
    : readers_(std::exchange(other.readers_, nullptr)),
      key_(std::move(other.key_)),
      shared_(std::move(other.shared_)),
      made_(other.made_) {}

WorldReaders::Reading& WorldReaders::Reading::operator=(Reading&& other) noexcept {
  if (this != &other) {
    // Ends the reading this object already holds, so its registry entry and its lock do not
    // outlive it.
    end();
    readers_ = std::exchange(other.readers_, nullptr);
    key_ = std::move(other.key_);
    shared_ = std::move(other.shared_);
    made_ = other.made_;
  }
  return *this;
}

std::function<bool()> WorldReaders::Reading::cancel_check() const {
  // Copies the shared_ptr, so the check stays valid after this Reading is moved or ended.
  return [shared = shared_] { return shared->cancelled(); };
}

void WorldReaders::Reading::end() noexcept {
  if (readers_ == nullptr) return;
  // The drop is logged only for a scheduled backup cancelled before made(). A world export, or a
  // backup whose archive was made, ends silently.
  if (!made_ && shared_->kind() == Kind::scheduled_backup && shared_->cancelled()) {
    try {
      hq::log::get(hq::log::kServerManager)
          .info("the scheduled backup was dropped: the server was stopped while it read the world; the on-stop "
                "backup takes its place",
                {{"id", key_}});
    } catch (...) {
      // A line that cannot be written ends nothing.
    }
  }
  // Nulling readers_ first makes a second end() (the destructor after an explicit end) return at
  // the top. The reading leaves the registry before its lock is released, so a stop resumed by
  // ended() no longer finds it.
  std::exchange(readers_, nullptr)->end_reading(key_, shared_.get());
  shared_->reading_.unlock();  // the stops waiting for it go on
}

WorldReaders::StopHold::StopHold(StopHold&& other) noexcept
    : readers_(std::exchange(other.readers_, nullptr)),
      key_(std::move(other.key_)),
      readings_(std::move(other.readings_)) {}

void WorldReaders::StopHold::release() noexcept {
  // Nulling readers_ makes release idempotent; the destructor calls it again.
  if (readers_ != nullptr) std::exchange(readers_, nullptr)->end_stop(key_);
}

std::optional<WorldReaders::Reading> WorldReaders::begin(const std::string& key, Kind kind) {
  const std::lock_guard lock(mutex_);
  Server& server = servers_[key];
  // A counted stop refuses new readings. The entry operator[] just made keeps its stop count, so
  // it stays in the map.
  if (server.stops > 0) {
    forget_if_idle(servers_.find(key));
    return std::nullopt;
  }
  auto shared = std::make_shared<Shared>(kind);
  // The registry and the Reading share the Shared object, so a stop's snapshot keeps it alive
  // after the reading ends.
  server.readings.push_back(shared);
  return Reading(*this, key, std::move(shared));
}

WorldReaders::StopHold WorldReaders::hold_for_stop(const std::string& key) {
  const std::lock_guard lock(mutex_);
  Server& server = servers_[key];
  // Each stop adds one and its StopHold's release takes one away. Overlapping stops therefore keep
  // readings refused until the last one goes. The snapshot cannot miss a later reading, because
  // begin refuses while the count is above zero.
  ++server.stops;
  return StopHold(*this, key, server.readings);
}

bool WorldReaders::reading(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = servers_.find(key);
  return found != servers_.end() && !found->second.readings.empty();
}

void WorldReaders::cancel(const std::string& key, Kind kind) {
  const std::lock_guard lock(mutex_);
  const auto found = servers_.find(key);
  if (found == servers_.end()) return;
  // Only sets flags. Readings leave the registry themselves when they end.
  for (const auto& shared : found->second.readings) {
    if (shared->kind() == kind) shared->cancel();
  }
}

void WorldReaders::end_reading(const std::string& key, const Shared* shared) noexcept {
  const std::lock_guard lock(mutex_);
  const auto found = servers_.find(key);
  if (found == servers_.end()) return;
  // Removes the reading by pointer identity.
  std::erase_if(found->second.readings, [shared](const auto& reading) { return reading.get() == shared; });
  forget_if_idle(found);
}

void WorldReaders::end_stop(const std::string& key) noexcept {
  const std::lock_guard lock(mutex_);
  const auto found = servers_.find(key);
  if (found == servers_.end()) return;
  --found->second.stops;
  forget_if_idle(found);
}

void WorldReaders::forget_if_idle(std::map<std::string, Server>::iterator at) noexcept {
  // Erasing idle entries stops the map from growing with every server that was ever read.
  if (at != servers_.end() && at->second.readings.empty() && at->second.stops == 0) servers_.erase(at);
}

core::Task<void> hold_world(const BackupTarget& target, ConsoleCommands& console, milliseconds wait) {
  // Subscribe first, so that a save finished before the first read is seen.
  auto lines = console.subscribe_console();
  // Bedrock: "save query" is sent again each second until its reply appears anywhere in a line
  // (contains_lower, not game_says). Without a subscription the commands are still sent, but
  // nothing is waited for.
  if (target.edition == BackupEdition::bedrock) {
    (void)co_await console.send_command("save hold");
    (void)co_await console.send_command("save query");
    if (lines) co_await wait_for(console, *lines, contains_lower, "files are now ready to be copied", wait, "save query");
  } else {
    (void)co_await console.send_command("save-off");
    (void)co_await console.send_command("save-all flush");
    // Java: only the game's own exact message counts, so a player's chat cannot end the wait
    // early.
    if (lines) co_await wait_for(console, *lines, game_says, "saved the game", wait);
  }
}

core::Task<void> release_world(const BackupTarget& target, ConsoleCommands& console) {
  (void)co_await console.send_command(target.edition == BackupEdition::bedrock ? "save resume" : "save-on");
}

std::string backup_completed_event(const std::string& server_id, const CreatedArchive& archive) {
  // boost::json::object keeps keys in insertion order, so the alphabetical order the event
  // promises rests on the order of these assignments.
  boost::json::object event;
  event["filename"] = archive.entry.filename;
  event["files_changed"] = archive.files_changed;
  event["kind"] = to_string(archive.entry.kind);
  event["server_id"] = server_id;
  event["type"] = "backup_completed";
  return boost::json::serialize(event);
}

core::Task<core::Result<std::optional<CreatedArchive>>> run_backup(const BackupTarget& target,
                                                                   const BackupRunContext& context,
                                                                   const ServerLock& lock) {
  // Disabled backups return no archive without touching the console.
  if (!target.backup_enabled) co_return std::optional<CreatedArchive>{};

  // Without a reading, `cancelled` stays empty and the archive is always attempted.
  std::function<bool()> cancelled;
  if (context.reading != nullptr) cancelled = context.reading->cancel_check();
  if (context.console != nullptr) co_await hold_world(target, *context.console, context.save_wait);
  // A run cancelled while the game saved reads nothing.
  core::Result<std::optional<CreatedArchive>> created = core::Error{std::string(kArchiveCancelled)};
  if (!cancelled || !cancelled()) created = co_await create_backup_archive(target, false, lock, cancelled);
  // made() is also called when creation succeeded with nothing to archive, so a later cancel logs
  // no drop.
  if (created && context.reading != nullptr) context.reading->made();
  // The world is released before the reading ends, and even when creation failed, so the game
  // never stays held. The reading lasts until the release has been sent.
  if (context.console != nullptr) co_await release_world(target, *context.console);
  if (context.reading != nullptr) context.reading->end();
  // Errors and runs that made nothing skip both the cap and the event.
  if (!created || !created->has_value()) co_return created;

  CreatedArchive archive = std::move(**created);
  auto consolidated = co_await enforce_backup_cap(target, lock);
  // A failed cap is logged at debug level only; the run still reports its archive.
  if (!consolidated) {
    hq::log::get(hq::log::kServerManager)
        .debug("backup cap enforcement skipped", {{"err", consolidated.error().message}});
  } else if (consolidated->has_value()) {
    // After a consolidation, the entry names the new base, because the run's own archive may have
    // been deleted into it. files_changed still counts this run's changes.
    archive.entry = std::move(**consolidated);
  }
  if (context.publish_event) context.publish_event(backup_completed_event(context.server_id, archive));
  co_return std::optional<CreatedArchive>{std::move(archive)};
}

}  // namespace hq::server::backup
