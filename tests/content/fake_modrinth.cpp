/*
 * Serves a scripted Modrinth API and file host through the test HTTP server, building each JSON
 * answer from recorded templates with the catalogue's ids, files and dependencies written over
 * them. add_project and add_version fill the catalogue and register a route for each project
 * version list, each version and each file, while the constructor registers the two fixed API
 * routes. Every API route goes through answer(), which reads the catalogue when the request comes,
 * so later additions and the fail_* statuses also apply to routes registered earlier. hold swaps a
 * route for one that first waits in a HeldAnswers, and the destructor releases every held request.
 * zip_of and mod_jar build the stored ZIP archives served as jars.
 */
#include "content/fake_modrinth.hpp"

#include <zlib.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace hq::content_test {
namespace {

namespace json = boost::json;
// Anchored at the source tree, so the recorded answers are found whatever the working directory of
// the test run.
const std::filesystem::path kData = std::filesystem::path(HQ_SOURCE_DIR) / "tests/content/data";

// Reads a whole recorded answer and parses it. A missing file yields empty text, which json::parse
// rejects, and as_object throws if the top-level value is not an object, so a bad data file makes
// the constructor throw.
json::object load_object(const std::string& name) {
  std::ifstream in(kData / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object();
}

// Little-endian, as ZIP fields are: put16(out, 0x1234) appends 0x34 and then 0x12.
void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
// Low half first, so put32(out, 0x04034b50) appends the bytes 50 4B 03 04.
void put32(std::string& out, unsigned long value) {
  put16(out, static_cast<unsigned>(value & 0xFFFF));
  put16(out, static_cast<unsigned>((value >> 16) & 0xFFFF));
}

// The JSON array of the query value `key` (["a","b"]), decoded.
std::vector<std::string> query_array(const std::string& query, const std::string& key) {
  std::vector<std::string> items;
  const auto at = query.find(key + "=");
  if (at == std::string::npos) return items;
  // The value runs from just after "key=" to the next '&', or to the end when there is none: find
  // returns npos and substr clamps the length. Example: "ids=%5B%22a%22%5D&x=1" gives
  // "%5B%22a%22%5D".
  std::string value = query.substr(at + key.size() + 1, query.find('&', at) - at - key.size() - 1);
  std::string decoded;
  // Percent-decodes and turns '+' into a space; a '%' too near the end to carry two hex digits is
  // kept as it is. Continuing the example, decoded becomes ["a"] and the result is {"a"}.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += value[i] == '+' ? ' ' : value[i];
    }
  }
  // The decoded value must be a JSON array of strings; anything else throws inside the request
  // handler.
  const json::value parsed = json::parse(decoded);
  for (const auto& item : parsed.as_array()) items.emplace_back(item.as_string());
  return items;
}

// A file name as one segment of an address: bytes other than letters,
// digits and "-._~" percent-encoded, as Modrinth's addresses are.
std::string address_segment(const std::string& name) {
  // Each escaped byte becomes '%' and two upper-case hex digits, so "a b.jar" becomes "a%20b.jar".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // The cast keeps bytes above 0x7F a valid argument for isalnum; multi-byte characters are
    // escaped one byte at a time.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

// Builds an uncompressed archive in one pass. Each entry's local header and data go straight into
// out, while its central-directory record, which needs that header's offset, is gathered in
// directory and appended after all entries, followed by the end record that points back at it.
// Sizes and offsets go into 32-bit fields and name lengths and entry counts into 16-bit ones, so
// larger inputs do not fit this layout.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string directory;
  for (const auto& [name, data] : entries) {
    // Data is stored as given, so the CRC and both sizes describe exactly these bytes.
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Where this local header starts; the central-directory record below must name it.
    const auto offset = out.size();
    // Local file header: signature, then version needed, flags, method, modification time and
    // date, CRC, compressed and uncompressed size, name length and extra-field length.
    put32(out, 0x04034b50);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Both sizes are equal because nothing is compressed.
    put32(out, data.size());
    put32(out, data.size());
    put16(out, static_cast<unsigned>(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    // Central-directory record for the same entry: it repeats the CRC, sizes and name, sets
    // comment length, disk number and attributes to zero, and gives the local header's offset.
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 10);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, data.size());
    put32(directory, data.size());
    put16(directory, static_cast<unsigned>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  // The end record needs where the directory begins, which is the archive's length just before it
  // is appended.
  const auto directory_offset = out.size();
  out += directory;
  // End-of-central-directory record: disk numbers, entries on this disk and in all, directory size
  // and offset, and an empty comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, directory.size());
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::string mod_jar(const std::string& mod_id, const std::string& version) {
  // Built by concatenation, so mod_id and version must need no JSON escaping.
  const std::string descriptor = R"({"schemaVersion":1,"id":")" + mod_id + R"(","version":")" + version +
                                 R"(","environment":"*","depends":{"fabricloader":">=0.15"}})";
  // The class entry holds mod_id and version, which sets one jar's bytes apart from another's even
  // though the manifest is shared.
  return zip_of({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                 {"fabric.mod.json", descriptor},
                 {mod_id + "/Mod.class", "\xCA\xFE\xBA\xBE" + mod_id + version}});
}

