/*
 * Keeps the running server processes behind one reader-writer lock, with small leaf mutexes for
 * each server's latest run end and lifecycle record, and separate locks for the sampler and the
 * restart history. Lookups take the table for reading and answer straight from the map; beginning,
 * ending, checking, stopping and taking a run take it for writing. Every operation on one run
 * compares the stored run number with the caller's, so a task of an older run finds its run gone.
 * Starts go through `claim_start`, which decides under the lifecycle mutex while the table is held
 * for reading, and the claims' destructors take their marks back out of that record.
 */
#include "server/processes/process_table.hpp"

#include <algorithm>
#include <utility>

namespace hq::server {

void reset_after_run(ServerInstance& server) {
  if (server.status != ServerStatus::restarting) server.status = ServerStatus::offline;
  server.player_count = 0;
  server.online_players.clear();
  server.cpu_percent = 0.0F;
  server.ram_used_mb = 0;
  server.ping_ms.reset();
  server.upnp_external_address.reset();
  server.restart_recommended = false;
  server.restart_reason.reset();
}

core::Task<bool> ProcessTable::is_running(ServerId id) {
  auto guard = co_await lock_.read();
  co_return processes_.contains(id);
}

bool ProcessTable::is_running_now(ServerId id) {
  auto guard = lock_.try_read();
  return guard && processes_.contains(id);
}

core::Task<std::optional<std::uint64_t>> ProcessTable::run_of(ServerId id) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.run;
}

core::Task<std::optional<std::uint32_t>> ProcessTable::pid_of(ServerId id) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.pid;
}

core::Task<std::shared_ptr<ConsoleInput>> ProcessTable::console_input(ServerId id) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return nullptr;
  co_return found->second.stdin;
}

core::Task<std::optional<ConsoleSender>> ProcessTable::console(ServerId id) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.console_tx;
}

core::Task<std::optional<ConsoleReceiver>> ProcessTable::subscribe_console(ServerId id, std::size_t history) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.console_tx.subscribe_with_history(history);
}

// The number is taken before any lock, and the fresh `handled` lock is write-locked at once, so a
// stop or the next start reading it waits until whoever holds the run's `handling` lets it go.
core::Task<std::uint64_t> ProcessTable::begin_run(ServerId id, RunningServer running) {
  const std::uint64_t run = new_run_number();
  running.run = run;
  running.handled = std::make_shared<core::RwLock>();
  // `handling` is only set when `try_write` succeeds, which it does on a lock that nobody else can
  // see yet.
  if (auto held = running.handled->try_write()) running.handling = std::move(*held);  // a new lock: always free
  {
    // The scope ends the run-ends mutex before the await below, so this leaf mutex is never held
    // while suspended.
    const std::lock_guard ends(run_ends_mutex_);
    run_ends_.insert_or_assign(id, running.handled);
  }
  auto guard = co_await lock_.write();
  processes_.insert_or_assign(id, std::move(running));
  co_return run;
}

std::shared_ptr<core::RwLock> ProcessTable::last_run_end(ServerId id) {
  const std::lock_guard ends(run_ends_mutex_);
  const auto found = run_ends_.find(id);
  return found == run_ends_.end() ? nullptr : found->second;
}

core::Task<void> ProcessTable::attach_network_task(ServerId id, std::uint64_t run, core::TaskHandle task) {
  auto guard = co_await lock_.write();
  const auto found = processes_.find(id);
  // A task that arrives for a run already ended or replaced is aborted here rather than left
  // running without an owner.
  if (found == processes_.end() || found->second.run != run) {
    task.abort();
    co_return;
  }
  // Any earlier network task of the same run is aborted before it is replaced, so a run keeps one
  // at most.
  found->second.network_task.abort();
  found->second.network_task = std::move(task);
}

core::Task<std::optional<ProcessTable::StopRequest>> ProcessTable::request_stop(ServerId id) {
  auto guard = co_await lock_.write();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  // The flag is set under the write lock, so `claim_start`, which reads `stop_asked()` under the
  // read lock, sees it either before or after, never midway.
  found->second.stop_requested->store(true);
  co_return StopRequest{found->second.stdin, found->second.handled, found->second.run};
}

core::Task<ProcessTable::ExitCheck> ProcessTable::check_exit(ServerId id, std::uint64_t run) {
  auto guard = co_await lock_.write();
  const auto found = processes_.find(id);
  ExitCheck check;
  if (found == processes_.end() || found->second.run != run) co_return check;
  // An empty outer result means the query failed (unknown); an empty inner value means no exit yet
  // (running); otherwise the inner value is the exit status (ended).
  auto ended = found->second.child->try_wait();
  if (!ended) {
    check.state = ExitCheck::State::unknown;
  } else if (!ended->has_value()) {
    check.state = ExitCheck::State::running;
  } else {
    check.state = ExitCheck::State::ended;
    check.status = **ended;
  }
  co_return check;
}

