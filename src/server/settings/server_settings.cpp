#include "server/settings/server_settings.hpp"

#include "core/log.hpp"
#include "discord/webhook_address.hpp"
#include "platform/utf8.hpp"
#include "server/backup/file_io.hpp"
#include "server/limits/launch_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace hq::server {
namespace fs = std::filesystem;
namespace {

const log::Logger& settings_log() { return log::get(log::kServerManager); }

constexpr std::string_view kRestartReason = "RAM, CPU limit, or view/simulation distance changed.";
constexpr std::string_view kReplacedRestartReason = "A server.properties change needs a restart to take effect.";
constexpr std::string_view kBedrockHasNoLanMode =
    "Bedrock Dedicated Server has no LAN-only mode — it always listens on every interface";

bool is_bedrock(Edition edition) noexcept { return edition == Edition::bedrock; }

// The file keys of the allow list; Java with Geyser takes the Java forms.
std::string_view allow_list_key(Edition edition) noexcept { return is_bedrock(edition) ? "allow-list" : "white-list"; }
constexpr std::string_view kServerIpKey = "server-ip";
std::string_view simulation_key(Edition edition) noexcept {
  return is_bedrock(edition) ? "tick-distance" : "simulation-distance";
}

std::string_view trim(std::string_view text) noexcept { return platform::trim_unicode_space(text); }

std::optional<std::uint8_t> stored_cpu_limit(std::uint8_t given) noexcept {
  if (given == 0) return std::nullopt;
  return std::min<std::uint8_t>(given, 100);
}

struct Line {
  std::string key;
  std::string text;
};

// One setting a patch may change: where the patch gives it and the record
// keeps it, the stored form of a given value (for the distances the number
// the edition's server reads, which the file gets too), a refusal of values that would
// reach a console command or server.properties unchecked (or that the server
// could never start with), whether a change of it on a running server
// advises a restart, and for a setting server.properties holds its line
// (the distances bounded to what the edition reads; none where the file
// keeps its own), its key, and the value the record takes from the text the
// game reads for that key (none for a form the record cannot take).
template <class Given, class Stored>
struct Field {
  std::optional<Given> ServerConfigPatch::*given;
  Stored ServerConfig::*stored;
  Stored (*store)(const Given&, Edition) = nullptr;
  core::Status (*check)(const ServerInstance&, const Given&) = nullptr;
  bool advises_restart = false;
  std::optional<Line> (*line)(const ServerConfig&) = nullptr;
  std::string_view (*key)(Edition) = nullptr;
  std::optional<Given> (*read)(std::string_view, Edition) = nullptr;
};

template <class T>
T as_given(const T& value, Edition) {
  return value;
}

std::uint8_t view_read(const std::uint8_t& given, Edition edition) {
  return properties::view_distance_read(edition, given);
}

std::uint8_t simulation_read(const std::uint8_t& given, Edition edition) {
  return properties::simulation_distance_read(edition, given);
}

core::Status check_ram(const ServerInstance& server, const std::uint32_t& ram_mb) {
  if (is_bedrock(server.config.edition)) return core::success();
  // The start's own check, so both refuse with the same sentence.
  if (auto command = launch::java_command("java", server.dir, ram_mb); !command) return command.error();
  return core::success();
}

core::Status check_webhook(const ServerInstance&, const std::string& address) {
  if (trim(address).empty()) return core::success();
  return discord::check_webhook_address(address);
}

core::Status check_difficulty(const ServerInstance&, const std::string& difficulty) {
  if (!properties::is_difficulty(difficulty)) return core::Error(std::string(properties::kUnknownDifficulty));
  return core::success();
}

std::string_view view_key(Edition) noexcept { return "view-distance"; }
std::string_view difficulty_key(Edition) noexcept { return "difficulty"; }

Line line_of(std::string_view key, const auto& value) {
  return Line{std::string(key), fmt::format("{}={}", key, value)};
}

// Bounded again: a record of an earlier version may hold any number.
std::optional<Line> view_line(const ServerConfig& config) {
  const unsigned view = properties::view_distance_read(config.edition, config.view_distance);
  return line_of(view_key(config.edition), view);
}

std::optional<Line> simulation_line(const ServerConfig& config) {
  const unsigned simulation = properties::simulation_distance_read(config.edition, config.simulation_distance);
  return line_of(simulation_key(config.edition), simulation);
}

// A stored difficulty that is none of the four (kept from before creation
// checked it) is not written: the file keeps its own line.
std::optional<Line> difficulty_line(const ServerConfig& config) {
  if (!properties::is_difficulty(config.difficulty)) return std::nullopt;
  return line_of(difficulty_key(config.edition), config.difficulty);
}

std::optional<Line> allow_list_line(const ServerConfig& config) {
  return line_of(allow_list_key(config.edition), config.private_mode ? "true" : "false");
}

// A number as the game reads one (Integer.parseInt: a sign and decimal
// digits, nothing else), when the record's eight bits hold it.
std::optional<std::uint8_t> read_number(std::string_view text, Edition) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 255) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