// The templates are read once here; every version_json and project_json answer starts from a copy
// of them.
FakeModrinth::FakeModrinth()
    : project_template_(load_object("project_P7dR8mSH_fabric-api.json")),
      version_template_(load_object("version_dPliWter.assembled.json")) {
  // The handler captures this; server_ is the last member declared, so it is destroyed before the
  // catalogue it reads.
  auto handler = [this](const test::RecordedRequest& request) { return answer(request); };
  server_.route("POST", "/v2/version_files", handler);
  server_.route("GET", "/v2/projects", handler);
}

// The destructor body runs before any member is destroyed, so requests still blocked in await_turn
// are released now instead of waiting out their 30 s bound.
FakeModrinth::~FakeModrinth() {
  for (const auto& held : held_) held->let_all_go();
}

bool HeldAnswers::arrived(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Returns false when fewer than count requests have reached await_turn within 30 s; the
  // predicate is checked before any wait, so requests that came earlier count.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
}

void HeldAnswers::let_one_go() {
  const std::lock_guard lock(mutex_);
  // Each call admits one more request, including one that arrives only after the call.
  ++let_go_;
  changed_.notify_all();
}

void HeldAnswers::let_all_go() {
  const std::lock_guard lock(mutex_);
  // Stays set, so every later request passes without waiting.
  all_ = true;
  changed_.notify_all();
}

void HeldAnswers::await_turn() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  changed_.notify_all();
  // Requests pass one per let_one_go. With let_go_ at 1 and two waiting, the first to recheck sees
  // 1 > 0 and raises answered_ to 1 while still holding the lock, so the second sees 1 > 1 as
  // false and waits on. After 30 s a request goes on regardless.
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return all_ || let_go_ > answered_; });
  ++answered_;
}

std::shared_ptr<HeldAnswers> FakeModrinth::hold(const std::string& method, const std::string& path) {
  auto held = std::make_shared<HeldAnswers>();
  // Kept in held_ so that the destructor can release it even after the test drops its copy.
  held_.push_back(held);
  std::optional<test::Reply> file;
  // answer() serves only API paths, so a held file route gets a reply built now. Only files added
  // by add_version before this call are found; for any other path the route falls back to
  // answer().
  if (path.starts_with("/files/")) {
    for (const auto& [name, bytes] : files_) {
      // Compares the escaped form, because that is the form in which file_url gives the path.
      if ("/files/" + address_segment(name) == path) file = test::Reply::text(200, bytes, "application/java-archive");
    }
  }
  // held is captured by shared pointer, so it lives as long as the route does.
  server_.route(method, path, [this, held, file](const test::RecordedRequest& request) {
    held->await_turn();
    return file ? *file : answer(request);
  });
  return held;
}

void FakeModrinth::add_project(const CatalogueProject& project) {
  // Adding an id a second time replaces the earlier project.
  projects_[project.id] = project;
  auto handler = [this](const test::RecordedRequest& request) { return answer(request); };
  // Only added projects get a version-list route from here.
  server_.route("GET", "/v2/project/" + project.id + "/version", handler);
}

void FakeModrinth::add_version(const CatalogueVersion& version) {
  // Order of addition stands for age; project version lists give it reversed.
  versions_.push_back(version);
  auto handler = [this](const test::RecordedRequest& request) { return answer(request); };
  server_.route("GET", "/v2/version/" + version.id, handler);
  for (const auto& file : version.files) {
    // A filename added again now serves the newer bytes, both here and in hold, and its file route
    // is registered again with them.
    files_[file.filename] = file.bytes;
    // Escaped as file_url escapes it, so the URLs written by version_json lead to these routes.
    server_.route("GET", "/files/" + address_segment(file.filename),
                  test::Reply::text(200, file.bytes, "application/java-archive"));
  }
}

modrinth::ClientOptions FakeModrinth::client_options() const {
  modrinth::ClientOptions options;
  // Clients send their API requests to the fake's /v2, where the routes above live.
  options.base_url = server_.url("/v2");
  options.user_agent = modrinth::user_agent("https://hollowquill.test");
  options.connect_timeout = std::chrono::seconds(2);
  // Copied at this moment, so set_stall_window must come before client_options or client is
  // called.
  options.stall_window = stall_window_;
  return options;
}

std::shared_ptr<modrinth::ModrinthClient> FakeModrinth::client() const {
  return std::make_shared<modrinth::ModrinthClient>(client_options());
}

std::string FakeModrinth::file_url(const std::string& filename) const {
  return server_.url("/files/" + address_segment(filename));
}

