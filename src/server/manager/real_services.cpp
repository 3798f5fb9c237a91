#include "server/manager/real_services.hpp"

#include "ai/explain_crash.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "server/provisioning/version_manifest.hpp"

namespace hq::server {

namespace {

class RuntimeProvisioning final : public Provisioning {
 public:
  explicit RuntimeProvisioning(std::shared_ptr<download::JavaRuntimes> runtimes) : runtimes_(std::move(runtimes)) {}

  core::Task<core::Result<std::uint32_t>> required_java_major(std::string version) override {
    const download::Settings settings;
    co_return co_await download::required_java_major(settings, std::move(version));
  }
  core::Task<core::Status> ensure_java_runtime(std::uint32_t major) override {
    co_return co_await runtimes_->ensure_java_runtime(major);
  }
  std::filesystem::path resolve_java_binary(std::uint32_t major) override {
    return runtimes_->resolve_java_binary(major);
  }

 private:
  std::shared_ptr<download::JavaRuntimes> runtimes_;
};

class OnDeviceExplainer final : public CrashExplainer {
 public:
  core::Task<std::optional<std::string>> explain(std::string excerpt, std::string cause) override {
    auto work = [&excerpt, &cause] { return ai::explain_crash(std::move(excerpt), std::move(cause)); };
    co_return co_await core::spawn_blocking(work);
  }
};

}  // namespace

std::shared_ptr<Provisioning> provisioning_service(std::shared_ptr<download::JavaRuntimes> runtimes) {
  return std::make_shared<RuntimeProvisioning>(std::move(runtimes));
}

std::shared_ptr<CrashExplainer> on_device_explainer() { return std::make_shared<OnDeviceExplainer>(); }

ManagerServices real_services(std::optional<std::filesystem::path> data_dir) {
  ManagerServices services;
  auto runtimes = std::make_shared<download::JavaRuntimes>(std::move(data_dir), download::Settings{});
  services.provisioning = provisioning_service(std::move(runtimes));
  services.crash_explainer = on_device_explainer();
  return with_placeholders(std::move(services));
}

}  // namespace hq::server
