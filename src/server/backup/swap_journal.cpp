#include "server/backup/swap_journal.hpp"

#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hq::server::backup {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

fs::path journal_path(const fs::path& server_dir) { return server_dir / kSwapJournalName; }

bool exists_here(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string journal_text(const SwapPlan& plan) {
  json::array renames;
  for (const auto& step : plan.renames) renames.push_back(json::array{step.from.string(), step.to.string()});
  json::array folders;
  for (const auto& folder : plan.own_folders) folders.push_back(json::string(folder.string()));
  return json::serialize(json::object{{"renames", std::move(renames)}, {"folders", std::move(folders)}});
}

// None when the text is not a journal this program wrote.
std::optional<SwapPlan> read_journal(const std::string& text) {
  boost::system::error_code error;
  const json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  const auto* renames = value.as_object().if_contains("renames");
  const auto* folders = value.as_object().if_contains("folders");
  if (!renames || !renames->is_array() || !folders || !folders->is_array()) return std::nullopt;
  SwapPlan plan;
  for (const auto& step : renames->as_array()) {
    if (!step.is_array() || step.as_array().size() != 2 || !step.as_array()[0].is_string() ||
        !step.as_array()[1].is_string()) {
      return std::nullopt;
    }
    plan.renames.push_back({std::string(step.as_array()[0].as_string()), std::string(step.as_array()[1].as_string())});
  }
  for (const auto& folder : folders->as_array()) {
    if (!folder.is_string()) return std::nullopt;
    plan.own_folders.emplace_back(std::string(folder.as_string()));
  }
  return plan;
}

// Only names inside the server folder are ever moved back.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

void remove_journal(const fs::path& server_dir) {
  ::unlink(journal_path(server_dir).c_str());
  sync_directory(server_dir);
}

}  // namespace

core::Status run_swap(const fs::path& server_dir, const SwapPlan& plan) {
  const fs::path journal = journal_path(server_dir);
  if (exists_here(journal)) {
    return core::Error{"an earlier world swap of this server was interrupted and is undone at the next start of "
                       "Hollowquill; restart it first"};
  }
  if (auto written = replace_file(journal, journal_text(plan)); !written) return written;

  std::size_t done = 0;
  core::Status outcome = core::success();
  for (; done < plan.renames.size(); ++done) {
    const auto& step = plan.renames[done];
    auto renamed = rename_no_replace(server_dir / step.from, server_dir / step.to);
    if (!renamed) {
      outcome = renamed.error();
      break;
    }
    if (!*renamed) {
      outcome = core::Error{os_error_text(EEXIST) + ": " + (server_dir / step.to).string()};
      break;
    }
  }
  if (outcome) {
    remove_journal(server_dir);
    return outcome;
  }
  bool undone = true;
  while (done > 0) {
    --done;
    const auto& step = plan.renames[done];
    auto back = rename_no_replace(server_dir / step.to, server_dir / step.from);
    undone = undone && back && *back;
  }
  if (undone) {
    std::error_code ignored;
    for (const auto& folder : plan.own_folders) fs::remove(server_dir / folder, ignored);
    remove_journal(server_dir);
  }
  return outcome;
}

std::optional<std::vector<UndoStep>> undo_cut_off_swap(const fs::path& server_dir) {
  const fs::path journal = journal_path(server_dir);
  if (!exists_here(journal)) return std::nullopt;
  std::vector<UndoStep> steps;
  const auto text = read_whole_file(journal);
  const auto plan = text ? read_journal(*text) : std::nullopt;
  if (!plan) {
    // Not readable as a journal: nothing can be put back from it. A journal
    // is written whole before its swap begins, so no rename depended on it.
    steps.push_back({"removed an unreadable swap journal", journal, {}});
    remove_journal(server_dir);
    return steps;
  }
  bool complete = true;
  for (auto it = plan->renames.rbegin(); it != plan->renames.rend(); ++it) {
    if (!stays_inside(it->from) || !stays_inside(it->to)) continue;
    const fs::path from = server_dir / it->from;
    const fs::path to = server_dir / it->to;
    if (!exists_here(to) || exists_here(from)) continue;  // this rename never happened
    auto back = rename_no_replace(to, from);
    if (back && *back) {
      steps.push_back({"moved back", from, to});
    } else {
      complete = false;
      steps.push_back({"could not move back", from, back ? fs::path(os_error_text(EEXIST)) : fs::path(back.error().message)});
    }
  }
  if (complete) {
    for (const auto& folder : plan->own_folders) {
      if (!stays_inside(folder)) continue;
      std::error_code error;
      if (fs::remove(server_dir / folder, error)) steps.push_back({"removed the swap's empty folder", server_dir / folder, {}});
    }
    remove_journal(server_dir);
    steps.push_back({"removed the swap journal", journal, {}});
  }
  return steps;
}

}  // namespace hq::server::backup
