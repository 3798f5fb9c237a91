/*
 * Plain records for the remaining request bodies, each with a describe function whose JSON keys
 * are exactly its member names. RevealFileBody, UpdateOneBody and SetFileEnabledBody name a file
 * by an optional path and an optional id, so the code that reads the body picks between them.
 */
#pragma once
// The JSON bodies of the web API's requests (besides ServerConfig and
// ServerConfigPatch). Read with codec::ReadOptions::request_body().

#include <optional>
#include <string>

#include "core/codec/describe.hpp"
#include "core/codec/timestamp.hpp"

namespace hq::server {

// A file is named by `path` or by `id` (the listings' id of its bytes), one
// of them.
struct RevealFileBody {
  std::optional<std::string> path;
  std::optional<std::string> id;
};
// Same shape as RevealFileBody: a path or a listings id for the one file to update.
struct UpdateOneBody {
  std::optional<std::string> path;
  std::optional<std::string> id;
};
// Which file, named as in RevealFileBody, and whether it should end up enabled.
struct SetFileEnabledBody {
  std::optional<std::string> path;
  bool enabled = false;
  std::optional<std::string> id;
};
struct RegisterDeviceBody {
  std::string access_token;
};
struct CommandBody {
  std::string command;
};
struct ToggleBody {
  bool enabled = false;
};
struct JoinRequestBody {
  std::string player;
  bool approve = false;
};
struct PlayerActionBody {
  std::string action;
  std::string player;
};
struct RestoreBody {
  std::optional<codec::Timestamp> up_to;  // none: every archive
};
struct InstallBody {
  std::string project_type;
  std::string version_id;
};

inline auto describe(codec::tag_t<RevealFileBody>) {
  using R = RevealFileBody;
  // Only id is marked or_default; path is described like any other member, though both are
  // optional.
  return codec::record<R>("RevealFileBody", codec::field("path", &R::path),
                          codec::field("id", &R::id, codec::or_default));
}
inline auto describe(codec::tag_t<UpdateOneBody>) {
  using R = UpdateOneBody;
  // Described exactly as RevealFileBody, key for key.
  return codec::record<R>("UpdateOneBody", codec::field("path", &R::path), codec::field("id", &R::id, codec::or_default));
}
inline auto describe(codec::tag_t<SetFileEnabledBody>) {
  using R = SetFileEnabledBody;
  // enabled sits between path and id, so the keys follow member order.
  return codec::record<R>("SetFileEnabledBody", codec::field("path", &R::path), codec::field("enabled", &R::enabled),
                          codec::field("id", &R::id, codec::or_default));
}
inline auto describe(codec::tag_t<RegisterDeviceBody>) {
  using R = RegisterDeviceBody;
  return codec::record<R>("RegisterDeviceBody", codec::field("access_token", &R::access_token));
}
inline auto describe(codec::tag_t<CommandBody>) {
  return codec::record<CommandBody>("CommandBody", codec::field("command", &CommandBody::command));
}
inline auto describe(codec::tag_t<ToggleBody>) {
  return codec::record<ToggleBody>("ToggleBody", codec::field("enabled", &ToggleBody::enabled));
}
inline auto describe(codec::tag_t<JoinRequestBody>) {
  using R = JoinRequestBody;
  return codec::record<R>("JoinRequestBody", codec::field("player", &R::player), codec::field("approve", &R::approve));
}
inline auto describe(codec::tag_t<PlayerActionBody>) {
  using R = PlayerActionBody;
  return codec::record<R>("PlayerActionBody", codec::field("action", &R::action), codec::field("player", &R::player));
}
inline auto describe(codec::tag_t<RestoreBody>) {
  return codec::record<RestoreBody>("RestoreBody", codec::field("up_to", &RestoreBody::up_to));
}
inline auto describe(codec::tag_t<InstallBody>) {
  using R = InstallBody;
  // These keys are the snake_case member names, unlike the camelCase keys of the modpack index.
  return codec::record<R>("InstallBody", codec::field("project_type", &R::project_type),
                          codec::field("version_id", &R::version_id));
}

}  // namespace hq::server