// A difficulty by its name, or on Java by its number as files of the
// game's older versions hold it (0 peaceful to 3 hard).
std::optional<std::string> read_difficulty(std::string_view text, Edition edition) {
  if (properties::is_difficulty(text)) return std::string(text);
  if (is_bedrock(edition) || text.size() != 1 || text[0] < '0' || text[0] > '3') return std::nullopt;
  return std::string(properties::kDifficulties[static_cast<std::size_t>(text[0] - '0')]);
}

// "true" or "false" in any case, as the game reads a switch; any other text
// the game reads as false without the file saying so.
std::optional<bool> read_switch(std::string_view text, Edition) {
  const auto is = [text](std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is("true")) return true;
  if (is("false")) return false;
  return std::nullopt;
}

// LAN mode as server-ip says it: open when empty, closed on the loopback
// address; any other address is no LAN mode the record knows.
std::optional<bool> read_lan_open(std::string_view text) {
  if (text.empty()) return true;
  if (text == "127.0.0.1") return false;
  return std::nullopt;
}

using P = ServerConfigPatch;
using C = ServerConfig;

// The settings a patch may change, in the record's order.
const auto kFields = std::make_tuple(
    Field<std::uint32_t, std::uint32_t>{&P::ram_mb, &C::ram_mb, as_given, check_ram, true},
    Field<std::uint8_t, std::uint8_t>{&P::view_distance, &C::view_distance, view_read, nullptr, true, view_line,
                                      view_key, read_number},
    Field<std::uint8_t, std::uint8_t>{&P::simulation_distance, &C::simulation_distance, simulation_read, nullptr, true,
                                      simulation_line, simulation_key, read_number},
    Field<std::uint8_t, std::optional<std::uint8_t>>{
        &P::cpu_limit_percent, &C::cpu_limit_percent,
        [](const std::uint8_t& given, Edition) { return stored_cpu_limit(given); }, nullptr, true},
    Field<std::string, std::optional<std::string>>{
        &P::discord_webhook_url, &C::discord_webhook_url,
        [](const std::string& given, Edition) {
          return trim(given).empty() ? std::optional<std::string>() : std::optional<std::string>(given);
        },
        check_webhook},
    Field<bool, bool>{&P::discord_player_count_updates, &C::discord_player_count_updates, as_given},
    Field<bool, bool>{&P::backup_enabled, &C::backup_enabled, as_given},
    Field<std::uint64_t, std::uint64_t>{
        &P::backup_interval_secs, &C::backup_interval_secs,
        [](const std::uint64_t& given, Edition) { return std::max<std::uint64_t>(given, 30); }},
    Field<std::uint32_t, std::uint32_t>{
        &P::max_backups, &C::max_backups,
        [](const std::uint32_t& given, Edition) { return std::clamp<std::uint32_t>(given, 1, 20); }},
    Field<bool, bool>{&P::crash_diagnostics_enabled, &C::crash_diagnostics_enabled, as_given},
    Field<bool, bool>{&P::auto_restart_on_crash, &C::auto_restart_on_crash, as_given},
    Field<bool, bool>{&P::lan_broadcast_enabled, &C::lan_broadcast_enabled, as_given},
    Field<std::string, std::string>{&P::difficulty, &C::difficulty, as_given, check_difficulty, false, difficulty_line,
                                    difficulty_key, read_difficulty},
    Field<bool, bool>{&P::private_mode, &C::private_mode, as_given, nullptr, false, allow_list_line, allow_list_key,
                      read_switch},
    Field<bool, bool>{&P::force_relay, &C::force_relay, as_given});

template <class Visit>
void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, kFields);
}

