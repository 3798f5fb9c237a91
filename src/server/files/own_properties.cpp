// The server's own server.properties given in the Files tab: its upload,
// and a file of the server folder enabled onto its name, are settings
// changes, which the settings room makes (ServerSettings::replace); its
// deletion or disabling leaves the settings for the next start to write
// (ServerSettings::remove).

#include "server/files/file_ops.hpp"
#include "server/files/file_place.hpp"
#include "server/files/folder_access.hpp"
#include "server/manager/manager.hpp"
#include "server/settings/properties_file.hpp"
#include "server/settings/server_settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace hq::server {
namespace {

// A file of the server folder enabled onto its server.properties.
class EnabledProperties final : public GivenProperties {
 public:
  explicit EnabledProperties(const files::FilePlace& where) : where_(where) {}
  core::Result<std::string> text() override { return properties::read_text_at(where_.folder.get(), where_.name); }
  core::Status place() override {
    return files::rename_entry_at(where_.folder.get(), where_.name, std::string(properties::kFileName));
  }

 private:
  const files::FilePlace& where_;
};

}  // namespace

core::Task<core::Status> ServerManager::upload_own_properties(ServerId id, files::FilePlace& where,
                                                              files::UploadContent& content,
                                                              const core::disk::FloorSentences& floors) {
  auto replace = [this, id](GivenProperties& given) { return settings_.replace(id, given); };
  const std::optional<files::TakeProperties> take(replace);
  std::shared_ptr<core::Mutex> no_turn;  // the settings change takes the file's turn
  co_return co_await files::write_upload(std::move(where.folder), std::move(where.name), content, floors,
                                         std::move(no_turn), take);
}

core::Task<core::Result<std::string>> ServerManager::enable_as_own_properties(ServerId id,
                                                                              const files::FilePlace& where,
                                                                              std::string path) {
  EnabledProperties given(where);
  if (auto replaced = co_await settings_.replace(id, given); !replaced) co_return replaced.error();
  co_await on_content_changed(id, std::move(path));
  co_return std::string(properties::kFileName);
}

core::Task<core::Status> ServerManager::remove_own_properties(ServerId id, core::FunctionRef<core::Status()> removal,
                                                              std::string path) {
  if (auto removed = co_await settings_.remove(id, removal); !removed) co_return removed;
  co_await on_content_changed(id, std::move(path));
  co_return core::success();
}

}  // namespace hq::server
