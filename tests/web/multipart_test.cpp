// The multipart reader over bodies handed out in pieces of every size: each
// part arrives whole and byte for byte, and a part's content reaches the file
// writer in pieces of at least a mebibyte (only its last may be smaller).

#include "web/multipart.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace hq::web {
namespace {

// Each delimiter in a body is CRLF, two dashes and this boundary, so it is kBoundary.size() + 4
// bytes long. The first test sizes its pieces around that length.
constexpr std::string_view kBoundary = "----hqPieceBoundary4f1c";

// A body handed out in pieces whose sizes repeat `sizes`; with `cut`, the
// connection fails once that many bytes have been handed out.
class PiecedBody final : public BodySource {
 public:
  PiecedBody(std::string body, std::vector<std::size_t> sizes, std::size_t cut = std::string::npos)
      : body_(std::move(body)), sizes_(std::move(sizes)), cut_(cut) {}

  // This always answers with a transport fault, so any read through it fails the test instead of
  // supplying data.
  core::Task<BodyRead> read(std::size_t) override { co_return BodyRead{BodyRead::Fault::transport, {}, "unused"}; }

  // Piece sizes cycle through sizes_, each clipped to what is left of the body and what is left
  // before cut. With sizes {3} and a 10-byte body the pieces are 3, 3, 3 and 1, and the last has
  // end set. With cut 5 the pieces are 3 and 2, and the next call reports a transport fault.
  // sizes_ must not be empty, since its size is the divisor.
  core::Task<BodyPiece> read_some(std::size_t) override {
    BodyPiece piece;
    if (at_ >= cut_) {
      piece.fault = BodyRead::Fault::transport;
      piece.reason = "end of stream";
      co_return piece;
    }
    const std::size_t size = std::min({sizes_[next_++ % sizes_.size()], body_.size() - at_, cut_ - at_});
    piece.data = body_.substr(at_, size);
    at_ += size;
    // end is set on the piece that carries the last byte, not on a later empty piece. An empty
    // body gives one empty piece with end set.
    piece.end = at_ == body_.size();
    co_return piece;
  }