core::Status check_patch(const ServerInstance& server, const ServerConfigPatch& patch) {
  core::Status refused = core::success();
  for_each_field([&](const auto& field) {
    if (refused && field.check && patch.*field.given) refused = field.check(server, *(patch.*field.given));
  });
  return refused;
}

// What a server's status says of its process: the one place the settings
// look at it. A process that is starting or running may have read
// server.properties already; one that is stopping may still take a console
// command, and the game writes the whole file back from what it read at its
// start whenever a command changes one of its settings ("whitelist on").
bool may_have_read_the_file(ServerStatus status) noexcept {
  return status == ServerStatus::starting || status == ServerStatus::online || status == ServerStatus::restarting;
}
bool may_write_the_file(ServerStatus status) noexcept {
  return may_have_read_the_file(status) || status == ServerStatus::stopping;
}

// Only a server whose game may have read its start-time settings already
// needs telling that they changed.
bool needs_restart(const ServerInstance& server, const ServerConfigPatch& patch) {
  if (!may_have_read_the_file(server.status)) return false;
  bool advised = false;
  for_each_field([&](const auto& field) {
    if (field.advises_restart && patch.*field.given) {
      advised = advised || field.store(*(patch.*field.given), server.config.edition) != server.config.*field.stored;
    }
  });
  return advised;
}

// Whether the patch gives a setting that server.properties holds: any of
// them rewrites all of the file's settings keys.
bool rewrites_properties(const ServerConfigPatch& patch) {
  bool rewrites = false;
  for_each_field([&](const auto& field) { rewrites = rewrites || (field.line && (patch.*field.given).has_value()); });
  return rewrites;
}

struct PatchFacts {
  bool lan_changed = false;
  bool difficulty_given = false;
  bool private_given = false;
};

PatchFacts facts_of(const ServerInstance& server, const ServerConfigPatch& patch) {
  PatchFacts facts;
  facts.lan_changed = patch.lan_broadcast_enabled && *patch.lan_broadcast_enabled != server.config.lan_broadcast_enabled;
  facts.difficulty_given = patch.difficulty.has_value();
  facts.private_given = patch.private_mode.has_value();
  return facts;
}

// The patch's stored values, the restart advice when it was decided, and the
// players waiting that private mode off turns away for good.
void set_patch(ServerInstance& server, const ServerConfigPatch& patch, bool advise) {
  if (advise) {
    server.restart_recommended = true;
    server.restart_reason = std::string(kRestartReason);
  }
  for_each_field([&](const auto& field) {
    if (patch.*field.given) server.config.*field.stored = field.store(*(patch.*field.given), server.config.edition);
  });
  if (patch.private_mode && !*patch.private_mode) server.pending_join_requests.clear();
}

// The values of `before` for what set_patch set: a committed change whose
// server.properties rewrite failed is taken back by committing these. The
// players waiting are those of before, then any who asked since.
void set_previous(ServerInstance& server, const ServerInstance& before, const ServerConfigPatch& patch, bool advised) {
  for_each_field([&](const auto& field) {
    if (patch.*field.given) server.config.*field.stored = before.config.*field.stored;
  });
  if (patch.private_mode) {
    std::vector<std::string> waiting = before.pending_join_requests;
    for (const auto& name : server.pending_join_requests) {
      if (std::find(waiting.begin(), waiting.end(), name) == waiting.end()) waiting.push_back(name);
    }
    server.pending_join_requests = std::move(waiting);
  }
  if (advised) {
    server.restart_recommended = before.restart_recommended;
    server.restart_reason = before.restart_reason;
  }
}

core::Error not_put_back(const core::Error& written, const core::Error& saved) {
  return core::Error(fmt::format("the change was not saved: {} and registry.json could not be put back ({}); until it "
                                 "can, the next start of Hollowquill applies the change",
                                 written.message, save_failure_text(saved)));
}

// The mark a change of server.properties holds while it runs: the one a
// change made while the server's process ran keeps (a later change of the
// kind reuses it), or a new one.
struct HeldMark {
  fs::path path;
  bool made = false;  // by this change
};

HeldMark first_of_kind(const std::vector<registry::Mark>& marks, registry::MarkKind kind) {
  for (const auto& mark : marks) {
    if (mark.kind == kind) return HeldMark{mark.path, false};
  }
  return {};
}