core::Task<std::optional<RunningServer>> ProcessTable::end_run(ServerId id, std::uint64_t run) {
  auto guard = co_await lock_.write();
  const auto found = processes_.find(id);
  if (found == processes_.end() || found->second.run != run) co_return std::nullopt;
  // The run is moved out before the erase; its `handling` guard goes with it to the caller.
  std::optional<RunningServer> ended(std::move(found->second));
  processes_.erase(found);
  co_return ended;
}

core::Task<std::optional<ProcessTable::Taken>> ProcessTable::take_for_forced_end(ServerId id, std::uint64_t run) {
  auto guard = co_await lock_.write();
  const auto found = processes_.find(id);
  if (found == processes_.end() || found->second.run != run) co_return std::nullopt;
  // Extracting the node removes the entry while the write guard moves into `Taken`, so nobody sees
  // the table until the caller releases it.
  auto node = processes_.extract(found);
  co_return Taken(std::move(guard), std::move(node.mapped()));
}

core::Task<std::optional<ProcessTable::Held>> ProcessTable::hold_stopped(ServerId id) {
  auto guard = co_await lock_.read();
  // The read guard is kept only when there is no process; otherwise it is dropped on return.
  if (processes_.contains(id)) co_return std::nullopt;
  co_return Held(std::move(guard));
}

core::Task<std::optional<ProcessTable::Held>> ProcessTable::hold_run(ServerId id, std::uint64_t run) {
  auto guard = co_await lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end() || found->second.run != run) co_return std::nullopt;
  co_return Held(std::move(guard));
}

core::Task<std::size_t> ProcessTable::kill_all() {
  auto guard = co_await lock_.write();
  // The entries stay in the map, so the count returned is every process signalled, including any
  // that had already exited.
  for (auto& [id, running] : processes_) running.child->kill();
  co_return processes_.size();
}

core::Task<void> ProcessTable::StartFlight::ended() {
  // Waits on a read of `ended_`, which the start's claim holds for writing until it releases; the
  // read guard is dropped at once.
  auto ended = co_await ended_.read();
}

ProcessTable::StartClaim::StartClaim(ProcessTable& table, ServerId id, std::shared_ptr<StartFlight> flight,
                                     core::WriteGuard running)
    : table_(&table), id_(id), flight_(std::move(flight)), running_(std::move(running)) {}