 private:
  std::string body_;
  std::vector<std::size_t> sizes_;
  std::size_t cut_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

struct Part {
  std::optional<std::string> file_name;
  std::string content;
};

// Content that keeps nearly forming the delimiter: line breaks, dashes and
// the boundary's first bytes, between runs of other bytes.
std::string tricky_content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  // near is the delimiter without the final byte of the boundary, so even its longest prefix
  // cannot complete a delimiter.
  const std::string near = "\r\n--" + std::string(kBoundary.substr(0, kBoundary.size() - 1));
  std::string content;
  content.reserve(size);
  while (content.size() < size) {
    switch (random() % 4) {
      case 0:
        // Never the whole delimiter: a byte no boundary holds follows.
        content += near.substr(0, 1 + random() % near.size());
        content.push_back('\0');
        break;
      case 1: content += "\r\n"; break;
      default:
        for (int i = 0; i < 200; ++i) content.push_back(static_cast<char>(random()));
    }
  }
  // The last run can go up to 200 bytes past size, so the content is cut back to exactly size.
  content.resize(size);
  return content;
}

std::string form_body(const std::vector<Part>& parts) {
  // The reader must pass over a preamble before the first boundary, and a closing line with
  // trailing dashes after the last part.
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

struct Received {
  std::vector<Part> parts;
  std::vector<std::vector<std::size_t>> chunk_sizes;  // per part
  std::optional<std::string> error;
};

// next_part and next_chunk each give one of three results: an error, an empty value at the end, or
// the next item. A part's chunks are drained until the empty value comes before the next part is
// asked for. The first error ends the read and keeps its message.
core::Task<Received> read_all(Request& request) {
  Received received;
  MultipartReader reader(request, kBoundary);
  for (;;) {
    auto part = co_await reader.next_part();
    if (!part) {
      received.error = part.error().message;
      co_return received;
    }
    if (!*part) co_return received;
    received.parts.push_back(Part{(*part)->file_name, {}});
    received.chunk_sizes.emplace_back();
    for (;;) {
      auto chunk = co_await reader.next_chunk();
      if (!chunk) {
        received.error = chunk.error().message;
        co_return received;
      }
      if (!*chunk) break;
      received.chunk_sizes.back().push_back((*chunk)->size());
      received.parts.back().content += **chunk;
    }
  }
}

// read_all runs to completion on a fresh io_context on this thread, and future.get rethrows
// anything the coroutine threw.
Received receive(std::shared_ptr<BodySource> body) {
  Request request;
  request.set_body_source(std::move(body), std::size_t{1} << 32);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, read_all(request), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(MultipartReader, EveryPartArrivesWholeInPiecesOfEverySize) {
  // Four bytes come before the boundary in each delimiter: CRLF and two dashes.
  const std::size_t delimiter = kBoundary.size() + 4;
  const std::vector<Part> large = {
      {"world.zip", tricky_content(24 * 1024 * 1024 + 13, 1)},
      {std::nullopt, "field"},
      {"empty.txt", ""},
      {"exact.bin", tricky_content(kMultipartChunk, 2)},
      {"tail.bin", tricky_content(3 * 1024 * 1024 + 5, 3)},
  };
  // Tiny pieces on a smaller body of the same shape.
  const std::vector<Part> small = {
      {"a.bin", tricky_content(300 * 1024, 4)}, {std::nullopt, "x"}, {"b.bin", tricky_content(1000, 5)}};
  std::mt19937 random(7);
  std::vector<std::size_t> mixed;
  // Piece sizes from 1 byte to 300 KiB, seeded so every run hands the body out the same way.
  for (int i = 0; i < 200; ++i) mixed.push_back(1 + random() % (300 * 1024));
  struct Case {
    const char* what;
    const std::vector<Part>* parts;
    std::vector<std::size_t> sizes;
  };
  // The small body takes the tiny piece sizes. The large body takes the sizes around
  // kMultipartChunk. The last size is larger than the body, so min hands the whole body out as one
  // piece.
  const std::vector<Case> cases = {
      {"1 byte", &small, {1}},
      {"3 bytes", &small, {3}},
      {"a delimiter less one", &small, {delimiter - 1}},
      {"a delimiter", &small, {delimiter}},
      {"a delimiter and one", &small, {delimiter + 1}},
      {"4 KiB", &large, {4096}},
      {"64 KiB", &large, {64 * 1024}},
      {"a chunk less one", &large, {kMultipartChunk - 1}},
      {"a chunk and seven", &large, {kMultipartChunk + 7}},
      {"8 MiB", &large, {8 * 1024 * 1024}},
      {"mixed", &large, mixed},
      {"the whole body at once", &large, {std::size_t{1} << 31}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const Received received = receive(std::make_shared<PiecedBody>(form_body(*test.parts), test.sizes));
    ASSERT_FALSE(received.error) << *received.error;
    ASSERT_EQ(received.parts.size(), test.parts->size());
    for (std::size_t i = 0; i < test.parts->size(); ++i) {
      EXPECT_EQ(received.parts[i].file_name, (*test.parts)[i].file_name) << "part " << i;
      ASSERT_TRUE(received.parts[i].content == (*test.parts)[i].content) << "part " << i << " differs";
      const auto& sizes = received.chunk_sizes[i];
      // Every chunk of a part except its last must hold at least kMultipartChunk bytes. A part
      // with a single chunk passes without this check.
      for (std::size_t c = 0; c + 1 < sizes.size(); ++c) {
        EXPECT_GE(sizes[c], kMultipartChunk) << "part " << i << ", piece " << c << " of " << sizes.size();
      }
    }
  }
}

TEST(MultipartReader, ABodyCutOffFailsThePart) {
  const std::string body = form_body({{"a.bin", tricky_content(5 * 1024 * 1024, 8)}});
  // "preamble\r\n" is 10 bytes, so the first cut falls just before the first boundary line. The
  // second falls in the part head, the third in the content, and the last inside the closing line.
  // Each one must end with kMultipartError rather than a short part.
  for (const std::size_t cut : {std::size_t{10}, std::size_t{100}, body.size() / 2, body.size() - 3}) {
    SCOPED_TRACE(cut);
    const Received received = receive(std::make_shared<PiecedBody>(body, std::vector<std::size_t>{65536}, cut));
    EXPECT_EQ(received.error, std::string(kMultipartError));
  }
}

}  // namespace
}  // namespace hq::web