core::Result<HeldMark> hold_mark(const fs::path& servers_dir, ServerId id, registry::MarkKind kind) {
  if (HeldMark kept = first_of_kind(registry::marks_of(servers_dir, id), kind); !kept.path.empty()) return kept;
  auto made = registry::make_mark(servers_dir, id, kind);
  if (!made) return made.error();
  return HeldMark{std::move(*made), true};
}

core::Task<void> drop_mark(const HeldMark& mark) {
  auto work = [&mark] { registry::remove_marks({mark.path}); };
  co_await core::spawn_blocking(work);
}

// The marks of both kinds a change of the whole file holds (a Bedrock
// server has no LAN mode's), each as hold_mark takes it.
using HeldMarks = std::vector<std::pair<registry::MarkKind, HeldMark>>;

core::Task<void> drop_made(const HeldMarks& marks) {
  for (const auto& [kind, mark] : marks) {
    if (mark.made) co_await drop_mark(mark);
  }
}

// None is left made when one cannot be held.
core::Task<core::Result<HeldMarks>> hold_both_marks(const fs::path& servers_dir, ServerId id, Edition edition) {
  HeldMarks marks;
  for (const registry::MarkKind kind : {registry::MarkKind::settings, registry::MarkKind::lan}) {
    if (kind == registry::MarkKind::lan && is_bedrock(edition)) continue;
    auto take = [&servers_dir, id, kind] { return hold_mark(servers_dir, id, kind); };
    core::Result<HeldMark> mark = co_await core::spawn_blocking(take);
    if (!mark) {
      co_await drop_made(marks);
      co_return mark.error();
    }
    marks.emplace_back(kind, std::move(*mark));
  }
  co_return marks;
}

// The kinds of the marks, each once, settings first.
std::vector<registry::MarkKind> kinds_of(const std::vector<registry::Mark>& marks) {
  std::vector<registry::MarkKind> kinds;
  for (const registry::MarkKind kind : {registry::MarkKind::settings, registry::MarkKind::lan}) {
    if (std::any_of(marks.begin(), marks.end(), [kind](const registry::Mark& mark) { return mark.kind == kind; })) {
      kinds.push_back(kind);
    }
  }
  return kinds;
}

// The keys of server.properties a change of `kind` owns and the lines the
// record gives them: for settings view-distance, the simulation key,
// difficulty (none for a difficulty the game does not know) and the allow
// list; for LAN mode server-ip (nothing for Bedrock, which has none).
struct OwnedLines {
  std::vector<std::string> keys;
  std::vector<std::string> lines;
};

OwnedLines owned_lines(const ServerConfig& config, registry::MarkKind kind) {
  OwnedLines owned;
  if (kind == registry::MarkKind::lan) {
    if (is_bedrock(config.edition)) return owned;
    owned.keys = {std::string(kServerIpKey)};
    owned.lines = {line_of(kServerIpKey, config.lan_open ? "" : "127.0.0.1").text};
    return owned;
  }
  for_each_field([&](const auto& field) {
    if (!field.line) return;
    if (auto line = field.line(config)) {
      owned.keys.push_back(std::move(line->key));
      owned.lines.push_back(std::move(line->text));
    }
  });
  return owned;
}

// Every key the record owns in the file, of both kinds.
OwnedLines all_owned_lines(const ServerConfig& config) {
  OwnedLines owned = owned_lines(config, registry::MarkKind::settings);
  OwnedLines lan = owned_lines(config, registry::MarkKind::lan);
  owned.keys.insert(owned.keys.end(), lan.keys.begin(), lan.keys.end());
  owned.lines.insert(owned.lines.end(), lan.lines.begin(), lan.lines.end());
  return owned;
}

// What the record takes from a server.properties the owner gave: the owned
// settings whose values differ from the record's, and for each kind of
// change whether the file holds every key of it in a form the record takes
// (so that the file and the record agree on them).
struct Taken {
  ServerConfigPatch patch;
  std::optional<bool> lan_open;
  bool settings_whole = true;
  bool lan_whole = true;
  bool changes() const {
    bool any = lan_open.has_value();
    for_each_field([&](const auto& field) { any = any || (patch.*field.given).has_value(); });
    return any;
  }
  bool whole(registry::MarkKind kind) const { return kind == registry::MarkKind::lan ? lan_whole : settings_whole; }
};

