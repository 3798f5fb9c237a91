/*
 * Builds new server records and keeps their player fields in step as players join and leave.
 * record_join adds a name to online_players once, and record_leave removes it. Both refresh or
 * create the name's known_players entry and recompute player_count from online_players.
 */
#include "server/model/server_instance.hpp"

#include <algorithm>
#include <utility>

namespace hq::server {

ServerInstance ServerInstance::make(ServerId id, ServerConfig config, std::filesystem::path dir) {
  ServerInstance instance;
  instance.id = id;
  instance.config = std::move(config);
  instance.dir = std::move(dir);
  // The creation time is taken here, so callers cannot supply it.
  instance.created_at = codec::Timestamp::now();
  return instance;
}

void ServerInstance::record_join(std::string_view name, codec::Timestamp now) {
  // A repeated join for a name already online leaves the list unchanged, so a duplicated console
  // line cannot count a player twice.
  if (std::find(online_players.begin(), online_players.end(), name) == online_players.end())
    online_players.emplace_back(name);
  const auto known = std::find_if(known_players.begin(), known_players.end(),
                                  [&](const KnownPlayer& p) { return p.name == name; });
  if (known != known_players.end()) known->last_seen = now;
  else known_players.push_back(KnownPlayer{std::string(name), now});
  player_count = static_cast<std::uint32_t>(online_players.size());
}

void ServerInstance::record_leave(std::string_view name, codec::Timestamp now) {
  // std::erase removes every equal entry; a leave for a name not online changes nothing.
  std::erase(online_players, name);
  const auto known = std::find_if(known_players.begin(), known_players.end(),
                                  [&](const KnownPlayer& p) { return p.name == name; });
  // A leave only updates an existing entry; an unknown name is not added to known_players.
  if (known != known_players.end()) known->last_seen = now;
  player_count = static_cast<std::uint32_t>(online_players.size());
}

}  // namespace hq::server
