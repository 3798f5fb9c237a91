/*
 * Builds the table of outside service addresses. defaults fills in the real services,
 * from_environment overwrites each field whose variable is set and non-empty, and endpoints keeps
 * one copy for the whole process. kVariables ties each variable name to its field through a member
 * pointer, so from_environment and variables() walk the same list.
 */
#include "core/endpoints.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace hq::core {
namespace {

// Strips every final slash, not just one, so "a//" becomes "a".
std::string trim_slash(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Empty items are skipped and each item loses its final slashes, but spaces are kept: "a/,,b"
// gives a and b, while "a, b" gives a and " b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string item(text.substr(0, comma));
    if (!item.empty()) items.push_back(trim_slash(std::move(item)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Each variable and the address it sets: one address, or a comma-separated list.
struct Variable {
  // In each entry exactly one of address and list is set, and from_environment picks the target by
  // the one that is not null.
  const char* name;
  std::string Endpoints::*address;
  std::vector<std::string> Endpoints::*list;
};

constexpr std::array kVariables{
    Variable{"HOLLOWQUILL_MANIFEST_URL", &Endpoints::manifest, nullptr},
    Variable{"HOLLOWQUILL_PAPER_URL", &Endpoints::paper, nullptr},
    Variable{"HOLLOWQUILL_FABRIC_URL", &Endpoints::fabric, nullptr},
    Variable{"HOLLOWQUILL_FORGE_FILES_URL", &Endpoints::forge_files, nullptr},
    Variable{"HOLLOWQUILL_FORGE_MAVEN_URL", &Endpoints::forge_maven, nullptr},
    Variable{"HOLLOWQUILL_GEYSER_URL", &Endpoints::geyser, nullptr},
    Variable{"HOLLOWQUILL_BEDROCK_LINKS_URL", &Endpoints::bedrock_links, nullptr},
    Variable{"HOLLOWQUILL_ADOPTIUM_URL", &Endpoints::adoptium, nullptr},
    Variable{"HOLLOWQUILL_MODRINTH_URL", &Endpoints::modrinth, nullptr},
    Variable{"HOLLOWQUILL_MODEL_HUB_URL", &Endpoints::model_hub, nullptr},
    Variable{"HOLLOWQUILL_EULA_URL", &Endpoints::eula, nullptr},
    Variable{"HOLLOWQUILL_AVATAR_URL", &Endpoints::avatar, nullptr},
    Variable{"HOLLOWQUILL_PUBLIC_IP_URLS", nullptr, &Endpoints::public_ip},
};

// The names are copied into their own array at compile time, so variables() can return a span over
// static storage.
constexpr auto kVariableNames = [] {
  std::array<const char*, kVariables.size()> names{};
  for (std::size_t i = 0; i < kVariables.size(); ++i) names[i] = kVariables[i].name;
  return names;
}();

}  // namespace

// avatar is left empty here, and product_web_address has no variable, so only the environment can
// supply an avatar address, and the product address never changes.
Endpoints Endpoints::defaults() {
  Endpoints e;
  e.manifest = "https://piston-meta.mojang.com";
  e.paper = "https://fill.papermc.io";
  e.fabric = "https://meta.fabricmc.net";
  e.forge_files = "https://files.minecraftforge.net";
  e.forge_maven = "https://maven.minecraftforge.net";
  e.geyser = "https://download.geysermc.org";
  e.bedrock_links = "https://net-secondary.web.minecraft-services.net";
  e.adoptium = "https://api.adoptium.net";
  e.modrinth = "https://api.modrinth.com/v2";
  e.model_hub = "https://huggingface.co";
  e.public_ip = {"https://api.ipify.org", "https://ifconfig.me", "https://icanhazip.com"};
  e.eula = "https://aka.ms/MinecraftEULA";
  e.product_web_address = "https://hollowquill.net";
  return e;
}

Endpoints Endpoints::from_environment() {
  Endpoints e = defaults();
  for (const Variable& variable : kVariables) {
    const char* value = std::getenv(variable.name);
    // An empty value counts as unset, so the default stays.
    if (value == nullptr || *value == '\0') continue;
    if (variable.address != nullptr) {
      e.*variable.address = trim_slash(value);
    } else {
      e.*variable.list = split_list(value);
    }
  }
  return e;
}

std::span<const char* const> Endpoints::variables() { return kVariableNames; }

const Endpoints& endpoints() {
  // Built once, on the first call, even when several threads make it at once; later changes to the
  // environment are not seen.
  static const Endpoints instance = Endpoints::from_environment();
  return instance;
}

}  // namespace hq::core