Taken taken_from(const ServerConfig& config, std::string_view text) {
  Taken taken;
  const auto values = properties::values_of(text, properties::reader_of(config.edition));
  const auto value_of = [&values](std::string_view key) -> std::optional<std::string_view> {
    if (!values) return std::nullopt;
    const auto found = values->find(std::string(key));
    if (found == values->end()) return std::nullopt;
    return std::string_view(found->second);
  };
  for_each_field([&](const auto& field) {
    if (!field.read) return;
    const auto value = value_of(field.key(config.edition));
    const auto read = value ? field.read(*value, config.edition) : std::nullopt;
    if (!read) {
      taken.settings_whole = false;
      return;
    }
    if (field.store(*read, config.edition) != config.*field.stored) taken.patch.*field.given = *read;
  });
  if (!is_bedrock(config.edition)) {
    const auto value = value_of(kServerIpKey);
    const std::optional<bool> open = value ? read_lan_open(*value) : std::nullopt;
    taken.lan_whole = open.has_value();
    if (open && *open != config.lan_open) taken.lan_open = open;
  }
  return taken;
}

struct MarksWritten {
  bool all = true;                    // every kind's keys are in the file
  std::optional<std::string> placed;  // the text put in place last
};

// The keys that the changes of `kinds` own, written from `config` into the
// server.properties of the folder `dir`, blocking, by the holder of the
// file's turn, each write and each failure logged.
MarksWritten write_marked_changes(const fs::path& dir, const ServerConfig& config,
                                  const std::vector<registry::MarkKind>& kinds,
                                  const properties::BeforeRename& before_rename) {
  const fs::path file = dir / properties::kFileName;
  MarksWritten written;
  for (const registry::MarkKind kind : kinds) {
    const OwnedLines owned = owned_lines(config, kind);
    if (owned.keys.empty()) continue;
    auto staged =
        properties::StagedRewrite::stage(file, owned.keys, owned.lines, properties::reader_of(config.edition),
                                         before_rename);
    core::Status placed = staged ? staged->put_in_place() : core::Status(staged.error());
    if (!placed) {
      written.all = false;
      settings_log().error("could not write the settings of an unfinished change to server.properties; it is tried "
                           "again at the next start",
                           {{"server", config.name}, {"path", file.string()}, {"error", placed.error().message}});
    } else {
      written.placed = staged->text();
      settings_log().info("wrote the settings of an unfinished change to server.properties",
                          {{"server", config.name}, {"path", file.string()}});
    }
  }
  return written;
}

}  // namespace

std::string_view allow_list_word(Edition edition) noexcept { return is_bedrock(edition) ? "allowlist" : "whitelist"; }

std::string allow_list_command(Edition edition, bool on) {
  return fmt::format("{} {}", allow_list_word(edition), on ? "on" : "off");
}

std::optional<bool> typed_allow_list(Edition edition, std::string_view command, CommandWords words) {
  if (command.starts_with('/')) command.remove_prefix(1);
  const auto space = command.find(' ');
  if (space == std::string_view::npos || !reads_as(command.substr(0, space), allow_list_word(edition), words)) {
    return std::nullopt;
  }
  const std::string_view rest = command.substr(space + 1);
  if (rest == "on") return true;
  if (rest == "off") return false;
  return std::nullopt;
}

ServerSettings::ServerSettings(ServerRegistry& registry, fs::path servers_dir, properties::BeforeRename before_rename)
    : registry_(registry), servers_dir_(std::move(servers_dir)), before_rename_(std::move(before_rename)) {}

core::Task<core::Result<std::optional<ServerInstance>>> ServerSettings::commit_change(ServerId id,
                                                                                   ServerRegistry::Change change) {
  auto committed = co_await registry_.commit(id, change);
  if (!committed) co_return change_not_saved(committed.error());
  co_return std::move(*committed);
}

