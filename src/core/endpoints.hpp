#pragma once
// Base addresses of every outside service the program talks to, in one place.
// Each defaults to the real service and can be overridden from the
// environment (tests point them at local fakes). Addresses carry no final
// slash; the callers append the paths.

#include <span>
#include <string>
#include <vector>

namespace hq::core {

struct Endpoints {
  std::string manifest;       // HOLLOWQUILL_MANIFEST_URL: serves /mc/game/version_manifest_v2.json
  std::string paper;          // HOLLOWQUILL_PAPER_URL
  std::string fabric;         // HOLLOWQUILL_FABRIC_URL
  std::string forge_files;    // HOLLOWQUILL_FORGE_FILES_URL
  std::string forge_maven;    // HOLLOWQUILL_FORGE_MAVEN_URL
  std::string geyser;         // HOLLOWQUILL_GEYSER_URL
  std::string bedrock_links;  // HOLLOWQUILL_BEDROCK_LINKS_URL
  std::string adoptium;       // HOLLOWQUILL_ADOPTIUM_URL
  std::string modrinth;       // HOLLOWQUILL_MODRINTH_URL (includes the /v2 API path)
  std::string model_hub;      // HOLLOWQUILL_MODEL_HUB_URL
  std::vector<std::string> public_ip;  // HOLLOWQUILL_PUBLIC_IP_URLS, comma-separated, in order
  std::string eula;           // HOLLOWQUILL_EULA_URL: the licence named in eula.txt
  std::string product_web_address;  // shown in the Modrinth user agent
  // HOLLOWQUILL_AVATAR_URL: the player-head image service the dashboard asks
  // (serves /avatar/<name>/64); empty by default, so that no player name
  // leaves this machine unless the user names one.
  std::string avatar;

  // The real services.
  static Endpoints defaults();
  // The defaults with every variable that is set (and non-empty) applied.
  static Endpoints from_environment();
  // The names of those variables, one for each outside service: the ones
  // from_environment reads (tests point every one of them at a local fake).
  static std::span<const char* const> variables();
};

// The process-wide settings, read from the environment on first use.
const Endpoints& endpoints();

}  // namespace hq::core