std::size_t FakeModrinth::count(const std::string& method, const std::string& path_prefix) const {
  std::size_t n = 0;
  for (const auto& request : server_.requests()) {
    // Prefix match: "/files/" counts every download, and "/v2/version/dPliWter" counts that path
    // and any longer one.
    if (request.method == method && request.path.starts_with(path_prefix)) ++n;
  }
  return n;
}

boost::json::object FakeModrinth::version_json(const CatalogueVersion& version) const {
  // Fields not overwritten below keep the template's recorded values.
  json::object out = version_template_;
  out["id"] = version.id;
  out["project_id"] = version.project_id;
  out["version_number"] = version.version_number;
  out["name"] = version.project_id + " " + version.version_number;
  json::array files;
  for (const auto& file : version.files) {
    // Each file entry starts from the template's first file entry, keeping its other recorded
    // fields; at() throws if the template lists no file.
    json::object entry = version_template_.at("files").as_array().at(0).as_object();
    json::object hashes;
    // With unlisted_digests, hashes stays an empty object; otherwise a listed digest overrides the
    // one computed from the served bytes, which is how a test sets up a mismatch.
    if (!file.unlisted_digests) {
      hashes["sha512"] = file.listed_sha512 ? *file.listed_sha512 : core::sha512_hex(file.bytes);
      hashes["sha1"] = file.listed_sha1 ? *file.listed_sha1 : core::sha1_hex(file.bytes);
    }
    entry["hashes"] = hashes;
    // The URL points at this fake's own file route.
    entry["url"] = file_url(file.filename);
    entry["filename"] = file.filename;
    entry["primary"] = file.primary;
    entry["size"] = file.bytes.size();
    files.push_back(entry);
  }
  out["files"] = files;
  json::array dependencies;
  for (const auto& dependency : version.dependencies) {
    json::object entry;
    // A missing id becomes JSON null rather than being left out of the entry.
    entry["version_id"] = dependency.version_id ? json::value(*dependency.version_id) : json::value(nullptr);
    entry["project_id"] = dependency.project_id ? json::value(*dependency.project_id) : json::value(nullptr);
    entry["file_name"] = nullptr;
    entry["dependency_type"] = dependency.dependency_type;
    dependencies.push_back(entry);
  }
  out["dependencies"] = dependencies;
  return out;
}

boost::json::object FakeModrinth::project_json(const CatalogueProject& project) const {
  json::object out = project_template_;
  out["id"] = project.id;
  out["slug"] = project.slug;
  out["title"] = project.title;
  out["project_type"] = project.project_type;
  out["client_side"] = project.client_side;
  out["server_side"] = project.server_side;
  // Built from the id alone; nothing here serves it.
  out["icon_url"] = "https://cdn.modrinth.com/data/" + project.id + "/icon.png";
  return out;
}

test::Reply FakeModrinth::answer(const test::RecordedRequest& request) const {
  // Checked before the path, so fail_everything covers every API route, the per-version and
  // per-project ones included.
  if (failing_status_ != 0) return test::Reply::text(failing_status_, "unavailable");
  if (request.path == "/v2/version_files") {
    if (failing_hashes_ != 0) return test::Reply::text(failing_hashes_, "unavailable");
    json::object answer;
    const json::value body = json::parse(request.body);
    // Matches on the SHA-1 of the served bytes, never on a listed digest. Digests without a match
    // are left out of the object, and when two versions hold the same bytes the later-added one is
    // kept.
    for (const auto& digest : body.at("hashes").as_array()) {
      for (const auto& version : versions_) {
        for (const auto& file : version.files) {
          if (core::sha1_hex(file.bytes) == digest.as_string()) answer[digest.as_string()] = version_json(version);
        }
      }
    }
    return test::Reply::json(json::serialize(answer));
  }
  if (request.path == "/v2/projects") {
    if (failing_projects_ != 0) return test::Reply::text(failing_projects_, "unavailable");
    json::array answer;
    // Unknown ids are skipped; answers follow the order of the query.
    for (const auto& id : query_array(request.query, "ids")) {
      if (const auto found = projects_.find(id); found != projects_.end()) answer.push_back(project_json(found->second));
    }
    return test::Reply::json(json::serialize(answer));
  }
  if (request.path.starts_with("/v2/version/")) {
    // Drops "/v2/version/", which is twelve characters long.
    const std::string id = request.path.substr(12);
    for (const auto& version : versions_) {
      if (version.id == id) return test::Reply::json(json::serialize(version_json(version)));
    }
    return test::Reply::text(404, R"({"error":"not_found"})");
  }
  // /v2/project/<id>/version, newest first.
  const std::string id = request.path.substr(12, request.path.size() - 12 - 8);
  json::array answer;
  // Walking backwards puts the latest-added version first.
  for (auto it = versions_.rbegin(); it != versions_.rend(); ++it) {
    if (it->project_id == id) answer.push_back(version_json(*it));
  }
  return test::Reply::json(json::serialize(answer));
}

}  // namespace hq::content_test