// Clearing `other.table_` makes the moved-from claim's destructor release nothing.
ProcessTable::StartClaim::StartClaim(StartClaim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      id_(other.id_),
      flight_(std::move(other.flight_)),
      running_(std::move(other.running_)) {}

ProcessTable::StartClaim& ProcessTable::StartClaim::operator=(StartClaim&& other) noexcept {
  if (this != &other) {
    // The claim this object held is released first, so its start ends rather than leaking.
    release();
    table_ = std::exchange(other.table_, nullptr);
    id_ = other.id_;
    flight_ = std::move(other.flight_);
    running_ = std::move(other.running_);
  }
  return *this;
}

ProcessTable::StartClaim::~StartClaim() { release(); }

void ProcessTable::StartClaim::release() noexcept {
  if (table_ == nullptr) return;
  // The start leaves the lifecycle record before the lock is unlocked, so a waiter that resumes
  // finds no start under way.
  std::exchange(table_, nullptr)->end_start(id_, flight_.get());
  running_.unlock();  // whoever waits for this start's end goes on
}

ProcessTable::RestartClaim::RestartClaim(RestartClaim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(other.id_), mark_(other.mark_) {}

ProcessTable::RestartClaim::~RestartClaim() {
  // A moved-from claim has a null table and removes nothing.
  if (table_ != nullptr) table_->end_restart(id_, mark_.get());
}

bool ProcessTable::restart_under_way(const Lifecycle& lifecycle) noexcept {
  // A restart that a stop or a deletion cancelled starts nothing.
  return std::any_of(lifecycle.restarts.begin(), lifecycle.restarts.end(),
                     [](const auto& mark) { return mark->load() == Cancel::none; });
}

ProcessTable::Lifecycle& ProcessTable::lifecycle_locked(ServerId id) {
  // `operator[]` inserts an empty pointer for a new id; it is filled here so the returned
  // reference is always valid.
  auto& record = lifecycles_[id];
  if (!record) record = std::make_unique<Lifecycle>();
  return *record;
}

void ProcessTable::note_call(ServerId id) {
  const std::lock_guard lock(lifecycle_mutex_);
  lifecycle_locked(id).calls.fetch_add(1);
}

std::uint64_t ProcessTable::calls(ServerId id) {
  const std::lock_guard lock(lifecycle_mutex_);
  const auto found = lifecycles_.find(id);
  return found == lifecycles_.end() ? 0 : found->second->calls.load();
}

core::Task<ProcessTable::StartFound> ProcessTable::claim_start(ServerId id, StartRequest request) {
  StartFound found;
  // Held for reading: a run begins only under a claim, so no process comes
  // or goes unseen while the claim is decided.
  auto guard = co_await lock_.read();
  // The lifecycle mutex is taken inside the table's read lock, and no await follows it in this
  // function, so it is never held across a suspension.
  const std::lock_guard lock(lifecycle_mutex_);
  Lifecycle& lifecycle = lifecycle_locked(id);
  // Example: the exit watch saw 4 calls, then a stop from outside raised the count to 5; the
  // automatic restart is declined.
  if (request.calls_seen && lifecycle.calls.load() != *request.calls_seen) {
    found.state = StartFound::State::declined;
    co_return found;
  }
  if (const auto running = processes_.find(id); running != processes_.end()) {
    if (running->second.stop_asked()) {
      // A restart under way starts the server itself once this run ends.
      if (restart_under_way(lifecycle) && !request.restart) co_return found;
      found.state = StartFound::State::stopping;
      // The caller gets the run's `handled` lock to wait for the end of the stopping run.
      found.handled = running->second.handled;
    } else {
      found.state = StartFound::State::running;
      found.console = running->second.console_tx.subscribe();
    }
    co_return found;
  }
  // Another start, or a restart not cancelled and not this request's own, makes the answer `busy`
  // without a claim.
  if (lifecycle.start || (restart_under_way(lifecycle) && !request.restart)) co_return found;
  auto flight = std::make_shared<StartFlight>();
  // The claim holds this lock for writing, so `StartFlight::ended` waits until the claim is
  // released.
  auto running = flight->ended_.try_write();  // a new lock: always free
  lifecycle.start = flight;
  found.state = StartFound::State::claimed;
  found.claim.emplace(StartClaim(*this, id, std::move(flight), std::move(*running)));
  co_return found;
}

std::shared_ptr<ProcessTable::StartFlight> ProcessTable::cancel_start(ServerId id, Cancel why) {
  const std::lock_guard lock(lifecycle_mutex_);
  const auto found = lifecycles_.find(id);
  if (found == lifecycles_.end() || !found->second->start) return nullptr;
  auto none = Cancel::none;
  // Only a mark still at `none` changes, so the first reason stays: a stop, then a deletion,
  // leaves `stop`.
  found->second->start->cancel_.compare_exchange_strong(none, why);
  return found->second->start;
}

ProcessTable::RestartClaim ProcessTable::begin_restart(ServerId id) {
  auto mark = std::make_shared<std::atomic<Cancel>>(Cancel::none);
  const std::lock_guard lock(lifecycle_mutex_);
  lifecycle_locked(id).restarts.push_back(mark);
  return RestartClaim(*this, id, std::move(mark));
}

void ProcessTable::cancel_restarts(ServerId id, Cancel why) {
  const std::lock_guard lock(lifecycle_mutex_);
  const auto found = lifecycles_.find(id);
  if (found == lifecycles_.end()) return;
  for (const auto& mark : found->second->restarts) {
    auto none = Cancel::none;
    mark->compare_exchange_strong(none, why);
  }
}

void ProcessTable::end_start(ServerId id, const StartFlight* flight) noexcept {
  const std::lock_guard lock(lifecycle_mutex_);
  const auto found = lifecycles_.find(id);
  // Comparing the pointer keeps the release of an older claim from clearing a newer start of the
  // same server.
  if (found != lifecycles_.end() && found->second->start.get() == flight) found->second->start.reset();
}

void ProcessTable::end_restart(ServerId id, const std::atomic<Cancel>* mark) noexcept {
  const std::lock_guard lock(lifecycle_mutex_);
  const auto found = lifecycles_.find(id);
  if (found == lifecycles_.end()) return;
  // Only this claim's own mark is removed; the other restarts under way keep theirs.
  std::erase_if(found->second->restarts, [mark](const auto& held) { return held.get() == mark; });
}

core::Task<ProcessTable::Sampled> ProcessTable::sample() {
  Sampled sampled;
  sampled.table_ = co_await lock_.read();
  // An empty table returns without taking the sampler lock: no runs and 1 CPU.
  if (processes_.empty()) co_return sampled;
  // The sampler lock is taken after the table's, as the lock order requires, and both stay held in
  // `Sampled`.
  sampled.sampler_ = co_await sampler_lock_.write();
  std::vector<std::uint32_t> pids;
  pids.reserve(processes_.size());
  for (const auto& [id, running] : processes_) pids.push_back(running.pid);
  sampler_.refresh(pids);
  // Clamped to 1, so callers can divide by the CPU count even when the sampler reads none.
  sampled.cpus_ = std::max<std::size_t>(1, sampler_.cpu_count());
  sampled.runs_.reserve(processes_.size());
  for (const auto& [id, running] : processes_) {
    sampled.runs_.push_back(Sample{id, running.run, running.pid, sampler_.process(running.pid)});
  }
  co_return sampled;
}

core::Task<bool> ProcessTable::note_restart(ServerId id, const core::Clock& clock, std::chrono::seconds window,
                                            std::size_t most) {
  auto guard = co_await restarts_lock_.write();
  const auto now = clock.utc_now();
  auto& stamps = restart_history_[id];
  // Example: window 600 s, most 3, stamps 700, 300 and 100 s old: the first is dropped, two
  // remain, so this restart is recorded and true returned; a refused restart is not recorded.
  std::erase_if(stamps, [&](const core::Clock::UtcTime& stamp) { return now - stamp >= window; });
  if (stamps.size() >= most) co_return false;
  stamps.push_back(now);
  co_return true;
}

}  // namespace hq::server
