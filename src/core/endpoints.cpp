#include "core/endpoints.hpp"

#include <cstdlib>
#include <string_view>

namespace hq::core {
namespace {

std::string trim_slash(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

void override_from(const char* variable, std::string& target) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') target = trim_slash(value);
}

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

}  // namespace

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
  override_from("HOLLOWQUILL_MANIFEST_URL", e.manifest);
  override_from("HOLLOWQUILL_PAPER_URL", e.paper);
  override_from("HOLLOWQUILL_FABRIC_URL", e.fabric);
  override_from("HOLLOWQUILL_FORGE_FILES_URL", e.forge_files);
  override_from("HOLLOWQUILL_FORGE_MAVEN_URL", e.forge_maven);
  override_from("HOLLOWQUILL_GEYSER_URL", e.geyser);
  override_from("HOLLOWQUILL_BEDROCK_LINKS_URL", e.bedrock_links);
  override_from("HOLLOWQUILL_ADOPTIUM_URL", e.adoptium);
  override_from("HOLLOWQUILL_MODRINTH_URL", e.modrinth);
  override_from("HOLLOWQUILL_MODEL_HUB_URL", e.model_hub);
  override_from("HOLLOWQUILL_EULA_URL", e.eula);
  override_from("HOLLOWQUILL_AVATAR_URL", e.avatar);
  if (const char* list = std::getenv("HOLLOWQUILL_PUBLIC_IP_URLS"); list != nullptr && *list != '\0') {
    e.public_ip = split_list(list);
  }
  return e;
}

const Endpoints& endpoints() {
  static const Endpoints instance = Endpoints::from_environment();
  return instance;
}

}  // namespace hq::core
