/*
 * Publishes one IPv4 address record and one service record over mDNS through the avahi client,
 * with avahi's event loop running on its own thread. start parses the address, creates the loop
 * and client, starts the loop, then blocks up to five seconds until the entry group is established
 * or a failure is recorded. The loop thread drives client_changed and group_changed, which
 * publish, rename after collisions and record the first failure; those callbacks and start share
 * service_, established_ and failure_ under mutex_. Destroying the object stops the loop before
 * freeing the client.
 */
#include "platform/mdns.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace hq::platform {
namespace {

constexpr auto kPublishWait = std::chrono::seconds(5);
// Renames tried after name conflicts before giving up.
constexpr int kMaxRenames = 20;

// `next` returns a newly allocated name that must go back through avahi_free; a null result keeps
// the old name.
std::string alternative(std::string name, char* (*next)(const char*)) {
  char* renamed = next(name.c_str());
  if (renamed == nullptr) return name;
  std::string result(renamed);
  avahi_free(renamed);
  return result;
}

// The host name's first label ("hollowquill" of "hollowquill.local") and the rest.
std::pair<std::string, std::string> split_host(const std::string& host) {
  const auto dot = host.find('.');
  // A name without a dot keeps all of itself as the label and gets the domain "local"; "a.b.local"
  // splits into "a" and "b.local".
  if (dot == std::string::npos) return {host, "local"};
  return {host.substr(0, dot), host.substr(dot + 1)};
}

class AvahiAdvertisement final : public MdnsAdvertisement {
 public:
  explicit AvahiAdvertisement(const MdnsService& service) : service_(service) {}

  ~AvahiAdvertisement() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    // The poll thread has ended: the objects can go without its lock.
    if (client_ != nullptr) avahi_client_free(client_);  // frees the entry group too
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  core::Status start() {
    // inet_pton leaves the address in network byte order, and publish copies it as is into the
    // record.
    if (inet_pton(AF_INET, service_.address.c_str(), &address_) != 1) {
      return core::Error("the mDNS address is not an IPv4 address: " + service_.address);
    }
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return core::Error("could not create the mDNS responder's event loop");
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL the call fails at once when no responder runs.
    avahi_threaded_poll_lock(poll_);
    // The client reaches the callbacks as an argument because on_client can already run inside
    // this call, before client_ is assigned.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &on_client, this, &error);
    avahi_threaded_poll_unlock(poll_);
    if (client_ == nullptr) {
      return core::Error(std::string("could not reach the mDNS responder (avahi-daemon): ") + avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) return core::Error("could not start the mDNS responder's event loop");

    std::unique_lock lock(mutex_);
    // Whichever comes first decides: established_ gives success, failure_ gives its reason, and
    // five seconds with neither gives a timeout error.
    if (!published_.wait_for(lock, kPublishWait, [this] { return established_ || failure_; })) {
      return core::Error("the mDNS responder did not publish the service in time");
    }
    if (failure_) return core::Error(*failure_);
    return core::success();
  }

  std::string host_name() const override {
    // The lock is needed because a rename on the loop thread can rewrite the host name after start
    // has returned.
    std::lock_guard lock(mutex_);
    return service_.host_name;
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->client_changed(client, state);
  }
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->group_changed(group, state);
  }

  // Runs on the poll thread (or inside avahi_client_new) with the poll locked.
  void client_changed(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Publishing only when there is no group or it is empty keeps a running client from adding
        // the records twice; a group reset after a host collision is empty and is published again.
        if (group_ == nullptr || avahi_entry_group_is_empty(group_)) publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder is renaming its own host: our records go out again once it runs.
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        fail(std::string("the mDNS responder failed: ") + avahi_strerror(avahi_client_errno(client)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        std::lock_guard lock(mutex_);
        established_ = true;
        published_.notify_all();
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION:
        rename_and_publish(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        fail(std::string("the mDNS registration failed: ") +
             avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void rename_and_publish(AvahiClient* client) {
    // renames_ is touched only from avahi callbacks under the poll's lock; the cap also bounds the
    // recursion between publish and this method.
    if (++renames_ > kMaxRenames) {
      fail("the mDNS names stay taken on this network");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      auto [label, domain] = split_host(service_.host_name);
      // Both the host label and the instance name move to avahi's next alternative; the domain
      // after the first dot stays.
      service_.host_name = alternative(label, avahi_alternative_host_name) + "." + domain;
      service_.instance_name = alternative(service_.instance_name, avahi_alternative_service_name);
    }
    // The group is reset so the new names replace the records already added rather than join them.
    if (group_ != nullptr) avahi_entry_group_reset(group_);
    publish(client);
  }

  void publish(AvahiClient* client) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &on_group, this);
      if (group_ == nullptr) {
        fail(std::string("could not create the mDNS registration: ") + avahi_strerror(avahi_client_errno(client)));
        return;
      }
    }
    // Copies are taken under the lock so the avahi calls below run without holding mutex_.
    std::string host;
    std::string instance;
    {
      std::lock_guard lock(mutex_);
      host = service_.host_name;
      instance = service_.instance_name;
    }
    AvahiAddress address{};
    address.proto = AVAHI_PROTO_INET;
    address.data.ipv4.address = address_.s_addr;
    // No reverse record: the responder already answers for this address under its own name.
    int rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                           host.c_str(), &address);
    // A name already taken shows up here at once as AVAHI_ERR_COLLISION and leads to a rename; the
    // same holds for the service below.
    if (rc == AVAHI_ERR_COLLISION) {
      rename_and_publish(client);
      return;
    }
    if (rc >= 0) {
      rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                         instance.c_str(), service_.type.c_str(), nullptr, host.c_str(), service_.port,
                                         nullptr);
      if (rc == AVAHI_ERR_COLLISION) {
        rename_and_publish(client);
        return;
      }
    }
    // Nothing is sent until commit; the group's later states arrive through on_group.
    if (rc >= 0) rc = avahi_entry_group_commit(group_);
    if (rc < 0) fail(std::string("the mDNS registration was refused: ") + avahi_strerror(rc));
  }

  void fail(std::string reason) {
    std::lock_guard lock(mutex_);
    // Only the first reason is kept, so a later failure cannot hide the cause that start reports.
    if (!failure_) failure_ = std::move(reason);
    published_.notify_all();
  }

  MdnsService service_;
  in_addr address_{};
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  int renames_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable published_;
  bool established_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

core::Result<std::unique_ptr<MdnsAdvertisement>> advertise_mdns(const MdnsService& service) {
  auto advertisement = std::make_unique<AvahiAdvertisement>(service);
  // On a failed start the unique_ptr destroys the object, which stops the loop and frees the
  // client.
  if (auto started = advertisement->start(); !started) return started.error();
  return std::unique_ptr<MdnsAdvertisement>(std::move(advertisement));
}

}  // namespace hq::platform