core::Task<core::Result<std::optional<ServerInstance>>> ServerSettings::commit_with_properties(
    ServerId id, const ServerInstance& before, ServerConfig after, registry::MarkKind kind,
    ServerRegistry::Change change, ServerRegistry::Change take_back, properties::GameProcess game) {
  // The mark first: a kill from here on leaves it, and the next start
  // writes the keys of whatever registry.json then holds.
  const fs::path& folder = servers_dir_;
  auto take = [&folder, id, kind] { return hold_mark(folder, id, kind); };
  core::Result<HeldMark> mark = co_await core::spawn_blocking(take);
  if (!mark) co_return change_not_saved(mark.error());

  // The file's turn, from the read through the rename, with the commit
  // inside it.
  const fs::path file = before.dir / properties::kFileName;
  const std::shared_ptr<core::Mutex> file_turn = properties::turn_of(file);
  auto held = co_await file_turn->lock();
  const OwnedLines owned = owned_lines(after, kind);
  const auto& hook = before_rename_;
  const properties::Reader reader = properties::reader_of(after.edition);
  auto stage = [&file, &owned, reader, &hook, game] {
    return properties::StagedRewrite::stage(file, owned.keys, owned.lines, reader, hook, game);
  };
  core::Result<properties::StagedRewrite> staged = co_await core::spawn_blocking(stage);
  if (!staged) {
    if (mark->made) co_await drop_mark(*mark);
    co_return change_not_saved(staged.error());
  }

  auto committed = co_await commit_change(id, change);
  if (!committed || !*committed) {
    auto discard = [&staged] { staged->discard(); };
    co_await core::spawn_blocking(discard);
    if (mark->made) co_await drop_mark(*mark);
    co_return committed;
  }

  auto place = [&staged] { return staged->put_in_place(); };
  const core::Status placed = co_await core::spawn_blocking(place);
  if (!placed) {
    // Within the file's turn, so the next change stages from the record
    // taken back. Should that fail too, the mark stays for the next start.
    auto taken_back = co_await registry_.commit(id, take_back);
    if (!taken_back) co_return not_put_back(placed.error(), taken_back.error());
    if (mark->made) co_await drop_mark(*mark);
    co_return change_not_saved(placed.error());
  }
  note_placed(id, staged->text());

  // The file holds the record's keys of the kind. A game that may have read
  // the file before can write its own values back over them, so the mark
  // stays while its process may run, and the next start writes them again
  // before the game reads the file.
  bool runs = false;
  co_await registry_.read(id, [&runs](const ServerInstance& server) { runs = may_write_the_file(server.status); });
  if (!runs) co_await drop_mark(*mark);
  co_return committed;
}

core::Task<core::Result<ServerSettings::Changed>> ServerSettings::change(ServerId id, const ServerConfigPatch& patch,
                                                                      properties::GameProcess game) {
  // One change of the server at a time, from its mark to its mark settled.
  auto turn = co_await registry_.change_turn(id);
  const std::optional<ServerInstance> before = co_await registry_.get(id);
  if (!before) co_return core::Error("no such server");
  if (auto refused = check_patch(*before, patch); !refused) co_return refused.error();
  // Decided once, from the record before the change, and set the same way
  // on the copy that is written and on the live record.
  const bool advise = needs_restart(*before, patch);
  const PatchFacts facts = facts_of(*before, patch);

  bool missing = false;
  auto change = [&](std::optional<ServerInstance>& record) -> core::Status {
    if (!record) {
      missing = true;
      return core::Error("no such server");
    }
    set_patch(*record, patch, advise);
    return core::success();
  };
  std::optional<core::Result<std::optional<ServerInstance>>> committed;
  if (rewrites_properties(patch)) {
    // The file is staged from the values being committed: the record
    // before the change with the patch applied.
    ServerInstance after = *before;
    set_patch(after, patch, advise);
    auto take_back = [&](std::optional<ServerInstance>& record) -> core::Status {
      if (record) set_previous(*record, *before, patch, advise);  // a deleted server has nothing to take back
      return core::success();
    };
    committed = co_await commit_with_properties(id, *before, after.config, registry::MarkKind::settings, change,
                                                take_back, game);
  } else {
    committed = co_await commit_change(id, change);
  }
  if (missing) co_return core::Error("no such server");
  if (!*committed) co_return committed->error();
  if (!**committed) co_return core::Error("no such server");  // deleted as it was published
  Changed changed;
  changed.record = std::move(***committed);
  changed.difficulty_given = facts.difficulty_given;
  changed.private_given = facts.private_given;
  changed.lan_changed = facts.lan_changed;
  co_return changed;
}

core::Task<void> ServerSettings::finish_marked_changes(ServerId id) {
  // A change going on now finishes first, and settles its own mark.
  auto turn = co_await registry_.change_turn(id);
  const fs::path& folder = servers_dir_;
  auto find = [&folder, id] { return registry::marks_of(folder, id); };
  const std::vector<registry::Mark> marks = co_await core::spawn_blocking(find);
  if (marks.empty()) co_return;
  // The record as it was published last: what registry.json holds.
  const std::optional<ServerInstance> server = co_await registry_.get(id);
  if (!server) co_return;  // deleted meanwhile, with its marks
  co_await finish(*server, marks);
}

