/*
 * Builds the shared fixture for the file, world and icon route tests. multipart_body frames a list
 * of FormPart values into a body delimited by kBoundary, and post_form sends it with the matching
 * Content-Type header. read_bytes, write_bytes and snapshot let a test seed files and compare
 * whole trees before and after a request. FileRoutes::SetUp installs a shell script as the opener
 * that appends each argument to opener_log_, which opener_calls reads back. It then starts the web
 * server with the three route sets and registers one server whose id forms base_.
 */
#pragma once
// The file, world and icon routes over stand-in servers, with a recording
// stand-in for the file manager, multipart bodies and a sentinel folder
// outside every server folder that nothing may touch.

#include "routes/standin_routes_fixture.hpp"
#include "web/routes_files.hpp"
#include "web/routes_icon.hpp"
#include "web/routes_world.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hq::web::testing {

inline constexpr const char* kBoundary = "hqTestBoundary7MA4YWxkTrZu0gW";

// One part of a form; every part is sent under the field name file, so only file_name decides
// whether a filename attribute appears.
struct FormPart {
  std::optional<std::string> file_name;  // none: a plain form field
  std::string content;
};

inline std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
  }
  // The closing delimiter ends with two dashes and CRLF; for {{"a", "x"}} the body is the boundary
  // line, the disposition with filename "a", the Content-Type line, a blank line, x, then the
  // closing delimiter.
  return body + "--" + kBoundary + "--\r\n";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, since the failed stream yields no
  // characters.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // Parent folders are made first so a test can seed a nested path in one call; an existing file
  // is overwritten.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below `root` (links listed, never followed) with its content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, so a folder a test expects never to appear still compares
  // cleanly.
  if (!std::filesystem::exists(root)) return files;
  // The default options do not descend into directory links, which keeps a linked sentinel's
  // contents out of a server folder's snapshot.
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    const auto relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      // A link records its target text, so retargeting a link shows as a change even when the
      // contents behind it match.
      files[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = read_bytes(it->path());
    } else {
      // Folders get a trailing slash and no content, so an empty folder still shows and cannot be
      // confused with a file of the same name.
      files[relative + "/"] = "";
    }
  }
  return files;
}

class FileRoutes : public StandinRoutes {
 protected:
  void SetUp() override {
    opener_log_ = temp_.path() / "opener-calls.txt";
    const auto opener = temp_.path() / "record-opener";
    // The script appends each argument as its own line, so opener_calls gives one line per path
    // the opener was handed.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opener_log_.string() << "'\n";
    // owner_all replaces every permission bit, leaving the owner able to run the script.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ::setenv("HOLLOWQUILL_OPENER", opener.c_str(), 1);
    // No session bus: a file is revealed by opening its folder.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);

    // The sentinel sits in the temporary folder beside the server folders; tests link into it and
    // compare its snapshot to show nothing outside was touched.
    sentinel_ = temp_.path() / "sentinel";
    write_bytes(sentinel_ / "keep.txt", "keep");
    start_web([](Router& api, std::shared_ptr<server::AppState> state) {
      routes::add_file_routes(api, state);
      routes::add_world_routes(api, state);
      routes::add_icon_routes(api, state);
    });
    server_ = add_server();
    // post_form adds /api/servers in front, so a target reads as base_ followed by the route.
    base_ = "/" + server_.id.to_string();
  }
  void TearDown() override {
    StandinRoutes::TearDown();
    ::unsetenv("HOLLOWQUILL_OPENER");
  }

  Reply post_form(const std::string& target, const std::vector<FormPart>& parts) {
    return send(web_->port(), "POST", "/api/servers" + target,
                {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, multipart_body(parts));
  }
  Reply post_json(const std::string& target, const std::string& json) { return call("POST", target, json); }

  // Empty until the opener first runs, because a log that does not exist yet yields no lines.
  std::vector<std::string> opener_calls() {
    std::vector<std::string> lines;
    std::ifstream in(opener_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  server::ServerInstance server_;
  std::string base_;
  std::filesystem::path sentinel_;
  std::filesystem::path opener_log_;
};

}  // namespace hq::web::testing
