// Bodies sent with a Content-Encoding the request never asked for: decoded
// whole, bounded as plain bodies are, and refused clearly when they cannot be.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_text.h"
#include "http/web_request.h"
#include "raw_server.h"

namespace lumbrin {
namespace {

using test::RawRequest;
using test::RawServer;

// Builds a fixed test text whose byte at index i is the low 8 bits of (i * 7919) >> 3. For i = 1
// that is 989, whose low byte is 221, so the bytes vary with position and every call with the same
// size gives the same text.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919u) >> 3);
  return text;
}

// Everything one Fetch yields: the body returned in memory, the info WebRequest filled in, and the
// requests the server recorded.
struct Got {
  std::string body;
  WebResponseInfo info;
  std::vector<RawRequest> requests;
};

// Sink that keeps every chunk it is handed and never refuses, so a streamed, decoded body can be
// compared whole afterwards.
class CollectingSink final : public BodySink {
public:
  bool write(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
};

// Sends one POST with body "meta=1" to a server that answers 200 with the given extra header lines
// and body. A maxBodyBytes of 0 keeps the params' own bound, and a non-null sink gets the body
// instead of the returned buffer.
Got Fetch(const std::string& headers, const std::string& body, std::size_t maxBodyBytes = 0,
          CollectingSink* sink = nullptr) {
  RawServer server([&](int fd, const RawRequest&, const std::atomic<bool>&) {
    RawServer::SendAll(fd, RawServer::Answer(200, headers, body));
  });
  WebRequestParams p;
  p.url = server.url("/file");
  p.method = 1;
  p.bodyText = "meta=1";
  if (maxBodyBytes > 0) p.maxBodyBytes = maxBodyBytes;
  p.sink = sink;
  Got got;
  p.info = &got.info;
  const ByteBuffer bytes = WebRequest(p);
  got.body.assign(bytes.begin(), bytes.end());
  // Reading the record after WebRequest returns sees the request, since the server stores each
  // request before its responder writes the answer.
  got.requests = server.requests();
  return got;
}

TEST(ContentEncoding, BodiesAreDecodedWhateverTheRequestAsked) {
  const std::string plain = Pattern(300000);
  const std::string gzip = fake::EncodeBody(plain, "gzip");
  // named is the contentEncoding the info must report: the lower-cased token, only "gzip" for
  // "identity, gzip", and empty when nothing needs decoding.
  struct Case {
    const char* header;
    std::string body;
    const char* named;
  } cases[] = {
      {"Content-Encoding: gzip\r\n", gzip, "gzip"},
      {"content-encoding: X-GZIP\r\n", gzip, "x-gzip"},
      {"Content-Encoding: deflate\r\n", fake::EncodeBody(plain, "deflate"), "deflate"},
      // Raw deflate data under the name "deflate", as some servers send it.
      {"Content-Encoding: deflate\r\n", fake::EncodeBody(plain, "raw-deflate"), "deflate"},
      {"Content-Encoding: identity, gzip\r\n", gzip, "gzip"},
      {"Content-Encoding: identity\r\n", plain, ""},
      {"", plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + std::string(" ") + c.named);
    const Got got = Fetch(c.header, c.body);
    EXPECT_TRUE(got.info.completed) << got.info.error;
    EXPECT_EQ(got.body, plain);
    EXPECT_EQ(got.info.contentEncoding, c.named);
    // Both counts are of the encoded bytes on the wire, not of the decoded text.
    EXPECT_EQ(got.info.bodyBytes, c.body.size());  // as sent
    EXPECT_EQ(got.info.contentLength, c.body.size());
    ASSERT_EQ(got.requests.size(), 1u);
    EXPECT_TRUE(got.requests[0].values("Accept-Encoding").empty()) << "the request's headers changed";
  }
  // Two gzip members one after the other are one body; a sink gets it decoded.
  CollectingSink sink;
  // Two gzip members back to back must decode into one body: the first member's text followed by
  // "tail".
  const Got twice = Fetch("Content-Encoding: gzip\r\n", gzip + fake::EncodeBody("tail", "gzip"), 0, &sink);
  EXPECT_TRUE(twice.info.completed) << twice.info.error;
  EXPECT_EQ(sink.bytes, plain + "tail");
}

TEST(ContentEncoding, WhatCannotBeDecodedFailsAndSaysWhy) {
  const std::string plain = Pattern(100000);
  const std::string gzip = fake::EncodeBody(plain, "gzip");
  std::string garbled = gzip;
  // Inverts every bit of the middle byte and leaves the length unchanged.
  garbled[garbled.size() / 2] = static_cast<char>(~garbled[garbled.size() / 2]);
  struct Case {
    const char* header;
    std::string body;
    // unknown selects which flag the failure must set: encodingUnknown for a name that cannot be
    // decoded, encodingBroken for bad data. Exactly one of the two is expected.
    bool unknown;
    const char* error;
  } cases[] = {
      {"Content-Encoding: br\r\n", plain, true, "cannot decode the answer's content encoding \"br\""},
      {"Content-Encoding: gzip, br\r\n", plain, true,
       "cannot decode the answer's content encoding \"gzip, br\""},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gzip, true,
       "cannot decode the answer's content encoding \"gzip, gzip\""},
      // A whole HTTP body whose gzip data stops early.
      {"Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 100), false,
       "the answer's gzip data is cut short"},
      {"Content-Encoding: gzip\r\n", garbled, false, "the answer's gzip data is broken"},
      {"Content-Encoding: deflate\r\n", "not deflate data at all", false,
       "the answer's deflate data is broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Got got = Fetch(c.header, c.body);
    EXPECT_FALSE(got.info.completed);
    // A failed decode yields no body at all, not the part decoded so far, while the answer's
    // status is still reported.
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.info.status, 200);
    EXPECT_EQ(got.info.error, c.error);
    EXPECT_EQ(got.info.encodingUnknown, c.unknown);
    EXPECT_EQ(got.info.encodingBroken, !c.unknown);
  }
}

TEST(ContentEncoding, AnotherStatusIsNotHiddenByItsBodysEncoding) {
  RawServer server([](int fd, const RawRequest&, const std::atomic<bool>&) {
    RawServer::SendAll(fd, RawServer::Answer(503, "Content-Encoding: br\r\nRetry-After: 3\r\n", "busy"));
  });
  WebRequestParams p;
  p.url = server.url("/");
  WebResponseInfo info;
  p.info = &info;
  const ByteBuffer body = WebRequest(p);
  EXPECT_TRUE(info.completed) << info.error;
  EXPECT_EQ(info.status, 503);
  // The encoding is not judged for a 503: the raw body "busy" comes back and the request counts as
  // completed.
  EXPECT_FALSE(info.encodingUnknown);
  EXPECT_EQ(std::string(body.begin(), body.end()), "busy");
}

TEST(ContentEncoding, DecodedBytesMeetTheBodyBound) {
  // 64 MB of zeros is about 64 KB of gzip.
  const std::string bomb = fake::EncodeBody(std::string(64u << 20, '\0'), "gzip");
  // The compressed body alone stays below the 1 MiB bound set next, so only the decoded count can
  // exceed it.
  ASSERT_LT(bomb.size(), 1u << 20);
  const Got got = Fetch("Content-Encoding: gzip\r\n", bomb, 1u << 20);
  EXPECT_FALSE(got.info.completed);
  EXPECT_EQ(got.info.error, "response body too large");
  EXPECT_TRUE(got.body.empty());
}

}  // namespace
}  // namespace lumbrin