core::Task<void> ServerSettings::finish(const ServerInstance& server, const std::vector<registry::Mark>& marks) {
  if (marks.empty()) co_return;
  const std::vector<registry::MarkKind> kinds = kinds_of(marks);
  const std::shared_ptr<core::Mutex> file_turn = properties::turn_of(server.dir / properties::kFileName);
  auto held = co_await file_turn->lock();
  const auto& hook = before_rename_;
  auto work = [&server, &kinds, &hook, &marks] {
    MarksWritten written = write_marked_changes(server.dir, server.config, kinds, hook);
    if (written.all) {
      std::vector<fs::path> paths;
      for (const auto& mark : marks) paths.push_back(mark.path);
      registry::remove_marks(paths);
    }
    return written.placed;
  };
  if (std::optional<std::string> placed = co_await core::spawn_blocking(work)) note_placed(server.id, std::move(*placed));
}

core::Task<core::Status> ServerSettings::replace(ServerId id, GivenProperties& given) {
  auto turn = co_await registry_.change_turn(id);
  const std::optional<ServerInstance> before = co_await registry_.get(id);
  if (!before) co_return core::Error("no such server");
  // The marks first: a kill from here on leaves them, and the next start
  // writes the keys of whatever registry.json then holds.
  core::Result<HeldMarks> held_marks = co_await hold_both_marks(servers_dir_, id, before->config.edition);
  if (!held_marks) co_return change_not_saved(held_marks.error());
  const HeldMarks& marks = *held_marks;

  const std::shared_ptr<core::Mutex> file_turn = properties::turn_of(before->dir / properties::kFileName);
  auto held = co_await file_turn->lock();
  auto read = [&given] { return given.text(); };
  const core::Result<std::string> text = co_await core::spawn_blocking(read);
  if (!text) {
    co_await drop_made(marks);
    co_return change_not_saved(text.error());
  }
  const Taken taken = taken_from(before->config, *text);
  // A game that may have read the file already plays its old settings until
  // it starts again.
  const bool advise = may_have_read_the_file(before->status);
  bool missing = false;
  auto change = [&](std::optional<ServerInstance>& record) -> core::Status {
    if (!record) {
      missing = true;
      return core::Error("no such server");
    }
    set_patch(*record, taken.patch, false);
    if (taken.lan_open) record->config.lan_open = *taken.lan_open;
    if (advise) {
      record->restart_recommended = true;
      record->restart_reason = std::string(kReplacedRestartReason);
    }
    return core::success();
  };
  auto take_back = [&](std::optional<ServerInstance>& record) -> core::Status {
    if (!record) return core::success();  // a deleted server has nothing to take back
    set_previous(*record, *before, taken.patch, advise);
    if (taken.lan_open) record->config.lan_open = before->config.lan_open;
    return core::success();
  };
  const bool commits = taken.changes() || advise;
  if (commits) {
    auto committed = co_await commit_change(id, change);
    if (missing || (committed && !*committed)) committed = core::Error("no such server");
    if (!committed) {
      co_await drop_made(marks);
      co_return committed.error();
    }
  }

  // The rename is on disk before the marks that stand for it go.
  const fs::path& folder = before->dir;
  auto place = [&given, &folder] {
    core::Status placed = given.place();
    if (placed) backup::sync_directory(folder);
    return placed;
  };
  const core::Status placed = co_await core::spawn_blocking(place);
  if (!placed) {
    if (commits) {
      // Within the file's turn, as a settings change takes itself back.
      auto taken_back = co_await registry_.commit(id, take_back);
      if (!taken_back) co_return not_put_back(placed.error(), taken_back.error());
    }
    co_await drop_made(marks);
    co_return change_not_saved(placed.error());
  }
  note_placed(id, *text);

  // A kind's mark goes once the file and the record agree on its keys, and
  // no game may write its own back over them.
  bool runs = false;
  co_await registry_.read(id, [&runs](const ServerInstance& server) { runs = may_write_the_file(server.status); });
  for (const auto& [kind, mark] : marks) {
    if (!runs && taken.whole(kind)) co_await drop_mark(mark);
  }
  co_return core::success();
}

core::Task<core::Status> ServerSettings::remove(ServerId id, core::FunctionRef<core::Status()> removal) {
  auto turn = co_await registry_.change_turn(id);
  const std::optional<ServerInstance> server = co_await registry_.get(id);
  if (!server) co_return core::Error("no such server");
  // The marks first: whatever the removal leaves, the next start writes the
  // record's keys before the game reads the file.
  core::Result<HeldMarks> marks = co_await hold_both_marks(servers_dir_, id, server->config.edition);
  if (!marks) {
    co_return core::Error(fmt::format("{} was left as it is: the server's settings could not be kept for its next start ({})",
                                      properties::kFileName, marks.error().message));
  }
  const std::shared_ptr<core::Mutex> file_turn = properties::turn_of(server->dir / properties::kFileName);
  auto held = co_await file_turn->lock();
  auto work = [&removal] { return removal(); };
  const core::Status removed = co_await core::spawn_blocking(work);
  if (!removed) co_await drop_made(*marks);
  co_return removed;
}

core::Task<void> ServerSettings::put_back(ServerId id, core::FunctionRef<bool()> run_goes_on) {
  const std::optional<ServerInstance> found = co_await registry_.get(id);
  if (!found) co_return;
  const fs::path file = found->dir / properties::kFileName;
  const std::shared_ptr<core::Mutex> file_turn = properties::turn_of(file);
  auto held = co_await file_turn->lock();
  // Once the run has ended the next start writes what a mark kept, and the
  // game may be reading the file again.
  if (!run_goes_on()) co_return;
  std::optional<std::string> placed = placed_of(id);
  if (!placed) co_return;
  // The record as it stands now, in the file's turn, as a commit leaves it.
  const std::optional<ServerInstance> server = co_await registry_.get(id);
  if (!server) co_return;
  const OwnedLines owned = all_owned_lines(server->config);
  const properties::Reader reader = properties::reader_of(server->config.edition);
  const auto& hook = before_rename_;
  auto work = [&file, &placed, &owned, reader, &hook]() -> core::Result<std::optional<std::string>> {
    auto staged = properties::StagedRewrite::stage_over(file, std::move(*placed), owned.keys, owned.lines, reader, hook);
    if (!staged) return staged.error();
    if (!*staged) return std::optional<std::string>();
    if (auto put = (*staged)->put_in_place(); !put) return put.error();
    return std::optional<std::string>((*staged)->text());
  };
  auto put = co_await core::spawn_blocking(work);
  if (!put) {
    settings_log().warn("could not put server.properties back after the game wrote its own settings over it",
                        {{"server", server->config.name}, {"path", file.string()}, {"error", put.error().message}});
    co_return;
  }
  if (!*put) co_return;
  settings_log().info("put server.properties back after the game wrote its own settings over it",
                      {{"server", server->config.name}, {"path", file.string()}});
  note_placed(id, std::move(**put));
}

void ServerSettings::note_placed(ServerId id, std::string text) {
  std::lock_guard lock(placed_mutex_);
  placed_[id] = std::move(text);
}

std::optional<std::string> ServerSettings::placed_of(ServerId id) {
  std::lock_guard lock(placed_mutex_);
  const auto found = placed_.find(id);
  if (found == placed_.end()) return std::nullopt;
  return found->second;
}

core::Task<core::Status> ServerSettings::set_lan_open(ServerId id, bool enabled, properties::GameProcess game) {
  auto turn = co_await registry_.change_turn(id);
  const std::optional<ServerInstance> before = co_await registry_.get(id);
  if (!before) co_return core::Error("no such server");
  if (is_bedrock(before->config.edition)) co_return core::Error(std::string(kBedrockHasNoLanMode));

  bool missing = false;
  auto change = [&](std::optional<ServerInstance>& record) -> core::Status {
    if (!record) {
      missing = true;
      return core::Error("no such server");
    }
    record->config.lan_open = enabled;
    return core::success();
  };
  const bool was = before->config.lan_open;
  auto take_back = [was](std::optional<ServerInstance>& record) -> core::Status {
    if (record) record->config.lan_open = was;
    return core::success();
  };
  ServerConfig after = before->config;
  after.lan_open = enabled;
  auto committed =
      co_await commit_with_properties(id, *before, after, registry::MarkKind::lan, change, take_back, game);
  if (missing) co_return core::Error("no such server");
  if (!committed) co_return committed.error();
  if (!*committed) co_return core::Error("no such server");
  co_return core::success();
}

}  // namespace hq::server
